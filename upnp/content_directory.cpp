// Building the content tree from a catalogue view, and Browse over it.
#include "upnp/content_directory.h"

#include <algorithm>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "upnp/art_source.h"
#include "upnp/didl_lite.h"
#include "upnp/http_request.h"
#include "upnp/media_types.h"
#include "upnp/search_criteria.h"

namespace {

// Whole seconds of a time in nanoseconds, rounded down (as stat's st_mtime is,
// also before 1970).
std::int64_t secondsOf(std::int64_t nanoseconds)
{
    constexpr std::int64_t kBillion = 1'000'000'000;
    // Integer division truncates towards zero, so a negative time with a remainder needs one more
    // second taken off. For example, -1 gives 0 - 1 = -1, while exactly -1'000'000'000 has no
    // remainder and stays at -1.
    return nanoseconds / kBillion - (nanoseconds % kBillion < 0 ? 1 : 0);
}

// Folds ASCII letters only and leaves other bytes alone, so the bytes of a multi-byte UTF-8
// character pass through intact, and accented letters that differ in case stay different.
unsigned char foldCase(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Text after the last '/' of a folder, ignoring trailing slashes: "/srv/films/" -> "films".
std::string folderTitle(std::string_view directory)
{
    // Stops at one character so that "/" survives for the test below; an empty folder text gets a
    // title of its own instead.
    while (directory.size() > 1 && directory.back() == '/')
        directory.remove_suffix(1);
    if (directory.empty())
        return "(no folder)";
    if (directory == "/")
        return "/";
    const std::size_t slash = directory.rfind('/');
    return std::string(slash == std::string_view::npos ? directory : directory.substr(slash + 1));
}

// 64 bits in base 32 (RFC 4648's alphabet, lower case), most significant first: 13 characters.
std::string base32(std::uint64_t value)
{
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
    // Thirteen digits of 5 bits hold 65 bits, so the first digit carries only the top 4 bits of
    // the value. The string is filled from its end: 33 puts 'b' (33 & 31 = 1) last, then 'b' again
    // (33 >> 5 = 1), with eleven 'a's before them.
    std::string text(13, 'a');
    for (int i = 12; i >= 0; --i) {
        text[static_cast<std::size_t>(i)] = kAlphabet[value & 31];
        value >>= 5;
    }
    return text;
}

// Hands out keys for names, each key to one name only: the name's hash, or
// where another name has that already, a longer form.
class KeyMaker {
public:
    explicit KeyMaker(MediaIndex::Hash hash) : hash_(hash) {}

    std::string keyFor(const std::string& name)
    {
        // The first name to ask gets the short key, and a later name with the same hash gets 26
        // characters, the second half hashed with another seed. Which of two colliding names gets
        // the longer key thus depends on the order of calls, so build() must ask in a steady order
        // for ids to last from one index to the next.
        std::string key = base32(hash_(name, 0));
        if (claim(key, name))
            return key;
        key += base32(hash_(name, 1));
        if (claim(key, name))
            return key;
        for (int n = 2;; ++n) { // a collision of both hashes: not to be met, but not wrong either
            std::string numbered = key + std::to_string(n);
            if (claim(numbered, name))
                return numbered;
        }
    }

private:
    // Fails when the key is taken at all, even by the same name: asking twice for one name yields
    // two different keys. That keeps ids unique when a path turns up more than once.
    bool claim(const std::string& key, const std::string& name) { return owners_.try_emplace(key, name).second; }

    MediaIndex::Hash hash_;
    std::unordered_map<std::string, std::string> owners_; // key -> the name it was given to
};

// Whether a player is offered a file of this type: audio, video and
// pictures are; anything else (subtitles, text, unknown extensions) is
// not, though port 1400's catalogue still lists it.
bool offered(const MediaType& type)
{
    const std::string_view upnpClass = type.upnpClass;
    return upnpClass.starts_with("object.item.videoItem") || upnpClass.starts_with("object.item.audioItem")
        || upnpClass.starts_with("object.item.imageItem");
}

// The subtitles one video offers at most, the preferred ones.
constexpr std::size_t kMaxSubtitles = 16;

// What a folder holds beside its media files: subtitle files by the base
// name they go with, and whether a cover file is there.
struct FolderExtras {
    std::unordered_map<std::string, std::vector<Subtitle>> subtitles; // base name -> its subtitles, preferred first
    bool cover = false;
};

// Used for comparing names only; like foldCase() it changes nothing outside A to Z.
std::string lowerCase(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(foldCase(static_cast<unsigned char>(c)));
    return out;
}

// One listing of `directory` (the catalogue's text, ending in '/'). A
// subtitle or cover file counts only as a regular file itself, not a link:
// one could lead to a file outside the shares.
FolderExtras readExtras(const std::string& directory)
{
    FolderExtras extras;
    DIR* folder = ::opendir(directory.c_str());
    // A folder that cannot be opened counts as one with no extras, so its media files are still
    // listed, without subtitles or a cover.
    if (folder == nullptr)
        return extras;
    std::unordered_map<std::string, std::vector<std::pair<int, Subtitle>>> ranked;
    while (const dirent* entry = ::readdir(folder)) {
        // This view points into the directory entry, which the next readdir() may overwrite, so
        // whatever is kept past this round is copied into a string.
        const std::string_view name = entry->d_name;
        int rank = 0;
        if (const SubtitleType* type = SubtitleTypeOf(name, &rank)) {
            struct stat st {};
            // The check is made relative to the open folder and without following links, so it
            // looks at the entry itself. An entry that has vanished since it was read is skipped
            // in the same way.
            if (::fstatat(::dirfd(folder), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
                continue;
            Subtitle subtitle{std::string(name), static_cast<std::uint64_t>(st.st_dev),
                              static_cast<std::uint64_t>(st.st_ino), static_cast<std::int64_t>(st.st_mtime), type,
                              NanosecondsOf(st.st_ctim)};
            // The key is the name up to its last dot, so "film.srt" is filed under "film", where
            // build() looks for the subtitles of "film.mkv". The comparison is by exact bytes,
            // case included.
            ranked[std::string(name.substr(0, name.rfind('.')))].emplace_back(rank, std::move(subtitle));
        } else if (!extras.cover && (name.size() == 9 || name.size() == 10)) {
            // The length test above spares other names the lower-casing: "cover.jpg" and
            // "front.jpg" have 9 characters, "folder.jpg" has 10. A match that is no regular file
            // leaves `cover` false, and the search goes on with later entries.
            const std::string lower = lowerCase(name);
            if (lower == "cover.jpg" || lower == "folder.jpg" || lower == "front.jpg") {
                struct stat st {};
                extras.cover = ::fstatat(::dirfd(folder), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0
                    && S_ISREG(st.st_mode);
            }
        }
    }
    ::closedir(folder);
    for (auto& [base, found] : ranked) {
        // readdir() promises no order, so rank and then file name settle it. Without the second
        // key, subtitles of equal rank could swap places between two builds of an unchanged
        // folder.
        std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first < b.first : a.second.fileName < b.second.fileName;
        });
        auto& subtitles = extras.subtitles[base];
        // The cut comes after the sort, so with more than kMaxSubtitles files it is those of the
        // worst rank that are left out.
        for (std::size_t i = 0; i < found.size() && i < kMaxSubtitles; ++i)
            subtitles.push_back(std::move(found[i].second));
    }
    return extras;
}

// Accumulates a digest of what a player sees; the text's length goes in too,
// so that pieces cannot shift across their boundaries unnoticed.
void addToDigest(std::uint64_t& digest, std::string_view text)
{
    // Each piece is hashed with the digest so far as part of the seed, so the order of the pieces
    // matters as well as their text. The callers must therefore add them in the same order in
    // every build, or an unchanged container would look changed.
    digest = StableHash(text, digest ^ text.size());
}

// Escapes every byte outside the unreserved set, one at a time: a space becomes "%20" and the
// UTF-8 bytes C3 A9 become "%C3%A9". A '/' is escaped too, so the result is always a single path
// segment.
std::string percentEscaped(std::string_view name)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string path;
    for (const char ch : name) {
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

// The path of a request target that may be an absolute URL, without its query.
std::string_view targetPath(std::string_view target)
{
    if (target.starts_with("http://")) {
        const std::size_t slash = target.find('/', 7);
        if (slash == std::string_view::npos)
            return {};
        target.remove_prefix(slash);
    }
    return target.substr(0, target.find('?'));
}

struct SortKey {
    enum Property { Title, Date, Class, Size, Duration, Artist, Album, Track } property;
    bool descending;
};

// The keys of a SortCriteria list ("+dc:title,-dc:date") that Browse sorts
// by; keys it does not (and empty ones) are left out, as players expect of
// a server that cannot sort by everything they ask, and so are repeats of a
// property, which could never decide an order. Reads kMaxSortKeys keys at most.
std::vector<SortKey> parseSort(std::string_view criteria)
{
    static constexpr struct {
        std::string_view name;
        SortKey::Property property;
    } kSortable[] = {
        {"dc:title", SortKey::Title},
        {"dc:date", SortKey::Date},
        {"upnp:class", SortKey::Class},
        {"res@size", SortKey::Size},
        {"res@duration", SortKey::Duration},
        {"upnp:artist", SortKey::Artist},
        {"upnp:album", SortKey::Album},
        {"upnp:originalTrackNumber", SortKey::Track},
    };
    std::vector<SortKey> keys;
    // Each part read counts towards the limit, whether or not it is a known key, so the work is
    // bounded for a long list. "-dc:date,foo,dc:title" gives Date descending, then Title
    // ascending: the unknown middle part is dropped, and a key without a sign sorts upwards.
    for (std::size_t read = 0; read < kMaxSortKeys && !criteria.empty(); ++read) {
        const std::size_t comma = criteria.find(',');
        std::string_view part = criteria.substr(0, comma);
        criteria = comma == std::string_view::npos ? std::string_view() : criteria.substr(comma + 1);
        while (!part.empty() && part.front() == ' ')
            part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ')
            part.remove_suffix(1);
        bool descending = false;
        if (!part.empty() && (part.front() == '+' || part.front() == '-')) {
            descending = part.front() == '-';
            part.remove_prefix(1);
        }
        for (const auto& sortable : kSortable) {
            // Looked up anew for each table row, since `keys` may have grown. The first mention of
            // a property wins, with its own direction: "+dc:title,-dc:title" sorts upwards.
            const bool repeated = std::any_of(keys.begin(), keys.end(),
                                              [&](const SortKey& key) { return key.property == sortable.property; });
            if (part == sortable.name && !repeated)
                keys.push_back({sortable.property, descending});
        }
    }
    return keys;
}

template <typename T>
int compareValues(const T& a, const T& b)
{
    // Needs only == and < from the type, and gives the same negative, zero or positive answer as
    // compareTitles(), so a sort can reverse either one by testing the other sign.
    return a == b ? 0 : (a < b ? -1 : 1);
}

// A tag as a property: an untagged item has none, so "exists false" finds it.
std::optional<std::string> optionalText(const std::string& text)
{
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

int compareTitles(std::string_view a, std::string_view b)
{
    // Compares byte by byte with ASCII case folded, not by the rules of any language. "ABBA" and
    // "Abba" compare equal, and when one title begins with the other the shorter comes first, so
    // "Film" precedes "film 2".
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = foldCase(static_cast<unsigned char>(a[i]));
        const unsigned char y = foldCase(static_cast<unsigned char>(b[i]));
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// The tags of an item, empty ones when it has none.
const MediaDetails::Tags& tagsOf(const MediaItem& item)
{
    // Static because the function returns a reference: items without details all share this one
    // empty set, which lives as long as the program.
    static const MediaDetails::Tags kNone;
    return item.details ? item.details->media.tags : kNone;
}

std::int64_t durationOf(const MediaItem& item)
{
    // An unknown length becomes -1, below any real duration, so such items come first in an
    // ascending sort and last in a descending one.
    return item.details && item.details->media.durationMs ? *item.details->media.durationMs : -1;
}

// The details `probed` holds for the entry, while they are of the same file.
std::shared_ptr<const ItemDetails> detailsFor(const ProbedFiles* probed, const std::string& path,
                                              const ShareEntry& entry)
{
    if (probed == nullptr)
        return nullptr;
    const auto found = probed->find(path);
    if (found == probed->end())
        return nullptr;
    const ProbedFile& file = found->second;
    // Identity, size and both times must all agree with the scan. A file replaced or altered since
    // it was probed is thus listed without details, under its file name and the type its extension
    // suggests, rather than with the details of its former content.
    const bool same = file.device == entry.identity.device && file.inode == entry.identity.inode
        && file.size == entry.size && file.modifiedNs == entry.modified && file.changedNs == entry.changed;
    return same ? file.details : nullptr;
}

} // namespace


std::string MediaPath(const MediaItem& item)
{
    // itemForTarget() takes this path apart again: the key runs up to the first '/', which neither
    // base 32 nor the digits KeyMaker may add can contain, and the rest must decode to the file
    // name. A change to the form here needs the same change there.
    return "/media/" + item.key + '/' + percentEscaped(item.fileName);
}

std::string ArtPath(const MediaItem& item)
{
    // The suffix is fixed and itemForArt() strips it again, leaving the key alone between "/art/"
    // and ".jpg".
    return "/art/" + item.key + ".jpg";
}

std::string SubtitlePath(const MediaItem& item, const Subtitle& subtitle)
{
    return "/subtitle/" + item.key + '/' + percentEscaped(subtitle.fileName);
}

std::string SubtitleFilePath(const MediaItem& item, const Subtitle& subtitle)
{
    // The item's path ends with its file name, so cutting that many characters leaves the folder
    // with its slash: "/srv/a.mkv" less the 6 of "a.mkv" and one more would lose the slash, while
    // cutting exactly the name's 5 leaves "/srv/".
    return item.path.substr(0, item.path.size() - item.fileName.size()) + subtitle.fileName;
}

std::uint64_t StableHash(std::string_view text, std::uint64_t seed)
{
    // FNV-1a over the bytes, then SplitMix64's finaliser to spread them over all 64 bits.
    std::uint64_t h = 0xcbf29ce484222325ULL ^ (seed * 0x9e3779b97f4a7c15ULL);
    for (const char c : text) {
        // The cast matters where char is signed: a byte above 127 would otherwise be sign-extended
        // and flip the upper 56 bits, giving other hashes than on a platform where char is
        // unsigned. Any change to the result changes the object ids and URLs made from it.
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebULL;
    h ^= h >> 31;
    return h;
}

std::shared_ptr<const MediaIndex> MediaIndex::build(const ShareView& view, std::uint32_t updateId,
                                                    const MediaIndex* previous, Hash hash, const ProbedFiles* probed,
                                                    const ArtSource* art)
{
    // Works in stages that depend on each other. The rows' containers come first, then items and
    // subfolder containers, then the views over those items, then the digests of child containers,
    // and last the comparison with `previous`. Containers and items refer to one another by their
    // position in the index's vectors, which stays right while the vectors grow, so nothing may be
    // removed or reordered once it has been added.
    auto index = std::make_shared<MediaIndex>();
    const ShareList& entries = *view.entries;
    const std::vector<ShareRow>& rows = *view.rows;

    // A container is named after its folder, and after its mask as well when
    // another row shares that folder. Its key comes from both, and from its
    // place among rows that are the same in both.
    KeyMaker containerKeys(hash);
    std::vector<std::string> rowNames(rows.size()); // what each row's key was made of
    // Row r is container r from here on; subfolders and views are appended behind the rows. Sizing
    // the vector now also keeps the reference taken in the loop below valid.
    index->containers_.resize(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const std::string title = folderTitle(rows[r].directory);
        // Two rows on the folder "/srv/films/" with masks "*.mkv" and "*.mp4" are titled "films
        // (*.mkv)" and "films (*.mp4)"; a row alone on its folder is just "films".
        const bool shared = std::any_of(rows.begin(), rows.end(), [&](const ShareRow& other) {
            return &other != &rows[r] && other.directory == rows[r].directory;
        });
        MediaContainer& container = index->containers_[r];
        container.title = shared ? title + " (" + rows[r].filemask + ")" : title;
        // The zero byte cannot occur in a path and keeps the two parts apart; without it, folder
        // "ab" with mask "c" and folder "a" with mask "bc" would have one name.
        std::string name = rows[r].directory + '\0' + rows[r].filemask;
        // Counts equal rows before this one only, so the first keeps the plain name and the third
        // gets 2 appended. Adding a duplicate further down therefore leaves the ids of earlier
        // rows as they were.
        const auto same = std::count_if(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(r), [&](const ShareRow& other) {
            return other.directory == rows[r].directory && other.filemask == rows[r].filemask;
        });
        if (same > 0)
            name += '\0' + std::to_string(same);
        container.id = "d" + containerKeys.keyFor(name);
        rowNames[r] = std::move(name);
        index->containerById_.emplace(container.id, r);
        addToDigest(index->rootDigest_, container.id);
        addToDigest(index->rootDigest_, container.title);
    }

    KeyMaker itemKeys(hash);
    std::unordered_map<std::string, std::size_t> listedBy; // path -> the first row listing it
    std::vector<std::size_t> rowOf;                        // each item's row
    std::unordered_map<std::string, FolderExtras> extras;  // folder -> what is beside its files, read once
    const auto extrasOf = [&](const std::string& directory) -> const FolderExtras& {
        auto found = extras.find(directory);
        if (found == extras.end())
            found = extras.emplace(directory, readExtras(directory)).first;
        // References to elements of an unordered_map survive rehashing, so this one stays good
        // while other folders are added.
        return found->second;
    };
    std::size_t begin = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        // The rows divide the entries into consecutive runs: each starts where the one before
        // ended. The clamp keeps a row's end from reaching past the list.
        const std::size_t end = std::min(rows[r].end, entries.size());
        // Entries from the folders below the row's (the scan's subfolders)
        // carry the pattern's folder text and their path below it.
        const std::string pattern = rows[r].directory + rows[r].filemask;
        // Everything up to the last '/' of folder and mask together. For "/srv/films/" and "*.mkv"
        // it is "/srv/films/", so an entry from "/srv/films/2024/summer/" lies at "2024/summer/"
        // below the row.
        const std::string prefix = pattern.substr(0, pattern.rfind('/') + 1);
        std::unordered_map<std::string, std::size_t> folders; // "2024/summer/" -> its container
        // The container of the folder `below` the row's ("2024/summer/"),
        // made with its parents the first time an item needs it: a folder
        // with nothing to offer below it gets none.
        const auto folderContainer = [&](const auto& self, const std::string& below) -> std::size_t {
            if (below.empty())
                return r;
            if (const auto known = folders.find(below); known != folders.end())
                return known->second;
            // The search starts before the trailing slash. "2024/summer/" has its cut at 4, which
            // gives the parent "2024/" and the title "summer"; "2024/" has no earlier slash, so
            // its parent path is empty and the recursion ends at the row itself.
            const std::size_t cut = below.rfind('/', below.size() - 2);
            const std::string parentPath = cut == std::string::npos ? std::string() : below.substr(0, cut + 1);
            const std::size_t parent = self(self, parentPath);
            MediaContainer folder;
            folder.title = below.substr(parentPath.size(), below.size() - parentPath.size() - 1);
            // The row's name is part of the key, so the same subfolder reached through two rows
            // becomes two containers with different ids.
            folder.id = "d" + containerKeys.keyFor(rowNames[r] + '\0' + below);
            folder.parentId = index->containers_[parent].id;
            // Read only after the parent exists, because making the parent may itself append
            // containers and move the end of the vector.
            const std::size_t at = index->containers_.size();
            index->containers_[parent].containers.push_back(at);
            index->containerById_.emplace(folder.id, at);
            index->containers_.push_back(std::move(folder));
            folders.emplace(below, at);
            return at;
        };
        for (std::size_t i = begin; i < end; ++i) {
            const ShareEntry& entry = entries[i];
            if (entry.fileName == "." || entry.fileName == ".." || !offered(MediaTypeOf(entry.fileName)))
                continue;
            MediaItem item;
            item.fileName = entry.fileName;
            item.path = entry.directory + entry.fileName;
            // The scan's record is the item: a file put in its place since
            // is refused when it is opened, as on port 1400.
            if (!entry.regularFile)
                continue;
            item.size = entry.size;
            item.device = entry.identity.device;
            item.inode = entry.identity.inode;
            item.changed = entry.changed;
            item.modified = secondsOf(entry.modified);
            item.type = &MediaTypeOf(entry.fileName);
            // An entry counts as below the row only when its folder text is truly longer than the
            // prefix and begins with it. Any other entry goes straight into the row's own
            // container, so no file is lost for having an unexpected folder text.
            const bool below = entry.directory != rows[r].directory && entry.directory.size() > prefix.size()
                && entry.directory.starts_with(prefix) && entry.directory.back() == '/';
            item.container = below ? folderContainer(folderContainer, entry.directory.substr(prefix.size())) : r;
            // Taken only after folderContainer() has run: that call may grow the vector, which
            // would leave an earlier reference dangling.
            MediaContainer& container = index->containers_[item.container];
            item.details = detailsFor(probed, item.path, entry);
            item.title = item.details && !item.details->media.tags.title.empty() ? item.details->media.tags.title
                                                                                  : item.fileName;
            // A profile found by probing decides the MIME type too, so that the two agree. Without
            // details, or where the profile maps to no type, the type from the file's extension
            // stands and no profile is set.
            const char* profileMime = item.details && item.details->dlnaProfile
                ? DlnaProfileMime(*item.details->dlnaProfile)
                : nullptr;
            item.mime = profileMime ? profileMime : item.type->mime;
            if (profileMime)
                item.dlnaProfile = *item.details->dlnaProfile;
            const MediaKind kind = item.type->kind;
            if (kind == MediaKind::Video) {
                const auto& beside = extrasOf(entry.directory).subtitles;
                const auto found = beside.find(entry.fileName.substr(0, entry.fileName.rfind('.')));
                if (found != beside.end())
                    item.subtitles = found->second;
            }
            if (art) {
                // Videos and pictures can always be tried for art; a music file only with an
                // embedded cover or a cover file beside it. The order of the tests means the
                // folder is read for a cover only when the file has none inside. mayHaveArt() then
                // rules out files whose art failed before.
                const bool source = kind == MediaKind::Video || kind == MediaKind::Image
                    || (kind == MediaKind::Audio
                        && ((item.details && item.details->media.hasCover) || extrasOf(entry.directory).cover));
                item.art = source
                    && art->mayHaveArt(ArtFile{item.path, entry.identity, entry.size, entry.modified, entry.changed});
            }
            // The row that lists a path first gives its item a key made from the path alone; a
            // later row adds its container id. Both items can then be addressed, and the first
            // one's key does not depend on whether another row also lists the file.
            const auto [first, added] = listedBy.try_emplace(item.path, r);
            item.key = itemKeys.keyFor(added || first->second == r ? item.path
                                                                   : item.path + '\0' + index->containers_[r].id);
            // Comes after the fields above are filled in, since the text is made from the item,
            // and before the digests, which read didlHead and didlTail. A new field that players
            // should see must be set before this call to show up and to count as a change.
            MakeItemText(item, container.id);
            addToDigest(container.digest, item.didlHead);
            addToDigest(container.digest, item.didlTail);
            // The item's position is noted before it is appended, so the current size is its index
            // to be. The container, the key map and `rowOf` all rely on that number.
            container.items.push_back(index->items_.size());
            index->itemByKey_.emplace(item.key, index->items_.size());
            index->items_.push_back(std::move(item));
            rowOf.push_back(r);
        }
        // Never moves backwards: a row whose end lies before the current start lists nothing and
        // does not make the next row repeat entries.
        begin = std::max(begin, end);
    }

    // The views, after the rows. Each lists a file once, as its first row's item.
    std::vector<std::size_t> firstListings;
    for (std::size_t i = 0; i < index->items_.size(); ++i) {
        // With the same file in rows 0 and 2, only the item from row 0 passes, so a view shows it
        // once even though the rows each show it.
        if (listedBy.at(index->items_[i].path) == rowOf[i])
            firstListings.push_back(i);
    }
    for (std::size_t r = 0; r < rows.size(); ++r)
        index->rootChildren_.push_back(r);
    // Appends a container holding items that already exist, so a view costs only a list of
    // positions. The items' text goes into the view's digest, which means a retitled file marks
    // each view showing it as changed, along with its row or folder.
    const auto addView = [&](std::string id, std::string title, std::string_view parent,
                             std::vector<std::size_t> items,
                             const char* upnpClass = "object.container.storageFolder") {
        const std::size_t at = index->containers_.size();
        MediaContainer view;
        view.id = std::move(id);
        view.title = std::move(title);
        view.parentId = parent;
        view.upnpClass = upnpClass;
        view.items = std::move(items);
        for (const std::size_t i : view.items) {
            addToDigest(view.digest, index->items_[i].didlHead);
            addToDigest(view.digest, index->items_[i].didlTail);
        }
        index->containerById_.emplace(view.id, at);
        if (parent == "0") {
            index->rootChildren_.push_back(at);
            addToDigest(index->rootDigest_, view.id);
            addToDigest(index->rootDigest_, view.title);
        } else {
            // The parent must have been added before, since at() throws for an unknown id. This is
            // why All music precedes Artists, Albums and Genres, and those precede the groups
            // inside them.
            index->containers_[index->containerById_.at(std::string(parent))].containers.push_back(at);
        }
        index->containers_.push_back(std::move(view));
    };
    const auto ofClass = [&](std::string_view prefix) {
        std::vector<std::size_t> items;
        for (const std::size_t i : firstListings) {
            if (std::string_view(index->items_[i].type->upnpClass).starts_with(prefix))
                items.push_back(i);
        }
        return items;
    };
    std::vector<std::size_t> recent = firstListings;
    // Newest first; files with the same second keep the order of their rows, so the cut below
    // takes the same ones each time the listing is unchanged.
    std::stable_sort(recent.begin(), recent.end(), [&](std::size_t a, std::size_t b) {
        return index->items_[a].modified > index->items_[b].modified;
    });
    recent.resize(std::min(recent.size(), kRecentlyAddedCount));
    addView(kViewAllVideos, "All videos", "0", ofClass("object.item.videoItem"));
    addView(kViewAllMusic, "All music", "0", ofClass("object.item.audioItem"));
    addView(kViewAllPictures, "All pictures", "0", ofClass("object.item.imageItem"));
    addView(kViewRecentlyAdded, "Recently added", "0", std::move(recent));
    addView(kViewArtists, "Artists", kViewAllMusic, {});
    addView(kViewAlbums, "Albums", kViewAllMusic, {});
    addView(kViewGenres, "Genres", kViewAllMusic, {});

    // One container for each artist, album and genre the tracks name, in
    // title order; the same name in another case is another container.
    const std::vector<std::size_t> tracks = ofClass("object.item.audioItem");
    const auto addGrouped = [&](const char* parent, const char* prefix, const char* upnpClass,
                                std::string MediaDetails::Tags::*field, bool byTrack) {
        // Groups are gathered in a vector in the order their names first appear, and the map only
        // finds a name's place in it. A track with an empty tag joins no group but is still found
        // under All music.
        std::vector<std::pair<std::string, std::vector<std::size_t>>> groups;
        std::unordered_map<std::string, std::size_t> groupOf;
        for (const std::size_t i : tracks) {
            const std::string& name = tagsOf(index->items_[i]).*field;
            if (name.empty())
                continue;
            const auto [at, added] = groupOf.try_emplace(name, groups.size());
            if (added)
                groups.emplace_back(name, std::vector<std::size_t>());
            groups[at->second].second.push_back(i);
        }
        // Names differing only in ASCII case compare equal here, yet remain separate groups; the
        // stable sort leaves such neighbours in the order they were first seen.
        std::stable_sort(groups.begin(), groups.end(),
                         [](const auto& a, const auto& b) { return compareTitles(a.first, b.first) < 0; });
        // Starts afresh for each kind of group, so keys are kept unique among the names of that
        // kind only; telling an artist's id from a genre's of the same name is left to the prefix.
        KeyMaker keys(hash);
        for (auto& [name, items] : groups) {
            if (byTrack) {
                // Albums play in track order; tracks with equal numbers stay as listed. Artists
                // and genres keep the listing order throughout.
                std::stable_sort(items.begin(), items.end(), [&](std::size_t a, std::size_t b) {
                    return tagsOf(index->items_[a]).trackNumber < tagsOf(index->items_[b]).trackNumber;
                });
            }
            addView(prefix + keys.keyFor(name), name, parent, std::move(items), upnpClass);
        }
    };
    addGrouped(kViewArtists, kArtistPrefix, "object.container.person.musicArtist", &MediaDetails::Tags::artist,
               false);
    addGrouped(kViewAlbums, kAlbumPrefix, "object.container.album.musicAlbum", &MediaDetails::Tags::album, true);
    addGrouped(kViewGenres, kGenrePrefix, "object.container.genre.musicGenre", &MediaDetails::Tags::genre, false);
    // A container's child containers show by id, title and count.
    for (MediaContainer& container : index->containers_) {
        // Has to wait until the tree is complete, because a child's count is final only then. The
        // child's own digest is left out on purpose of scope: a retitled track changes the album
        // that holds it, while the list of albums still looks the same and is not reported.
        for (const std::size_t child : container.containers) {
            const MediaContainer& shown = index->containers_[child];
            addToDigest(container.digest, shown.id);
            addToDigest(container.digest, shown.title);
            addToDigest(container.digest, std::to_string(shown.containers.size() + shown.items.size()));
        }
    }

    // What changed for a player: a container whose children show otherwise,
    // or that is new; the root when its containers are not the same list.
    if (previous == nullptr || previous->rootDigest_ != index->rootDigest_)
        index->changed_.push_back("0");
    // Compares by id, so a container that moved within the vector is not taken for a new one. One
    // that has disappeared is not reported itself; the loss of its id shows in the digest of its
    // parent or of the root.
    for (const MediaContainer& container : index->containers_) {
        const MediaContainer* before = previous ? previous->container(container.id) : nullptr;
        if (before == nullptr || before->digest != container.digest)
            index->changed_.push_back(container.id);
    }
    // A rescan that alters nothing visible keeps the old number, so a player that compares update
    // ids has no reason to read the tree again. With no previous index the given number is always
    // used.
    index->updateId_ = previous && index->changed_.empty() ? previous->updateId_ : updateId;
    return index;
}

const MediaContainer* MediaIndex::container(std::string_view id) const
{
    // The root has no entry here, as no container is built for it; browse() and search() test for
    // "0" themselves. The pointer is valid as long as this index.
    const auto found = containerById_.find(std::string(id));
    return found == containerById_.end() ? nullptr : &containers_[found->second];
}

const MediaItem* MediaIndex::find(std::string_view objectId) const
{
    // Item ids are 'i' followed by the key that also stands in the item's URLs, so one map serves
    // browsing and the HTTP targets.
    if (!objectId.starts_with('i'))
        return nullptr;
    const auto found = itemByKey_.find(std::string(objectId.substr(1)));
    return found == itemByKey_.end() ? nullptr : &items_[found->second];
}

const MediaItem* MediaIndex::itemForTarget(std::string_view target) const
{
    target = targetPath(target);
    constexpr std::string_view kPrefix = "/media/";
    if (!target.starts_with(kPrefix))
        return nullptr;
    target.remove_prefix(kPrefix.size());
    const std::size_t slash = target.find('/');
    if (slash == std::string_view::npos)
        return nullptr;
    const auto found = itemByKey_.find(std::string(target.substr(0, slash)));
    if (found == itemByKey_.end())
        return nullptr;
    const std::optional<std::string> name = PercentDecode(target.substr(slash + 1));
    const MediaItem& item = items_[found->second];
    // The key alone identifies the item, but the name must agree too: a URL with a right key and
    // another name, or with an escape that does not decode, finds nothing.
    return name && *name == item.fileName ? &item : nullptr;
}

const MediaItem* MediaIndex::itemForArt(std::string_view target) const
{
    target = targetPath(target);
    constexpr std::string_view kPrefix = "/art/";
    constexpr std::string_view kSuffix = ".jpg";
    if (!target.starts_with(kPrefix) || !target.ends_with(kSuffix) || target.size() < kPrefix.size() + kSuffix.size())
        return nullptr;
    const auto found
        = itemByKey_.find(std::string(target.substr(kPrefix.size(), target.size() - kPrefix.size() - kSuffix.size())));
    // An item not offered with art is treated like an unknown key, so art is reachable only where
    // the listing announced it.
    return found != itemByKey_.end() && items_[found->second].art ? &items_[found->second] : nullptr;
}

MediaIndex::SubtitleOf MediaIndex::subtitleForTarget(std::string_view target) const
{
    target = targetPath(target);
    constexpr std::string_view kPrefix = "/subtitle/";
    if (!target.starts_with(kPrefix))
        return {};
    target.remove_prefix(kPrefix.size());
    const std::size_t slash = target.find('/');
    if (slash == std::string_view::npos)
        return {};
    const auto found = itemByKey_.find(std::string(target.substr(0, slash)));
    const std::optional<std::string> name = PercentDecode(target.substr(slash + 1));
    if (found == itemByKey_.end() || !name)
        return {};
    const MediaItem& item = items_[found->second];
    // Only subtitles recorded when the index was built can match, so the name in the request
    // selects from a list and is never used as a path. An empty result has to be checked for
    // before either pointer is used.
    for (const Subtitle& subtitle : item.subtitles) {
        if (subtitle.fileName == *name)
            return {&item, &subtitle};
    }
    return {};
}

std::variant<BrowseResult, BrowseFailure> MediaIndex::browse(const BrowseRequest& request,
                                                             std::string_view mediaBase) const
{
    const bool root = request.objectId == "0";
    const MediaContainer* folder = container(request.objectId);
    const MediaItem* file = find(request.objectId);
    // An unknown object is reported before a bad sort list, so a request wrong in both ways gets
    // the first error. An over-long list is refused, whereas unknown keys in an acceptable one are
    // ignored later by parseSort().
    if (!root && folder == nullptr && file == nullptr)
        return BrowseFailure{BrowseError::NoSuchObject, "No such object"};
    if (request.sortCriteria.size() > kMaxSortCriteria)
        return BrowseFailure{BrowseError::InvalidSortCriteria, "Unsupported or invalid sort criteria"};

    if (request.metadata) {
        BrowseResult result;
        result.updateId = updateId_;
        DidlWriter out(request.forSoap, mediaBase);
        out.markup(kDidlOpen);
        std::string object;
        if (root)
            AppendRootObject(object, rootChildren_.size());
        else if (folder)
            AppendContainerObject(object, *folder);
        if (file)
            out.item(*file);
        else
            out.markup(object);
        out.markup(kDidlClose);
        result.didl = out.take();
        // Metadata describes the object itself, so there is exactly one result and the start,
        // count and sort order of the request play no part.
        result.numberReturned = result.totalMatches = 1;
        return result;
    }

    // Children of an item: none. Of the root: the containers. Of a container:
    // its containers, then its items, the items sorted as asked.
    std::vector<std::size_t> containers;
    // Both lists stay empty when the object is an item, and page() then answers with zero matches
    // instead of an error.
    std::vector<std::size_t> items;
    if (root) {
        containers = rootChildren_;
        const std::vector<SortKey> keys = parseSort(request.sortCriteria);
        if (!keys.empty()) {
            // Containers differ only in their titles: the other keys leave them be.
            std::stable_sort(containers.begin(), containers.end(), [&](std::size_t a, std::size_t b) {
                for (const SortKey& key : keys) {
                    // If the request sorts by date alone, each comparison falls through to false,
                    // and the stable sort keeps the rows and views in their built order.
                    if (key.property != SortKey::Title)
                        continue;
                    const int c = compareTitles(containers_[a].title, containers_[b].title);
                    if (c != 0)
                        return key.descending ? c > 0 : c < 0;
                }
                return false;
            });
        }
    } else if (folder) {
        containers = folder->containers;
        items = folder->items;
        // Only the items are sorted; child containers stay in the order build() gave them and
        // always precede the items.
        sortItems(items, request.sortCriteria);
    }
    return page(containers, items, request.startingIndex, request.requestedCount, request.forSoap, mediaBase);
}

// Sorts positions, not items, so the index stays unchanged and can serve other requests. Keys
// apply in turn: with "upnp:album,-dc:date" the date is looked at only for items whose albums
// compare equal, and items equal in every key keep their incoming order, which makes successive
// pages of one listing fit together.
void MediaIndex::sortItems(std::vector<std::size_t>& order, std::string_view sortCriteria) const
{
    const std::vector<SortKey> keys = parseSort(sortCriteria);
    if (keys.empty())
        return;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const MediaItem& x = items_[a];
        const MediaItem& y = items_[b];
        for (const SortKey& key : keys) {
            int c = 0;
            switch (key.property) {
            case SortKey::Title: c = compareTitles(x.title, y.title); break;
            case SortKey::Date: c = compareValues(x.modified, y.modified); break;
            case SortKey::Class:
                c = compareValues(std::string_view(x.type->upnpClass), std::string_view(y.type->upnpClass));
                break;
            case SortKey::Size: c = compareValues(x.size, y.size); break;
            case SortKey::Duration: c = compareValues(durationOf(x), durationOf(y)); break;
            case SortKey::Artist: c = compareTitles(tagsOf(x).artist, tagsOf(y).artist); break;
            case SortKey::Album: c = compareTitles(tagsOf(x).album, tagsOf(y).album); break;
            case SortKey::Track: c = compareValues(tagsOf(x).trackNumber, tagsOf(y).trackNumber); break;
            }
            if (c != 0)
                return key.descending ? c > 0 : c < 0;
        }
        return false;
    });
}

BrowseResult MediaIndex::page(const std::vector<std::size_t>& containers, const std::vector<std::size_t>& items,
                              std::uint32_t start, std::uint32_t count, bool forSoap,
                              std::string_view mediaBase) const
{
    BrowseResult result;
    result.updateId = updateId_;
    const std::size_t total = containers.size() + items.size();
    result.totalMatches = static_cast<std::uint32_t>(total);
    // With 12 entries, a start of 10 and a count of 5 give 10 to 12, so 2 are returned and
    // totalMatches is 12. A start of 20 is pulled back to 12 and returns none. A count of 0 asks
    // for everything from the start on.
    const std::size_t first = std::min<std::size_t>(start, total);
    const std::size_t last = count == 0 ? total : std::min<std::size_t>(total, first + count);
    DidlWriter out(forSoap, mediaBase);
    // An estimate to avoid regrowing the text while it is written: about 300 bytes for a
    // container, a computed size for each item. It only reserves room, so a low guess costs a
    // reallocation and cuts nothing off.
    std::size_t length = 1024 + (forSoap ? kEnvelopeRoom : 0);
    for (std::size_t i = first; i < last; ++i)
        length += i < containers.size() ? 300 : out.itemSize(items_[items[i - containers.size()]]);
    out.reserve(length);
    out.markup(kDidlOpen);
    for (std::size_t i = first; i < last; ++i) {
        // Positions run through the containers first and then the items. With 2 containers,
        // position 3 is items[1], so a page may begin among the containers and end among the
        // items.
        if (i < containers.size()) {
            std::string object;
            AppendContainerObject(object, containers_[containers[i]]);
            out.markup(object);
        } else {
            out.item(items_[items[i - containers.size()]]);
        }
    }
    out.markup(kDidlClose);
    result.didl = out.take();
    result.numberReturned = static_cast<std::uint32_t>(last - first);
    return result;
}

std::variant<BrowseResult, BrowseFailure> MediaIndex::search(const SearchRequest& request,
                                                             std::string_view mediaBase) const
{
    const bool root = request.containerId == "0";
    const MediaContainer* folder = container(request.containerId);
    // Only containers can be searched, and the id of an existing item gets a different error from
    // an id that names nothing.
    if (!root && folder == nullptr)
        return find(request.containerId) ? BrowseFailure{BrowseError::NoSuchContainer, "No such container"}
                                         : BrowseFailure{BrowseError::NoSuchObject, "No such object"};
    if (request.sortCriteria.size() > kMaxSortCriteria)
        return BrowseFailure{BrowseError::InvalidSortCriteria, "Unsupported or invalid sort criteria"};
    auto parsed = SearchCriteria::parse(request.criteria);
    if (auto* failure = std::get_if<SearchCriteria::Failure>(&parsed))
        return BrowseFailure{BrowseError::InvalidSearch, "Unsupported or invalid search criteria: " + failure->description};
    const SearchCriteria& criteria = std::get<SearchCriteria>(parsed);

    std::vector<std::size_t> order;
    const auto consider = [&](std::size_t i) {
        const MediaItem& item = items_[i];
        // The criteria ask for each property by way of this function, and nullopt means that the
        // item lacks it. Creator and artist are answered from the same tag.
        const bool match = criteria.matches([&](SearchProperty property) -> std::optional<std::string> {
            switch (property) {
            case SearchProperty::Class: return std::string(item.type->upnpClass);
            case SearchProperty::Title: return item.title;
            case SearchProperty::Id: return "i" + item.key;
            case SearchProperty::Date: return ItemDate(item);
            case SearchProperty::Size: return std::to_string(item.size);
            case SearchProperty::Creator:
            case SearchProperty::Artist: return optionalText(tagsOf(item).artist);
            case SearchProperty::Album: return optionalText(tagsOf(item).album);
            case SearchProperty::Genre: return optionalText(tagsOf(item).genre);
            case SearchProperty::RefId: return std::nullopt; // an item here is never a reference
            }
            return std::nullopt;
        });
        if (match)
            order.push_back(i);
    };
    if (folder) {
        // The container's own items, then each container below with its own, in tree order.
        std::vector<const MediaContainer*> pending{folder};
        // A stack walks the tree without recursion. Children are pushed last to first so that the
        // first is popped next, and its whole subtree is finished before its sibling is reached.
        while (!pending.empty()) {
            const MediaContainer* at = pending.back();
            pending.pop_back();
            for (const std::size_t i : at->items)
                consider(i);
            for (auto child = at->containers.rbegin(); child != at->containers.rend(); ++child)
                pending.push_back(&containers_[*child]);
        }
    } else { // every row's items: a file two rows list is found twice
        for (std::size_t i = 0; i < items_.size(); ++i)
            consider(i);
    }
    sortItems(order, request.sortCriteria);
    // Sorting and paging come after all matches are gathered, so totalMatches counts every match
    // even when one page is returned. Containers are never among the results.
    return page({}, order, request.startingIndex, request.requestedCount, request.forSoap, mediaBase);
}
