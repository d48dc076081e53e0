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

bool OpenFile::isRegularFile(const std::string& path)
{
    struct stat info {};
    return path.find('\0') == std::string::npos && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

OpenFile::Result OpenFile::open(const std::string& path, OpenFile& out, std::string& error)
{
    // The path must stay a plain C string: an embedded NUL would name another file.
    if (!isRegularFile(path))
        return Result::NotFound;
    struct stat info {};

    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = "open " + path + ": " + std::strerror(errno);
        return Result::Failed;
    }
    // Key the table by what was actually opened, not by what stat saw before.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return Result::NotFound;
    }
    const FileKey key{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
    {
        std::lock_guard lock(tableMutex);
        if (!heldFiles().insert(key).second) {
            ::close(fd);
            error = "open " + path + ": already open on another connection";
            return Result::Busy;
        }
    }
    out.close();
    out.fd_ = fd;
    out.size_ = static_cast<std::int64_t>(info.st_size);
    out.device_ = key.first;
    out.inode_ = key.second;
    return Result::Opened;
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
