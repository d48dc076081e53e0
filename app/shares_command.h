// `reelhouse shares list|add|remove`: the folder list edited from the command line.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

// Each command reads the store file whole, changes its copy, and writes it back
// with the store's atomic save, as the window does after an edit:
//
//   - a store file that cannot be read (busy, damaged, of another format) is
//     refused and left exactly as it is: not moved aside, never overwritten;
//   - a missing store file is an empty list (add makes the file);
//   - add and remove read and save under the store's lock
//     (directory_store::update), so commands run at once, and the window's
//     saves, take turns: every change lands whole;
//   - FOLDER is made absolute against the current folder and given its
//     trailing '/', so that it names the same folder to the server; FOLDER
//     and MASK are then cut to DirectoryList::kFieldWidth bytes, and the cut
//     is reported;
//   - run as root on a store that belongs to another user (the service's),
//     the new file gets the old one's owner, so the service can still save.
//
// What was done goes to `out`, one line; problems to `err`, one line each,
// starting with "reelhouse: ". Returns the exit status: 0 done, 1 refused or
// failed.
namespace shares_command {

int list(const std::filesystem::path& storePath, std::FILE* out, std::FILE* err);
int add(const std::filesystem::path& storePath, const std::string& folder, const std::string& mask, std::FILE* out,
        std::FILE* err);
int remove(const std::filesystem::path& storePath, int index, std::FILE* out, std::FILE* err);

} // namespace shares_command
