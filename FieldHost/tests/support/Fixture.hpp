#pragma once
// A fixture file's bytes, from the fixtures folder CTest names in TARSEL_FIXTURES.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace tarsel::testing {

inline std::string fixture(const char *name) {
    const char *dir = std::getenv("TARSEL_FIXTURES");
    std::ifstream in(std::string(dir ? dir : "fixtures") + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace tarsel::testing
