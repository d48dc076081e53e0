// Watches the folders the directory rows search, and asks for a rebuild when their entries change.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "catalogue/share_catalogue.h"

class DirectoryList;
class FolderWatcher;
class ShareCatalogue;
struct ShareRowText;

// The folders a list's rows search (SearchPlaceOf of each row that searches
// anything), each once, in row order.
std::vector<std::string> FoldersToWatch(std::span<const ShareRowText> rows);

// The rebuild that keeps a catalogue following the disk, for the window and
// for a program without one: arms `watcher` for the list's rows (or stops all
// watching when `follow` is false, or when `watcher` is null), then rebuilds
// `catalogue` from the list. With `options.includeSubfolders` the folders
// below the rows' folders are watched as well, and one that appears is
// watched from the rebuild its creation raises. Returns the rows it searched.
std::vector<ShareRowText> RebuildAndWatch(const DirectoryList& list, ShareCatalogue& catalogue,
                                          FolderWatcher* watcher, bool follow, const ScanOptions& options = {});

// Why `folder` must be polled rather than watched (it lies on a network file
// system, whose changes made elsewhere raise no events), or empty.
std::string PollReason(const std::string& folder);

// Watches folders, not recursively, for entries created, deleted, moved in or
// out, given other permissions, owner or link count, and written
// (with inotify on Linux: closed after writing; with
// ReadDirectoryChangesW on Windows: each change of size or time, which the
// gathering below turns into one rebuild after the writer is done), and for
// the folder itself going. Events are gathered for `coalesce` from the first
// one, then `rebuild` is called once. A folder that does not exist yet is
// waited for: its nearest existing parent is watched for the next folder on
// the way to it. A folder that exists is also watched for a change of kind:
// its parent is watched for its name, and so is the parent of every link on
// the way to it, so a folder replaced by a link (or a link by a folder, or a
// link pointed elsewhere) raises a rebuild, and the watch() that follows
// watches what the path names now. A folder that cannot be watched, or whose
// place cannot (PollReason, the watch or instance limit, a file system that
// refuses change notification), is polled: while there is one, `rebuild` is
// also called every `pollInterval` after the last watch(). Without inotify
// at the start, each watch() tries again.
//
// The owner rebuilds the catalogue and calls watch() with the rows' folders
// each time, and does so BEFORE it scans: a change after the watches are set
// then always raises another rebuild, so none falls between scan and watch.
//
// `rebuild` runs on the watcher's own thread, without any lock of the
// watcher's held; it should only post the rebuild to the thread that owns the
// list. watch(), states() and the destructor may be called from any one thread.
class FolderWatcher {
public:
    using Milliseconds = std::chrono::milliseconds;

    struct Options {
        Milliseconds coalesce{500};
        Milliseconds pollInterval{60'000};
        // Says why a folder must be polled, or empty when it can be watched.
        std::function<std::string(const std::string& folder)> pollReason = PollReason;
        // Told one line whenever folders start to be polled rather than
        // watched (the folders, the interval and why; one line per cause), and
        // when they are watched again. Called by watch(), on its caller's
        // thread, without any lock of the watcher's held.
        std::function<void(const std::string& line)> log;
#ifndef _WIN32
        // Stand-ins for inotify_init1() and inotify_add_watch(), for tests that
        // make them fail as an exhausted system does (-1 with errno set).
        // Unset: the system's own.
        std::function<int(int flags)> inotifyInit;
        std::function<int(int fd, const char* path, std::uint32_t mask)> inotifyAddWatch;
#endif
    };

    struct FolderState {
        enum class How { Watched, WaitingFor, Polled };
        std::string folder;
        How how = How::Watched;
        // WaitingFor: the parent folder watched for it; Polled: why.
        std::string detail;

        bool operator==(const FolderState&) const = default;
    };

    explicit FolderWatcher(std::function<void()> rebuild);
    FolderWatcher(std::function<void()> rebuild, Options options);
    // Stops the thread; `rebuild` is not called once this returns.
    ~FolderWatcher();
    FolderWatcher(const FolderWatcher&) = delete;
    FolderWatcher& operator=(const FolderWatcher&) = delete;

    // Watches exactly `folders` from now on; an empty list stops all watching
    // and polling. Folders still watched keep their watch.
    void watch(const std::vector<std::string>& folders);
    void setPollInterval(Milliseconds interval);
    // How each folder of the last watch() is followed, in that order.
    std::vector<FolderState> states() const;

private:
    // What watching a parent folder for the next folder down came to.
    enum class Attempt { Watched, Missing, Failed };
    using TryParent = std::function<Attempt(const std::filesystem::path& parent, const std::filesystem::path& next,
                                            std::string& reason)>;
    // For a folder that is not there: tries its parents from the nearest up
    // until `tryParent` watches one for the next folder down (`state` then
    // says WaitingFor it) or fails. Returns why it is not waited for, or
    // empty. Both builds.
    static std::string waitForFolder(std::filesystem::path missing, FolderState& state, const TryParent& tryParent);

    // The entries whose replacement changes what `folder` (which exists)
    // names: the folder in its parent, and every link on the way to it in
    // its own parent, as (parent, name), nearest first. Both builds.
    static std::vector<std::pair<std::filesystem::path, std::filesystem::path>>
    placesOf(const std::filesystem::path& folder);

    // Both builds, under mutex_, at the end of watch(): the lines for
    // Options::log about folders polled or watched again since the last
    // report.
    std::vector<std::string> followingNews();
    void tell(const std::vector<std::string>& lines) const;

    // Both builds' timing, under mutex_: how long the thread may wait for
    // events (-1: with no end), and whether to rebuild now, given whether
    // events called for it (`due`); `dueAt` gathers them for `coalesce`.
    int waitMilliseconds(const std::optional<std::chrono::steady_clock::time_point>& dueAt) const;
    bool rebuildNow(bool due, std::optional<std::chrono::steady_clock::time_point>& dueAt);

    struct Watch {
        bool share = false;             // a watched folder: every event counts
        std::set<std::string> awaiting; // names whose creation ends a wait
    };

    void run();
    void wake();
    // Both builds' destructor: tells the thread to stop, wakes it and joins it.
    void stopThread();
    // Under mutex_.
    void handleEvents(const char* buffer, long length, bool& due);
    // The watch descriptor, or -errno with `error` saying why.
    int addWatch(const std::string& path, std::string& error);
    // Opens inotify_, or says in inotifyError_ why it cannot.
    void openInotify();

    std::function<void()> rebuild_;
    Options options_;
    int inotify_ = -1;
    int wakeFd_ = -1;
    std::string inotifyError_;

    mutable std::mutex mutex_;
    std::map<int, Watch> watches_;
    std::vector<FolderState> states_;
    // The polled folders the log was last told of, and why each is polled.
    std::map<std::string, std::string> reported_;
    bool polling_ = false;
    std::chrono::steady_clock::time_point nextPoll_;
    bool stop_ = false;
#ifdef _WIN32
    // The Windows build's directory handles and their reads (folder_watcher_win.cpp).
    struct Native;
    std::unique_ptr<Native> native_;
#endif
    std::thread thread_;
};
