// Any bytes give a Landscape or one "landscape: " message, never a crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "landscape.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    try {
        field::Landscape doc = field::Landscape::from_json({reinterpret_cast<const char *>(data), size});
        (void)field::Landscape::same_field(doc, doc);
    } catch (const field::LandscapeError &e) {
        if (std::string_view(e.what()).rfind("landscape: ", 0) != 0) std::abort();
    }
    return 0;
}
