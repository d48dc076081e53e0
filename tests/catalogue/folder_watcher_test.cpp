// Tests of the folder watcher with the real scan: files that come and go, folders that go and come back.
#include "catalogue/folder_watcher.h"

#include "catalogue/share_catalogue.h"
#include "catalogue/share_explainer.h"
#include "tests/support/fs_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <utility>

#ifndef _WIN32
#include <cerrno>
#include <sys/inotify.h>
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// `folder` as a row's Directory, with the host's separator at the end.
std::string asDirectory(const fs::path& folder)
{
    // The separator is a wchar_t on Windows, so it is cast to char before it joins the string. It
    // has to end the text: without it the last component counts as part of the file name, and its
    // parent is searched instead.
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
    // The callback may come from another thread as soon as watcher_ exists; watcher_ is the last
    // member, so the mutex, condition variable and counter it uses are built by then. The first
    // rebuild runs here, so a test body starts with its watches armed and a catalogue published.
    explicit Rescanner(std::vector<ShareRowText> rows, FolderWatcher::Options options = {})
        : rows_(std::move(rows)), watcher_([this] { request(); }, std::move(options))
    {
        rebuild();
    }

    FolderWatcher& watcher() { return watcher_; }
    // Counts the constructor's rebuild too. It needs no lock, because rebuild() runs only in the
    // constructor and in waitFor(), both on the test's thread.
    int rebuilds() const { return rebuilds_; }

    // True once `done` holds for the catalogue, within `limit`.
    bool waitFor(const std::function<bool(const ShareList&)>& done, std::chrono::milliseconds limit = 5s)
    {
        // Fixed once, so a stream of requests does not extend the wait for the next one.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // Tested before any waiting, so a condition that already holds returns at once, without a
        // request. A predicate may ignore the list and look at the watcher instead; it is then
        // tried again after each rebuild.
        while (!done(*catalogue_.snapshot())) {
            std::unique_lock lock(mutex_);
            // The counter keeps a request that came before this wait, which a bare notification
            // would lose. Only a wait that ends with no request pending fails: one already queued
            // at the deadline is still carried out, and `done` is tried once more.
            if (!wakeUp_.wait_until(lock, deadline, [this] { return requests_ > 0; }))
                return false;
            // Several requests become one rebuild. The counter is cleared before the scan, not
            // after it, so a request made during the scan leads to another round.
            requests_ = 0;
            // request() takes the same mutex, so holding it through the rebuild would block the
            // watcher's callback for the whole scan.
            lock.unlock();
            rebuild();
        }
        return true;
    }

private:
    void request()
    {
        {
            // The inner block frees the mutex before the notification, so the woken thread does
            // not run straight into a held lock.
            std::lock_guard lock(mutex_);
            ++requests_;
        }
        wakeUp_.notify_one();
    }

    void rebuild()
    {
        // Watches come before the scan: a file that appears between the two raises an event and so
        // another rebuild. In the other order it could be missed by both the scan and the watch.
        watcher_.watch(FoldersToWatch(rows_));
        ShareList entries;
        // The rows' files gather in one list that is published once, so a snapshot does not show
        // some rows scanned and others not yet.
        for (const ShareRowText& row : rows_)
            AddMatchingFiles(row.directory, row.mask, entries);
        catalogue_.publish(std::move(entries));
        ++rebuilds_;
    }

    std::vector<ShareRowText> rows_;
    ShareCatalogue catalogue_;
    std::mutex mutex_;
    std::condition_variable wakeUp_;
    // Guarded by mutex_, since request() adds to it from the watcher's side while waitFor() clears
    // it.
    int requests_ = 0;
    int rebuilds_ = 0;
    FolderWatcher watcher_; // last: its thread stops before the rest goes
};

// The catalogue lists `name` (with `size`, when given).
auto lists(const std::string& name, std::int64_t size = -1)
{
    // Captures copies, because the predicate outlives the arguments it was made from. The first
    // entry with the name decides by itself: with size 5 wanted and 3 found, the answer is false
    // even if a later entry has the same name and 5 bytes. A size of 0 is a real demand; only a
    // negative one means any size.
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
    // No entry may have the name, whatever its size, so an empty catalogue passes.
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

    // Written in the parent folder first and then renamed in, so the file turns up complete, with
    // no write inside the watched folder.
    writeFile(tmp.path() / "elsewhere.tmp", "ab");
    fs::rename(tmp.path() / "elsewhere.tmp", films / "renamed.avi");
    EXPECT_TRUE(scan.waitFor(lists("renamed.avi", 2))) << "renamed in";

    fs::rename(films / "renamed.avi", tmp.path() / "moved-out.avi");
    EXPECT_TRUE(scan.waitFor(lacks("renamed.avi"))) << "moved out";

    fs::remove(films / "created.avi");
    EXPECT_TRUE(scan.waitFor(lacks("created.avi"))) << "deleted";

    // A copy in progress: its final size shows once the writer closes it.
    std::ofstream copy(films / "copying.avi", std::ios::binary);
    // The flush hands the 10 bytes to the system while the file stays open; otherwise they could
    // sit in the stream's buffer until the close.
    ASSERT_TRUE(copy << "0123456789" << std::flush);
    // No size is asked for here, since a scan may catch the file between its creation and its
    // first bytes.
    EXPECT_TRUE(scan.waitFor(lists("copying.avi"))) << "being written";
    // 10 bytes and 990 more make the 1000 expected after the close.
    ASSERT_TRUE(copy << std::string(990, 'x') << std::flush);
    copy.close();
    EXPECT_TRUE(scan.waitFor(lists("copying.avi", 1000))) << "closed";
}

TEST(FolderWatcher, BurstOfChangesIsOneRebuildOrFew)
{
    TempDir tmp;
    Rescanner scan({{tmp.slashed(), "*"}});
    // Leaves the constructor's own rebuild out of the count.
    const int before = scan.rebuilds();
    for (int i = 0; i < 200; ++i)
        writeFile(tmp.path() / ("f" + std::to_string(i)), "x");
    // f199 is written last, so once it is listed the whole burst is on disk.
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
    // The constructor's scan has already found a.avi, so this returns without waiting for an
    // event.
    ASSERT_TRUE(scan.waitFor(lists("a.avi")));

    fs::remove_all(films);
    EXPECT_TRUE(scan.waitFor(lacks("a.avi")));
    // A separate wait, because remove_all deletes the file before the folder: a.avi can be gone
    // from the catalogue while the folder still stands and is still watched. Rebuilds go on until
    // the watcher reports that it waits in the parent.
    EXPECT_TRUE(scan.waitFor([&](const ShareList&) {
        return scan.watcher().states().at(0)
            == FolderWatcher::FolderState{searchedFolder(asDirectory(films), "*.avi"), How::WaitingFor,
                                          tmp.path().string()};
    }));

    fs::create_directory(films);
    writeFile(films / "b.avi", "bb");
    // The file may be written before the new folder has a watch of its own. The change seen in the
    // parent brings a rebuild, and its scan finds what is already there.
    EXPECT_TRUE(scan.waitFor(lists("b.avi", 2)));
    // Needs no wait: the rebuild that listed b.avi had armed the watches just before, when the
    // folder existed again.
    EXPECT_EQ(scan.watcher().states().at(0).how, How::Watched);
}

TEST(FolderWatcher, FolderSeveralLevelsDownAppears)
{
    TempDir tmp;
    const fs::path deep = tmp.path() / "a" / "b";
    Rescanner scan({{asDirectory(deep), "*"}});
    // Neither "a" nor "a/b" exists yet, so the watcher waits in the nearest folder above that
    // does, the temporary one.
    EXPECT_EQ(scan.watcher().states().at(0).detail, tmp.path().string());

    // Both levels appear almost together, so "b" can exist before anything watches "a". The file
    // must be listed all the same.
    fs::create_directories(deep);
    writeFile(deep / "late.avi", "x");
    EXPECT_TRUE(scan.waitFor(lists("late.avi")));
}

TEST(FolderWatcher, UnwatchableFolderIsPolled)
{
    TempDir tmp;
    FolderWatcher::Options options;
    // Short enough for many polls within the 5 s that waitFor() allows.
    options.pollInterval = 200ms;
    // A text returned here makes the watcher poll the folder, and the same text comes back as the
    // detail of its state. This one answers so for every path, so the test needs no network mount.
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
    // Seventy is more than one Windows thread can wait on: with the parent taking one of the 63
    // places, folders 0 to 61 are watched and 62 to 69 polled.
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
        // One thread waits on 63 folders at most, their common parent (watched
        // for their names) among them; the rest are polled.
        EXPECT_EQ(states[i].how, i < 62 ? How::Watched : How::Polled) << states[i].folder;
#else
        EXPECT_EQ(states[i].how, How::Watched) << states[i].folder;
#endif
    }
    // The first and last folders are written to, so on Windows one file is found by a watch and
    // the other by a poll, at 300 ms well within the limit.
    writeFile(tmp.path() / "d0" / "first.avi", "x");
    writeFile(tmp.path() / "d69" / "last.avi", "x");
    EXPECT_TRUE(scan.waitFor(lists("first.avi")));
    EXPECT_TRUE(scan.waitFor(lists("last.avi")));
}

// What the row's folder is, and what takes its place: each step changes the
// folder's kind (or what a link on the way names), then a file written into
// whatever the path names now must be listed, so the watch follows the new
// folder rather than the old one.
struct KindChange {
    const char* name;
    const char* row; // the row's folder, below the temporary folder
    bool needsLinks;
    // Runs before the watcher exists, while the steps run in order with it already following the
    // folder.
    std::function<void(const fs::path& tmp)> setUp;
    std::vector<std::function<void(const fs::path& tmp)>> steps;
};

// `place` becomes a link to `target`, or (`target` empty) a new folder; a
// link is swapped in one rename, as `ln -sfn` does.
void replace(const fs::path& place, const fs::path& target = {})
{
    // The new link is made beside the old one and renamed over it, so the path goes from one
    // target to the other without a moment when it is missing.
    if (fs::is_symlink(place) && !target.empty()) {
        const fs::path swap = place.parent_path() / "swap";
        ASSERT_TRUE(makeSymlink(target, swap));
        fs::rename(swap, place);
        return;
    }
    // Removing a link leaves its target alone. A real folder is moved aside instead, "share" to
    // "share.old", so it lives on under another name and a watch that stuck to it would go on
    // without any error.
    if (fs::is_symlink(place))
        fs::remove(place);
    else
        fs::rename(place, place.parent_path() / (place.filename().string() + ".old"));
    if (target.empty())
        fs::create_directory(place);
    else
        ASSERT_TRUE(makeSymlink(target, place));
}

TEST(FolderWatcher, FolderThatChangesKindIsFollowedAtOnce)
{
    const auto folder = [](const char* place) {
        return [place](const fs::path& tmp) { fs::create_directory(tmp / place); };
    };
    const auto link = [](const char* place, const char* target) {
        return [=](const fs::path& tmp) { ASSERT_TRUE(makeSymlink(tmp / target, tmp / place)); };
    };
    const auto replacedBy = [](const char* place, const char* target) {
        // A null target must not reach the `/` operator; it turns into the empty path, which
        // replace() takes as a new folder.
        return [=](const fs::path& tmp) { replace(tmp / place, target ? tmp / target : fs::path()); };
    };
    const std::vector<KindChange> cases = {
        {"folder moved away and another made in its place", "share", false, folder("share"),
         {replacedBy("share", nullptr)}},
        {"folder replaced by a link, then by a folder again", "share", true, folder("share"),
         {replacedBy("share", "a"), replacedBy("share", nullptr)}},
        {"link replaced by a folder", "share", true, link("share", "a"), {replacedBy("share", nullptr)}},
        {"link pointed elsewhere, and back", "share", true, link("share", "a"),
         {replacedBy("share", "b"), replacedBy("share", "a")}},
        {"link on the way pointed elsewhere", "via/films", true, link("via", "real"), {replacedBy("via", "other")}},
    };
    for (const KindChange& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        // Tries one link first, as the system may not allow them. Only this case is passed over:
        // GTEST_SKIP would leave the whole test, and the cases without links with it.
        if (c.needsLinks && !makeSymlink(tmp.path(), tmp.path() / "probe")) {
            std::cout << "[ SKIPPED ] " << c.name << ": " << kNoSymlinks << "\n";
            continue;
        }
        // Parents stand before their children in the list, because create_directory makes one
        // level only.
        for (const char* name : {"a", "b", "real", "real/films", "other", "other/films"})
            fs::create_directory(tmp.path() / name);
        c.setUp(tmp.path());
        const fs::path folder = tmp.path() / c.row;
        FolderWatcher::Options quick; // the gathering's length is not what is tested
        quick.coalesce = 100ms;
        Rescanner scan({{asDirectory(folder), "*.avi"}}, quick);
        writeFile(folder / "before.avi", "x");
        ASSERT_TRUE(scan.waitFor(lists("before.avi")));
        std::string last = "before.avi"; // in the folder the path named before the step
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i + 1));
            c.steps[i](tmp.path());
            // Looks for the newest file, not the first one. When the link goes from "a" to "b" and
            // back, "a" still holds before.avi, but step1.avi is only in "b", so its absence shows
            // that the scan has moved on.
            EXPECT_TRUE(scan.waitFor(lacks(last))) << "the old folder is no longer listed";
            // Written whether the rebuild after the change has run yet or not:
            // either way the file is listed, long before any poll (60 s).
            last = "step" + std::to_string(i + 1) + ".avi";
            writeFile(folder / last, "x");
            EXPECT_TRUE(scan.waitFor(lists(last), 3s)) << "a file in what the path names now";
            // The first file may have been picked up by the rebuild that the change itself caused.
            // This one comes after that, so it shows that the new folder is being watched.
            writeFile(folder / ("more" + last), "x");
            EXPECT_TRUE(scan.waitFor(lists("more" + last), 3s)) << "and the next one there";
        }
        EXPECT_EQ(scan.watcher().states().at(0).how, How::Watched);
    }
}

#ifndef _WIN32
// Collects what the watcher tells the log.
struct LogLines {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::function<void(const std::string&)> sink()
    {
        // Holds a pointer to this object, so the LogLines must outlive the watcher; the tests
        // declare it before the Rescanner.
        return [this](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        };
    }
    std::vector<std::string> taken()
    {
        std::lock_guard lock(mutex);
        // Empties the list as it reads it, so each call returns only the lines logged since the
        // one before.
        return std::exchange(lines, {});
    }
};

TEST(FolderWatcher, NoInotifyInstanceMeansPollingSaidOnceUntilOneIsFree)
{
    TempDir tmp;
    LogLines log;
    std::atomic<bool> exhausted{true};
    FolderWatcher::Options options;
    options.pollInterval = 200ms;
    options.log = log.sink();
    // Fails as the system call does at the instance limit, with -1 and EMFILE in errno, until the
    // flag is cleared; then the real call goes through. The flag is atomic because the test
    // changes it while the watcher may be reading it.
    options.inotifyInit = [&](int flags) {
        if (exhausted) {
            errno = EMFILE;
            return -1;
        }
        return ::inotify_init1(flags);
    };
    Rescanner scan({{tmp.slashed(), "*"}}, options);
    const std::string folder = searchedFolder(tmp.slashed(), "*");
    const std::string why = "the inotify instance limit is reached (fs.inotify.max_user_instances)";
    EXPECT_EQ(scan.watcher().states(),
              (std::vector<FolderWatcher::FolderState>{{folder, How::Polled, why}}));

    writeFile(tmp.path() / "polled.avi", "x");
    EXPECT_TRUE(scan.waitFor(lists("polled.avi")));
    const int polls = scan.rebuilds();
    // Each rebuild calls watch() again and meets the same failure. With 3 rebuilds so far this
    // waits for the fifth, so a line logged per attempt would show below.
    EXPECT_TRUE(scan.waitFor([&](const ShareList&) { return scan.rebuilds() >= polls + 2; }));
    EXPECT_EQ(log.taken(), std::vector<std::string>{"Polling every 200 ms instead of watching " + folder + ": " + why})
        << "one line, however many polls";

    // Freed: the next poll's watch() opens one, and events take over.
    exhausted = false;
    EXPECT_TRUE(scan.waitFor([&](const ShareList&) { return scan.watcher().states().at(0).how == How::Watched; }));
    EXPECT_EQ(log.taken(), std::vector<std::string>{"Watching " + folder + " again"});
    // With polls now a minute apart, only an event can get the next file listed within 5 s.
    scan.watcher().setPollInterval(60s);
    writeFile(tmp.path() / "watched.avi", "x");
    EXPECT_TRUE(scan.waitFor(lists("watched.avi")));
}

TEST(FolderWatcher, WatchLimitMeansPollingOneLinePerCause)
{
    TempDir tmp;
    for (const char* name : {"a", "b"})
        fs::create_directory(tmp.path() / name);
    const std::string a = searchedFolder(asDirectory(tmp.path() / "a"), "*");
    const std::string b = searchedFolder(asDirectory(tmp.path() / "b"), "*");
    const std::string limit = "the inotify watch limit is reached (fs.inotify.max_user_watches)";
    struct Case {
        const char* name;
        std::function<bool(const std::string& path)> refused;
        std::vector<FolderWatcher::FolderState> states;
        std::vector<std::string> lines;
    };
    // Folders polled for the same reason share one log line, joined by commas. A refused parent
    // costs both folders their watch, since their place in it cannot be followed, while a refusal
    // of "a" alone leaves "b" watched.
    const std::vector<Case> cases = {
        {"every watch refused", [](const std::string&) { return true; },
         {{a, How::Polled, limit}, {b, How::Polled, limit}},
         {"Polling every 200 ms instead of watching " + a + ", " + b + ": " + limit}},
        {"only the folders' parent refused", [&](const std::string& path) { return path == tmp.path().string(); },
         {{a, How::Polled, "its place in " + tmp.path().string() + ": " + limit},
          {b, How::Polled, "its place in " + tmp.path().string() + ": " + limit}},
         {"Polling every 200 ms instead of watching " + a + ", " + b + ": its place in " + tmp.path().string() + ": "
          + limit}},
        {"one folder refused", [&](const std::string& path) { return path == a; },
         {{a, How::Polled, limit}, {b, How::Watched, {}}},
         {"Polling every 200 ms instead of watching " + a + ": " + limit}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogLines log;
        FolderWatcher::Options options;
        options.pollInterval = 200ms;
        options.log = log.sink();
        options.inotifyAddWatch = [&](int fd, const char* path, std::uint32_t mask) {
            if (c.refused(path)) {
                // inotify_add_watch reports the watch limit with ENOSPC; paths that are not
                // refused go to the real call.
                errno = ENOSPC;
                return -1;
            }
            return ::inotify_add_watch(fd, path, mask);
        };
        Rescanner scan({{asDirectory(tmp.path() / "a"), "*"}, {asDirectory(tmp.path() / "b"), "*"}}, options);
        EXPECT_EQ(scan.watcher().states(), c.states);
        // Folder "a" is polled in all three cases, so this file is found by a poll, and the log is
        // read only after that.
        writeFile(tmp.path() / "a" / c.name, "x");
        EXPECT_TRUE(scan.waitFor(lists(c.name)));
        EXPECT_EQ(log.taken(), c.lines);
    }
}
#endif

TEST(FolderWatcher, FoldersToWatchFollowTheRows)
{
    const std::vector<ShareRowText> rows = {
        {"/srv/films/", "*.avi"}, {"/srv/films/", "*.mkv"}, // one folder, watched once
        {"/srv/music", "*"},                                 // no trailing '/': /srv is searched
        {"", "*"},                                           // searches nothing
        {"/srv/empty/", ""},                                 // searches nothing
        {"/srv/", "films/"},                                 // no name pattern
    };
    // Folders come in the order of their first row, without the trailing separator, and the two
    // rows for films give one entry.
    EXPECT_EQ(FoldersToWatch(rows), (std::vector<std::string>{"/srv/films", "/srv"}));
}

} // namespace
