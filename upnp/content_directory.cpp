// Building the content tree from a catalogue view, and Browse over it.
#include "upnp/content_directory.h"

#include <algorithm>
#include <charconv>

#include "upnp/didl_lite.h"
#include "upnp/media_types.h"

namespace {

// Whole seconds of a time in nanoseconds, rounded down (as stat's st_mtime is,
// also before 1970).
std::int64_t secondsOf(std::int64_t nanoseconds)
{
    constexpr std::int64_t kBillion = 1'000'000'000;
    return nanoseconds / kBillion - (nanoseconds % kBillion < 0 ? 1 : 0);
}

unsigned char foldCase(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Text after the last '/' of a folder, ignoring trailing slashes: "/srv/films/" -> "films".
std::string folderTitle(std::string_view directory)
{
    while (directory.size() > 1 && directory.back() == '/')
        directory.remove_suffix(1);
    if (directory.empty())
        return "(no folder)";
    if (directory == "/")
        return "/";
    const std::size_t slash = directory.rfind('/');
    return std::string(slash == std::string_view::npos ? directory : directory.substr(slash + 1));
}

// Parses "0", "d<n>", "i<n>" into kind and number; false for anything else.
bool parseObjectId(std::string_view id, char& kind, std::size_t& number)
{
    if (id == "0") {
        kind = '0';
        number = 0;
        return true;
    }
    if (id.size() < 2 || (id[0] != 'd' && id[0] != 'i'))
        return false;
    kind = id[0];
    const char* first = id.data() + 1;
    const char* last = id.data() + id.size();
    if (*first == '0' && id.size() > 2)
        return false; // one spelling per object
    const auto [end, error] = std::from_chars(first, last, number);
    return error == std::errc() && end == last;
}

struct SortKey {
    enum Property { Title, Date } property;
    bool descending;
};

bool parseSort(std::string_view criteria, std::vector<SortKey>& keys, std::string& bad)
{
    while (!criteria.empty()) {
        const std::size_t comma = criteria.find(',');
        std::string_view part = criteria.substr(0, comma);
        criteria = comma == std::string_view::npos ? std::string_view() : criteria.substr(comma + 1);
        while (!part.empty() && part.front() == ' ')
            part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ')
            part.remove_suffix(1);
        if (part.empty())
            continue;
        bool descending = false;
        if (part.front() == '+' || part.front() == '-') {
            descending = part.front() == '-';
            part.remove_prefix(1);
        }
        if (part == "dc:title") {
            keys.push_back({SortKey::Title, descending});
        } else if (part == "dc:date") {
            keys.push_back({SortKey::Date, descending});
        } else {
            bad = std::string(part);
            return false;
        }
    }
    return true;
}

int compareTitles(std::string_view a, std::string_view b)
{
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = foldCase(static_cast<unsigned char>(a[i]));
        const unsigned char y = foldCase(static_cast<unsigned char>(b[i]));
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

} // namespace


std::string MediaPath(const MediaItem& item)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string path = "/media/";
    path += std::to_string(item.catalogueIndex);
    path += '/';
    for (const char ch : item.fileName) {
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
            || c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            path += static_cast<char>(c);
        } else {
            path += '%';
            path += kHex[c >> 4];
            path += kHex[c & 15];
        }
    }
    return path;
}

std::shared_ptr<const MediaIndex> MediaIndex::build(const ShareView& view, std::uint32_t updateId)
{
    auto index = std::make_shared<MediaIndex>();
    index->updateId_ = updateId;
    const ShareList& entries = *view.entries;
    const std::vector<ShareRow>& rows = *view.rows;
    index->byCatalogueIndex_.assign(entries.size(), 0);

    // A container is named after its folder, and after its mask as well when
    // another row shares that folder.
    index->containers_.resize(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const std::string title = folderTitle(rows[r].directory);
        const bool shared = std::any_of(rows.begin(), rows.end(), [&](const ShareRow& other) {
            return &other != &rows[r] && other.directory == rows[r].directory;
        });
        index->containers_[r].title = shared ? title + " (" + rows[r].filemask + ")" : title;
    }

    std::size_t begin = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const std::size_t end = std::min(rows[r].end, entries.size());
        for (std::size_t i = begin; i < end; ++i) {
            const ShareEntry& entry = entries[i];
            if (entry.fileName == "." || entry.fileName == "..")
                continue;
            MediaItem item;
            item.catalogueIndex = i;
            item.container = r;
            item.fileName = entry.fileName;
            item.path = entry.directory + entry.fileName;
            // The scan's record is the item: a file put in its place since
            // is refused when it is opened, as on port 1400.
            if (!entry.regularFile)
                continue;
            item.size = entry.size;
            item.device = entry.identity.device;
            item.inode = entry.identity.inode;
            item.modified = secondsOf(entry.modified);
            item.type = &MediaTypeOf(entry.fileName);
            MakeItemText(item);
            index->containers_[r].items.push_back(index->items_.size());
            index->byCatalogueIndex_[i] = index->items_.size() + 1;
            index->items_.push_back(std::move(item));
        }
        begin = std::max(begin, end);
    }
    return index;
}

const MediaItem* MediaIndex::itemAt(std::size_t catalogueIndex) const
{
    if (catalogueIndex >= byCatalogueIndex_.size() || byCatalogueIndex_[catalogueIndex] == 0)
        return nullptr;
    return &items_[byCatalogueIndex_[catalogueIndex] - 1];
}

std::variant<BrowseResult, BrowseFailure> MediaIndex::browse(const BrowseRequest& request,
                                                             std::string_view mediaBase) const
{
    char kind;
    std::size_t number;
    if (!parseObjectId(request.objectId, kind, number) || (kind == 'd' && number >= containers_.size())
        || (kind == 'i' && itemAt(number) == nullptr))
        return BrowseFailure{BrowseError::NoSuchObject, "No such object"};
    std::vector<SortKey> keys;
    std::string badSort;
    if (!parseSort(request.sortCriteria, keys, badSort))
        return BrowseFailure{BrowseError::UnsupportedSort, "Unsupported or invalid sort criteria: " + badSort};

    BrowseResult result;
    result.updateId = updateId_;
    DidlWriter out(request.forSoap, mediaBase);
    out.markup(kDidlOpen);

    if (request.metadata) {
        std::string object;
        if (kind == '0')
            AppendRootObject(object, containers_.size());
        else if (kind == 'd')
            AppendContainerObject(object, number, containers_[number]);
        if (kind == 'i')
            out.item(*itemAt(number));
        else
            out.markup(object);
        out.markup(kDidlClose);
        result.didl = out.take();
        result.numberReturned = result.totalMatches = 1;
        return result;
    }

    // Children of an item: none. Of the root: the containers. Of a container: its items.
    std::vector<std::size_t> order;
    if (kind == '0') {
        order.resize(containers_.size());
        for (std::size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        if (!keys.empty()) {
            // Containers have no date: only their titles order them.
            std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
                for (const SortKey& key : keys) {
                    if (key.property != SortKey::Title)
                        continue;
                    const int c = compareTitles(containers_[a].title, containers_[b].title);
                    if (c != 0)
                        return key.descending ? c > 0 : c < 0;
                }
                return false;
            });
        }
    } else if (kind == 'd') {
        order = containers_[number].items;
        if (!keys.empty()) {
            std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
                const MediaItem& x = items_[a];
                const MediaItem& y = items_[b];
                for (const SortKey& key : keys) {
                    const int c = key.property == SortKey::Title
                        ? compareTitles(x.fileName, y.fileName)
                        : (x.modified == y.modified ? 0 : (x.modified < y.modified ? -1 : 1));
                    if (c != 0)
                        return key.descending ? c > 0 : c < 0;
                }
                return false;
            });
        }
    }

    result.totalMatches = static_cast<std::uint32_t>(order.size());
    const std::size_t first = std::min<std::size_t>(request.startingIndex, order.size());
    std::size_t last = order.size();
    if (request.requestedCount != 0)
        last = std::min(last, first + request.requestedCount);
    std::size_t length = 1024;
    if (kind == 'd') {
        for (std::size_t i = first; i < last; ++i)
            length += out.itemSize(items_[order[i]]);
    }
    out.reserve(length + (kind == '0' ? (last - first) * 300 : 0));
    for (std::size_t i = first; i < last; ++i) {
        if (kind == '0') {
            std::string container;
            AppendContainerObject(container, order[i], containers_[order[i]]);
            out.markup(container);
        } else {
            out.item(items_[order[i]]);
        }
    }
    out.markup(kDidlClose);
    result.didl = out.take();
    result.numberReturned = static_cast<std::uint32_t>(last - first);
    return result;
}
