// Which file a path names: the identity the scan records and "OPEN" checks, one type for both.
#pragma once

#include <compare>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

// The file system's own name for a file, the same by every path that reaches
// it (links, hard links, other spellings): on Linux the device and inode
// number, on Windows the volume serial number and the file index (what
// GetFileInformationByHandle reports, and what a folder listing's file id is).
// The scan records it; "OPEN" serves a listed path only while the file opened
// there has the identity recorded, and the exclusive open is keyed by it.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    auto operator<=>(const FileIdentity&) const = default;
};

// What a path names now, links followed.
struct FileStatus {
    FileIdentity identity{};
    std::int64_t size = 0;
    bool folder = false;
    bool regularFile = false; // a file of data: no folder, FIFO, device or socket
    std::int64_t modified = 0; // last modification, nanoseconds since 1970-01-01 UTC
    // The last change of the file's own record (st_ctime on Linux, ChangeTime
    // on Windows), nanoseconds since 1970-01-01 UTC: a write, a change of
    // permissions, owner or link count. A new file that was given the inode
    // number of a deleted one has the identity of the old, not its change
    // time, so "OPEN" checks this too.
    std::int64_t changed = 0;
};

// Looks `path` up (bytes in the local 8-bit encoding); nullopt when nothing
// can be found there (missing, a dangling link, no permission to look).
std::optional<FileStatus> StatusOf(const std::string& path);

#ifndef _WIN32
// Linux: a time of stat's (st_mtim, st_ctim) as nanoseconds since 1970.
constexpr std::int64_t NanosecondsOf(const timespec& t)
{
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}
#endif

#ifdef _WIN32
// Windows: the status of an open handle (any access, even none), from
// GetFileInformationByHandle; nullopt when it cannot be asked.
std::optional<FileStatus> StatusOfHandle(void* handle);
// Windows: a FILETIME (100 ns steps since 1601-01-01 UTC) as nanoseconds since 1970.
constexpr std::int64_t WindowsFileTimeToUnixNanoseconds(std::int64_t fileTime)
{
    constexpr std::int64_t kStepsFrom1601To1970 = 116'444'736'000'000'000;
    return (fileTime - kStepsFrom1601To1970) * 100;
}
// Windows: the identity made of a volume serial number and a 64-bit file index.
constexpr FileIdentity WindowsFileIdentity(std::uint32_t volumeSerial, std::uint64_t fileIndex)
{
    return FileIdentity{volumeSerial, fileIndex};
}
#endif
