// The store file's file operations on Linux.
#include "catalogue/store_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace store_files {
namespace {

std::string errnoText(int err)
{
    return std::strerror(err);
}

Expected<void> syncPath(const std::string& path, int flags)
{
    int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        return Failure{"open " + path + ": " + errnoText(errno)};
    const bool ok = ::fsync(fd) == 0;
    const int err = errno;
    ::close(fd);
    if (!ok)
        return Failure{"fsync " + path + ": " + errnoText(err)};
    return Done();
}

} // namespace

std::string sqliteName(const std::string& path)
{
    return path;
}

Expected<void> syncFile(const std::string& path)
{
    return syncPath(path, O_RDONLY);
}

Expected<void> syncFolder(const std::string& folder)
{
    return syncPath(folder, O_RDONLY | O_DIRECTORY);
}

Expected<void> replace(const std::string& from, const std::string& to)
{
    if (std::rename(from.c_str(), to.c_str()) != 0)
        return Failure{errnoText(errno)};
    return Done();
}

Expected<bool> renameUnlessTaken(const std::string& from, const std::string& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno == EEXIST)
        return false;
    if (errno == EINVAL || errno == ENOSYS) {
        // The file system cannot refuse to replace; check first instead.
        struct stat info {};
        if (::lstat(to.c_str(), &info) == 0)
            return false;
        if (std::rename(from.c_str(), to.c_str()) == 0)
            return true;
    }
    return Failure{errnoText(errno)};
}

bool exists(const std::string& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

void removeQuietly(const std::string& path)
{
    ::unlink(path.c_str());
}

SaveLock::~SaveLock()
{
    if (native_ >= 0)
        ::close(static_cast<int>(native_));
}

SaveLock::SaveLock(SaveLock&& other) noexcept : native_(std::exchange(other.native_, -1)) {}

SaveLock::Attempt SaveLock::tryLock(const std::string& store)
{
    const std::size_t slash = store.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : store.substr(0, slash);
    if (native_ < 0) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return Attempt::Unavailable;
        native_ = fd;
    }
    for (;;) {
        if (::flock(static_cast<int>(native_), LOCK_EX | LOCK_NB) == 0)
            return Attempt::Held;
        if (errno == EINTR)
            continue;
        return errno == EWOULDBLOCK ? Attempt::Busy : Attempt::Unavailable;
    }
}

} // namespace store_files
