/*
 * Fills a store with kHistoryDays of synthetic runs ending now, all inside one transaction. Each
 * day has 100 sessions, every third one codex, and each session has runsPerDay / 100 runs. A run
 * is a prompt, five Bash tool uses and a token row, plus an end event for codex. The store then
 * notes the range from the start of the day 13 days before today through now as collected.
 */
#include "history_store.hpp"

#include "activity.hpp"
#include "clock.hpp"
#include "store.hpp"

namespace tarsel::core {

void writeHistoryStore(const std::string &path, int runsPerDay, std::int64_t now) {
    const std::int64_t today = localDayStart(now);
    const char *models[] = {"claude-sonnet-4-5", "claude-opus-4-1", "gpt-5-codex"};
    {
        Store store(path);
        store.begin();
        std::int64_t day = today;
        // Steps back to the previous local midnight rather than subtracting 24 h, so every day
        // starts at midnight even when days differ in length. Today ends at now, and earlier days
        // end 24 h after their start.
        for (int d = 0; d < kHistoryDays; ++d, day = localDayStart(day - 1)) {
            const std::int64_t end = d == 0 ? now : day + 24 * 3600 * 1000;
            for (int s = 0; s < 100; ++s) {
                const std::string session = "d" + std::to_string(d) + "s" + std::to_string(s);
                store.upsertSession({session, s % 3 == 2 ? "codex" : "claude", "", "m-bench",
                                     "/home/u/src/p" + std::to_string(s % 12), "", "", day, end});
                // Integer division: the default 2,000 gives 20 runs per session, and anything
                // under 100 gives none.
                const int runs = runsPerDay / 100;
                for (int r = 0; r < runs; ++r) {
                    // Runs are spread evenly over the day in session-major order, e.g. session 50,
                    // run 0 of 20 falls at the day's midpoint.
                    const std::int64_t t = day + (end - day) * (s * runs + r) / (100 * runs);
                    const std::string key = session + "-" + std::to_string(r);
                    const std::string src = s % 3 == 2 ? "codex" : "claude";
                    store.addEvent({src, "prompt", key, session, t, 0, ""});
                    for (int k = 0; k < 5; ++k)
                        store.addEvent({src, "tool_use", key + "t" + std::to_string(k), session, t + 1000 * k, 0, "Bash"});
                    // Run 7 of every 50 also fails, so with 20 runs each session has one failure.
                    if (r % 50 == 7) store.addEvent({src, "fail", key + "f", session, t + 8000, 0, "API Error: 529"});
                    TokenRow tok;
                    tok.source = src;
                    tok.key = key;
                    tok.session = session;
                    tok.ts = t + 9000;
                    tok.model = models[(s + r) % 3];
                    tok.input = 10;
                    tok.output = 500;
                    tok.cacheRead = 20000;
                    tok.stop = "end_turn";
                    store.addTokens(tok);
                    if (src == "codex") store.addEvent({src, "end", key, session, t + 9000, 0, ""});
                }
            }
        }
        store.noteCollected(localDayStart(today - 13LL * 24 * 3600 * 1000), now);
        store.commit();
    }
}

}  // namespace tarsel::core
