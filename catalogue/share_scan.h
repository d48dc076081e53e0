// The catalogue scan: which files the directory list's rows share, found and listed in order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class DirectoryList;
class ShareCatalogue;
struct ShareEntry;

// How a scan treats symbolic links. By default an entry that is a link whose
// final target lies outside every folder the directory list searches (the
// folders with whatever lies below them, links resolved) is left out, so that
// whoever may write into a shared folder cannot share the rest of the machine.
// Links that stay inside, and dangling ones, are listed.
//
// With `includeSubfolders`, each row's name pattern applies in every folder
// below the row's folder too (see AddMatchingTree).
struct ScanOptions {
    bool followOutsideLinks = false;
    bool includeSubfolders = false;
};

// Rebuilds `catalogue` from every stored row of `list`, first to last, in list
// order. An edit still open is not part of the list yet; the list is not changed.
// Returns the folders below the rows' folders that were searched, each once,
// in the order they were (none without `includeSubfolders`).
std::vector<std::string> RebuildShareList(const DirectoryList& list, ShareCatalogue& catalogue,
                                          const ScanOptions& options = {});

// Appends the entries that match `directory` + `mask` (joined with no separator):
// the folder searched is that pattern up to its last '/', and the rest is the
// name pattern. Not recursive; a missing folder or empty field adds nothing.
// Entries of one folder come sorted by name (ASCII case-insensitive, then bytes).
// A link is listed only when its target lies inside one of `insideFolders`
// (resolved paths, see ShareFolder()); nullptr lists every link. The first
// form takes the searched folder alone as the inside.
void AddMatchingFiles(const std::string& directory, const std::string& mask, std::vector<ShareEntry>& out);
void AddMatchingFiles(const std::string& directory, const std::string& mask, std::vector<ShareEntry>& out,
                      const std::vector<std::string>* insideFolders);

// AddMatchingFiles, then the same name pattern in every folder below the
// searched one, depth first: a folder's own matches, then each of its
// subfolders (not "." or "..") in the catalogue's name order with everything
// below it. A subfolder's entries carry the pattern's text up to its last
// separator followed by the subfolder's path from there ("/srv/films/" +
// "2024/summer/"), so directory and file name still run together into the
// path. A link to a folder is followed only when it leads inside
// `insideFolders` (nullptr: always); a folder met a second time (a loop, or
// two links to one folder, told by device and inode) is searched once. Each
// subfolder searched is appended to `searched` when it is given.
void AddMatchingTree(const std::string& directory, const std::string& mask, std::vector<ShareEntry>& out,
                     const std::vector<std::string>* insideFolders, std::vector<std::string>* searched = nullptr);

// The entry a scan would list for `directory` + `fileName` (the two joined
// with no separator): its size and identity (see file_identity.h), following
// links; both stay 0 when nothing is there.
ShareEntry ListedEntry(std::string directory, std::string fileName);

// The folder that `directory` + `mask` searches, with every link in it resolved;
// empty when it does not exist.
std::string ShareFolder(const std::string& directory, const std::string& mask);

// Wildcard match of one file name: '*' any run of bytes, '?' one byte, ASCII
// letters compared without regard to case, and "*.*" matches every name.
bool MatchesMask(std::string_view name, std::string_view mask);
