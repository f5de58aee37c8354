#pragma once
// What the Core answers, independent of HTTP: collects into the store, keeps the
// Model of the last collect, and renders the bodies of every endpoint (encoded with
// the shared records). One collect runs at a time; everything else reads the last
// Model and the Observer and never waits for a collect, except that on a big day the
// readers of the Model wait while a collect that added rows builds the next one.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <thread>
#include <vector>

#include "claude_reader.hpp"
#include "codex_reader.hpp"
#include "model.hpp"
#include "observer.hpp"
#include "records/ReadingRequest.hpp"
#include "process_sampler.hpp"
#include "store.hpp"

namespace tarsel::core {

struct CoreConfig {
    std::string storePath;
    std::vector<std::string> claudeRoots;
    std::vector<std::string> codexHomes;
    std::string procRoot = "/proc";
    bool demo = false;
    Machine host;
    // From this many runs a day is big: a collect that adds rows lets the previous
    // Model go before it builds the next (readers of the Model wait meanwhile).
    std::size_t bigDayRuns = 50000;
};

struct Answer {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    // A big body made piece by piece instead of `body`: each call appends the next piece
    // to its argument and answers whether more follows.
    std::function<bool(std::string &)> stream;

    // The whole body, streamed or not.
    std::string text() const;
};

class CoreService {
public:
    CoreService(CoreConfig config, std::unique_ptr<Store> store);
    ~CoreService();

    Answer health() const;
    Answer collect(std::int64_t from, std::int64_t to);
    Answer landscape() const;
    Answer today() const;
    Answer log() const;
    Answer inspect(const std::string &kind, const std::string &id) const;
    Answer sources() const;
    Answer page() const;
    Answer activity(const ReadingRequest &request) const;
    Answer readingPage(const ReadingRequest &request) const;

    // Reads the last fourteen days of every source into the store, a day at a time
    // going back, on the collector between live collects (each waits for one day at
    // most). Once per Core; it ends early when the store already reaches back so far.
    void startBackfill();
    bool backfilling() const { return backfilling_; }
    // The Model of the past days, built on the collector after what changes it.
    std::shared_ptr<const Model> history() const;

    // Rebuilds the Model from the store without reading any source (at start).
    void refresh();
    std::shared_ptr<const Model> model() const;
    const CoreConfig &config() const { return config_; }

    // Asks a running collect to stop between sources (its transaction is rolled back).
    void requestStop() { stopping_ = true; }
    // How many threads have run collects so far.
    std::size_t collectThreads() const;

private:
    // Collects (and the start's refresh) run on one thread of their own, whichever
    // thread asks: the readers' parsing memory then exists once.
    Answer onCollector(std::function<Answer()> job);
    Answer collectHere(std::int64_t from, std::int64_t to, bool backfill = false);
    // One day of the backfill; false when there is nothing more to read.
    bool backfillStep();
    // What the readings need of the store, read on the collector after a write.
    void afterWrite(std::int64_t oldestChange);
    void rebuild(const ProcessSnapshot &processes);
    // Judges the Model again in place when the store has not changed since it was built
    // and nobody is reading it: a collect that found nothing new then costs neither a
    // second Model's memory nor reading the day back.
    bool refreshInPlace(const ModelInput &in);
    // Reads again in place only the sessions the collects wrote since the Model was built,
    // when they are few and nobody is reading it: a new line on a big day is seen at once.
    bool updateInPlace(const ModelInput &in);

    CoreConfig config_;
    std::unique_ptr<Store> store_;
    ClaudeReader claude_;
    CodexReader codex_;
    ProcessSampler sampler_;
    Observer observer_;
    mutable std::mutex collectMutex_;  // one collect (and store user) at a time
    mutable std::mutex modelMutex_;
    std::shared_ptr<Model> model_;
    // On a big day the previous Model goes before the next is built (see rebuild());
    // readers of the Model wait for the next meanwhile.
    bool building_ = false;
    mutable std::condition_variable modelReady_;
    std::uint64_t modelVersion_ = 0;  // the store's version the Model was built from
    // The sessions written since the Model was built (the collector's).
    std::unordered_set<std::string> touched_;
    static constexpr std::size_t kMostTouchedInPlace = 64;
    // Bodies that depend on the Model alone, made once per Model (readings are asked
    // for far more often than collects change anything). The FIELD's is made by the
    // collect that changed the Model, TODAY's when first asked for (a big day's costs
    // tens of milliseconds, which a new line should not wait for to be seen).
    struct Rendered {
        std::string landscape, today;
    };
    std::shared_ptr<const Rendered> rendered(const std::shared_ptr<const Model> &model, bool withToday = false) const;
    mutable std::mutex renderMutex_;
    mutable std::shared_ptr<const Model> renderedFor_;
    mutable std::shared_ptr<const Rendered> rendered_;
    ProcessSnapshot lastSample_;
    std::atomic<bool> stopping_{false};
    // The store file as opened: another file at its path (or none) means it was deleted
    // or replaced while we ran, and our writes would go to a file nobody can open again.
    bool storeLost() const;
    bool storeIdentityKnown_ = false;
    std::uint64_t storeDevice_ = 0, storeInode_ = 0;
    bool storeLostReported_ = false;
    std::vector<std::thread::id> collectThreads_;  // under collectMutex_
    // The past days' Model and what the readings know of the store's reach.
    mutable std::mutex historyMutex_;
    std::shared_ptr<const Model> history_;
    std::int64_t historyDay_ = 0;  // the day it was built on (its runs started before)
    std::optional<Store::Coverage> coverage_;
    bool historyWanted_ = false;  // a reading needed the past: keep it current from then on
    std::atomic<bool> backfilling_{false}, backfillStarted_{false}, backfillStop_{false};
    std::thread backfill_;
    std::mutex jobsMutex_;
    std::condition_variable jobsReady_;
    std::deque<std::packaged_task<Answer()>> jobs_;
    bool jobsEnd_ = false;
    std::thread collector_;
};

// $TARSEL_STORE, else ~/.tarsel/events.db, as an absolute path.
std::string defaultStorePath();

// The machine this Core runs on: its host name and, from the DMI chassis type, its kind.
Machine hostMachine();

}  // namespace tarsel::core
