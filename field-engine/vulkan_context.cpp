/*
 * Sets up the one Vulkan instance, device and queue that the engine renders through. create
 * enables whatever surface and swapchain extensions are on offer. It picks, by device type, the
 * first device that is at least Vulkan 1.1 and has a queue family with both graphics and compute.
 * On any failure it returns null with a readable message. After creation, submit, present and
 * wait_idle all take the same mutex around the single queue. memory_type, fatal and check abort
 * the process on failure instead.
 */
#include "vulkan_context.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <vector>

namespace field {

// Never returns: prints the reason to stderr, then aborts.
void fatal(const char *what) {
    std::fprintf(stderr, "field engine: fatal: %s\n", what);
    std::abort();
}

// Any result other than VK_SUCCESS aborts, positive status codes included.
void check(VkResult result, const char *what) {
    if (result != VK_SUCCESS) {
        std::fprintf(stderr, "field engine: fatal: %s (VkResult %d)\n", what, static_cast<int>(result));
        std::abort();
    }
}

namespace {
std::string result_text(VkResult r) {
    switch (r) {
    case VK_ERROR_INCOMPATIBLE_DRIVER: return "no compatible Vulkan driver (VK_ERROR_INCOMPATIBLE_DRIVER)";
    case VK_ERROR_INITIALIZATION_FAILED: return "initialisation failed (VK_ERROR_INITIALIZATION_FAILED)";
    case VK_ERROR_OUT_OF_HOST_MEMORY: return "out of host memory";
    case VK_ERROR_OUT_OF_DEVICE_MEMORY: return "out of device memory";
    case VK_ERROR_EXTENSION_NOT_PRESENT: return "extension not present";
    case VK_ERROR_FEATURE_NOT_PRESENT: return "feature not present";
    case VK_ERROR_DEVICE_LOST: return "device lost";
    default: return "VkResult " + std::to_string(static_cast<int>(r));
    }
}

// Exact, case-sensitive name match over the extension list.
bool has_extension(const std::vector<VkExtensionProperties> &all, const char *name) {
    return std::any_of(all.begin(), all.end(), [&](const auto &e) { return std::strcmp(e.extensionName, name) == 0; });
}

// Most capable first: a discrete GPU, then integrated, virtual, and the CPU (lavapipe) last.
int rank(VkPhysicalDeviceType type) {
    switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 0;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 1;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return 2;
    case VK_PHYSICAL_DEVICE_TYPE_CPU: return 3;
    // Types outside the four known ones sort after the CPU.
    default: return 4;
    }
}

// A CPU device rasterises on its own threads, which allocate their bins afresh every
// frame and free them again. glibc hands such memory back to the kernel as soon as it
// is freed (trimming each thread's heap, unmapping large blocks), so every frame
// faulted the same pages in again: about 4 ms of a 75 ms frame here. Freed memory up
// to 32 MB a heap (the bins of a busy sheet take 16 to 32) stays in the process
// instead, for about 24 MB more resident memory.
void keep_freed_memory_in_process() {
    // 32 << 20 is 33554432 bytes.
    mallopt(M_TRIM_THRESHOLD, 32 << 20);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
}
}  // namespace

std::unique_ptr<VulkanContext> VulkanContext::create(std::string &error) {
    std::unique_ptr<VulkanContext> ctx(new VulkanContext());

    uint32_t count = 0;
    // Standard two-call enumeration. If the count query fails, instance_exts stays empty and no
    // surface extension is enabled.
    VkResult r = vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr);
    std::vector<VkExtensionProperties> instance_exts(count);
    if (r == VK_SUCCESS) vkEnumerateInstanceExtensionProperties(nullptr, &count, instance_exts.data());
    // Surface extensions when present, for a later swapchain backend; nothing requires them.
    std::vector<const char *> enabled;
    for (const char *name : {"VK_KHR_surface", "VK_KHR_xcb_surface", "VK_KHR_xlib_surface", "VK_KHR_wayland_surface"})
        if (has_extension(instance_exts, name)) enabled.push_back(name);

    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "Tarsel FIELD";
    app.apiVersion = VK_API_VERSION_1_2;
    VkInstanceCreateInfo ici{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    ici.pApplicationInfo = &app;
    ici.enabledExtensionCount = static_cast<uint32_t>(enabled.size());
    ici.ppEnabledExtensionNames = enabled.data();
    // On failure the context is released on return, and the destructor only tears down handles
    // that are set.
    if ((r = vkCreateInstance(&ici, nullptr, &ctx->instance_)) != VK_SUCCESS) {
        error = "no Vulkan adapter: " + result_text(r);
        return nullptr;
    }

    count = 0;
    vkEnumeratePhysicalDevices(ctx->instance_, &count, nullptr);
    std::vector<VkPhysicalDevice> devices(count);
    vkEnumeratePhysicalDevices(ctx->instance_, &count, devices.data());
    struct Candidate {
        VkPhysicalDevice device;
        uint32_t family;
        int rank;
    };
    std::vector<Candidate> candidates;
    for (auto d : devices) {
        VkPhysicalDeviceProperties p;
        vkGetPhysicalDeviceProperties(d, &p);
        // Devices reporting less than 1.1 never become candidates.
        if (p.apiVersion < VK_API_VERSION_1_1) continue;  // negative-height viewports are core from 1.1
        uint32_t nf = 0;
        vkGetPhysicalDeviceQueueFamilyProperties(d, &nf, nullptr);
        std::vector<VkQueueFamilyProperties> families(nf);
        vkGetPhysicalDeviceQueueFamilyProperties(d, &nf, families.data());
        // Takes the lowest-numbered family with both graphics and compute, then breaks. So each
        // device adds at most one candidate.
        for (uint32_t f = 0; f < nf; ++f) {
            VkQueueFlags need = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
            if ((families[f].queueFlags & need) == need) {
                candidates.push_back({d, f, rank(p.deviceType)});
                break;
            }
        }
    }
    if (candidates.empty()) {
        // count here is the number of physical devices enumerated.
        error = "no Vulkan adapter: no device with a graphics and compute queue (" + std::to_string(count) +
                " devices found)";
        return nullptr;
    }
    // stable_sort keeps enumeration order within a rank. For example, of two integrated GPUs the
    // first one listed wins.
    std::stable_sort(candidates.begin(), candidates.end(), [](auto &a, auto &b) { return a.rank < b.rank; });
    ctx->physical_ = candidates.front().device;
    ctx->family_ = candidates.front().family;
    vkGetPhysicalDeviceProperties(ctx->physical_, &ctx->properties_);
    vkGetPhysicalDeviceMemoryProperties(ctx->physical_, &ctx->memory_);
    // The malloc tuning is process-wide and only applied when the chosen device is a CPU device.
    if (ctx->properties_.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) keep_freed_memory_in_process();

    count = 0;
    vkEnumerateDeviceExtensionProperties(ctx->physical_, nullptr, &count, nullptr);
    std::vector<VkExtensionProperties> device_exts(count);
    vkEnumerateDeviceExtensionProperties(ctx->physical_, nullptr, &count, device_exts.data());
    std::vector<const char *> device_enabled;
    // Swapchain is enabled only when the device offers it. vkQueuePresentKHR is looked up below
    // either way.
    if (has_extension(device_exts, "VK_KHR_swapchain")) device_enabled.push_back("VK_KHR_swapchain");

    float priority = 1;
    VkDeviceQueueCreateInfo qci{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    qci.queueFamilyIndex = ctx->family_;
    qci.queueCount = 1;
    qci.pQueuePriorities = &priority;
    VkDeviceCreateInfo dci{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    dci.enabledExtensionCount = static_cast<uint32_t>(device_enabled.size());
    dci.ppEnabledExtensionNames = device_enabled.data();
    if ((r = vkCreateDevice(ctx->physical_, &dci, nullptr, &ctx->device_)) != VK_SUCCESS) {
        error = "no device: " + result_text(r) + " on " + ctx->properties_.deviceName;
        return nullptr;
    }
    vkGetDeviceQueue(ctx->device_, ctx->family_, 0, &ctx->queue_);
    // present checks this pointer and returns VK_ERROR_EXTENSION_NOT_PRESENT when it is null.
    ctx->present_ = reinterpret_cast<PFN_vkQueuePresentKHR>(vkGetDeviceProcAddr(ctx->device_, "vkQueuePresentKHR"));
    return ctx;
}

// The device is waited idle and destroyed before the instance it was created from.
VulkanContext::~VulkanContext() {
    if (device_) {
        vkDeviceWaitIdle(device_);
        vkDestroyDevice(device_, nullptr);
    }
    if (instance_) vkDestroyInstance(instance_, nullptr);
}

// Returns the lowest index that type_bits allows and whose flags include every wanted bit. For
// example, type_bits 0b0110 tries only types 1 and 2.
uint32_t VulkanContext::memory_type(uint32_t type_bits, VkMemoryPropertyFlags wanted) const {
    for (uint32_t i = 0; i < memory_.memoryTypeCount; ++i)
        if ((type_bits & (1u << i)) && (memory_.memoryTypes[i].propertyFlags & wanted) == wanted) return i;
    fatal("no suitable Vulkan memory type");
}

VkResult VulkanContext::submit(uint32_t count, const VkSubmitInfo *submits, VkFence fence) {
    // Vulkan requires a queue to be externally synchronised. This lock, shared with present and
    // wait_idle, lets several threads use the one queue.
    std::lock_guard lock(queue_lock_);
    return vkQueueSubmit(queue_, count, submits, fence);
}

VkResult VulkanContext::present(const VkPresentInfoKHR *info) {
    if (!present_) return VK_ERROR_EXTENSION_NOT_PRESENT;
    std::lock_guard lock(queue_lock_);
    return present_(queue_, info);
}

VkResult VulkanContext::wait_idle() {
    // Holding the lock keeps other submits from landing while the queue drains.
    std::lock_guard lock(queue_lock_);
    return vkQueueWaitIdle(queue_);
}

}  // namespace field
