// Art made on request, one file at a time per file, kept in the details cache.
#include "upnp/art_store.h"

#include <chrono>

#include "media/cover_art.h"
#include "server/debug_log.h"

ArtStore::ArtStore(std::shared_ptr<DetailsCache> cache, std::shared_ptr<DebugLog> log, Options options)
    : cache_(std::move(cache)), log_(std::move(log)), options_(std::move(options))
{
    if (!options_.maker) {
        options_.maker = [limits = options_.limits](const std::string& path) { return coverArtOf(path, limits); };
    }
    if (options_.makers == 0)
        options_.makers = 1;
    if (cache_) {
        for (const FileStamp& stamp : cache_->withoutArt())
            without_.insert(stamp);
    }
}

bool ArtStore::mayHaveArt(const ArtFile& file) const
{
    std::lock_guard lock(mutex_);
    return !without_.contains(FileStamp{file.identity, file.size, file.modifiedNs, file.changedNs});
}

void ArtStore::onNewFailure(std::function<void()> changed)
{
    std::lock_guard lock(notify_);
    changed_ = std::move(changed);
}

std::optional<ArtOutcome> ArtStore::known(const FileStamp& stamp) const
{
    {
        std::lock_guard lock(mutex_);
        if (without_.contains(stamp))
            return ArtOutcome(std::optional<std::string>());
    }
    return cache_ ? cache_->lookupArt(stamp) : std::nullopt;
}

bool ArtStore::remember(const FileStamp& stamp)
{
    std::lock_guard lock(mutex_);
    return without_.insert(stamp).second;
}

std::optional<std::string> ArtStore::artOf(const std::string& path, FileIdentity identity)
{
    const std::optional<FileStamp> stamp = StampOf(path);
    if (!stamp || stamp->identity != identity)
        return std::nullopt;
    std::optional<ArtOutcome> outcome = known(*stamp);
    if (!outcome) {
        // A file's art is made once however many ask at the same time: the
        // others wait for it, then find it in the cache. Making is bounded
        // in time, so the wait is too.
        const auto wait = 2 * options_.limits.time + std::chrono::seconds(5);
        {
            std::unique_lock lock(mutex_);
            if (!turn_.wait_for(lock, wait, [&] { return !making_.contains(identity) && running_ < options_.makers; }))
                return std::nullopt;
            making_.insert(identity);
            ++running_;
        }
        struct Turn {
            ArtStore& store;
            FileIdentity identity;
            ~Turn()
            {
                {
                    std::lock_guard lock(store.mutex_);
                    store.making_.erase(identity);
                    --store.running_;
                }
                store.turn_.notify_all();
            }
        } turn{*this, identity};
        outcome = known(*stamp);
        if (!outcome) {
            outcome = options_.maker(path);
            if (cache_)
                (void)cache_->storeArt(*stamp, *outcome); // a cache that cannot keep it only costs making it again
            if (!*outcome && log_)
                log_->append("media art: " + outcome->error());
        }
    }
    if (*outcome && **outcome)
        return std::move(**outcome);
    if (remember(*stamp)) {
        std::lock_guard lock(notify_);
        if (changed_)
            changed_();
    }
    return std::nullopt;
}
