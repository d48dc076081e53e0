// Files opened for clients on Linux: open, checks on the descriptor, positioned reads.
#include "server/open_files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

Expected<std::optional<OpenFile>> OpenFile::openChecked(const std::string& path, FileIdentity expected,
                                                         std::int64_t changed)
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
    OpenFile file;
    file.fd_ = fd;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)
        || FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)} != expected
        || NanosecondsOf(info.st_ctim) != changed)
        return std::optional<OpenFile>(); // `file` closes
    // Reads of a regular file never wait anyway; some network file systems
    // would answer EAGAIN to a non-blocking descriptor, and sendfile with them.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    file.size_ = static_cast<std::int64_t>(info.st_size);
    file.identity_ = expected;
    return std::optional<OpenFile>(std::move(file));
}

void OpenFile::closeNative(NativeFile fd)
{
    ::close(fd);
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
