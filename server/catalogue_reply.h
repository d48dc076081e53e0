// The "*CAT" reply of a published catalogue, framed once per snapshot and shared by every connection.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "catalogue/share_catalogue.h"

// The whole reply as it goes on the wire: the status field (the length of the
// text, then " OK", padded to the status width) followed by the catalogue text
// (see protocol/framing_constants.h), every path unescaped, in catalogue order.
std::string CatalogueReply(const ShareList& entries);

// The reply of the snapshot connections last asked for, kept beside it: each
// published snapshot is framed once, however many clients fetch it, and the
// bytes are immutable and shared. It holds the snapshot weakly, so a
// replaced catalogue is freed as before; its reply goes at the next request.
// Any thread may call it.
class CatalogueReplies {
public:
    std::shared_ptr<const std::string> replyFor(const std::shared_ptr<const ShareSnapshot>& snapshot);

private:
    std::mutex mutex_;
    std::weak_ptr<const ShareSnapshot> snapshot_;
    std::shared_ptr<const std::string> reply_;
};
