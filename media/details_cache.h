// The cache database of probed details, so that a restart probes nothing again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/expected.h"
#include "catalogue/file_identity.h"
#include "media/cover_art.h"
#include "media/media_details.h"

namespace SQLite {
class Database;
}

// A file as it was when probed: which file, and its size and modification
// time. A cached entry holds only while all four are the same.
struct FileStamp {
    FileIdentity identity{};
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0; // nanoseconds since the epoch
    // FileStatus::changed, nanoseconds: a rewrite in place that keeps the size
    // and the modification time (a tag editor's, say) still changes it.
    std::int64_t changedNs = 0;

    auto operator<=>(const FileStamp&) const = default;
};

// The stamp of what `path` names now, links followed; nullopt when it
// cannot be looked at or is not a regular file.
std::optional<FileStamp> StampOf(const std::string& path);

// An SQLite file of its own (never the store file), one row per file keyed
// by device and inode, holding the details or the failure the probe gave,
// and, in a table of their own, the files' art (the JPEG, none, or the
// failure), bounded in bytes with the least recently used going first.
// Its format version is `PRAGMA user_version` 1; a file of another version,
// or one that is not a database, is started again empty: it only ever holds
// what probing can find again. Any thread may call; calls are serialised.
class DetailsCache {
public:
    // $XDG_CACHE_HOME/reelhouse/media.db, or ~/.cache/reelhouse/media.db
    // without XDG_CACHE_HOME; an empty path when neither can be had.
    static std::filesystem::path defaultPath();
    static constexpr std::int64_t kDefaultArtBytes = std::int64_t{64} << 20;

    // Opens or creates `file`, and the folders above it; the art kept is
    // held to `artBytes` of JPEG.
    static Expected<std::unique_ptr<DetailsCache>> open(const std::filesystem::path& file,
                                                        std::int64_t artBytes = kDefaultArtBytes);
    ~DetailsCache();

    // What the last probe of the file gave, while `stamp` still matches it.
    std::optional<Expected<MediaDetails>> lookup(const FileStamp& stamp);
    // Records what a probe gave, replacing what the file had.
    Expected<void> store(const FileStamp& stamp, const Expected<MediaDetails>& outcome);
    // The art last made for the file, while `stamp` still matches it; a hit
    // makes the entry the most recently used, unless only checking.
    std::optional<ArtOutcome> lookupArt(const FileStamp& stamp, bool markUsed = true);
    // Records the art made for the file, then drops the least recently used
    // art until the JPEG kept fits the bound.
    Expected<void> storeArt(const FileStamp& stamp, const ArtOutcome& art);

    // The files whose art, when last made, was none or failed (as they were
    // then): what a tree should not offer art for.
    std::vector<FileStamp> withoutArt();

    // Drops the entries and art of every file not in `listed` (the files gone
    // after a rebuild); the count of entries dropped.
    Expected<std::size_t> keepOnly(const std::vector<FileIdentity>& listed);

private:
    DetailsCache(std::unique_ptr<SQLite::Database> db, std::filesystem::path file, std::int64_t artBytes);
    void evictArt();

    std::mutex mutex_;
    std::unique_ptr<SQLite::Database> db_;
    std::filesystem::path file_;
    std::int64_t artLimit_;
    std::int64_t artBytes_ = 0;   // JPEG bytes the Art table holds
    std::int64_t lastUse_ = 0;    // the newest `used` mark handed out
};
