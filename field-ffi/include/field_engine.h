/* The FIELD engine's C interface.
 *
 * Every function may be called from any thread; none returns an error across this
 * boundary except through its result code and the caller's error buffer, and an
 * internal fault stops the process. Caller-owned buffers are never retained.
 *
 * Vulkan objects are handed out borrowed, as C types: dispatchable handles as
 * `void *`, non-dispatchable ones as `uint64_t`. The engine's queue is externally
 * synchronised: hosts submit and present only through fe_vk_queue_submit and
 * fe_vk_queue_present, never on the queue directly.
 */
#ifndef FIELD_ENGINE_H
#define FIELD_ENGINE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FeHandle FeHandle;

typedef struct FeFrame {
    uint32_t status, cadence;
    double cpu_ms, input_timestamp;
    uint32_t inputs, disturbances, instances;
    double zoom, cx, cy, width, height;
    uint32_t band;
} FeFrame;

typedef struct FeHit {
    uint32_t kind;
    double x, y;
    char id[128];
} FeHit;

FeHandle *fe_create(char *err, size_t err_cap, double width, double height);
void fe_destroy(FeHandle *h);
uint32_t fe_set_landscape(FeHandle *h, const uint8_t *bytes, size_t len, char *err, size_t err_cap);
void fe_resize(FeHandle *h, double width, double height);
void fe_input(FeHandle *h, uint32_t kind, double a, double b, double c, double timestamp);
void fe_keep(FeHandle *h, double wx, double wy, double vx, double vy);
uint32_t fe_pick(FeHandle *h, FeHit *out, double vx, double vy);
uint32_t fe_select(FeHandle *h, FeHit *out, double vx, double vy, double timestamp);
uint32_t fe_cadence(FeHandle *h, double now);
/* target_vk_image: a VkImage (B8G8R8A8_UNORM, colour-attachment and transfer-source
 * use) on the engine's device, in any layout; left in TRANSFER_SRC_OPTIMAL. Null draws nothing. */
FeFrame fe_render(FeHandle *h, void *target_vk_image, uint32_t width, uint32_t height, double dt, double now);
size_t fe_export(FeHandle *h, uint8_t *dst, size_t cap, uint32_t *out_w, uint32_t *out_h, double scale);
size_t fe_export_residual(FeHandle *h, uint8_t *dst, size_t cap);

/* The engine's Vulkan objects, borrowed for the life of the handle. */
void *fe_vk_instance(FeHandle *h);        /* VkInstance */
void *fe_vk_physical_device(FeHandle *h); /* VkPhysicalDevice */
void *fe_vk_device(FeHandle *h);          /* VkDevice */
void *fe_vk_queue(FeHandle *h);           /* VkQueue: for queries only; submit through the calls below */
uint32_t fe_vk_queue_family(FeHandle *h);
/* vkQueueSubmit / vkQueuePresentKHR / vkQueueWaitIdle under the engine's queue lock.
 * submits: const VkSubmitInfo *; fence: VkFence (0 for none); info: const VkPresentInfoKHR *.
 * Results are VkResult values. */
int32_t fe_vk_queue_submit(FeHandle *h, uint32_t submit_count, const void *submits, uint64_t fence);
int32_t fe_vk_queue_present(FeHandle *h, const void *present_info);
int32_t fe_vk_queue_wait_idle(FeHandle *h);

#ifdef __cplusplus
}
#endif

#endif
