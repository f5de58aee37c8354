// tarsel-core: observes the coding agents on this machine and serves them over
// loopback HTTP. See core_app.hpp for the command line.
#include <malloc.h>

#include <string>
#include <vector>

#include "core_app.hpp"

int main(int argc, char **argv) {
    // A collect's big temporary buffers (a day's durations, sort orders) are mapped and
    // unmapped on their own, so they go back to the system at once instead of raising
    // the threshold and staying in the heap between the long-lived Model's blocks.
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    std::vector<std::string> args(argv + 1, argv + argc);
    return tarsel::core::runCore(args);
}
