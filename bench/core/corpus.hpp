#pragma once
// A synthetic Claude-format corpus of fixed shape, so benchmark figures mean
// something: `responses` assistant responses (each with its prompt), realistic text,
// a share of lines repeated identically (as resumed sessions copy them), three models,
// a dozen projects, every line dated today. With `streamedCopies`, each response is
// preceded by a streamed partial copy with a small output count.
#include <cstdint>
#include <string>

namespace corpus {

struct Shape {
    std::int64_t responses = 82000;
    double repeatedShare = 0.30;
    std::int64_t targetBytes = 200LL << 20;
    bool streamedCopies = false;
};

struct Totals {
    std::int64_t bytes = 0, responses = 0, lines = 0;
    std::int64_t input = 0, output = 0, cacheWrite = 0, cacheRead = 0;
};

// Writes the corpus under `home`/.claude/projects; returns what a correct reader counts.
Totals generate(const std::string &home, const Shape &shape, std::int64_t now);

}  // namespace corpus
