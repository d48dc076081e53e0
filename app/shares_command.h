// `reelhouse shares list|add|remove`: the folder list edited from the command line.
#pragma once

#include <filesystem>
#include <string>

namespace store_command {
class Output;
}

// Each command reads the store file whole, changes its copy, and writes it back
// with the store's atomic save, as the window does after an edit:
//
//   - a store file that cannot be read (busy, damaged, of another format) is
//     refused and left exactly as it is: not moved aside, never overwritten;
//   - a missing store file is an empty list (add makes the file); list says
//     "no shares" on `err` for an empty list, and prints nothing on `out`;
//   - add and remove read and save under the store's lock
//     (directory_store::update), so commands run at once, and the window's
//     saves, take turns: every change lands whole;
//   - FOLDER is made absolute against the current folder and given its
//     trailing '/', so that it names the same folder to the server; a FOLDER
//     or MASK then longer than DirectoryList::kFieldWidth bytes is refused
//     (exit status 2), as a cut one would share another folder;
//   - add of a row the list already holds (the same bytes) adds nothing and
//     says which row it is ("already N ...", exit status 0);
//   - add warns when the folder is missing, or when the store's owner (whom a
//     server on this store runs as, see folder_access.h) cannot list it; list
//     gives the same warnings for each row, on `err`, after its records;
//   - run as root on a store that belongs to another user (the service's),
//     the new file gets the old one's owner, so the service can still save.
//
// Records go to `out` (store_command::Output): "N FOLDER MASK" for list, and
// "added N", "already N" or "removed N" with the row for the others. Problems
// go to `err`, one line each, starting with "reelhouse: ". Returns the exit
// status: 0 done, 1 refused or failed, 2 a FOLDER or MASK too long.
namespace shares_command {

int list(const std::filesystem::path& storePath, store_command::Output& out, std::FILE* err);
int add(const std::filesystem::path& storePath, const std::string& folder, const std::string& mask,
        store_command::Output& out, std::FILE* err);
int remove(const std::filesystem::path& storePath, int index, store_command::Output& out, std::FILE* err);

} // namespace shares_command
