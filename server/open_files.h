// Files opened for clients: checked against the scan's record, held exclusively or shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "catalogue/expected.h"
#include "catalogue/file_identity.h"
#include "server/native_handles.h"

// A read-only file opened for a client, in one of two modes:
//
//   - Exclusive (port 1400, whose protocol has one reader per file): while one
//     OpenFile holds the file, every other exclusive open of the same file
//     (same device and inode, by any path) fails. Closing or destroying it
//     releases the file.
//   - Shared (players, which read one file in several ranges on several
//     connections at once): never refused for being open elsewhere, and
//     never in the way of an exclusive open.
//
// Both modes make the same checks and hand out a blocking descriptor. All
// I/O on the file goes through it; it is used by one thread at a time.
class OpenFile {
public:
    enum class Mode { Exclusive, Shared };

    OpenFile() = default;
    ~OpenFile();
    OpenFile(OpenFile&& other) noexcept;
    OpenFile& operator=(OpenFile&& other) noexcept;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    // Opens `path` if it names, now, the regular file `expected` (following
    // links) with the change time `changed` (FileStatus::changed), both as the
    // scan recorded them; nullopt when it does not: missing, a folder, a FIFO,
    // a device, another file swapped into its place (a new file that reuses
    // the inode number of a deleted one included, and so the listed file
    // itself once written to or given other permissions, until the next scan
    // records it again), or a path with a NUL byte. The open
    // never waits (O_NONBLOCK), and the checks are made on the descriptor
    // opened, with no second lookup by name, so nothing put at the path after
    // the scan is served; the descriptor is made blocking once it has passed
    // (some network file systems answer EAGAIN to reads of a non-blocking
    // one). A failure (the file is there but cannot be opened, or, Exclusive,
    // another OpenFile holds it) says why. `replacing`, when given, is closed
    // once the file has passed the checks, so that a connection can open its
    // own current file again; when nullopt is returned `replacing` stays open.
    static Expected<std::optional<OpenFile>> open(const std::string& path, FileIdentity expected,
                                                  std::int64_t changed, Mode mode, OpenFile* replacing = nullptr);

    bool isOpen() const { return fd_ != kNoFile; }
    // The size when it was opened, and the identity it was checked against.
    std::int64_t size() const { return size_; }
    FileIdentity identity() const { return identity_; }
    void close();

    // Reads up to `count` bytes from `offset`, fewer only at the end of the
    // file; nullopt when a read fails. The descriptor's own position is not
    // used: the connection keeps track of where its reads stand.
    std::optional<std::int64_t> readAt(char* into, std::size_t count, std::int64_t offset);
    // The size the file has now (it may have grown or shrunk since it was opened).
    std::optional<std::int64_t> sizeNow() const;
    // The descriptor, for handing the file's bytes to a socket directly.
    NativeFile fd() const { return fd_; }

private:
    // The platform's part (open_files_posix.cpp, open_files_win.cpp): the
    // open and its checks, with the descriptor made blocking; not held yet.
    static Expected<std::optional<OpenFile>> openChecked(const std::string& path, FileIdentity expected,
                                                         std::int64_t changed);
    static void closeNative(NativeFile fd);

    NativeFile fd_ = kNoFile;
    std::int64_t size_ = 0;
    FileIdentity identity_{};
    bool held_ = false; // in the process-wide table of exclusive opens
};
