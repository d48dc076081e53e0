// The published catalogue: the snapshot with its "*CAT" reply and path index, and the swap that publishes it.
#include "catalogue/share_catalogue.h"

// The status field's width is the protocol's; the header holds only constants.
#include "server/framing.h"

#include <functional>
#include <utility>

namespace {

constexpr std::string_view kListHead = "<SHARES>\r\n";
constexpr std::string_view kListTail = "</SHARES>\r\n";
constexpr std::string_view kItemHead = "<ITEM><PATH>";
constexpr std::string_view kItemTail = "</PATH></ITEM>";

} // namespace

ShareSnapshot::ShareSnapshot(ShareList entries) : entries_(std::move(entries))
{
    std::size_t textSize = kListHead.size() + kListTail.size();
    for (const ShareEntry& entry : entries_)
        textSize += kItemHead.size() + entry.directory.size() + entry.fileName.size() + kItemTail.size();

    std::string status = std::to_string(textSize) + " OK";
    if (status.size() < framing::kStatusWidth)
        status.append(framing::kStatusWidth - status.size(), ' ');

    // Sized once, so the index's keys never move.
    std::string& reply = catalogueReply_;
    reply.reserve(status.size() + textSize);
    reply += status;
    reply += kListHead;
    pathStarts_.reserve(entries_.size());
    for (const ShareEntry& entry : entries_) {
        reply += kItemHead;
        pathStarts_.push_back(reply.size());
        reply += entry.directory;
        reply += entry.fileName;
        reply += kItemTail;
    }
    reply += kListTail;

    std::size_t capacity = 16;
    while (capacity < 2 * entries_.size())
        capacity *= 2;
    slots_.assign(capacity, 0);
    const std::size_t mask = capacity - 1;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const std::string_view path = pathOf(i);
        std::size_t slot = std::hash<std::string_view>{}(path) & mask;
        // A path listed twice keeps its first entry.
        while (slots_[slot] != 0 && pathOf(slots_[slot] - 1) != path)
            slot = (slot + 1) & mask;
        if (slots_[slot] == 0)
            slots_[slot] = static_cast<std::uint32_t>(i + 1);
    }
}

std::string_view ShareSnapshot::pathOf(std::size_t index) const
{
    const ShareEntry& entry = entries_[index];
    return std::string_view(catalogueReply_).substr(pathStarts_[index], entry.directory.size() + entry.fileName.size());
}

const ShareEntry* ShareSnapshot::find(std::string_view path) const
{
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = std::hash<std::string_view>{}(path) & mask; slots_[slot] != 0; slot = (slot + 1) & mask) {
        const std::size_t index = slots_[slot] - 1;
        if (pathOf(index) == path)
            return &entries_[index];
    }
    return nullptr;
}

ShareCatalogue::ShareCatalogue()
    : current_(std::make_shared<const ShareSnapshot>(ShareList())), rows_(std::make_shared<const std::vector<ShareRow>>())
{
}

std::shared_ptr<const ShareSnapshot> ShareCatalogue::published() const
{
    std::lock_guard lock(mutex_);
    return current_;
}

std::shared_ptr<const ShareList> ShareCatalogue::snapshot() const
{
    std::shared_ptr<const ShareSnapshot> whole = published();
    const ShareList* entries = &whole->entries();
    return std::shared_ptr<const ShareList>(std::move(whole), entries);
}

ShareView ShareCatalogue::view() const
{
    std::shared_ptr<const ShareSnapshot> whole;
    std::shared_ptr<const std::vector<ShareRow>> rows;
    {
        std::lock_guard lock(mutex_);
        whole = current_;
        rows = rows_;
    }
    const ShareList* entries = &whole->entries();
    return ShareView{std::shared_ptr<const ShareList>(std::move(whole), entries), std::move(rows)};
}

void ShareCatalogue::publish(ShareList entries, std::vector<ShareRow> rows)
{
    // Built before the lock: readers never wait for a rebuild.
    auto next = std::make_shared<const ShareSnapshot>(std::move(entries));
    auto nextRows = std::make_shared<const std::vector<ShareRow>>(std::move(rows));
    std::shared_ptr<const ShareSnapshot> previous;
    std::shared_ptr<const std::vector<ShareRow>> previousRows;
    {
        std::lock_guard lock(mutex_);
        previous = std::exchange(current_, std::move(next));
        previousRows = std::exchange(rows_, std::move(nextRows));
    }
    // What no reader holds any more is freed here, outside the lock.
}
