// The bounded pool of low-priority threads that probes the listed files off every reader's path.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/expected.h"
#include "media/details_cache.h"
#include "media/format_input.h"
#include "media/media_details.h"

// What became of one file.
struct ProbeResult {
    std::string path;
    FileStamp stamp{};               // as found before probing (zero when the file could not be looked at)
    Expected<MediaDetails> details = Failure{};
    bool fromCache = false;
    // With Options::art: the cache now holds a JPEG of the file's art.
    bool hasArt = false;
    // With Options::art: why the art could not be made, when that is new.
    std::string newArtFailure;
    // A failure not seen before: the one time it is worth a log line. A
    // failure the cache already held was logged when it was new.
    bool newFailure = false;
};

// How far the current list has come: `done` of `total` files have a result.
struct ProbeProgress {
    std::size_t done = 0;
    std::size_t total = 0;
    bool finished() const { return done == total; }
};

// Probes lists of files on `threads` worker threads of the lowest CPU and I/O
// priority. Each list replaces the one before it (a rebuild's list makes the
// last one stale): files already cached under the same stamp come back first,
// without a probe; the rest are probed newest modification first, each within
// the limits, and stored in the cache (failures too). With `art` (and a
// cache) each file's art is made right after its details and kept in the
// cache for whoever serves it.
//
// Results come in batches of up to `batchSize` through `onBatch`, called on a
// worker thread, one call at a time and in order; the call carrying the last
// result of a list has progress.finished(). An empty list gives one empty,
// finished batch. `onBatch` must not call back into the pool.
class ProbePool {
public:
    using BatchCallback = std::function<void(std::vector<ProbeResult> batch, ProbeProgress progress)>;

    struct Options {
        unsigned threads = 2;
        std::size_t batchSize = 100;
        ProbeLimits limits{};
        bool art = false;
    };

    // `cache` may be null (nothing kept); it must outlive the pool.
    ProbePool(DetailsCache* cache, BatchCallback onBatch, Options options);
    // Stops the workers: probes in progress are cancelled, and no batch is
    // delivered after it returns.
    ~ProbePool();
    ProbePool(const ProbePool&) = delete;
    ProbePool& operator=(const ProbePool&) = delete;

    // Starts on `paths` (bytes, as the catalogue holds them), dropping
    // whatever of the last list was not yet begun. Returns at once.
    void probe(std::vector<std::string> paths);
    ProbeProgress progress() const;

private:
    struct Job {
        std::string path;
        FileStamp stamp;
        std::uint64_t generation;
        std::optional<Expected<MediaDetails>> known; // cached details, when only the art is wanted
    };
    ProbeResult run(Job job);

    void work();
    void plan(std::vector<std::string> paths, std::uint64_t generation);
    // Adds results of `generation` and delivers a batch when one is full or the list is done.
    void finish(std::vector<ProbeResult> results, std::uint64_t generation);

    DetailsCache* cache_;
    BatchCallback onBatch_;
    Options options_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::uint64_t generation_ = 0;
    std::vector<std::string> unplanned_;
    bool planPending_ = false;
    std::deque<Job> queue_;
    std::vector<ProbeResult> batch_;
    ProbeProgress progress_;
    std::atomic<bool> stopping_{false};

    std::mutex deliver_; // held across a batch's hand-over and its callback, so batches keep their order
    std::vector<std::thread> workers_;
};
