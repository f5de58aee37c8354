#pragma once
// The engine's Vulkan instance, device and its one queue.
//
// The queue is externally synchronised: everyone, the host included, submits and
// presents under `queue_lock` (innermost of the engine's locks).
#include <vulkan/vulkan.h>

#include <memory>
#include <mutex>
#include <string>

namespace field {

// An internal fault: the engine stops the process rather than return an error.
[[noreturn]] void fatal(const char *what);
void check(VkResult result, const char *what);

class VulkanContext {
public:
    // Null with a message ("no Vulkan adapter: …", "no device: …") on failure.
    static std::unique_ptr<VulkanContext> create(std::string &error);
    ~VulkanContext();
    VulkanContext(const VulkanContext &) = delete;
    VulkanContext &operator=(const VulkanContext &) = delete;

    VkInstance instance() const { return instance_; }
    VkPhysicalDevice physical_device() const { return physical_; }
    VkDevice device() const { return device_; }
    VkQueue queue() const { return queue_; }
    uint32_t queue_family() const { return family_; }
    const VkPhysicalDeviceProperties &properties() const { return properties_; }

    uint32_t memory_type(uint32_t type_bits, VkMemoryPropertyFlags wanted) const;
    VkResult submit(uint32_t count, const VkSubmitInfo *submits, VkFence fence);
    VkResult present(const VkPresentInfoKHR *info);
    VkResult wait_idle();

private:
    VulkanContext() = default;
    VkInstance instance_ = VK_NULL_HANDLE;
    VkPhysicalDevice physical_ = VK_NULL_HANDLE;
    VkDevice device_ = VK_NULL_HANDLE;
    VkQueue queue_ = VK_NULL_HANDLE;
    uint32_t family_ = 0;
    VkPhysicalDeviceProperties properties_{};
    VkPhysicalDeviceMemoryProperties memory_{};
    PFN_vkQueuePresentKHR present_ = nullptr;
    std::mutex queue_lock_;
};

}  // namespace field
