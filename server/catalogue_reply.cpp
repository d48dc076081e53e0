// The "*CAT" reply: framed from a snapshot's entries, and kept per snapshot.
#include "server/catalogue_reply.h"

#include "protocol/framing_constants.h"

std::string CatalogueReply(const ShareList& entries)
{
    using namespace framing;
    std::size_t textSize = kCatalogueHead.size() + kCatalogueTail.size();
    for (const ShareEntry& entry : entries)
        textSize += kItemHead.size() + entry.directory.size() + entry.fileName.size() + kItemTail.size();

    std::string reply = std::to_string(textSize) + " OK";
    if (reply.size() < kStatusWidth)
        reply.append(kStatusWidth - reply.size(), ' ');
    reply.reserve(reply.size() + textSize);
    reply += kCatalogueHead;
    for (const ShareEntry& entry : entries) {
        reply += kItemHead;
        reply += entry.directory;
        reply += entry.fileName;
        reply += kItemTail;
    }
    reply += kCatalogueTail;
    return reply;
}

std::shared_ptr<const std::string> CatalogueReplies::replyFor(const std::shared_ptr<const ShareSnapshot>& snapshot)
{
    // Framed under the lock: clients that ask while a new snapshot is being
    // framed wait for that one build rather than each making their own.
    std::lock_guard lock(mutex_);
    const bool same = !snapshot_.owner_before(snapshot) && !snapshot.owner_before(snapshot_);
    if (!same || !reply_) {
        reply_.reset(); // freed before the next is built
        reply_ = std::make_shared<const std::string>(CatalogueReply(snapshot->entries()));
        snapshot_ = snapshot;
    }
    return reply_;
}
