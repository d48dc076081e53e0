// The content tree players browse: root, one container per directory row (and per folder below it), media files as items.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "catalogue/share_catalogue.h"

struct MediaType;

// One playable file of the catalogue: the device, inode and change time the
// scan recorded, which an opened descriptor must still match, and the
// modification time shown as dc:date.
struct MediaItem {
    std::string key;           // its object id is "i" + key, its URL "/media/<key>/<name>"
    std::size_t container = 0; // index of its container (its row's, or a folder's below it) in containers()
    std::string fileName;           // bytes as listed
    std::string path;               // directory text and file name run together
    std::int64_t size = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t changed = 0;  // FileStatus::changed, nanoseconds
    std::int64_t modified = 0; // seconds since the epoch, UTC
    const MediaType* type = nullptr;
    // The item's DIDL-Lite text split around the origin of its URL, plain and
    // escaped for a SOAP envelope, made once when the tree is built: Browse
    // only joins them.
    std::string didlHead; // up to and including <res ...>
    std::string didlTail; // the URL's path, escaped, and the closing tags
    std::string soapHead;
    std::string soapTail;
};

// A directory row's container, or a view: a container the server makes of
// the items of every row (all videos, the newest files, ...).
struct MediaContainer {
    std::string id; // "d" + a key from its row's folder and mask, or a view's kView* id
    std::string title;
    std::string parentId = "0";
    std::vector<std::size_t> containers; // child containers, listed before the items: indices into containers()
    std::vector<std::size_t> items;      // indices into MediaIndex::items(), catalogue order
    std::uint64_t digest = 0;            // of its children's DIDL-Lite text: what a player sees of them
};

// The views' object ids. A row's container id starts with "d" and an item's
// with "i", so these, starting with "v", are never one of theirs.
inline constexpr const char* kViewAllVideos = "vvideos";
inline constexpr const char* kViewAllMusic = "vmusic";
inline constexpr const char* kViewAllPictures = "vpictures";
inline constexpr const char* kViewRecentlyAdded = "vrecent";
inline constexpr const char* kViewArtists = "vartists"; // below All music
inline constexpr const char* kViewAlbums = "valbums";
inline constexpr const char* kViewGenres = "vgenres";
// How many files "Recently added" lists, newest first.
inline constexpr std::size_t kRecentlyAddedCount = 100;

// A Browse request as the ContentDirectory action carries it.
struct BrowseRequest {
    std::string objectId;
    bool metadata = false; // BrowseMetadata, else BrowseDirectChildren
    std::uint32_t startingIndex = 0;
    std::uint32_t requestedCount = 0; // 0: all
    std::string sortCriteria;         // "+dc:title,-dc:date" or empty; see kSortCapabilities
    // The answer goes into a SOAP envelope: the DIDL-Lite text comes already
    // escaped as the Result argument's content, see SoapBrowseResponse().
    bool forSoap = false;
};

struct BrowseResult {
    std::string didl; // a whole DIDL-Lite document (escaped once more when asked forSoap)
    std::uint32_t numberReturned = 0;
    std::uint32_t totalMatches = 0;
    std::uint32_t updateId = 0;
};

// A Search request: the items below `containerId` ("0": all) that the
// criteria match, paged and sorted as Browse pages and sorts.
struct SearchRequest {
    std::string containerId;
    std::string criteria; // see SearchCriteria
    std::uint32_t startingIndex = 0;
    std::uint32_t requestedCount = 0; // 0: all
    std::string sortCriteria;
    bool forSoap = false;
};

// UPnP ContentDirectory error codes Browse and Search answer with.
enum class BrowseError : int {
    InvalidArgs = 402,
    NoSuchObject = 701,
    InvalidSearch = 708, // a criteria string that does not parse or names a property not searched
    InvalidSortCriteria = 709,
    NoSuchContainer = 710, // Search below an item
};

struct BrowseFailure {
    BrowseError code;
    std::string description;
};

// The sort properties Browse orders by, as GetSortCapabilities lists them;
// any other key in SortCriteria is ignored, and so is a property named again
// (the first key for it decides, as it would anyway). Only the first
// kMaxSortKeys keys are read; a SortCriteria longer than kMaxSortCriteria
// bytes is refused with InvalidSortCriteria.
inline constexpr const char* kSortCapabilities = "dc:title,dc:date,upnp:class,res@size";
inline constexpr std::size_t kMaxSortKeys = 16;
inline constexpr std::size_t kMaxSortCriteria = 4096;

// The 64-bit hash object keys are made of: the same on every platform and in
// every version, since players keep the ids and URLs made of it.
std::uint64_t StableHash(std::string_view text, std::uint64_t seed);

// An immutable tree built from one catalogue view; the UPnP thread builds a
// new one after every rebuild and readers (Browse, the HTTP responder) hold
// whichever they took.
//
// When the catalogue lists files from the folders below a row's (the scan's
// subfolders), each such folder that holds something to offer, or has a
// folder below that does, is a container below its parent's: a container
// lists its folders' containers first, then its own items, and a Search
// below it finds the items of every folder below as well.
//
// The root lists the rows' containers, then the views "All videos", "All
// music", "All pictures" and "Recently added" (the kRecentlyAddedCount files
// modified last, newest first). "All music" lists "Artists", "Albums" and
// "Genres" (empty until files carry such tags), then the tracks. A view
// lists each file once, however many rows list it, as the item of the first
// row that does: the same object, id and URL as in that row.
//
// Object ids stay the same across rescans, restarts and edits of other rows:
// "0" the root, "d" + key a container, "i" + key an item, where a key is a
// 64-bit StableHash in base 32 (13 characters) of what names the object: a
// container's folder and mask as its row lists them (and its place among
// identical rows), an item's full path as the catalogue lists it (and, when
// an earlier row lists the same path, its own row's folder and mask too), a
// folder's container its row's name and its path below the row's folder.
// Two names whose hashes collide are told apart at build time: the later one
// gets a longer key (a second hash appended).
class MediaIndex {
public:
    using Hash = std::uint64_t (*)(std::string_view text, std::uint64_t seed);

    // Builds the tree with one stat per entry, for its kind, size and time.
    // Folders, "." and "..", entries that are gone, files that are not the
    // one the scan recorded (another device or inode), and files that are not
    // audio, video or pictures by their type are left out.
    //
    // With the tree it replaces as `previous`, the new one tells which
    // containers a player sees changed (changedContainers()), and keeps
    // previous's update id when none did; otherwise its update id is
    // `updateId`. `hash` is for tests that need collisions.
    static std::shared_ptr<const MediaIndex> build(const ShareView& view, std::uint32_t updateId,
                                                   const MediaIndex* previous = nullptr, Hash hash = StableHash);

    std::uint32_t updateId() const { return updateId_; }
    // The rows' containers in row order, then the folders' below them, then
    // the views; an item's `container` indexes them.
    const std::vector<MediaContainer>& containers() const { return containers_; }
    const std::vector<MediaItem>& items() const { return items_; }
    // The item with object id "i<key>", or nullptr.
    const MediaItem* find(std::string_view objectId) const;
    // The item an HTTP request target names: "/media/<key>/<percent-escaped
    // name>" (or an absolute URL to it, with or without a query), the name
    // being the item's. nullptr for anything else.
    const MediaItem* itemForTarget(std::string_view target) const;
    // The ids of the containers ("0" too) whose children differ from the
    // previous tree's (added, removed, or shown otherwise), in tree order;
    // every container when there was no previous tree.
    const std::vector<std::string>& changedContainers() const { return changed_; }

    // `mediaBase` is the HTTP origin res URLs start with: "http://10.0.0.2:8200".
    [[nodiscard]] std::variant<BrowseResult, BrowseFailure> browse(const BrowseRequest& request,
                                                                   std::string_view mediaBase) const;

    // Matches the items below the container (every item for "0") in catalogue
    // order; the result is written as a Browse of them would be.
    [[nodiscard]] std::variant<BrowseResult, BrowseFailure> search(const SearchRequest& request,
                                                                   std::string_view mediaBase) const;

private:
    const MediaContainer* container(std::string_view id) const;
    void sortItems(std::vector<std::size_t>& order, std::string_view sortCriteria) const;
    // The containers, then the items, named by index, from `start`, `count`
    // of them (0: all), as a DIDL-Lite document.
    BrowseResult page(const std::vector<std::size_t>& containers, const std::vector<std::size_t>& items,
                      std::uint32_t start, std::uint32_t count, bool forSoap, std::string_view mediaBase) const;

    std::uint32_t updateId_ = 0;
    std::vector<MediaContainer> containers_;
    std::vector<MediaItem> items_;
    std::unordered_map<std::string, std::size_t> itemByKey_;       // key -> index in items_
    std::unordered_map<std::string, std::size_t> containerById_;   // id -> index in containers_
    std::vector<std::size_t> rootChildren_;                         // indices in containers_
    std::uint64_t rootDigest_ = 0; // of the containers' ids and titles
    std::vector<std::string> changed_;
};

// "/media/<key>/<percent-escaped file name>"
std::string MediaPath(const MediaItem& item);
