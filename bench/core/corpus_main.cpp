// Writes the benchmark corpus into a home directory (for peer tools to read too).
//   core_corpus <home> [megabytes] [--streamed]
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock.hpp"
#include "corpus.hpp"

// Exits with status 2 and the usage text when no home is given; otherwise prints every Totals
// count except lines as one JSON line.
int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: core_corpus <home> [megabytes] [--streamed]\n");
        return 2;
    }
    corpus::Shape shape;
    // A second argument not starting with '-' is the size in MB. Responses scale with it at 82,000
    // per 200 MB, e.g. 50 gives 20,500.
    if (argc > 2 && argv[2][0] != '-') {
        const long long mb = std::atoll(argv[2]);
        shape.targetBytes = mb << 20;
        shape.responses = 82000 * mb / 200;
    }
    for (int i = 2; i < argc; ++i)
        if (std::strcmp(argv[i], "--streamed") == 0) shape.streamedCopies = true;
    auto t = corpus::generate(argv[1], shape, tarsel::core::nowMs());
    std::printf("{\"bytes\":%lld,\"responses\":%lld,\"input\":%lld,\"output\":%lld,\"cacheWrite\":%lld,\"cacheRead\":%lld}\n",
                static_cast<long long>(t.bytes), static_cast<long long>(t.responses), static_cast<long long>(t.input),
                static_cast<long long>(t.output), static_cast<long long>(t.cacheWrite), static_cast<long long>(t.cacheRead));
    return 0;
}
