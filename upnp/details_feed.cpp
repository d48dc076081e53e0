// Feeding the players' tree with media details: the pool's batches turned into the probed files the tree shows.
#include "upnp/details_feed.h"

#include <cstdio>
#include <malloc.h>
#include <unordered_set>

#include "media/details_cache.h"
#include "media/dlna_profile.h"
#include "media/probe_pool.h"
#include "server/debug_log.h"

namespace {

// "1 file", "3 files".
std::string filesText(std::size_t count)
{
    return std::to_string(count) + (count == 1 ? " file" : " files");
}

} // namespace

DetailsFeed::DetailsFeed(Options options, std::shared_ptr<DebugLog> log, std::function<void()> onChanged,
                         std::function<void(std::size_t, std::size_t)> onProgress)
    : log_(std::move(log)), onChanged_(std::move(onChanged)), onProgress_(std::move(onProgress)),
      probed_(std::make_shared<ProbedFiles>())
{
    // An empty path from defaultPath() means there is no folder to put a cache in. That case is
    // logged and cache_ stays null, as it does when opening fails, and the feed works on without
    // it.
    const std::filesystem::path file = options.cacheFile.empty() ? DetailsCache::defaultPath() : options.cacheFile;
    if (file.empty()) {
        log_->append("media details: no cache folder (neither XDG_CACHE_HOME nor HOME is set); details are not kept");
    } else if (auto opened = DetailsCache::open(file)) {
        cache_ = std::move(*opened);
    } else {
        log_->append("media details: cache " + file.string() + ": " + opened.error() + "; details are not kept");
    }
    ProbePool::Options pool;
    pool.threads = options.threads;
    pool.batchSize = options.batchSize;
    // Made last, because the batch callback uses this object's other members from the pool's
    // threads. The pool gets the cache as a plain pointer, null when there is none, while cache_
    // keeps the ownership.
    pool_ = std::make_unique<ProbePool>(
        cache_.get(), [this](std::vector<ProbeResult> batch, ProbeProgress progress) {
            onBatch(std::move(batch), progress);
        },
        pool);
}

DetailsFeed::~DetailsFeed()
{
    // The pool goes while every member that onBatch() touches is still alive.
    pool_.reset();
}

std::shared_ptr<const ProbedFiles> DetailsFeed::probed() const
{
    // The lock covers only the copying of the pointer. Callers read the map without it, because a
    // map is replaced here, never edited, once probed_ points to it.
    std::lock_guard lock(mutex_);
    return probed_;
}

void DetailsFeed::probe(const MediaIndex& tree)
{
    std::vector<std::string> paths;
    std::vector<FileIdentity> identities;
    // The views point into the tree's own path strings, so the set is good only while `tree`
    // lives, which this call needs no longer than its own end.
    std::unordered_set<std::string_view> seen;
    for (const MediaItem& item : tree.items()) {
        if (!seen.insert(item.path).second)
            continue; // a file two rows list is probed once
        paths.push_back(item.path);
        identities.push_back(FileIdentity{item.device, item.inode});
    }
    bool dropped = false;
    {
        std::lock_guard lock(mutex_);
        std::shared_ptr<ProbedFiles> kept;
        // A first pass only asks whether anything is stale, so a tree that still lists every known
        // file costs no copy of the map.
        for (const auto& [path, file] : *probed_) {
            if (seen.count(path) == 0) {
                dropped = true;
                break;
            }
        }
        if (dropped) {
            kept = std::make_shared<ProbedFiles>();
            for (const auto& [path, file] : *probed_) {
                if (seen.count(path) != 0)
                    kept->emplace(path, file);
            }
            probed_ = std::move(kept);
        }
        // The new list's identities, start time and counts are in place before the pool gets the
        // paths, so its first batch already counts from zero.
        listed_ = std::move(identities);
        started_ = std::chrono::steady_clock::now();
        cached_ = probedCount_ = failed_ = 0;
    }
    log_->append("media details: looking at " + filesText(paths.size()));
    pool_->probe(std::move(paths));
}

void DetailsFeed::onBatch(std::vector<ProbeResult> batch, ProbeProgress progress)
{
    bool publish = false;
    std::vector<FileIdentity> listed;
    std::string summary;
    {
        std::lock_guard lock(mutex_);
        std::shared_ptr<ProbedFiles> next; // made at the first change
        // Copy on write: the first change copies the whole map, and later ones in the batch edit
        // that copy. `found` stays valid meanwhile, as it points into the old map.
        const auto edit = [&]() -> ProbedFiles& {
            if (!next)
                next = std::make_shared<ProbedFiles>(*probed_);
            return *next;
        };
        for (ProbeResult& result : batch) {
            // A failure counts here too: 10 files with 4 from the cache and 6 probed, one of which
            // failed, are logged as 4, 6 and 1.
            ++(result.fromCache ? cached_ : probedCount_);
            const auto found = probed_->find(result.path);
            if (!result.details) {
                ++failed_;
                if (result.newFailure)
                    log_->append("media details: " + result.details.error());
                if (found != probed_->end())
                    edit().erase(result.path);
                continue;
            }
            const FileStamp& stamp = result.stamp;
            if (found != probed_->end()) {
                const ProbedFile& known = found->second;
                // The profile needs no comparing, since it is derived from the media details.
                const bool same = known.device == stamp.identity.device && known.inode == stamp.identity.inode
                    && known.size == stamp.size && known.modifiedNs == stamp.modifiedNs
                    && known.changedNs == stamp.changedNs
                    && known.details->media == *result.details && known.details->hasArt == result.hasArt;
                if (same)
                    continue; // a rebuild's list brings back what is known
            }
            auto details = std::make_shared<ItemDetails>();
            details->media = std::move(*result.details);
            details->dlnaProfile = DlnaProfileOf(details->media);
            details->hasArt = result.hasArt;
            edit()[result.path] = ProbedFile{stamp.identity.device, stamp.identity.inode, stamp.size,
                                             stamp.modifiedNs, stamp.changedNs, std::move(details)};
        }
        if (next) {
            probed_ = std::move(next);
            unpublished_ = true;
        }
        const auto now = std::chrono::steady_clock::now();
        // With a publication at 0 ms, changes at 400 and 800 ms only leave the flag set, and a
        // batch at 1200 ms publishes them all. The last batch does not wait.
        if (unpublished_ && (progress.finished() || now - published_ >= kPublishEvery)) {
            unpublished_ = false;
            published_ = now;
            publish = true;
        }
        if (progress.finished()) {
            listed = listed_;
            const double seconds
                = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
            char time[32];
            std::snprintf(time, sizeof time, "%.1f", seconds);
            summary = "media details: " + filesText(progress.total) + " in " + time + " s ("
                + std::to_string(cached_) + " from the cache, " + std::to_string(probedCount_) + " probed, "
                + std::to_string(failed_) + " without details)";
        }
    }
    // Called with the mutex released: a callback that asks for probed() would otherwise deadlock
    // on it.
    if (publish)
        onChanged_();
    onProgress_(progress.done, progress.total);
    if (progress.finished()) {
        // The trees built on the pool's threads were made in their own malloc
        // arenas, which keep what the trees gone since held.
        ::malloc_trim(0);
        if (cache_) {
            if (auto dropped = cache_->keepOnly(listed); !dropped)
                log_->append("media details: cache: " + dropped.error());
        }
        log_->append(summary); // the cache is as the list leaves it
    }
}
