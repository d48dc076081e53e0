// The published catalogue: the snapshot with its path index, and the swap that publishes it.
#include "catalogue/share_catalogue.h"

#include <functional>
#include <utility>

namespace {

bool isPathOf(const ShareEntry& entry, std::string_view path)
{
    return path.size() == entry.directory.size() + entry.fileName.size() && path.starts_with(entry.directory)
        && path.substr(entry.directory.size()) == entry.fileName;
}

} // namespace

ShareSnapshot::ShareSnapshot(ShareList entries) : entries_(std::move(entries))
{
    std::size_t capacity = 16;
    while (capacity < 2 * entries_.size())
        capacity *= 2;
    slots_.assign(capacity, 0);
    const std::size_t mask = capacity - 1;
    // Each path joined in one reused buffer, so that it hashes as find() hashes
    // the path it is asked for: "/a/" + "bc" and "/a/b" + "c" are one path.
    std::string path;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const ShareEntry& entry = entries_[i];
        path.assign(entry.directory).append(entry.fileName);
        std::size_t slot = std::hash<std::string_view>{}(path) & mask;
        // A path listed twice keeps its first entry.
        while (slots_[slot] != 0 && !isPathOf(entries_[slots_[slot] - 1], path))
            slot = (slot + 1) & mask;
        if (slots_[slot] == 0)
            slots_[slot] = static_cast<std::uint32_t>(i + 1);
    }
}

const ShareEntry* ShareSnapshot::find(std::string_view path) const
{
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = std::hash<std::string_view>{}(path) & mask; slots_[slot] != 0; slot = (slot + 1) & mask) {
        const ShareEntry& entry = entries_[slots_[slot] - 1];
        if (isPathOf(entry, path))
            return &entry;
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
