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

Expected<std::optional<OpenFile>> OpenFile::open(const std::string& path, FileIdentity expected,
                                                 OpenFile* replacing)
{
    // The path must stay a plain C string: an embedded NUL would name another file.
    if (path.find('\0') != std::string::npos)
        return std::optional<OpenFile>();
    // Whatever is at the path now is opened without waiting (a FIFO would
    // wait for a writer), and judged by what was opened: a lookup by name
    // before or after could see another file than the one opened.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENXIO)
            return std::optional<OpenFile>(); // nothing there that could be served
        return Failure{"open " + path + ": " + std::strerror(errno)};
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_dev) != expected.device
        || static_cast<std::uint64_t>(info.st_ino) != expected.inode) {
        ::close(fd);
        return std::optional<OpenFile>();
    }
    // Reads of a regular file never wait anyway; some network file systems
    // would answer EAGAIN to a non-blocking descriptor.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (replacing != nullptr)
        replacing->close();

    OpenFile file;
    file.fd_ = fd;
    const FileKey key{expected.device, expected.inode};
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
