// The probing pool: batches in order, newest first, the cache consulted and filled, failures new only once.
#include "media/probe_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>

#include "tests/media/media_fixtures.h"
#include "tests/support/fs_support.h"

namespace {

using namespace std::chrono_literals;

// Collects batches; waits (bounded) for the list's finished one.
class Batches {
public:
    ProbePool::BatchCallback callback()
    {
        return [this](std::vector<ProbeResult> batch, ProbeProgress progress) {
            std::lock_guard lock(mutex_);
            sizes.push_back(batch.size());
            for (ProbeResult& r : batch)
                results.push_back(std::move(r));
            last = progress;
            finished = finished || progress.finished();
            changed_.notify_all();
        };
    }
    bool waitFinished()
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s, [&] { return finished; });
    }

    std::vector<std::size_t> sizes;
    std::vector<ProbeResult> results;
    ProbeProgress last;
    bool finished = false;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
};

void setModified(const std::filesystem::path& path, std::time_t seconds)
{
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class ProbePoolTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Oldest first on disk, so that newest-first order is the reverse of the list.
        for (int i = 0; i < 4; ++i) {
            const auto path = dir.at("song" + std::to_string(i) + ".mp3");
            makeMedia(path, "-f lavfi -i sine=d=0.5 -c:a libmp3lame -metadata title=Song" + std::to_string(i));
            setModified(path, 1'600'000'000 + i * 100);
            paths.push_back(path.string());
        }
        writeFile(dir.at("broken.mp3"), "not a song");
        setModified(dir.at("broken.mp3"), 1'500'000'000);
        paths.push_back(dir.at("broken.mp3").string());
        auto opened = DetailsCache::open(dir.at("cache/media.db"));
        ASSERT_TRUE(opened) << opened.error();
        cache = std::move(*opened);
    }

    TempDir dir;
    std::vector<std::string> paths;
    std::unique_ptr<DetailsCache> cache;
};

TEST_F(ProbePoolTest, ProbesNewestFirstInBatchesThenAnswersFromTheCache)
{
    Batches first;
    {
        ProbePool pool(cache.get(), first.callback(), {1, 2, {}});
        pool.probe(paths);
        ASSERT_TRUE(first.waitFinished());
        EXPECT_TRUE(pool.progress().finished());
    }
    EXPECT_EQ(first.sizes, (std::vector<std::size_t>{2, 2, 1}));
    EXPECT_EQ(first.last.done, 5u);
    EXPECT_EQ(first.last.total, 5u);
    ASSERT_EQ(first.results.size(), 5u);
    for (int i = 0; i < 4; ++i) {
        const ProbeResult& r = first.results[i];
        EXPECT_EQ(r.path, paths[3 - i]);
        ASSERT_TRUE(r.details) << r.details.error();
        EXPECT_EQ(r.details->tags.title, "Song" + std::to_string(3 - i));
        EXPECT_FALSE(r.fromCache);
    }
    EXPECT_EQ(first.results[4].path, paths[4]);
    EXPECT_FALSE(first.results[4].details);
    EXPECT_TRUE(first.results[4].newFailure);

    // A second pool (a restart) probes nothing again, and the failure is not new.
    Batches second;
    ProbePool pool(cache.get(), second.callback(), {2, 10, {}});
    pool.probe(paths);
    ASSERT_TRUE(second.waitFinished());
    ASSERT_EQ(second.results.size(), 5u);
    for (const ProbeResult& r : second.results) {
        EXPECT_TRUE(r.fromCache) << r.path;
        EXPECT_FALSE(r.newFailure) << r.path;
    }
}

TEST_F(ProbePoolTest, AChangedFileIsProbedAgain)
{
    {
        Batches first;
        ProbePool pool(cache.get(), first.callback(), {2, 10, {}});
        pool.probe(paths);
        ASSERT_TRUE(first.waitFinished());
    }
    makeMedia(paths[0], "-f lavfi -i sine=d=0.5 -c:a libmp3lame -metadata title=Changed");
    Batches second;
    ProbePool pool(cache.get(), second.callback(), {2, 10, {}});
    pool.probe(paths);
    ASSERT_TRUE(second.waitFinished());
    std::size_t probed = 0;
    for (const ProbeResult& r : second.results) {
        if (r.fromCache)
            continue;
        ++probed;
        EXPECT_EQ(r.path, paths[0]);
        ASSERT_TRUE(r.details);
        EXPECT_EQ(r.details->tags.title, "Changed");
    }
    EXPECT_EQ(probed, 1u);
}

TEST_F(ProbePoolTest, EmptyAndMissingFilesStillFinish)
{
    Batches empty;
    {
        ProbePool pool(nullptr, empty.callback(), {});
        pool.probe({});
        ASSERT_TRUE(empty.waitFinished());
    }
    EXPECT_TRUE(empty.results.empty());

    Batches missing;
    ProbePool pool(nullptr, missing.callback(), {});
    pool.probe({dir.at("gone.mp3").string(), paths[0]});
    ASSERT_TRUE(missing.waitFinished());
    ASSERT_EQ(missing.results.size(), 2u);
    EXPECT_FALSE(missing.results[0].details);
    EXPECT_TRUE(missing.results[1].details);
}

TEST_F(ProbePoolTest, ArtIsMadeWithTheDetailsAndKept)
{
    const auto cover = dir.at("cover.png");
    makeMedia(cover, "-f lavfi -i testsrc=s=300x300:d=1 -frames:v 1");
    const auto covered = dir.at("covered/song.mp3");
    makeMedia(covered, "-f lavfi -i sine=d=0.5 -i " + quoted(cover.string())
                           + " -map 0 -map 1 -c:a libmp3lame -c:v png -disposition:v attached_pic");
    const std::vector<std::string> list = {covered.string(), paths[0], paths[4]};
    // Details already cached, art not yet: the art is made without probing again.
    {
        Batches detailsOnly;
        ProbePool pool(cache.get(), detailsOnly.callback(), {1, 10, {}, false});
        pool.probe({paths[0]});
        ASSERT_TRUE(detailsOnly.waitFinished());
    }
    Batches first;
    {
        ProbePool pool(cache.get(), first.callback(), {2, 10, {}, true});
        pool.probe(list);
        ASSERT_TRUE(first.waitFinished());
    }
    ASSERT_EQ(first.results.size(), 3u);
    for (const ProbeResult& r : first.results) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(r.hasArt, r.path == covered.string());
        EXPECT_EQ(r.fromCache, r.path == paths[0]);
        EXPECT_TRUE(r.newArtFailure.empty()) << r.newArtFailure;
    }
    const auto art = cache->lookupArt(*StampOf(covered.string()));
    ASSERT_TRUE(art && *art && **art);
    EXPECT_FALSE((**art)->empty());

    Batches second;
    ProbePool pool(cache.get(), second.callback(), {2, 10, {}, true});
    pool.probe(list);
    ASSERT_TRUE(second.waitFinished());
    for (const ProbeResult& r : second.results) {
        EXPECT_TRUE(r.fromCache) << r.path;
        EXPECT_EQ(r.hasArt, r.path == covered.string()) << r.path;
    }
}

// A new list supersedes the old one; only its files are reported, and a pool
// destroyed with work queued stops without delivering more.
TEST_F(ProbePoolTest, ANewListReplacesTheOld)
{
    std::vector<std::string> many;
    for (int i = 0; i < 200; ++i)
        many.push_back(paths[i % 4]);
    Batches batches;
    ProbePool pool(nullptr, batches.callback(), {1, 1000, {}});
    pool.probe(many);
    pool.probe({paths[1]});
    ASSERT_TRUE(batches.waitFinished());
    ASSERT_FALSE(batches.results.empty());
    EXPECT_EQ(batches.results.back().path, paths[1]);
    EXPECT_EQ(batches.last.total, 1u);

    Batches abandoned;
    auto doomed = std::make_unique<ProbePool>(nullptr, abandoned.callback(), ProbePool::Options{2, 1000, {}});
    doomed->probe(many);
    doomed.reset();
    EXPECT_FALSE(abandoned.finished);
}

} // namespace
