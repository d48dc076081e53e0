// Tests of the folder watcher with the real scan: files that come and go, folders that go and come back.
#include "catalogue/folder_watcher.h"

#include "catalogue/share_catalogue.h"
#include "catalogue/share_explainer.h"
#include "tests/support/fs_support.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// `folder` as a row's Directory, with the host's separator at the end.
std::string asDirectory(const fs::path& folder)
{
    return folder.string() + static_cast<char>(fs::path::preferred_separator);
}

// The folder a row searches, as the watcher reports it.
std::string searchedFolder(const std::string& directory, const std::string& mask)
{
    return SearchPlaceOf(directory, mask).folder;
}

// Plays the user interface thread: the watcher's rebuild requests queue up
// here, and waitFor() carries them out (arm the watches, then scan) until the
// catalogue shows what the test waits for.
class Rescanner {
public:
    explicit Rescanner(std::vector<ShareRowText> rows, FolderWatcher::Options options = {})
        : rows_(std::move(rows)), watcher_([this] { request(); }, std::move(options))
    {
        rebuild();
    }

    FolderWatcher& watcher() { return watcher_; }
    int rebuilds() const { return rebuilds_; }

    // True once `done` holds for the catalogue, within `limit`.
    bool waitFor(const std::function<bool(const ShareList&)>& done, std::chrono::milliseconds limit = 5s)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done(*catalogue_.snapshot())) {
            std::unique_lock lock(mutex_);
            if (!wakeUp_.wait_until(lock, deadline, [this] { return requests_ > 0; }))
                return false;
            requests_ = 0;
            lock.unlock();
            rebuild();
        }
        return true;
    }

private:
    void request()
    {
        {
            std::lock_guard lock(mutex_);
            ++requests_;
        }
        wakeUp_.notify_one();
    }

    void rebuild()
    {
        watcher_.watch(FoldersToWatch(rows_));
        ShareList entries;
        for (const ShareRowText& row : rows_)
            AddMatchingFiles(row.directory, row.mask, entries);
        catalogue_.publish(std::move(entries));
        ++rebuilds_;
    }

    std::vector<ShareRowText> rows_;
    ShareCatalogue catalogue_;
    std::mutex mutex_;
    std::condition_variable wakeUp_;
    int requests_ = 0;
    int rebuilds_ = 0;
    FolderWatcher watcher_; // last: its thread stops before the rest goes
};

// The catalogue lists `name` (with `size`, when given).
auto lists(const std::string& name, std::int64_t size = -1)
{
    return [name, size](const ShareList& entries) {
        for (const ShareEntry& e : entries) {
            if (e.fileName == name)
                return size < 0 || e.size == size;
        }
        return false;
    };
}

auto lacks(const std::string& name)
{
    return [name](const ShareList& entries) { return !lists(name)(entries); };
}

using How = FolderWatcher::FolderState::How;

TEST(FolderWatcher, FilesThatComeAndGo)
{
    TempDir tmp;
    const fs::path films = tmp.path() / "films";
    fs::create_directory(films);
    Rescanner scan({{asDirectory(films), "*.avi"}});
    ASSERT_EQ(scan.watcher().states(), (std::vector<FolderWatcher::FolderState>{
                                           {searchedFolder(asDirectory(films), "*.avi"), How::Watched, {}}}));

    writeFile(films / "created.avi", "12345");
    EXPECT_TRUE(scan.waitFor(lists("created.avi", 5))) << "created";

    writeFile(tmp.path() / "elsewhere.tmp", "ab");
    fs::rename(tmp.path() / "elsewhere.tmp", films / "renamed.avi");
    EXPECT_TRUE(scan.waitFor(lists("renamed.avi", 2))) << "renamed in";

    fs::rename(films / "renamed.avi", tmp.path() / "moved-out.avi");
    EXPECT_TRUE(scan.waitFor(lacks("renamed.avi"))) << "moved out";

    fs::remove(films / "created.avi");
    EXPECT_TRUE(scan.waitFor(lacks("created.avi"))) << "deleted";

    // A copy in progress: its final size shows once the writer closes it.
    std::ofstream copy(films / "copying.avi", std::ios::binary);
    ASSERT_TRUE(copy << "0123456789" << std::flush);
    EXPECT_TRUE(scan.waitFor(lists("copying.avi"))) << "being written";
    ASSERT_TRUE(copy << std::string(990, 'x') << std::flush);
    copy.close();
    EXPECT_TRUE(scan.waitFor(lists("copying.avi", 1000))) << "closed";
}

TEST(FolderWatcher, BurstOfChangesIsOneRebuildOrFew)
{
    TempDir tmp;
    Rescanner scan({{tmp.slashed(), "*"}});
    const int before = scan.rebuilds();
    for (int i = 0; i < 200; ++i)
        writeFile(tmp.path() / ("f" + std::to_string(i)), "x");
    EXPECT_TRUE(scan.waitFor(lists("f199")));
    // Two hundred files, four hundred events: gathered over 500 ms, not one scan each.
    EXPECT_LE(scan.rebuilds() - before, 5);
}

TEST(FolderWatcher, FolderRemovedAndCreatedAgain)
{
    TempDir tmp;
    const fs::path films = tmp.path() / "films";
    fs::create_directory(films);
    writeFile(films / "a.avi", "a");
    Rescanner scan({{asDirectory(films), "*.avi"}});
    ASSERT_TRUE(scan.waitFor(lists("a.avi")));

    fs::remove_all(films);
    EXPECT_TRUE(scan.waitFor(lacks("a.avi")));
    EXPECT_TRUE(scan.waitFor([&](const ShareList&) {
        return scan.watcher().states().at(0)
            == FolderWatcher::FolderState{searchedFolder(asDirectory(films), "*.avi"), How::WaitingFor,
                                          tmp.path().string()};
    }));

    fs::create_directory(films);
    writeFile(films / "b.avi", "bb");
    EXPECT_TRUE(scan.waitFor(lists("b.avi", 2)));
    EXPECT_EQ(scan.watcher().states().at(0).how, How::Watched);
}

TEST(FolderWatcher, FolderSeveralLevelsDownAppears)
{
    TempDir tmp;
    const fs::path deep = tmp.path() / "a" / "b";
    Rescanner scan({{asDirectory(deep), "*"}});
    EXPECT_EQ(scan.watcher().states().at(0).detail, tmp.path().string());

    fs::create_directories(deep);
    writeFile(deep / "late.avi", "x");
    EXPECT_TRUE(scan.waitFor(lists("late.avi")));
}

TEST(FolderWatcher, UnwatchableFolderIsPolled)
{
    TempDir tmp;
    FolderWatcher::Options options;
    options.pollInterval = 200ms;
    options.pollReason = [](const std::string&) { return std::string("on a network file system (nfs)"); };
    Rescanner scan({{tmp.slashed(), "*"}}, options);
    EXPECT_EQ(scan.watcher().states(),
              (std::vector<FolderWatcher::FolderState>{
                  {searchedFolder(tmp.slashed(), "*"), How::Polled, "on a network file system (nfs)"}}));

    writeFile(tmp.path() / "polled.avi", "x");
    EXPECT_TRUE(scan.waitFor(lists("polled.avi")));
}

TEST(FolderWatcher, ManyFoldersAreAllFollowed)
{
    TempDir tmp;
    std::vector<ShareRowText> rows;
    for (int i = 0; i < 70; ++i) {
        fs::create_directory(tmp.path() / ("d" + std::to_string(i)));
        rows.push_back({asDirectory(tmp.path() / ("d" + std::to_string(i))), "*"});
    }
    FolderWatcher::Options options;
    options.pollInterval = 300ms;
    Rescanner scan(rows, options);
    const std::vector<FolderWatcher::FolderState> states = scan.watcher().states();
    ASSERT_EQ(states.size(), rows.size());
    for (std::size_t i = 0; i < states.size(); ++i) {
#ifdef _WIN32
        // One thread waits on 63 folders at most; the rest are polled.
        EXPECT_EQ(states[i].how, i < 63 ? How::Watched : How::Polled) << states[i].folder;
#else
        EXPECT_EQ(states[i].how, How::Watched) << states[i].folder;
#endif
    }
    writeFile(tmp.path() / "d0" / "first.avi", "x");
    writeFile(tmp.path() / "d69" / "last.avi", "x");
    EXPECT_TRUE(scan.waitFor(lists("first.avi")));
    EXPECT_TRUE(scan.waitFor(lists("last.avi")));
}

TEST(FolderWatcher, FoldersToWatchFollowTheRows)
{
    const std::vector<ShareRowText> rows = {
        {"/srv/films/", "*.avi"}, {"/srv/films/", "*.mkv"}, // one folder, watched once
        {"/srv/music", "*"},                                 // no trailing '/': /srv is searched
        {"", "*"},                                           // searches nothing
        {"/srv/empty/", ""},                                 // searches nothing
        {"/srv/", "films/"},                                 // no name pattern
    };
    EXPECT_EQ(FoldersToWatch(rows), (std::vector<std::string>{"/srv/films", "/srv"}));
}

} // namespace
