// The folder watcher on Linux: inotify watches, woken through an eventfd.
#include "catalogue/folder_watcher.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Entries that come and go, files whose writer is done (so a file copied in is
// rescanned with its final size), files given other permissions, owner or
// link count (a new change time, which "OPEN" refuses until it is rescanned),
// and the folder itself going away.
constexpr std::uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB
    | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

std::string watchError(int err)
{
    if (err == ENOSPC)
        return "the inotify watch limit is reached (fs.inotify.max_user_watches)";
    return std::string("cannot be watched: ") + std::strerror(err);
}

// File systems where other machines change the files: inotify sees only the
// changes made through this one.
const char* networkFileSystem(long type)
{
    switch (static_cast<std::uint32_t>(type)) {
    case 0x6969: return "nfs";
    case 0x517b: return "smb";
    case 0xff534d42: return "cifs";
    case 0xfe534d42: return "smb2";
    case 0x65735546: return "fuse";
    case 0x01021997: return "9p";
    case 0x00c36400: return "ceph";
    case 0x5346414f: return "afs";
    case 0x73757245: return "coda";
    case 0x564c: return "ncp";
    default: return nullptr;
    }
}

} // namespace

std::string PollReason(const std::string& folder)
{
    struct statfs fsInfo;
    if (::statfs(folder.c_str(), &fsInfo) != 0)
        return {};
    if (const char* name = networkFileSystem(fsInfo.f_type))
        return std::string("on a network file system (") + name + "), whose changes from elsewhere raise no events";
    return {};
}

FolderWatcher::FolderWatcher(std::function<void()> rebuild, Options options)
    : rebuild_(std::move(rebuild)), options_(std::move(options))
{
    openInotify();
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) {
        const int err = errno;
        if (inotify_ >= 0)
            ::close(inotify_);
        throw std::system_error(err, std::generic_category(), "folder watcher: eventfd");
    }
    try {
        thread_ = std::thread([this] { run(); });
    } catch (...) {
        if (inotify_ >= 0)
            ::close(inotify_);
        ::close(wakeFd_);
        throw;
    }
}

FolderWatcher::~FolderWatcher()
{
    stopThread();
    if (inotify_ >= 0)
        ::close(inotify_);
    ::close(wakeFd_);
}

void FolderWatcher::openInotify()
{
    const int flags = IN_NONBLOCK | IN_CLOEXEC;
    inotify_ = options_.inotifyInit ? options_.inotifyInit(flags) : ::inotify_init1(flags);
    if (inotify_ >= 0) {
        inotifyError_.clear();
        return;
    }
    inotifyError_ = errno == EMFILE ? "the inotify instance limit is reached (fs.inotify.max_user_instances)"
                                    : std::string("inotify: ") + std::strerror(errno);
}

void FolderWatcher::wake()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

int FolderWatcher::addWatch(const std::string& path, std::string& error)
{
    const int wd = options_.inotifyAddWatch ? options_.inotifyAddWatch(inotify_, path.c_str(), kEvents)
                                            : ::inotify_add_watch(inotify_, path.c_str(), kEvents);
    if (wd >= 0)
        return wd;
    const int err = errno;
    error = watchError(err);
    return -err;
}

void FolderWatcher::watch(const std::vector<std::string>& folders)
{
    std::vector<std::string> news;
    {
        std::lock_guard lock(mutex_);
        if (inotify_ < 0 && !folders.empty())
            openInotify(); // the instances may have been freed since
        std::map<int, Watch> next;
        std::vector<FolderState> states;
        bool polling = false;
        for (const std::string& folder : folders) {
            FolderState state{folder, FolderState::How::Watched, {}};
            std::string reason = inotify_ < 0 ? inotifyError_ : options_.pollReason(folder);
            if (reason.empty()) {
                const int wd = addWatch(folder, reason);
                if (wd >= 0) {
                    next[wd].share = true;
                    // Its place, and each link's on the way: the folder stays
                    // watched, and is polled too when a change of kind could
                    // go unseen.
                    for (const auto& [parent, name] : placesOf(folder)) {
                        std::string why;
                        const int parentWd = addWatch(parent.string(), why);
                        if (parentWd < 0) {
                            reason = "its place in " + parent.string() + ": " + why;
                            break;
                        }
                        next[parentWd].awaiting.insert(name.string());
                    }
                } else if (wd == -ENOENT || wd == -ENOTDIR) {
                    // Not there (yet): watch the nearest parent that is, for
                    // the next folder on the way down.
                    std::error_code ec;
                    reason = waitForFolder(fs::absolute(folder, ec).lexically_normal(), state,
                                           [&](const fs::path& parent, const fs::path& down, std::string& why) {
                                               const int parentWd = addWatch(parent.string(), why);
                                               if (parentWd >= 0) {
                                                   next[parentWd].awaiting.insert(down.string());
                                                   why = parent.string();
                                                   return Attempt::Watched;
                                               }
                                               if (parentWd != -ENOENT && parentWd != -ENOTDIR)
                                                   return Attempt::Failed;
                                               return Attempt::Missing;
                                           });
                }
            }
            if (!reason.empty()) {
                state.how = FolderState::How::Polled;
                state.detail = std::move(reason);
                polling = true;
            }
            states.push_back(std::move(state));
        }
        // inotify gives one watch per folder on disk: two paths of one folder
        // share it, and one shared folder may also be waited in.
        for (auto& [wd, w] : watches_) {
            if (!next.count(wd))
                ::inotify_rm_watch(inotify_, wd);
        }
        watches_ = std::move(next);
        states_ = std::move(states);
        polling_ = polling;
        nextPoll_ = Clock::now() + options_.pollInterval;
        news = followingNews();
    }
    wake();
    tell(news);
}

void FolderWatcher::handleEvents(const char* buffer, long length, bool& due)
{
    long at = 0;
    while (at + static_cast<long>(sizeof(inotify_event)) <= length) {
        inotify_event event;
        std::memcpy(&event, buffer + at, sizeof event);
        const char* name = buffer + at + sizeof(inotify_event);
        at += static_cast<long>(sizeof(inotify_event) + event.len);

        if (event.mask & IN_Q_OVERFLOW) {
            due = true; // events were lost: rescan to be sure
            continue;
        }
        const auto it = watches_.find(event.wd);
        if (it == watches_.end())
            continue; // a watch already given up
        if (event.mask & IN_IGNORED) {
            watches_.erase(it); // the folder went (or its file system)
            due = true;
        } else if (it->second.share || (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF))) {
            due = true;
        } else if (event.len > 0 && it->second.awaiting.count(std::string(name, ::strnlen(name, event.len)))) {
            due = true;
        }
    }
}

void FolderWatcher::run()
{
    // Room for many events at once, aligned as inotify_event needs.
    alignas(inotify_event) char buffer[64 * 1024];
    std::optional<Clock::time_point> dueAt;
    for (;;) {
        int timeout = -1;
        int inotify = -1; // opened late by watch(), once, when it could not be at first
        {
            std::lock_guard lock(mutex_);
            if (stop_)
                return;
            timeout = waitMilliseconds(dueAt);
            inotify = inotify_;
        }

        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {inotify, POLLIN, 0}};
        const int ready = ::poll(fds, inotify >= 0 ? 2 : 1, timeout);
        if (ready < 0 && errno != EINTR)
            return; // cannot wait any more; nothing to watch with

        if (ready > 0 && (fds[0].revents & POLLIN)) {
            std::uint64_t count;
            [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &count, sizeof count);
        }
        bool due = false;
        if (ready > 0 && inotify >= 0 && (fds[1].revents & POLLIN)) {
            for (;;) {
                const ssize_t n = ::read(inotify, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                std::lock_guard lock(mutex_);
                handleEvents(buffer, n, due);
            }
        }

        bool fire = false;
        {
            std::lock_guard lock(mutex_);
            if (stop_)
                return;
            fire = rebuildNow(due, dueAt);
        }
        if (fire)
            rebuild_();
    }
}
