// Reading and writing the directory list's store file, an SQLite 3 database.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "catalogue/expected.h"

struct DirectoryRow;

// The store file is an SQLite 3 database holding two tables:
//
//   CREATE TABLE DirectoryList(Directory TEXT, filemask TEXT);
//   CREATE TABLE Settings(name TEXT PRIMARY KEY, value TEXT);
//   PRAGMA user_version = 1;
//
// The DirectoryList rows in ascending rowid are the list in order. Values are
// bytes kept exactly (text that is not valid UTF-8 included); a NULL reads as
// empty, and a value longer than `fieldWidth` bytes is cut when it is loaded.
// A file made by hand with the sqlite3 shell in this layout loads; a
// user_version of 0 (the pragma forgotten) is accepted as well.
//
// Settings is additive, so the version stays 1: a file without it loads with
// no settings rows (every setting at its default), and its rows, whatever their
// names, are read and written back as they are (see catalogue/settings.h).
namespace directory_store {

inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

// What a store file holds.
struct Contents {
    std::vector<DirectoryRow> rows;
    std::map<std::string, std::string> settings; // name -> value text
};

// Why a store could not be loaded.
struct LoadFailure : Failure {
    enum class Kind {
        Invalid,     // the file opened and is no store: not SQLite, the wrong
                     // tables, corrupt, a newer format version
        Unavailable, // it cannot be read for a reason that may pass: still
                     // busy after the busy timeout, no permission, an I/O
                     // error, a link whose target is missing, not a regular file
    };
    Kind kind = Kind::Invalid;
};

// Reads `path`, opening it read-only so that loading never changes the file.
// What is at the path is looked at first, so that a FIFO or a device is never
// opened; a writer holding the file is waited for up to `busyTimeout`.
Expected<Contents, LoadFailure> load(const std::filesystem::path& path, std::size_t fieldWidth,
                                     std::chrono::milliseconds busyTimeout = kBusyTimeout);

// Writes `rows` and `settings` to `path` as a whole. Both tables go to a
// fresh file beside it in one transaction; that file is flushed to disk and
// then renamed over `path`, so a crash at any moment leaves either the old
// file or the new one. When `path` is a symbolic link, all of this happens at
// the file it points to, and the link stays.
//
// Every save holds an exclusive lock (store_files::SaveLock: on Linux a flock
// on the folder it writes in, on Windows a byte lock on "<store>.lock"), so
// that two programs saving at once (the window and `reelhouse shares`) take
// turns and never write the same temporary file. It waits at most kLockWait
// for the lock, then fails as busy and writes nothing.
Expected<void> save(const std::filesystem::path& path, const std::vector<DirectoryRow>& rows,
                    const std::map<std::string, std::string>& settings = {});

inline constexpr std::chrono::seconds kLockWait{3};

// Reads `path` (a missing file holds nothing), lets `change` edit what it
// holds, and saves that, holding the save's lock from the read to the rename,
// so that updates made at once by several programs all land. A file that
// cannot be read fails as load() does and is left as it is; so is the file
// when `change` fails, and that failure is returned, and when `change` leaves
// what it holds as it was (nothing is written, nor a missing file made).
Expected<void> update(const std::filesystem::path& path, std::size_t fieldWidth,
                      const std::function<Expected<void>(Contents&)>& change);

// Renames an unreadable store file aside to "<name>.unreadable", or
// "<name>.unreadable.1", ".2", ... when that name is taken; never replaces a
// file. Returns the new path.
Expected<std::filesystem::path> moveAside(const std::filesystem::path& path);

} // namespace directory_store
