// One server per store: the lock a server holds beside its store file for as long as it runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "catalogue/expected.h"

// A server (the window or --headless) takes the lock before anything else
// starts and keeps it until it ends; a second server on the same store, on
// whatever port, finds it taken and refuses to start, saying who holds it and
// how to stop that one. The `shares` and `settings` commands only look at it,
// never take it, to tell whether a running server will pick their change up.
//
// The lock file is "<store>.pid" ("directories.cds.pid"), beside the store
// (the file itself, whatever links led to it). Its
// holder writes itself into it once locked, as lines of `key=value`:
//
//   pid=812
//   kind=user-service        window | headless | user-service | system-service
//   unit=reelhouse.service   the systemd unit, for a service
//
// and empties it when it ends. The file stays between runs: removing it would
// let a third program lock a new file while a second still looks at the old
// one. What the file says counts only while it is locked, so a server that
// was killed leaves nothing in the way.
//
// Linux: an open file description lock (fcntl F_OFD_SETLK) on the whole file,
// released by the kernel when the process ends however it ends; the commands
// ask with F_OFD_GETLK, which takes nothing. Windows: LockFileEx on one byte
// far past the text (a locked range cannot be read by others there); the
// commands' look takes that byte shared for an instant.
namespace server_lock {

// What holds a store, enough to tell the operator how to stop it.
struct Holder {
    enum class Kind {
        Unknown, // locked, but the holder's text could not be read
        Window,
        Headless, // --headless started by hand
        UserService,
        SystemService,
    };
    Kind kind = Kind::Unknown;
    long long pid = 0;
    std::string unit; // "reelhouse.service"; empty unless a service
    bool operator==(const Holder&) const = default;
};

std::filesystem::path lockPath(const std::filesystem::path& storePath);

// The lock file's text for `holder`, and back; nothing for text that names no
// process (an emptied file, a file being written).
std::string format(const Holder& holder);
std::optional<Holder> parse(std::string_view text);

// What tells a headless server apart from a systemd service.
struct ProcessFacts {
    bool window = false;
    long long pid = 0;
    // The parent is a service manager: PID 1, or a process named "systemd".
    bool parentIsManager = false;
    // /proc/self/cgroup, whose last path names the unit.
    std::string cgroup;
};
// A headless server whose parent is the manager and whose control group ends
// in a ".service" is a service: a user's when the path passes a "user@..."
// service (the user's manager), else the system's.
Holder describe(const ProcessFacts& facts);
// This process (Windows: a window or a headless server, no services).
Holder self(bool window);

// Why a second server refuses to start: "a Reelhouse service (pid 812) uses
// this list (/home/ann/.config/reelhouse/directories.cds): `systemctl --user
// stop reelhouse`"; a window "close its window", the system service
// `sudo systemctl stop reelhouse`.
std::string refusal(const Holder& holder, const std::filesystem::path& storePath);
// What a command says after changing the list a server holds: "the running
// Reelhouse service (pid 812) picks the change up".
std::string pickedUp(const Holder& holder);

// Held while the object lives; a default one holds nothing.
class Lock {
public:
    Lock() = default;
    ~Lock();
    Lock(Lock&& other) noexcept;
    Lock& operator=(Lock&& other) noexcept;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    bool held() const { return native_ != kNone; }

private:
    friend class LockFile;
    void release(); // empties the file, then lets it go
    static constexpr std::intptr_t kNone = -1;
    std::intptr_t native_ = kNone; // a descriptor on Linux, a HANDLE on Windows
};

// Why take() gave no lock. `inUse`: another server holds it (the message is
// refusal()); else the lock file could not be made or locked (a read-only
// folder, a file system without locks: the message says why) and a server may
// go on without it.
struct TakeFailure : Failure {
    bool inUse = false;
    Holder holder;
};

// Takes the store's lock for `self` and writes `self` into it. A holder that
// has locked the file but not yet written it is waited for a bounded time.
Expected<Lock, TakeFailure> take(const std::filesystem::path& storePath, const Holder& self);

// Who holds the store's lock now; nothing when no server runs on it, or when
// the lock file cannot be opened by this user.
std::optional<Holder> holder(const std::filesystem::path& storePath);

// What a server's start throws when another holds its store; what() is the refusal.
class StoreInUse : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace server_lock
