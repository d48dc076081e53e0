// One server per store on Linux: an open file description lock, and systemd's marks on the process.
#include "app/server_lock_parts.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace server_lock {
namespace {

struct flock wholeFile(short type) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 0; // to the end, however long
    return range;
}

std::optional<std::string> readWhole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

void Lock::release() {
    if (native_ == kNone) return;
    const int fd = static_cast<int>(native_);
    // Emptied while still held, so nobody reads a holder that has gone.
    if (::ftruncate(fd, 0) != 0) {
        // Nothing to do about it: the text counts only while the file is locked.
    }
    ::close(fd);
    native_ = kNone;
}

LockFile::Attempt LockFile::tryLock(Lock& lock, const fs::path& file, std::string& cause) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        cause = std::strerror(errno);
        return Attempt::Unavailable;
    }
    struct flock range = wholeFile(F_WRLCK);
    while (::fcntl(fd, F_OFD_SETLK, &range) != 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(fd);
        if (err == EAGAIN || err == EACCES) return Attempt::Busy;
        cause = std::strerror(err);
        return Attempt::Unavailable;
    }
    lock.native_ = fd;
    return Attempt::Held;
}

void LockFile::write(Lock& lock, std::string_view text) {
    const int fd = static_cast<int>(lock.native_);
    if (::ftruncate(fd, 0) != 0) return;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

bool LockFile::lockedElsewhere(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    // Asks whether a read lock could be had: any holder's write lock is in its way.
    struct flock range = wholeFile(F_RDLCK);
    const bool asked = ::fcntl(fd, F_OFD_GETLK, &range) == 0;
    ::close(fd);
    return asked && range.l_type != F_UNLCK;
}

std::optional<std::string> LockFile::read(const fs::path& file) {
    return readWhole(file);
}

ProcessFacts processFacts() {
    ProcessFacts facts;
    facts.pid = ::getpid();
    const pid_t parent = ::getppid();
    // A system service's parent is PID 1, which ProtectProc= may hide; a user
    // service's is the user's own manager.
    const std::optional<std::string> comm = readWhole("/proc/" + std::to_string(parent) + "/comm");
    facts.parentIsManager = parent == 1 || (comm && *comm == "systemd\n");
    facts.cgroup = readWhole("/proc/self/cgroup").value_or("");
    return facts;
}

} // namespace server_lock
