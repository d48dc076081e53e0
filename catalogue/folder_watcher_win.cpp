// The folder watcher of the Windows build: ReadDirectoryChangesW on each folder, polling where that is refused.
#include "catalogue/folder_watcher.h"

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <optional>

#include "catalogue/windows_text.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Entries that come and go (files and folders, renames both ways), files
// being written, and files given other attributes or security (a new change
// time, which "OPEN" refuses until it is rescanned). A write raises many
// events; they are gathered into one rebuild.
constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_SIZE
    | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SECURITY;

// What a network share returns at most for one read.
constexpr DWORD kBufferBytes = 64 * 1024;

// One thread waits on all reads at once, with its wake-up event beside them.
constexpr std::size_t kMaxWatches = MAXIMUM_WAIT_OBJECTS - 1;

// Windows names compare without case; the awaited names are kept folded.
std::wstring folded(std::wstring name)
{
    if (!name.empty())
        ::CharLowerBuffW(name.data(), static_cast<DWORD>(name.size()));
    return name;
}

std::string watchError(DWORD code)
{
    return "cannot be watched: " + windowsErrorText(code);
}

// A folder's absolute path without a trailing separator, as one key for every way of writing it.
fs::path folderPath(const std::wstring& folder)
{
    std::error_code ec;
    fs::path path = fs::absolute(fs::path(folder), ec).lexically_normal();
    if (!path.has_filename() && path.has_relative_path())
        path = path.parent_path();
    return path;
}

bool isMissing(DWORD code)
{
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_DIRECTORY;
}

} // namespace

// One open folder and its read: a folder searched by rows (`share`: every
// change counts) and/or the parent of missing folders (`awaiting`: only the
// creation of those names counts).
struct DirectoryWatch {
    std::wstring key; // the folded full path: one watch per folder
    HANDLE directory = INVALID_HANDLE_VALUE;
    OVERLAPPED overlapped{};
    alignas(DWORD) std::byte buffer[kBufferBytes];
    bool share = false;
    std::vector<std::wstring> awaiting;
    std::vector<std::size_t> users; // indices into states_ of the folders it serves
    bool reading = false;
    bool dead = false; // the read failed: the folder went, or refuses watching

    ~DirectoryWatch();
};

namespace {

// Ends the read and closes the folder now, from any thread (the watcher's
// thread waits only on the event, which stays).
void release(DirectoryWatch& w)
{
    if (w.reading) {
        ::CancelIoEx(w.directory, &w.overlapped);
        DWORD ignored = 0;
        ::GetOverlappedResult(w.directory, &w.overlapped, &ignored, TRUE);
        w.reading = false;
    }
    if (w.directory != INVALID_HANDLE_VALUE)
        ::CloseHandle(w.directory);
    w.directory = INVALID_HANDLE_VALUE;
    w.dead = true;
}

} // namespace

DirectoryWatch::~DirectoryWatch()
{
    release(*this);
    if (overlapped.hEvent)
        ::CloseHandle(overlapped.hEvent);
}

struct FolderWatcher::Native {
    HANDLE wake = nullptr;
    // Under mutex_: watch() opens the folders and ends the reads of those it
    // replaces; the watcher's thread starts and re-arms the reads, and closes
    // the events of replaced watches once it no longer waits on them.
    std::vector<std::unique_ptr<DirectoryWatch>> watches;
    std::vector<std::unique_ptr<DirectoryWatch>> retired;
    std::uint64_t asked = 0; // watch() calls
    std::uint64_t armed = 0; // of them, whose reads the thread has started
    std::condition_variable armedChanged;
};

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

FolderWatcher::FolderWatcher(std::function<void()> rebuild, Options options)
    : rebuild_(std::move(rebuild)), options_(std::move(options)), native_(std::make_unique<Native>())
{
    native_->wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!native_->wake)
        throw std::runtime_error("folder watcher: CreateEvent: " + windowsErrorText(::GetLastError()));
    try {
        thread_ = std::thread([this] { run(); });
    } catch (...) {
        ::CloseHandle(native_->wake);
        throw;
    }
}

FolderWatcher::~FolderWatcher()
{
    stopThread();
    ::CloseHandle(native_->wake);
}

void FolderWatcher::wake()
{
    ::SetEvent(native_->wake);
}

void FolderWatcher::watch(const std::vector<std::string>& folders)
{
    std::unique_lock lock(mutex_);
    Native& n = *native_;
    // Every folder is opened afresh: a folder removed while a handle holds it
    // lingers, "delete pending", until that handle goes (and under wine the
    // read does not end then), so it goes first. Nothing is missed meanwhile:
    // the scan that follows watch() sees what changed.
    for (auto& w : n.watches) {
        release(*w);
        n.retired.push_back(std::move(w)); // its event, which the thread may be waiting on, goes there
    }
    std::vector<std::unique_ptr<DirectoryWatch>>& next = n.watches;
    next.clear();

    // The watch of `path`: one already opened by this call, or opened now.
    const auto watchOf = [&](const fs::path& path, DWORD& error) -> DirectoryWatch* {
        const std::wstring key = folded(path.native());
        for (const auto& w : next) {
            if (w->key == key)
                return w.get();
        }
        {
            const DWORD attributes = ::GetFileAttributesW(path.c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
                error = attributes == INVALID_FILE_ATTRIBUTES ? ::GetLastError() : ERROR_DIRECTORY;
                return nullptr;
            }
            if (next.size() >= kMaxWatches) {
                error = ERROR_TOO_MANY_CMDS;
                return nullptr;
            }
            auto w = std::make_unique<DirectoryWatch>();
            w->key = key;
            // Shared for deleting too: a watched folder can still be removed or renamed.
            w->directory = ::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
            if (w->directory == INVALID_HANDLE_VALUE) {
                error = ::GetLastError();
                return nullptr;
            }
            w->overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
            if (!w->overlapped.hEvent) {
                error = ::GetLastError();
                return nullptr;
            }
            next.push_back(std::move(w));
        }
        return next.back().get();
    };
    const auto refusal = [](DWORD error) {
        return error == ERROR_TOO_MANY_CMDS ? std::string("more folders than one thread watches (63)")
                                            : watchError(error);
    };

    std::vector<FolderState> states;
    bool polling = false;
    for (const std::string& folder : folders) {
        FolderState state{folder, FolderState::How::Watched, {}};
        std::string reason = options_.pollReason ? options_.pollReason(folder) : std::string();
        const std::optional<std::wstring> wide = reason.empty() ? widenAnsi(folder) : std::nullopt;
        if (reason.empty() && !wide)
            reason = "cannot be watched: the name is not text in the ANSI code page";
        if (reason.empty()) {
            const fs::path path = folderPath(*wide);
            DWORD error = 0;
            if (DirectoryWatch* w = watchOf(path, error)) {
                w->share = true;
                w->users.push_back(states.size());
                // Its place, and each link's on the way: the folder stays
                // watched, and is polled too when a change of kind could go
                // unseen.
                for (const auto& [parent, name] : placesOf(path)) {
                    DWORD parentError = 0;
                    DirectoryWatch* p = watchOf(parent, parentError);
                    if (!p) {
                        reason = "its place in " + narrowToAnsi(parent.native()).value_or(folder) + ": "
                            + refusal(parentError);
                        break;
                    }
                    p->awaiting.push_back(folded(name.native()));
                    p->users.push_back(states.size());
                }
            } else if (isMissing(error)) {
                // Not there (yet): watch the nearest parent that is, for the
                // next folder on the way down.
                reason = waitForFolder(path, state, [&](const fs::path& parent, const fs::path& down, std::string& why) {
                    DWORD parentError = 0;
                    DirectoryWatch* p = watchOf(parent, parentError);
                    if (!p) {
                        if (isMissing(parentError))
                            return Attempt::Missing;
                        why = refusal(parentError);
                        return Attempt::Failed;
                    }
                    p->awaiting.push_back(folded(down.native()));
                    p->users.push_back(states.size());
                    why = narrowToAnsi(parent.native()).value_or(folder);
                    return Attempt::Watched;
                });
            } else {
                reason = refusal(error);
            }
        }
        if (!reason.empty()) {
            state.how = FolderState::How::Polled;
            state.detail = std::move(reason);
            polling = true;
        }
        states.push_back(std::move(state));
    }
    states_ = std::move(states);
    polling_ = polling;
    nextPoll_ = Clock::now() + options_.pollInterval;

    // The thread starts the reads; a folder whose read is refused shows as
    // polled by the time this returns.
    const std::uint64_t asked = ++n.asked;
    wake();
    if (std::this_thread::get_id() != thread_.get_id())
        n.armedChanged.wait_for(lock, std::chrono::seconds(5), [&] { return n.armed >= asked || stop_; });
    const std::vector<std::string> news = followingNews();
    lock.unlock();
    tell(news);
}

namespace {

// True when the notifications in `w`'s buffer (`bytes` of them) call for a rebuild.
bool changesMatter(const DirectoryWatch& w, DWORD bytes)
{
    if (bytes == 0)
        return true; // too many to hold: some were lost, so rescan to be sure
    if (w.share)
        return true;
    std::size_t at = 0;
    for (;;) {
        const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(w.buffer + at);
        const std::wstring name = folded(std::wstring(info->FileName, info->FileNameLength / sizeof(WCHAR)));
        if (std::find(w.awaiting.begin(), w.awaiting.end(), name) != w.awaiting.end())
            return true;
        if (info->NextEntryOffset == 0)
            return false;
        at += info->NextEntryOffset;
    }
}

} // namespace

void FolderWatcher::run()
{
    Native& n = *native_;
    std::optional<Clock::time_point> dueAt;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stop_) {
            n.watches.clear();
            n.retired.clear();
            return;
        }
        n.retired.clear(); // their events, no longer waited on

        // Start the reads of new watches and re-arm the ones that completed.
        for (const auto& w : n.watches) {
            if (w->reading || w->dead)
                continue;
            ::ResetEvent(w->overlapped.hEvent);
            if (::ReadDirectoryChangesW(w->directory, w->buffer, kBufferBytes, FALSE, kFilter, nullptr, &w->overlapped,
                                        nullptr)) {
                w->reading = true;
                continue;
            }
            // Refused (a file system without change notification): the
            // folders it served are polled.
            w->dead = true;
            const std::string reason = watchError(::GetLastError());
            for (const std::size_t user : w->users) {
                states_.at(user).how = FolderState::How::Polled;
                states_.at(user).detail = reason;
            }
            polling_ = true;
        }
        n.armed = n.asked;
        n.armedChanged.notify_all();

        std::vector<HANDLE> handles{n.wake};
        for (const auto& w : n.watches) {
            if (w->reading)
                handles.push_back(w->overlapped.hEvent);
        }
        const int wait = waitMilliseconds(dueAt);
        const DWORD timeout = wait < 0 ? INFINITE : static_cast<DWORD>(wait);

        lock.unlock();
        ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, timeout);
        lock.lock();
        if (stop_)
            continue;

        bool due = false;
        for (const auto& w : n.watches) {
            if (!w->reading || !HasOverlappedIoCompleted(&w->overlapped))
                continue;
            w->reading = false;
            DWORD bytes = 0;
            if (::GetOverlappedResult(w->directory, &w->overlapped, &bytes, FALSE)) {
                due = due || changesMatter(*w, bytes);
            } else {
                // The folder went (or its volume): rebuild, and watch() opens
                // whatever is there then. Closed at once, so that a folder
                // removed while watched does not linger as "delete pending".
                release(*w);
                due = true;
            }
        }

        if (rebuildNow(due, dueAt)) {
            lock.unlock();
            rebuild_(); // without the lock, as on Linux
            lock.lock();
        }
    }
}
