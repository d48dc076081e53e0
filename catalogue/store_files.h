// The file operations behind saving the store file, one implementation per platform.
#pragma once

#include <cstdint>
#include <string>

#include "catalogue/expected.h"

// Paths are bytes in the local 8-bit encoding, as everywhere in the core.
// Failures carry the cause only ("Permission denied"); callers say what they
// were doing.
namespace store_files {

// The file name to hand SQLite for `path`: the same bytes on Linux; UTF-8 on
// Windows, where SQLite takes names in UTF-8 and paths are in the ANSI code page.
std::string sqliteName(const std::string& path);

// Flushes a file's bytes to disk ("open" or "fsync" says which step failed).
Expected<void> syncFile(const std::string& path);

// Makes a rename in `folder` durable (Linux: fsync of the folder; Windows:
// nothing, as NTFS journals it and the rename itself writes through).
Expected<void> syncFolder(const std::string& folder);

// Renames `from` over `to` in one step, replacing `to` if it exists.
Expected<void> replace(const std::string& from, const std::string& to);

// Renames `from` to `to` unless `to` exists; false, with nothing changed, when
// it does.
Expected<bool> renameUnlessTaken(const std::string& from, const std::string& to);

// True when something (a file, a folder, a dangling link) has that name.
bool exists(const std::string& path);

// Removes a file if it is there; a missing file or a failure is no error.
void removeQuietly(const std::string& path);

// The exclusive lock that every save of the store file `store` holds, so that
// two programs saving at once (the window and `reelhouse shares`) take turns.
// Linux: flock on the store's folder. Windows: LockFileEx on "<store>.lock", a
// hidden file beside the store that stays there (deleting it would let a
// third program lock a new file while the second still waits on the old one).
// Held while the object lives; a default one holds nothing.
class SaveLock {
public:
    SaveLock() = default;
    ~SaveLock();
    SaveLock(SaveLock&& other) noexcept;
    SaveLock& operator=(SaveLock&&) = delete;
    SaveLock(const SaveLock&) = delete;

    enum class Attempt {
        Held,        // this object holds the lock now
        Busy,        // another holder has it
        Unavailable, // nothing to lock (the folder cannot be opened, no locks on
                     // that file system): the save goes on without, and fails
                     // with its own cause if it must
    };
    // One try, never waiting.
    Attempt tryLock(const std::string& store);

private:
    std::intptr_t native_ = -1; // a descriptor on Linux, a HANDLE on Windows
};

} // namespace store_files
