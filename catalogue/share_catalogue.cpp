// The published catalogue: the snapshot with its path index, and the swap that publishes it.
#include "catalogue/share_catalogue.h"

#include <utility>

namespace {

// FNV-1a over the bytes of `a` then `b`: a path's hash without joining its
// directory text and file name.
std::uint64_t pathHash(std::string_view a, std::string_view b = {})
{
    std::uint64_t hash = 14695981039346656037ull;
    for (std::string_view part : {a, b})
        for (const char c : part)
            hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return hash;
}

bool isPathOf(const ShareEntry& entry, std::string_view path)
{
    return path.size() == entry.directory.size() + entry.fileName.size() && path.starts_with(entry.directory)
        && path.substr(entry.directory.size()) == entry.fileName;
}

// Compared as the joined text: "/a/" + "bc" and "/a/b" + "c" are one path.
bool sameListedPath(const ShareEntry& a, const ShareEntry& b)
{
    const std::size_t length = a.directory.size() + a.fileName.size();
    if (length != b.directory.size() + b.fileName.size())
        return false;
    const auto at = [](const ShareEntry& e, std::size_t i) {
        return i < e.directory.size() ? e.directory[i] : e.fileName[i - e.directory.size()];
    };
    for (std::size_t i = 0; i < length; ++i)
        if (at(a, i) != at(b, i))
            return false;
    return true;
}

} // namespace

ShareSnapshot::ShareSnapshot(ShareList entries) : entries_(std::move(entries))
{
    std::size_t capacity = 16;
    while (capacity < 2 * entries_.size())
        capacity *= 2;
    slots_.assign(capacity, 0);
    const std::size_t mask = capacity - 1;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const ShareEntry& entry = entries_[i];
        std::size_t slot = pathHash(entry.directory, entry.fileName) & mask;
        // A path listed twice keeps its first entry.
        while (slots_[slot] != 0 && !sameListedPath(entries_[slots_[slot] - 1], entry))
            slot = (slot + 1) & mask;
        if (slots_[slot] == 0)
            slots_[slot] = static_cast<std::uint32_t>(i + 1);
    }
}

const ShareEntry* ShareSnapshot::find(std::string_view path) const
{
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = pathHash(path) & mask; slots_[slot] != 0; slot = (slot + 1) & mask) {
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
