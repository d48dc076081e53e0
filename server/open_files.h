// Files opened for clients, each held by at most one connection of the process at a time.
#pragma once

#include <cstdint>
#include <string>

// A read-only file opened exclusively within this process: while one OpenFile
// holds it, every other open of the same file (same device and inode, by any
// path) fails. Closing or destroying it releases the file.
class OpenFile {
public:
    enum class Result { Opened, NotFound, Busy, Failed };

    OpenFile() = default;
    ~OpenFile();
    OpenFile(OpenFile&& other) noexcept;
    OpenFile& operator=(OpenFile&& other) noexcept;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    // Opens a regular file; NotFound for a missing path or anything else than
    // a regular file, Busy when another OpenFile holds it, Failed when it
    // exists but cannot be opened. `error` says why on Busy and Failed.
    static Result open(const std::string& path, OpenFile& out, std::string& error);

    // True when `path` names a regular file (following links).
    static bool isRegularFile(const std::string& path);

    bool isOpen() const { return fd_ >= 0; }
    std::int64_t size() const { return size_; }
    int fd() const { return fd_; }
    void close();

private:
    int fd_ = -1;
    std::int64_t size_ = 0;
    std::uint64_t device_ = 0;
    std::uint64_t inode_ = 0;
};
