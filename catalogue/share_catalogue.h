// The catalogue of shared files, rebuilt from the directory list and read by connections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/file_identity.h"

// The scan that fills a catalogue: one include serves the callers of both.
#include "catalogue/share_scan.h"

// One file (or folder) found by a directory row: its name without folder, the
// row's `Directory` text exactly as stored, and its size as the scan saw it.
// The identity is that of the file the scan found (links followed): "OPEN"
// serves the listed path only while it still names that same file, unchanged
// since (the same change time: see FileStatus::changed). Whether it
// is a regular file and when it was last modified (links followed too) are
// what the players' content tree lists and dates, so it looks at no file again.
struct ShareEntry {
    std::string fileName;
    std::string directory;
    std::int64_t size = 0;
    FileIdentity identity{};
    bool regularFile = false;
    std::int64_t modified = 0; // nanoseconds since 1970-01-01 UTC
    std::int64_t changed = 0;  // FileStatus::changed, nanoseconds since 1970-01-01 UTC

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

// One published catalogue, immutable, with an index from each listed path
// (directory text and file name run together) to its first entry built once
// beside it, so a lookup costs the same however long the catalogue is. The
// server frames its "*CAT" reply from the entries, once per snapshot.
class ShareSnapshot {
public:
    explicit ShareSnapshot(ShareList entries);
    ShareSnapshot(const ShareSnapshot&) = delete;
    ShareSnapshot& operator=(const ShareSnapshot&) = delete;

    const ShareList& entries() const { return entries_; }
    // The first entry whose path is `path`, or nullptr.
    const ShareEntry* find(std::string_view path) const;

private:
    ShareList entries_;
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
