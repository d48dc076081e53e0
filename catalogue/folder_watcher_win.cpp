// The folder watcher of the Windows build: every folder is polled.
#include "catalogue/folder_watcher.h"

#include <windows.h>

#include "catalogue/windows_text.h"

// The Windows build has no change notification yet (ReadDirectoryChangesW
// would be its counterpart of inotify): each folder shows as polled, and the
// catalogue is rebuilt every poll interval while there is one.
namespace {

const char* const kPolled = "polled: the Windows build does not watch folders";

} // namespace

std::string PollReason(const std::string& folder)
{
    const std::optional<std::wstring> wide = widenAnsi(folder);
    if (wide && wide->size() >= 2 && (*wide)[1] == L':') {
        const std::wstring root = wide->substr(0, 2) + L"\\";
        if (::GetDriveTypeW(root.c_str()) == DRIVE_REMOTE)
            return "on a network drive, whose changes from elsewhere raise no events";
    }
    if (wide && wide->rfind(L"\\\\", 0) == 0)
        return "on a network share, whose changes from elsewhere raise no events";
    return {};
}

FolderWatcher::FolderWatcher(std::function<void()> rebuild) : FolderWatcher(std::move(rebuild), Options{}) {}

FolderWatcher::FolderWatcher(std::function<void()> rebuild, Options options)
    : rebuild_(std::move(rebuild)), options_(std::move(options))
{
    thread_ = std::thread([this] { run(); });
}

FolderWatcher::~FolderWatcher()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake();
    thread_.join();
}

void FolderWatcher::wake()
{
    wakeUp_.notify_all();
}

void FolderWatcher::watch(const std::vector<std::string>& folders)
{
    {
        std::lock_guard lock(mutex_);
        std::vector<FolderState> states;
        for (const std::string& folder : folders) {
            std::string reason = options_.pollReason ? options_.pollReason(folder) : std::string();
            states.push_back(FolderState{folder, FolderState::How::Polled, reason.empty() ? kPolled : reason});
        }
        states_ = std::move(states);
        polling_ = !folders.empty();
        nextPoll_ = std::chrono::steady_clock::now() + options_.pollInterval;
    }
    wake();
}

void FolderWatcher::setPollInterval(Milliseconds interval)
{
    {
        std::lock_guard lock(mutex_);
        options_.pollInterval = interval;
        nextPoll_ = std::chrono::steady_clock::now() + interval;
    }
    wake();
}

std::vector<FolderWatcher::FolderState> FolderWatcher::states() const
{
    std::lock_guard lock(mutex_);
    return states_;
}

void FolderWatcher::run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stop_)
            return;
        if (!polling_) {
            wakeUp_.wait(lock);
            continue;
        }
        if (wakeUp_.wait_until(lock, nextPoll_) != std::cv_status::timeout)
            continue; // stopped, or watch()/setPollInterval() moved the next poll
        if (std::chrono::steady_clock::now() < nextPoll_)
            continue;
        nextPoll_ = std::chrono::steady_clock::now() + options_.pollInterval;
        lock.unlock();
        rebuild_(); // without the lock, as on Linux
        lock.lock();
    }
}
