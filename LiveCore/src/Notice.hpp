#pragma once
// A user notification the notice policy decides is due.
#include <string>

namespace tarsel {

struct Notice {
    std::string id;     // "core-error", or "source-" + a source id
    std::string title;
    std::string body;
    bool operator==(const Notice &) const = default;
};

}  // namespace tarsel
