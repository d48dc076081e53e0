// The catalogue of shared files, rebuilt from the directory list and read by connections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class DirectoryList;

// One file (or folder) found by a directory row: its name without folder, the
// row's `Directory` text exactly as stored, and its size as stat reports it.
// The device and inode are what that stat saw (following links): "OPEN" serves
// the listed path only while it still names that same file.
struct ShareEntry {
    std::string fileName;
    std::string directory;
    std::int64_t size = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    bool operator==(const ShareEntry&) const = default;
};

using ShareList = std::vector<ShareEntry>;

// One directory row a catalogue was built from, and where its run of entries
// ends: row i's entries are [rows[i-1].end, rows[i].end) of the list.
struct ShareRow {
    std::string directory;
    std::string filemask;
    std::size_t end = 0;

    bool operator==(const ShareRow&) const = default;
};

// A list and the rows behind it, taken together so they always match.
struct ShareView {
    std::shared_ptr<const ShareList> entries;
    std::shared_ptr<const std::vector<ShareRow>> rows;
};

// One published catalogue, immutable, with what every reader needs of it
// built once beside it:
//
//   - the "*CAT" reply as it goes on the wire: the status field (the length
//     of the text, then " OK", padded to 32 bytes) followed by the text
//       "<SHARES>" CR LF *("<ITEM><PATH>" directory fileName "</PATH></ITEM>")
//       "</SHARES>" CR LF
//     with every path unescaped, in catalogue order;
//   - an index from each listed path (directory text and file name run
//     together) to its first entry, so a lookup costs the same however long
//     the catalogue is. Its keys point into the reply text.
class ShareSnapshot {
public:
    explicit ShareSnapshot(ShareList entries);
    ShareSnapshot(const ShareSnapshot&) = delete;
    ShareSnapshot& operator=(const ShareSnapshot&) = delete;

    const ShareList& entries() const { return entries_; }
    // Status field and text, one run of bytes.
    std::string_view catalogueReply() const { return catalogueReply_; }
    // The first entry whose path is `path`, or nullptr.
    const ShareEntry* find(std::string_view path) const;

private:
    std::string_view pathOf(std::size_t index) const;

    ShareList entries_;
    std::string catalogueReply_;
    std::vector<std::size_t> pathStarts_; // where each entry's path starts in the reply
    // Open addressing over the paths' hashes: entry index + 1, 0 for a free
    // slot; at most half full. Cheaper to build than a node-based map, which
    // matters on a rebuild of 100,000 files.
    std::vector<std::uint32_t> slots_;
};

// Holds the latest catalogue as an immutable snapshot. The user interface
// thread publishes a whole new one after each rebuild; any thread may take a
// snapshot at any time and sees either the old catalogue or the new one.
class ShareCatalogue {
public:
    ShareCatalogue();
    std::shared_ptr<const ShareSnapshot> published() const;
    // The entries of published().
    std::shared_ptr<const ShareList> snapshot() const;
    ShareView view() const;
    // `rows` may be left out by callers that have no rows to tell.
    void publish(ShareList entries, std::vector<ShareRow> rows = {});

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const ShareSnapshot> current_;
    std::shared_ptr<const std::vector<ShareRow>> rows_;
};

// How a scan treats symbolic links. By default an entry that is a link whose
// final target lies outside every folder the directory list searches (the
// folders with whatever lies below them, links resolved) is left out, so that
// whoever may write into a shared folder cannot share the rest of the machine.
// Links that stay inside, and dangling ones, are listed.
struct ScanOptions {
    bool followOutsideLinks = false;
};

// Rebuilds `catalogue` from every stored row of `list`, first to last, in list
// order. An edit still open is not part of the list yet; the list is not changed.
void RebuildShareList(const DirectoryList& list, ShareCatalogue& catalogue, const ScanOptions& options = {});

// Appends the entries that match `directory` + `mask` (joined with no separator):
// the folder searched is that pattern up to its last '/', and the rest is the
// name pattern. Not recursive; a missing folder or empty field adds nothing.
// Entries of one folder come sorted by name (ASCII case-insensitive, then bytes).
// A link is listed only when its target lies inside one of `insideFolders`
// (resolved paths, see ShareFolder()); nullptr lists every link. The first
// form takes the searched folder alone as the inside.
void AddMatchingFiles(const std::string& directory, const std::string& mask, ShareList& out);
void AddMatchingFiles(const std::string& directory, const std::string& mask, ShareList& out,
                      const std::vector<std::string>* insideFolders);

// The entry a scan would list for `directory` + `fileName` (the two joined
// with no separator): size, device and inode from stat, following links; all
// three stay 0 when nothing is there.
ShareEntry ListedEntry(std::string directory, std::string fileName);

// The folder that `directory` + `mask` searches, with every link in it resolved;
// empty when it does not exist.
std::string ShareFolder(const std::string& directory, const std::string& mask);

// Wildcard match of one file name: '*' any run of bytes, '?' one byte, ASCII
// letters compared without regard to case, and "*.*" matches every name.
bool MatchesMask(std::string_view name, std::string_view mask);
