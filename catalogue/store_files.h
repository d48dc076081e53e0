// The file operations behind saving the store file, one implementation per platform.
#pragma once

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

} // namespace store_files
