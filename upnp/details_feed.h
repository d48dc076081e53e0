// Media details for the players' tree: the listed files handed to the probing pool, and what it found kept by path.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "catalogue/file_identity.h"
#include "upnp/content_directory.h"

class DebugLog;
class DetailsCache;
class ProbePool;
struct ProbeProgress;
struct ProbeResult;

// Owns the details cache and the probing pool. probe() hands over a tree's
// files after each rebuild and returns at once; the pool probes them on its
// own low-priority threads (or finds them in the cache). What changes
// probed() is followed by `onChanged`, on a pool thread, one call at a time:
// at most once every kPublishEvery while a list is probed (a tree of 10,000
// items takes a tenth of a second or more to build), and once more when it is
// done. `onProgress` follows every batch. A file
// that fails to probe is logged once ("media details: read PATH: ..."), the
// first time it fails; the start and end of each list are logged with their
// counts and time. Once a list is done, and before its end is logged, the
// cache drops the files it no longer lists.
//
// Without a usable cache file (none can be had, or it cannot be opened,
// which is logged) it probes all the same and keeps nothing across runs.
class DetailsFeed {
public:
    struct Options {
        std::filesystem::path cacheFile; // empty: DetailsCache::defaultPath()
        unsigned threads = 2;
        std::size_t batchSize = 200;
    };

    static constexpr std::chrono::milliseconds kPublishEvery{1000};

    DetailsFeed(Options options, std::shared_ptr<DebugLog> log, std::function<void()> onChanged,
                std::function<void(std::size_t done, std::size_t total)> onProgress);
    // Stops the pool: nothing is called after it returns.
    ~DetailsFeed();
    DetailsFeed(const DetailsFeed&) = delete;
    DetailsFeed& operator=(const DetailsFeed&) = delete;

    // Hands over the files `tree` lists (each once), dropping the details of
    // files it no longer lists.
    void probe(const MediaIndex& tree);
    // What is known now: a snapshot, never changed once handed out.
    std::shared_ptr<const ProbedFiles> probed() const;
    // The cache the pool keeps, for whoever serves what it holds (the art);
    // null when none could be opened. Shared: it may outlive the feed.
    const std::shared_ptr<DetailsCache>& cache() const { return cache_; }

private:
    void onBatch(std::vector<ProbeResult> batch, ProbeProgress progress);

    std::shared_ptr<DebugLog> log_;
    std::function<void()> onChanged_;
    std::function<void(std::size_t, std::size_t)> onProgress_;
    std::shared_ptr<DetailsCache> cache_;

    mutable std::mutex mutex_;
    std::shared_ptr<const ProbedFiles> probed_; // guarded by mutex_
    std::vector<FileIdentity> listed_;          // the files of the last list, for the cache to keep
    // The last list's counts, for its closing line.
    std::chrono::steady_clock::time_point started_;
    std::size_t cached_ = 0;
    std::size_t probedCount_ = 0;
    std::size_t failed_ = 0;
    bool unpublished_ = false; // probed_ holds what onChanged has not been told of
    std::chrono::steady_clock::time_point published_;

    std::unique_ptr<ProbePool> pool_; // last: it goes first, before what its batches touch
};
