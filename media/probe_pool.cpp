// The probing workers: planning a list against the cache, then probing the rest newest first.
#include "media/probe_pool.h"

#include <algorithm>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "media/cover_art.h"
#include "media/media_probe.h"

namespace {

// The idle I/O class (linux/ioprio.h, which glibc does not wrap).
constexpr int kIoprioWhoProcess = 1;
// The class sits above 13 bits of priority data, which stay 0 here: 3 << 13 is 24576.
constexpr int kIoprioIdle = 3 << 13;

void lowerThisThreadsPriority()
{
    const pid_t thread = static_cast<pid_t>(::syscall(SYS_gettid));
    // Linux applies both to the one thread named; a failure leaves the default.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(thread), 19);
    (void)::syscall(SYS_ioprio_set, kIoprioWhoProcess, thread, kIoprioIdle);
}

} // namespace

ProbePool::ProbePool(DetailsCache* cache, BatchCallback onBatch, Options options)
    : cache_(cache), onBatch_(std::move(onBatch)), options_(options)
{
    // With zero threads nothing would ever take up a list. Both floors are set before the threads
    // start, because the workers read options_ without the lock.
    options_.threads = std::max(1u, options_.threads);
    options_.batchSize = std::max<std::size_t>(1, options_.batchSize);
    for (unsigned i = 0; i < options_.threads; ++i)
        workers_.emplace_back([this] { work(); });
}

ProbePool::~ProbePool()
{
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so that a worker cannot test the old value and then sleep through
        // the notification. Running probes poll the same flag as their cancel flag, so the joins
        // need not wait for whole probes.
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : workers_)
        t.join();
}

void ProbePool::probe(std::vector<std::string> paths)
{
    {
        std::lock_guard lock(mutex_);
        // The new number makes the former list's results stale: a probe in progress runs on and
        // its details can still be cached, but finish() drops the result.
        ++generation_;
        unplanned_ = std::move(paths);
        planPending_ = true;
        queue_.clear();
        batch_.clear();
        // Has to follow the move into unplanned_, from which it takes the total.
        progress_ = ProbeProgress{0, unplanned_.size()};
    }
    wake_.notify_all();
}

ProbeProgress ProbePool::progress() const
{
    std::lock_guard lock(mutex_);
    return progress_;
}

void ProbePool::work()
{
    lowerThisThreadsPriority();
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || planPending_ || !queue_.empty(); });
        if (stopping_)
            return;
        if (planPending_) {
            // Cleared under the lock, so a single worker plans each list. The generation is read
            // under that same lock, so it matches the paths taken.
            planPending_ = false;
            std::vector<std::string> paths = std::move(unplanned_);
            const std::uint64_t generation = generation_;
            lock.unlock();
            plan(std::move(paths), generation);
            lock.lock();
            continue;
        }
        Job job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();

        const std::uint64_t generation = job.generation;
        ProbeResult result = run(std::move(job));
        if (stopping_)
            return; // a cancelled probe says nothing about the file
        std::vector<ProbeResult> one;
        one.push_back(std::move(result));
        finish(std::move(one), generation);
        lock.lock();
    }
}

ProbeResult ProbePool::run(Job job)
{
    ProbeResult result;
    result.path = std::move(job.path);
    result.stamp = job.stamp;
    // plan() queues such a job when the details are cached but the art is not, so that only the
    // cover is looked for.
    if (job.known) {
        result.details = std::move(*job.known);
        result.fromCache = true;
    } else {
        result.details = probeFile(result.path, options_.limits, &stopping_);
        // Leaves before the store below, so that a failure caused by stopping is not cached.
        if (stopping_)
            return result;
        result.newFailure = !result.details;
        if (cache_)
            (void)cache_->store(job.stamp, result.details); // an unsaved entry is only probed again
    }
    if (!options_.art || !cache_)
        return result;
    // A file without details has no art either; kept as such, it is not tried again.
    const ArtOutcome art = result.details ? coverArtOf(result.path, options_.limits, &stopping_)
                                          : ArtOutcome(std::optional<std::string>());
    if (stopping_)
        return result;
    // `art` says the search ended without an error and `*art` that it found a picture, so a file
    // with no cover is not a failure.
    result.hasArt = art && *art;
    if (!art)
        result.newArtFailure = art.error();
    (void)cache_->storeArt(job.stamp, art);
    return result;
}

// Runs without mutex_ and puts each path in one of two lists, finished results or jobs. No path
// may be dropped, even one without a stamp, or the count of done would fall short of the total.
void ProbePool::plan(std::vector<std::string> paths, std::uint64_t generation)
{
    std::vector<ProbeResult> known;
    std::vector<Job> jobs;
    for (std::string& path : paths) {
        if (stopping_)
            return;
        const std::optional<FileStamp> stamp = StampOf(path);
        if (!stamp) {
            ProbeResult gone;
            gone.path = std::move(path);
            gone.details = Failure{"read " + gone.path + ": the file cannot be looked at"};
            gone.newFailure = true;
            known.push_back(std::move(gone));
            continue;
        }
        std::optional<Expected<MediaDetails>> cached = cache_ ? cache_->lookup(*stamp) : std::nullopt;
        std::optional<ArtOutcome> art;
        // cache_ needs no test here, since `cached` is set only when there is a cache. It says
        // whether an entry exists, so a cached failure is a hit too.
        if (cached && options_.art && !(art = cache_->lookupArt(*stamp, false))) {
            jobs.push_back(Job{std::move(path), *stamp, generation, std::move(cached)});
            continue;
        }
        if (cached) {
            ProbeResult hit;
            // Three layers: an art entry was found, it is not a failure, and it holds a picture.
            // With art switched off the first is empty, and hasArt is false.
            hit.hasArt = art && *art && **art;
            hit.path = std::move(path);
            hit.stamp = *stamp;
            hit.details = std::move(*cached);
            hit.fromCache = true;
            known.push_back(std::move(hit));
            continue;
        }
        jobs.push_back(Job{std::move(path), *stamp, generation, std::nullopt});
    }
    // Newest first; being stable, the sort keeps files with equal times in the list's order.
    std::stable_sort(jobs.begin(), jobs.end(),
                     [](const Job& a, const Job& b) { return a.stamp.modifiedNs > b.stamp.modifiedNs; });
    // What the cache knew is counted before any probe can finish, so it comes first.
    finish(std::move(known), generation);
    {
        std::lock_guard lock(mutex_);
        // probe() may have replaced the list during planning; without this test the old jobs would
        // overwrite the new list's queue.
        if (generation != generation_)
            return;
        queue_.assign(std::make_move_iterator(jobs.begin()), std::make_move_iterator(jobs.end()));
    }
    wake_.notify_all();
}

void ProbePool::finish(std::vector<ProbeResult> results, std::uint64_t generation)
{
    // Taken before mutex_ and held across the callbacks, so batches go out one at a time with
    // rising progress. mutex_ is released around each callback, which can therefore call
    // progress() or probe().
    std::lock_guard delivering(deliver_);
    std::vector<ProbeResult> batch;
    ProbeProgress progress;
    std::unique_lock lock(mutex_);
    if (generation != generation_ || stopping_)
        return;
    for (ProbeResult& r : results) {
        batch_.push_back(std::move(r));
        ++progress_.done;
        // Full batches go out as they fill; what is left goes with the list's last result.
        if (batch_.size() >= options_.batchSize || progress_.finished()) {
            // With a batch size of 50 and 120 paths, 70 of them cached, the planner's call sends
            // 50 and leaves 20. After 30 probes the next 50 go out, and the last 20 go with result
            // 120.
            batch = std::move(batch_);
            batch_.clear();
            progress = progress_;
            lock.unlock();
            onBatch_(std::move(batch), progress);
            lock.lock();
            if (generation != generation_ || stopping_)
                return;
        }
    }
    // A list with nothing cached also gets here without results, but its total is above 0, so no
    // callback is made.
    if (progress_.total == 0) { // an empty list: the planner's one, empty and finished, batch
        progress = progress_;
        lock.unlock();
        onBatch_({}, progress);
    }
}
