#pragma once
// The FIELD's drawables under the readback backend: a small ring of images on the
// engine's device, each with a host-visible buffer it is copied into after the engine
// has drawn it, and a QImage over that buffer for the view to paint.
//
// A drawable is free when only the ring holds it; the view keeps the one it shows and
// the one it is about to show, so three never run out. Nothing is allocated per frame:
// images, buffers, command buffers and fences are made when the size changes.
#include <vulkan/vulkan.h>

#include <QImage>
#include <cstdint>
#include <memory>
#include <vector>

namespace tarsel {

class FieldEngine;

class Drawable {
public:
    Drawable(FieldEngine &engine, uint32_t width, uint32_t height);
    ~Drawable();
    Drawable(const Drawable &) = delete;
    Drawable &operator=(const Drawable &) = delete;

    VkImage target() const { return image_; }
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    // Copies what the engine drew into host memory, after the engine's work on the same
    // queue, and waits for it. False when the device refused.
    bool readBack();
    // The last read-back pixels (BGRA bytes as premultiplied ARGB32); valid while the
    // drawable lives and is not drawn again.
    const QImage &pixels() const { return pixels_; }

private:
    void release();

    FieldEngine &engine_;
    VkDevice device_;
    uint32_t width_, height_;
    VkImage image_ = VK_NULL_HANDLE;
    VkDeviceMemory imageMemory_ = VK_NULL_HANDLE;
    VkBuffer buffer_ = VK_NULL_HANDLE;
    VkDeviceMemory bufferMemory_ = VK_NULL_HANDLE;
    VkCommandPool pool_ = VK_NULL_HANDLE;
    VkCommandBuffer copy_ = VK_NULL_HANDLE;
    VkFence fence_ = VK_NULL_HANDLE;
    QImage pixels_;
};

class DrawableRing {
public:
    static constexpr size_t capacity = 3;

    explicit DrawableRing(FieldEngine &engine) : engine_(engine) {}
    // The size of the drawables handed out from now on, in pixels.
    void setSize(uint32_t width, uint32_t height);
    // A free drawable of the current size, or none when every one is still in use
    // (or the device cannot make one).
    std::shared_ptr<Drawable> next();

private:
    FieldEngine &engine_;
    uint32_t width_ = 0, height_ = 0;
    std::vector<std::shared_ptr<Drawable>> drawables_;
};

}  // namespace tarsel
