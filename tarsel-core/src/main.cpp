// tarsel-core: observes the coding agents on this machine and serves them over
// loopback HTTP. See core_app.hpp for the command line.
#include <string>
#include <vector>

#include "core_app.hpp"

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return tarsel::core::runCore(args);
}
