/*
 * Answers every Core endpoint apart from HTTP, around one shared Model of the live window. Every
 * store access (collect, the start's refresh, a backfill day, the first history build) goes
 * through onCollector() as a job on one collector thread, started on the first job. A collect
 * samples processes, reads each source in one transaction, then rebuild() changes the Model in
 * place or builds a new one, and afterWrite() updates the store's coverage and the past days'
 * Model. Readers take the Model as a shared_ptr snapshot. rendered() caches bodies per Model, and
 * log() streams its rows in pieces. renderMutex_ and modelMutex_ are always taken together through
 * scoped_lock where both are needed.
 */
#include "core_service.hpp"

#include <malloc.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "activity.hpp"
#include "clock.hpp"
#include "demo.hpp"
#include "landscape.hpp"
#include "log.hpp"
#include "page.hpp"
#include "readings.hpp"
#include "records/Records.hpp"

namespace tarsel::core {

using nlohmann::json;

namespace {

// Compact JSON; invalid UTF-8 in strings is replaced rather than making dump() throw.
std::string dump(const json &j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

Answer error(int status, const std::string &text) { return {status, dump(json{{"error", text}})}; }

}  // namespace

// Calls the stream until it answers false; each call appends before the test, so the last piece is
// kept.
std::string Answer::text() const {
    if (!stream) return body;
    std::string out;
    while (stream(out)) {
    }
    return out;
}

// An empty TARSEL_STORE counts as unset; a relative one is resolved against the current directory.
std::string defaultStorePath() {
    if (const char *s = std::getenv("TARSEL_STORE"); s && *s)
        return std::filesystem::absolute(s).lexically_normal().string();
    std::string home;
    if (const char *h = std::getenv("HOME"); h && *h) home = h;
    else if (passwd *pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home = pw->pw_dir;
    else home = "/";
    return std::filesystem::absolute(home + "/.tarsel/events.db").lexically_normal().string();
}

Machine hostMachine() {
    Machine m;
    char name[256] = {};
    // The buffer is zeroed and gethostname gets one byte less, so the name always ends in a NUL; a
    // failure or an empty name gives "this machine".
    if (::gethostname(name, sizeof name - 1) != 0 || !name[0]) std::snprintf(name, sizeof name, "this machine");
    m.name = name;
    // The id comes from the host name alone, so two hosts with the same name get the same id.
    m.id = "m-" + m.name;
    m.kind = "desktop";
    // A missing or unreadable file, or any chassis number not listed, leaves the kind "desktop".
    std::ifstream in("/sys/class/dmi/id/chassis_type");
    int type = 0;
    if (in >> type) {
        // SMBIOS chassis types: portables, laptops, notebooks, sub-notebooks, tablets, convertibles, detachables.
        if (type == 8 || type == 9 || type == 10 || type == 14 || type == 30 || type == 31 || type == 32)
            m.kind = "laptop";
        else if (type == 17 || type == 23 || type == 25 || type == 28 || type == 29)
            m.kind = "server";
    }
    return m;
}

// The readers get the host id to tag what they read; the observer lists the demo source only when
// demo is on. The store's device and inode are recorded for storeLost(); if stat fails here, the
// identity stays unknown and storeLost() always answers false.
CoreService::CoreService(CoreConfig config, std::unique_ptr<Store> store)
    : config_(std::move(config)),
      store_(std::move(store)),
      claude_(config_.claudeRoots, config_.host.id),
      codex_(config_.codexHomes, config_.host.id),
      sampler_(config_.procRoot),
      observer_([&] {
          std::vector<std::pair<std::string, std::string>> s = {
              {"claude", "Claude Code transcripts"}, {"codex", "Codex CLI rollouts"}, {"processes", "process table"}};
          if (config_.demo) s.push_back({"demo", "simulated working day"});
          return s;
      }()) {
    struct stat st {};
    if (::stat(config_.storePath.c_str(), &st) == 0) {
        storeIdentityKnown_ = true;
        storeDevice_ = static_cast<std::uint64_t>(st.st_dev);
        storeInode_ = static_cast<std::uint64_t>(st.st_ino);
    }
    if (!store_->writable()) {
        // What stops writing decides what can be done about it.
        const std::string folder = std::filesystem::path(store_->path()).parent_path().string();
        struct statvfs fs {};
        // A failing statvfs counts as not mounted read-only, so the advice falls back to
        // permissions.
        const bool mountedReadOnly = ::statvfs(folder.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY);
        observer_.setFault(CoreObservation::Fault{
            "The store " + store_->path() + " is read-only; what it holds is shown, nothing new is saved",
            mountedReadOnly ? "Its file system is mounted read-only: remount it writable, or set TARSEL_STORE to a "
                              "store on a writable disk, then quit Tarsel and open it again."
                            : "Give your user write access to " + store_->path() + " and its folder " + folder +
                                  ", or set TARSEL_STORE to a store in a folder you can write, then quit Tarsel "
                                  "and open it again."});
    }
}

// Waits while a big-day rebuild has dropped the previous Model. Before the first build it returns
// a fresh placeholder on each call, never stored in model_.
std::shared_ptr<const Model> CoreService::model() const {
    std::unique_lock lock(modelMutex_);
    modelReady_.wait(lock, [&] { return !building_; });
    if (!model_) {
        // Nothing read yet: an empty day on this machine.
        auto m = std::make_shared<Model>();
        m->now = nowMs();
        m->window = "TODAY";
        m->windowStart = localDayStart(m->now);
        // The window end is a fixed 86,400,000 ms after the local day's start.
        m->windowEnd = m->windowStart + 24 * 3600 * 1000;
        m->machines.push_back(config_.host);
        return m;
    }
    return model_;
}

// Tries three ways in order: judge the Model again (store unchanged), reread only touched
// sessions, or build a whole new Model. Touched sessions pile up in touched_ until one of these
// succeeds.
void CoreService::rebuild(const ProcessSnapshot &processes) {
    ModelInput in;
    in.now = nowMs();
    in.host = config_.host;
    in.processes = processes;
    if (config_.demo) {
        in.extraMachines = demoMachines();
        in.couplings = demoCouplings(in.now);
    }
    touched_.merge(store_->takeTouchedSessions());
    // Either in-place path has changed model_ itself, so the FIELD's body is rendered again here,
    // on the collector.
    if (refreshInPlace(in) || updateInPlace(in)) {
        touched_.clear();
        rendered(model());
        return;
    }
    // What the collect's writing held (SQLite's page cache, freed buffers) goes back
    // before the Model is built, so the two never add up.
    store_->releaseMemory();
    ::malloc_trim(0);
    {
        // Two Models of a big day would double the Core's memory: when nobody reads the
        // previous one it goes first (about a second at 400,000 runs; health never waits).
        std::scoped_lock lock(renderMutex_, modelMutex_);
        // The references the service itself holds: model_, plus renderedFor_ when it points at the
        // same Model. A LOG stream holding the Model makes use_count 3 against ours 2, and the
        // Model is kept.
        const long ours = 1 + (renderedFor_ == model_ ? 1 : 0);
        if (model_ && model_->runs.size() >= config_.bigDayRuns && model_.use_count() == ours) {
            renderedFor_.reset();
            rendered_.reset();
            model_.reset();
            // Readers in model() now wait until the Ready guard below or the publish clears this.
            building_ = true;
        }
    }
    // Readers go on with the new Model, or with none if it could not be built.
    struct Ready {
        // Its destructor clears building_ and wakes the waiters even when buildModel() throws, so
        // no reader waits for ever; they then get the placeholder if model_ was dropped.
        CoreService &service;
        ~Ready() {
            {
                std::lock_guard lock(service.modelMutex_);
                service.building_ = false;
            }
            service.modelReady_.notify_all();
        }
    } ready{*this};
    ::malloc_trim(0);
    // Taken before the build; refreshInPlace() later compares it with the store's current version.
    const std::uint64_t version = store_->version();
    auto m = std::make_shared<Model>(buildModel(*store_, in));
    store_->releaseMemory();
    rendered(m);  // the collect pays for the FIELD's body, not the first reader after it
    {
        std::lock_guard lock(modelMutex_);
        model_ = std::move(m);
        modelVersion_ = version;
        building_ = false;
    }
    touched_.clear();
    modelReady_.notify_all();
    ::malloc_trim(0);  // the old Model's memory, and the build's
}

// Refused when there is no Model, the store changed since it was built, or someone else holds it.
// refreshModel() may refuse too. On success the cached bodies no longer match and are dropped.
bool CoreService::refreshInPlace(const ModelInput &in) {
    std::scoped_lock lock(renderMutex_, modelMutex_);
    if (!model_ || modelVersion_ != store_->version()) return false;
    // Anyone else holding the Model may be reading it (a LOG being written out).
    const long ours = 1 + (renderedFor_ == model_ ? 1 : 0);
    if (model_.use_count() != ours) return false;
    if (!refreshModel(*model_, in)) return false;
    renderedFor_.reset();
    rendered_.reset();
    return true;
}

// More than kMostTouchedInPlace (64) touched sessions fall through to a full build. When refused,
// modelVersion_ stays old, so refreshInPlace() cannot take the next collect either until a build.
bool CoreService::updateInPlace(const ModelInput &in) {
    std::scoped_lock lock(renderMutex_, modelMutex_);
    if (!model_ || touched_.size() > kMostTouchedInPlace) return false;
    const long ours = 1 + (renderedFor_ == model_ ? 1 : 0);
    if (model_.use_count() != ours) return false;
    const std::uint64_t version = store_->version();
    const bool updated = updateModel(*model_, *store_, touched_, in);
    // Even refused, the Model may have been judged again.
    renderedFor_.reset();
    rendered_.reset();
    if (updated) modelVersion_ = version;
    return updated;
}

// The backfill goes first: its thread waits on futures of collector jobs, which need the collector
// still running. The collector then ends only after it has run every job still queued.
CoreService::~CoreService() {
    // The backfill's step in progress finishes on the collector, which must still run.
    backfillStop_ = true;
    if (backfill_.joinable()) backfill_.join();
    {
        std::lock_guard lock(jobsMutex_);
        jobsEnd_ = true;
    }
    jobsReady_.notify_all();
    if (collector_.joinable()) collector_.join();
}

// Queues the job and blocks the caller until the collector has run it; an exception from the job
// comes out of done.get(). The job must not call onCollector() itself, since the collector would
// then wait on its own queue.
Answer CoreService::onCollector(std::function<Answer()> job) {
    std::packaged_task<Answer()> task(std::move(job));
    auto done = task.get_future();
    {
        std::lock_guard lock(jobsMutex_);
        jobs_.push_back(std::move(task));
        if (!collector_.joinable()) {
            collector_ = std::thread([this] {
                for (;;) {
                    std::packaged_task<Answer()> next;
                    {
                        std::unique_lock lock(jobsMutex_);
                        jobsReady_.wait(lock, [&] { return jobsEnd_ || !jobs_.empty(); });
                        // With jobsEnd_ set, jobs still queued are run first; the thread returns
                        // only on an empty queue.
                        if (jobs_.empty()) return;
                        next = std::move(jobs_.front());
                        jobs_.pop_front();
                    }
                    next();
                }
            });
        }
    }
    jobsReady_.notify_one();
    return done.get();
}

// INT64_MAX says no change lies before today, so the history is built only when it is wanted and
// missing or from an earlier day.
void CoreService::refresh() {
    onCollector([this] {
        std::lock_guard lock(collectMutex_);
        try {
            rebuild(lastSample_);
            afterWrite(INT64_MAX);
        } catch (const StoreError &e) {
            diag(std::string("the store could not be read: ") + e.what());
        }
        return Answer{};
    });
}

// Coverage is updated after every write; the past days' Model only once a reading has asked for
// it.
void CoreService::afterWrite(std::int64_t oldestChange) {
    auto coverage = store_->coverage();
    const std::int64_t today = localDayStart(nowMs());
    bool build;
    {
        std::lock_guard lock(historyMutex_);
        coverage_ = coverage;
        // Kept current once someone needed it; rows of past days or a new day change it.
        build = historyWanted_ && (!history_ || historyDay_ != today || oldestChange < today);
    }
    if (!build) return;
    ModelInput in;
    in.now = nowMs();
    in.host = config_.host;
    in.processes = lastSample_;
    if (config_.demo) in.extraMachines = demoMachines();
    // The history ends at today's start and begins kHistoryDays-1 local days earlier. With
    // kHistoryDays 3 it runs from the start of two days ago up to today's start, so today is left
    // out.
    in.until = localDayStart(in.now);
    in.since = in.until;
    for (int i = 0; i < kHistoryDays - 1; ++i) in.since = localDayStart(in.since - 1);
    // Built outside historyMutex_, so readers keep the previous history meanwhile.
    auto h = std::make_shared<const Model>(buildModel(*store_, in));
    store_->releaseMemory();
    std::lock_guard lock(historyMutex_);
    history_ = std::move(h);
    historyDay_ = in.until;
}

// The first caller waits for a collector job. The job checks again because another job may have
// built the history already. INT64_MIN forces the build, and historyWanted_ keeps it current after
// each later write. The answer is null if the build threw.
std::shared_ptr<const Model> CoreService::history() const {
    {
        std::lock_guard lock(historyMutex_);
        if (history_) return history_;
    }
    // The first reading that needs the past builds it, on the collector like every store read.
    const_cast<CoreService *>(this)->onCollector([this] {
        std::lock_guard lock(collectMutex_);
        auto *self = const_cast<CoreService *>(this);
        {
            std::lock_guard h(historyMutex_);
            if (history_) return Answer{};
            self->historyWanted_ = true;
        }
        try {
            self->afterWrite(INT64_MIN);
        } catch (const StoreError &e) {
            diag(std::string("the store could not be read: ") + e.what());
        }
        return Answer{};
    });
    std::lock_guard lock(historyMutex_);
    return history_;
}

void CoreService::startBackfill() {
    // exchange() lets only the first call start the thread.
    if (backfillStarted_.exchange(true)) return;
    backfilling_ = true;
    backfill_ = std::thread([this] {
        std::int64_t days = 0;
        const std::int64_t started = nowMs();
        while (!backfillStop_ && !stopping_) {
            // A job per day, so a live collect asked meanwhile goes next.
            const Answer more = onCollector([this] { return Answer{backfillStep() ? 200 : 204, {}}; });
            // A 204 (nothing left) or a failed day ends the backfill.
            if (more.status != 200) break;
            ++days;
        }
        backfilling_ = false;
        if (days) diag("read " + std::to_string(days) + " earlier days of logs in " + std::to_string(nowMs() - started) + " ms");
    });
}

// target is the start of the oldest day the history covers. A read-only or lost store, or coverage
// already reaching target, ends it. Otherwise it reads from the day before coverage begins, never
// earlier than target. With coverage from Tuesday 09:00 that is Monday's start.
bool CoreService::backfillStep() {
    std::int64_t target = localDayStart(nowMs());
    for (int i = 0; i < kHistoryDays - 1; ++i) target = localDayStart(target - 1);
    std::optional<Store::Coverage> cov;
    {
        std::lock_guard lock(collectMutex_);
        if (!store_->writable() || storeLost()) return false;
        cov = store_->coverage();
    }
    if (cov && cov->from <= target) return false;
    // One more day back from what the store reaches (today first on a fresh store).
    const std::int64_t from = cov ? std::max(target, localDayStart(cov->from - 1)) : localDayStart(nowMs());
    // Reads every source from `from` up to now, without sampling processes or rebuilding the live
    // Model.
    const Answer a = collectHere(from, nowMs(), true);
    return a.status == 200;
}

bool CoreService::storeLost() const {
    if (!storeIdentityKnown_) return false;
    struct stat st {};
    // Only a path that is gone (ENOENT or ENOTDIR) counts as lost; other stat errors, such as
    // permission, do not.
    if (::stat(config_.storePath.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
    return static_cast<std::uint64_t>(st.st_dev) != storeDevice_ || static_cast<std::uint64_t>(st.st_ino) != storeInode_;
}

std::size_t CoreService::collectThreads() const {
    std::lock_guard lock(collectMutex_);
    return collectThreads_.size();
}

Answer CoreService::collect(std::int64_t from, std::int64_t to) {
    // from and to are copied into the job, which runs after this frame has blocked on its future.
    return onCollector([=, this] { return collectHere(from, to); });
}

Answer CoreService::collectHere(std::int64_t from, std::int64_t to, bool backfill) {
    std::lock_guard lock(collectMutex_);
    // Each thread that ever ran a collect is counted once.
    if (std::find(collectThreads_.begin(), collectThreads_.end(), std::this_thread::get_id()) == collectThreads_.end())
        collectThreads_.push_back(std::this_thread::get_id());
    const std::int64_t started = nowMs();
    // A failed process sample is recorded with the Observer, and the collect still reads the
    // sources.
    if (!backfill) {
        try {
            lastSample_ = sampler_.sample();
            observer_.processSample(std::nullopt, lastSample_.at);
        } catch (const std::exception &e) {
            observer_.processSample(std::string(e.what()), started);
        }
    }
    if (storeLost()) {
        const std::string message = "The store " + store_->path() + " was deleted or replaced while Tarsel ran";
        // The message goes to diag once, but the fault is set again on every collect.
        if (!storeLostReported_) diag(message);
        storeLostReported_ = true;
        observer_.setFault(CoreObservation::Fault{
            message, "Quit Tarsel and open it again; it then starts a new store at that path."});
        return error(503, "the store " + store_->path() + " was deleted or replaced");
    }
    if (!store_->writable()) {
        try {
            // A read-only store is still read, so the Model follows the new process sample and any
            // other writer; read errors are dropped because 503 is answered anyway.
            rebuild(lastSample_);
        } catch (const StoreError &) {
        }
        return error(503, "the store " + store_->path() + " is read-only");
    }
    (void)to;  // sources are read up to their ends; nothing later than now exists
    std::vector<std::string> summary;
    try {
        store_->begin();
        // Reports a source to the Observer (its first error, with a count of the others) and adds
        // a summary line only when it read bytes, skipped or left lines, or failed. A source has
        // data if this pass read files or the store has files from it.
        auto runSource = [&](const std::string &id, bool installed, ReadStats stats) {
            std::optional<std::string> err;
            if (!stats.errors.empty()) {
                err = stats.errors.front();
                if (stats.errors.size() > 1) *err += " (and " + std::to_string(stats.errors.size() - 1) + " more)";
            }
            const bool hasData = stats.files > 0 || store_->hasReadFiles(id);
            observer_.sourceRead(id, installed, hasData, err, nowMs());
            if (stats.bytes || stats.corrupt || stats.unread || err)
                summary.push_back(id + " " + std::to_string(stats.files) + " files " + std::to_string(stats.bytes) +
                                  " bytes " + std::to_string(stats.corrupt) + " skipped lines" +
                                  (stats.unread ? ", " + std::to_string(stats.unread) + " unterminated last lines unread"
                                                : std::string()) +
                                  (err ? ", failing: " + *err : std::string()));
        };
        // Sources run in a fixed order. A stop between them throws, so the whole transaction is
        // rolled back and nothing half-read is kept.
        runSource("claude", claude_.installed(), claude_.collect(*store_, from, &stopping_));
        if (stopping_) throw StoreError("the Core is stopping");
        runSource("codex", codex_.installed(), codex_.collect(*store_, from, &stopping_));
        if (config_.demo) {
            if (stopping_) throw StoreError("the Core is stopping");
            ReadStats stats;
            stats.records = generateDemo(*store_, nowMs());
            stats.files = 1;
            observer_.sourceRead("demo", true, true, std::nullopt, nowMs());
        }
        if (stopping_) throw StoreError("the Core is stopping");
        store_->noteCollected(from, started);
        store_->commit();
    } catch (const StoreError &e) {
        // Any StoreError undoes everything written since begin(); during a stop it is answered
        // without a fault.
        store_->rollback();
        if (stopping_) return error(503, "the Core is stopping");
        diag(std::string("collect failed: ") + e.what());
        observer_.setFault(CoreObservation::Fault{"The store " + store_->path() + " refused writes",
                                                  "Check the disk and the store's permissions, then quit Tarsel and "
                                                  "open it again."});
        return error(503, e.what());
    }
    // The fault is cleared only after a commit that succeeded.
    observer_.setFault(std::nullopt);
    try {
        // A day of the backfill leaves the live Model to the next collect: rows it adds lie
        // before the live window, and a second Model build per day would cost the Core twice.
        if (!backfill) rebuild(lastSample_);
        // The oldest change decides whether the past days' Model must be built again.
        afterWrite(store_->takeOldestChange());
    } catch (const StoreError &e) {
        diag(std::string("the store could not be read: ") + e.what());
    }
    if (!summary.empty()) {
        // Written only when some source had something to report.
        std::string line = std::string(backfill ? "backfilled from " + localClock(from) + " " : "") + "collected in " +
                           std::to_string(nowMs() - started) + " ms:";
        for (auto &s : summary) line += " " + s + ";";
        diag(line);
    }
    return {200, dump(json{{"ok", true}})};
}

// The observation is read live; the contract lists the landscape contract at version 1.
Answer CoreService::health() const {
    CoreHealth h;
    h.pid = static_cast<std::int32_t>(::getpid());
    h.version = TARSEL_CORE_VERSION;
    h.contract = {{"tarsel.landscape", 1}};
    h.store = config_.storePath;
    h.health = observer_.observation();
    return {200, encodeRecord(h)};
}

// The cache is keyed by the Model pointer, so a new Model renders its landscape again. TODAY is
// added to a copy, never to a Rendered that readers may hold.
std::shared_ptr<const CoreService::Rendered> CoreService::rendered(const std::shared_ptr<const Model> &m,
                                                                   bool withToday) const {
    std::lock_guard lock(renderMutex_);
    if (renderedFor_ != m || !rendered_) {
        auto r = std::make_shared<Rendered>();
        r->landscape = dump(buildLandscape(*m));
        rendered_ = std::move(r);
        renderedFor_ = m;
    }
    if (withToday && rendered_->today.empty()) {
        auto r = std::make_shared<Rendered>(*rendered_);  // readers may hold the one without it
        r->today = encodeRecord(todayReading(*m));
        rendered_ = std::move(r);
    }
    return rendered_;
}

// The envelope is joined as text so the cached landscape is never parsed again; only the health is
// encoded per request.
Answer CoreService::landscape() const {
    auto m = model();
    const auto r = rendered(m);
    // The envelope around the document; the observation is current, the document per Model.
    std::string body = "{\"contract\":\"tarsel.landscape\",\"version\":1,\"window\":" + dump(json(m->window)) +
                       ",\"health\":" + dump(json(observer_.observation())) + ",\"landscape\":";
    body += r->landscape;
    body += "}";
    return {200, std::move(body)};
}

// The first call for a Model pays for TODAY's body; later calls reuse it.
Answer CoreService::today() const { return {200, rendered(model(), true)->today}; }

namespace {

// A LOG row as encodeRecord() writes it (keys in order, absent optionals left out,
// invalid UTF-8 replaced), without building a JSON object per row: the scalars are
// written by the library's own serializer through two reused values.
class LogRowWriter {
public:
    // The library's serializer appends straight to `out` through an output adapter.
    explicit LogRowWriter(std::string &out)
        : out_(out), serializer_(nlohmann::detail::output_adapter<char>(out), ' ', json::error_handler_t::replace) {}

    void write(const LogReading::Row &r) {
        // The first key opens the object; each later one is preceded by a comma.
        char sep = '{';
        auto key = [&](const char *k) {
            out_ += sep;
            out_ += '"';
            out_ += k;
            out_ += "\":";
            sep = ',';
        };
        // Keys go in sorted order, the order encodeRecord() writes; a new field goes in its sorted
        // place. The comma operator writes the key, then the value.
        if (r.context) key("context"), text(*r.context);
        key("depth"), integer(r.depth);
        key("durationMs"), number(r.durationMs);
        key("id"), text(r.id);
        if (r.inField) key("inField"), text(*r.inField);
        key("inferred"), out_ += r.inferred ? "true" : "false";
        key("label"), text(r.label);
        if (r.model) key("model"), text(*r.model);
        key("startedAt"), number(r.startedAt);
        key("status"), text(r.status);
        key("stopped"), out_ += r.stopped ? "true" : "false";
        if (r.tokens) key("tokens"), number(*r.tokens);
        if (r.tools) key("tools"), number(*r.tools);
        key("waitedMs"), number(r.waitedMs);
        out_ += '}';
    }

private:
    // Reuses one JSON string; dump() runs without pretty printing, without escaping non-ASCII,
    // with indent 0.
    void text(const std::string &t) {
        text_.get_ref<std::string &>() = t;
        serializer_.dump(text_, false, false, 0);
    }
    void number(double v) {
        number_.get_ref<double &>() = v;
        serializer_.dump(number_, false, false, 0);
    }
    void integer(std::int64_t v) {
        integer_.get_ref<std::int64_t &>() = v;
        serializer_.dump(integer_, false, false, 0);
    }

    std::string &out_;
    nlohmann::detail::serializer<json> serializer_;
    // Each value keeps its type for good, so get_ref never meets a mismatched type.
    json text_ = std::string(), number_ = 0.0, integer_ = std::int64_t{0};
};

}  // namespace

// The envelope is encoded with no rows, then split just after "rows":[ into a head and a tail; the
// rows are written between them.
Answer CoreService::log() const {
    // The LOG has a row per run of the window, many thousands on a busy day: it is
    // written on request in pieces, never held whole.
    auto m = model();
    LogReading envelope;
    envelope.window = m->window;
    envelope.now = static_cast<double>(m->now);
    std::string head = encodeRecord(envelope);
    const std::string rows = "\"rows\":[";
    const std::size_t at = head.find(rows) + rows.size();
    std::string tail = head.substr(at);
    head.resize(at);
    Answer a;
    // Each piece is written from the Model of its moment and holds it only while it is
    // written: a slow reader keeps no old Model alive between pieces. The rows go on from
    // the last one written, newest first by start, so none comes twice.
    a.stream = [this, m = std::move(m), head = std::move(head), tail = std::move(tail), started = false,
                rows = std::size_t{0}, lastStart = std::int64_t{0}, lastId = std::string()](std::string &out) mutable {
        if (!started) {
            out += head;
            started = true;
        }
        // The first piece uses the Model the envelope came from; each later piece takes the
        // current one.
        const auto now = m ? std::move(m) : model();  // the first piece's is the envelope's
        const auto &runs = now->runs;
        // runs[0, left) are still to be written (runs are in order of start, then id).
        std::size_t left = runs.size();
        if (rows > 0)
            left = static_cast<std::size_t>(
                std::lower_bound(runs.begin(), runs.end(), std::pair<std::int64_t, std::string_view>{lastStart, lastId},
                                 [](const Run &r, const std::pair<std::int64_t, std::string_view> &at) {
                                     return r.startedAt != at.first ? r.startedAt < at.first : r.id.view() < at.second;
                                 }) -
                runs.begin());
        LogRowWriter writer(out);
        // A piece ends once it has appended 64 KiB; the check comes after each row, so one row may
        // pass the mark.
        for (const std::size_t stop = out.size() + 64 * 1024; left > 0 && out.size() < stop; --left, ++rows) {
            const Run &r = runs[left - 1];
            if (rows) out += ',';
            writer.write(logRow(*now, r));
            lastStart = r.startedAt;
            lastId = r.id.view();
        }
        // true means more pieces follow; the tail closes the array and the envelope only after the
        // last row.
        if (left > 0) return true;
        out += tail;
        return false;
    };
    return a;
}

Answer CoreService::inspect(const std::string &kind, const std::string &id) const {
    // Looked up in the current Model; an unknown kind or id is answered with 404.
    auto found = core::inspect(*model(), kind, id);
    if (!found) return error(404, "nothing to say about " + kind + " " + id);
    return {200, encodeRecord(*found)};
}

Answer CoreService::sources() const {
    SourcesBody body{observer_.sources()};
    return {200, encodeRecord(body)};
}

// Last-7-days and comparing readings wait for the past days' Model, building it if needed. The
// others take whatever history exists, which may be none yet.
Answer CoreService::activity(const ReadingRequest &request) const {
    ActivityInput in;
    in.live = model();
    // Readings beyond the live window need the past days; the others take them as they are.
    const bool past = request.scope == ReadingRequest::Scope::last7d || request.query == ReadingRequest::Query::compare;
    if (past) in.history = history();
    {
        std::lock_guard lock(historyMutex_);
        if (!past) in.history = history_;
        in.coverage = coverage_;
    }
    in.now = in.live->now;
    in.backfilling = backfilling_;
    in.sources = observer_.sources();
    in.storePath = config_.storePath;
    // Tells the reading whether the Core uses the default path, which depends on TARSEL_STORE and
    // HOME at the time of the call.
    in.defaultStore = config_.storePath == defaultStorePath();
    return {200, encodeRecord(activityReading(in, request))};
}

Answer CoreService::page() const {
    auto m = model();
    // TODAY's cached JSON body is decoded back into its record to render the HTML page.
    return {200, renderPage(*m, decodeBody<TodayReading>(rendered(m, true)->today), observer_.sources(), config_.storePath),
            "text/html; charset=utf-8"};
}

Answer CoreService::readingPage(const ReadingRequest &request) const {
    const Answer a = activity(request);
    // The page is built from the activity reading's JSON body, decoded again.
    return {200, renderReadingPage(decodeBody<ActivityReading>(a.body)), "text/html; charset=utf-8"};
}

}  // namespace tarsel::core
