// Probes every file under a folder through the probing pool and its cache, and prints what it took.
//
//   media_bench --cache FILE [--threads N] [--batch N] [--art] FOLDER
//
// Prints key=value lines: files, probed, cached, failed, seconds, files_per_second, max_rss_kib.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "media/details_cache.h"
#include "media/probe_pool.h"

namespace fs = std::filesystem;

// Walks the folder first, then hands all paths to one ProbePool and sleeps until the callback has
// seen the progress finish or 30 minutes have passed. Bad usage returns 2, and an unopened cache
// or a timeout returns 1.
int main(int argc, char** argv)
{
    std::string cachePath;
    std::string folder;
    ProbePool::Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The check on i + 1 keeps argv[++i] inside the array. An argument that matches no branch
        // is taken as the folder, and the last one wins.
        if (arg == "--cache" && i + 1 < argc)
            cachePath = argv[++i];
        else if (arg == "--threads" && i + 1 < argc)
            options.threads = static_cast<unsigned>(std::stoul(argv[++i]));
        else if (arg == "--batch" && i + 1 < argc)
            options.batchSize = std::stoul(argv[++i]);
        else if (arg == "--art")
            options.art = true;
        else
            folder = arg;
    }
    if (cachePath.empty() || folder.empty()) {
        std::fprintf(stderr, "usage: media_bench --cache FILE [--threads N] [--batch N] [--art] FOLDER\n");
        return 2;
    }
    std::vector<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            paths.push_back(entry.path().string());

    auto cache = DetailsCache::open(cachePath);
    if (!cache) {
        std::fprintf(stderr, "media_bench: %s\n", cache.error().c_str());
        return 1;
    }
    // The callback and main share these under the mutex. They are declared before the pool so that
    // they are destroyed after it.
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::size_t probed = 0, cached = 0, failed = 0;
    // The clock starts after the folder walk and the opening of the cache, so neither counts
    // towards the seconds.
    const auto start = std::chrono::steady_clock::now();
    {
        ProbePool pool(cache->get(), [&](std::vector<ProbeResult> batch, ProbeProgress progress) {
            std::lock_guard lock(mutex);
            for (const ProbeResult& r : batch) {
                // Each result adds to one of the two counters, and a result without details adds
                // to failed as well. Ten files may give probed=7, cached=3 and failed=2.
                ++(r.fromCache ? cached : probed);
                failed += r.details ? 0 : 1;
            }
            if (progress.finished()) {
                finished = true;
                done.notify_all();
            }
        }, options);
        pool.probe(paths);
        std::unique_lock lock(mutex);
        // The predicate is tested before sleeping, so a run that finished before this lock was
        // taken is not missed. On return the lock is released before the pool is destroyed, as it
        // was declared later.
        if (!done.wait_for(lock, std::chrono::minutes(30), [&] { return finished; })) {
            std::fprintf(stderr, "media_bench: not finished within 30 minutes\n");
            return 1;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("files=%zu\nprobed=%zu\ncached=%zu\nfailed=%zu\nseconds=%.3f\nfiles_per_second=%.0f\nmax_rss_kib=%ld\n",
                paths.size(), probed, cached, failed, seconds, paths.size() / seconds, usage.ru_maxrss);
    return 0;
}
