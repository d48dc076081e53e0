// The file a media URL names: the URL's parts, and the file opened and checked against the scan's record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <unistd.h>

struct MediaItem;

// An owned file descriptor, closed on every way out.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int fd() const { return fd_; }
    void reset()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Opens the item's file and checks that it is still the one the scan found:
// a regular file with the recorded device and inode. -1 otherwise. Opening
// without blocking keeps a FIFO swapped in under the name from holding the
// thread; reads from a regular file are not affected.
int OpenRecordedFile(const MediaItem& item, std::int64_t& size);

