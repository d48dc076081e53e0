// Reading and writing the directory list's store file, an SQLite 3 database.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "catalogue/expected.h"

struct DirectoryRow;

// The store file is an SQLite 3 database holding one table:
//
//   CREATE TABLE DirectoryList(Directory TEXT, filemask TEXT);
//   PRAGMA user_version = 1;
//
// The rows in ascending rowid are the list in order. Values are bytes kept
// exactly (text that is not valid UTF-8 included); a NULL reads as empty, and a
// value longer than `fieldWidth` bytes is cut when it is loaded. A file made by
// hand with the sqlite3 shell in this layout loads; a user_version of 0 (the
// pragma forgotten) is accepted as well.
namespace directory_store {

// Reads `path`, which must exist, opening it read-only so that loading never
// changes the file.
Expected<std::vector<DirectoryRow>> load(const std::filesystem::path& path, std::size_t fieldWidth);

// Writes `rows` to `path` as a whole. The rows go to a fresh file beside it in
// one transaction; that file is flushed to disk and then renamed over `path`,
// so a crash at any moment leaves either the old file or the new one.
Expected<void> save(const std::filesystem::path& path, const std::vector<DirectoryRow>& rows);

// Renames an unreadable store file aside to "<name>.unreadable", or
// "<name>.unreadable.1", ".2", ... when that name is taken; never replaces a
// file. Returns the new path.
Expected<std::filesystem::path> moveAside(const std::filesystem::path& path);

} // namespace directory_store
