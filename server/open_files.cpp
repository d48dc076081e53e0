// The process-wide table of files held open for clients.
#include "server/open_files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

using FileKey = std::pair<std::uint64_t, std::uint64_t>; // device, inode

std::mutex tableMutex;
std::set<FileKey>& heldFiles()
{
    static std::set<FileKey> files;
    return files;
}

} // namespace

OpenFile::~OpenFile()
{
    close();
}

OpenFile::OpenFile(OpenFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), device_(other.device_), inode_(other.inode_)
{
}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept
{
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        size_ = other.size_;
        device_ = other.device_;
        inode_ = other.inode_;
    }
    return *this;
}

Expected<std::optional<OpenFile>> OpenFile::open(const std::string& path, OpenFile* replacing)
{
    // The path must stay a plain C string: an embedded NUL would name another file.
    // Opening only what stat shows to be a regular file keeps a FIFO or a
    // device from blocking or reacting to the open itself.
    struct stat info {};
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::optional<OpenFile>();
    if (replacing != nullptr)
        replacing->close();

    OpenFile file;
    file.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (file.fd_ < 0)
        return Failure{"open " + path + ": " + std::strerror(errno)};
    // Key the table by what was actually opened, not by what stat saw before.
    if (::fstat(file.fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(std::exchange(file.fd_, -1));
        return std::optional<OpenFile>();
    }
    const FileKey key{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
    {
        std::lock_guard lock(tableMutex);
        if (!heldFiles().insert(key).second) {
            ::close(std::exchange(file.fd_, -1));
            return Failure{"open " + path + ": already open on another connection"};
        }
    }
    file.size_ = static_cast<std::int64_t>(info.st_size);
    file.device_ = key.first;
    file.inode_ = key.second;
    return std::optional<OpenFile>(std::move(file));
}

std::optional<std::int64_t> OpenFile::readAt(char* into, std::size_t count, std::int64_t offset)
{
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(fd_, into + done, count - done, static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<std::int64_t>(done);
}

std::optional<std::int64_t> OpenFile::sizeNow() const
{
    struct stat info {};
    if (::fstat(fd_, &info) != 0)
        return std::nullopt;
    return static_cast<std::int64_t>(info.st_size);
}

void OpenFile::close()
{
    if (fd_ < 0)
        return;
    ::close(fd_);
    fd_ = -1;
    std::lock_guard lock(tableMutex);
    heldFiles().erase({device_, inode_});
}
