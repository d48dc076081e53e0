// The server's art source: art made with FFmpeg's libraries on the first request for it, kept in the details cache.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "catalogue/expected.h"
#include "media/details_cache.h"
#include "media/format_input.h"
#include "upnp/art_source.h"

class DebugLog;

// Art made by coverArtOf() (media/cover_art.h) within the probing bounds, one
// file at a time per file and `makers` files at a time in all (a player
// asking for a page of thumbnails waits its turn rather than decoding fifty
// films at once), and kept in the cache's art table (bounded, least recently
// used out) under the file's stamp, so a restart makes none again. Files
// whose art was none or failed are remembered, from the cache too, and
// offered no more; a failure is logged once, when it is new.
class ArtStore : public ArtSource {
public:
    using Maker = std::function<ArtOutcome(const std::string& path)>;

    struct Options {
        ProbeLimits limits{};
        unsigned makers = 2;
        // Made in place of coverArtOf(path, limits) (tests); empty: that.
        Maker maker;
    };

    // `cache` may be null: art is then made again for every request.
    ArtStore(std::shared_ptr<DetailsCache> cache, std::shared_ptr<DebugLog> log, Options options);

    bool mayHaveArt(const ArtFile& file) const override;
    std::optional<std::string> artOf(const std::string& path, FileIdentity identity) override;
    void onNewFailure(std::function<void()> changed) override;

private:
    // What is known of the file's art without making it.
    std::optional<ArtOutcome> known(const FileStamp& stamp) const;
    // Takes a file that has no art into account; true when that is news.
    bool remember(const FileStamp& stamp);

    std::shared_ptr<DetailsCache> cache_;
    std::shared_ptr<DebugLog> log_;
    Options options_;

    std::mutex notify_; // held while the failure listener is called or replaced
    mutable std::mutex mutex_;
    std::condition_variable turn_;
    std::set<FileStamp> without_;      // no art, or art that failed
    std::set<FileIdentity> making_;    // files whose art is being made
    unsigned running_ = 0;
    std::function<void()> changed_;
};
