// The content tree players browse: root, one container per directory row (and per folder below it), media files as items.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "catalogue/share_catalogue.h"
#include "media/media_details.h"

class ArtSource;
struct MediaType;
struct SubtitleType;

// A subtitle file beside a video, with the video's base name ("Film.srt"
// beside "Film.mkv"): served with the video, never an item of its own. Its
// device, inode and change time, as found when the tree was built, are what
// an opened descriptor must match.
struct Subtitle {
    std::string fileName; // in the video's folder
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t modified = 0; // seconds since the epoch
    const SubtitleType* type = nullptr;
    std::int64_t changed = 0; // FileStatus::changed, nanoseconds
};

// What probing found of one file, as the tree shows it: the streams and
// tags, and the DLNA profile they match exactly (none rather than a wrong
// one). Shared, immutable, by every tree that lists the file.
struct ItemDetails {
    MediaDetails media;
    std::optional<std::string> dlnaProfile;
    bool hasArt = false; // the details cache holds art made for the file
};

// A probed file: its details hold while the catalogue lists the same file,
// by device, inode, size, modification time and change time.
struct ProbedFile {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
    std::shared_ptr<const ItemDetails> details;
};
// Probed files by path (bytes, directory text and file name run together).
using ProbedFiles = std::unordered_map<std::string, ProbedFile>;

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
    // Null until the file is probed (or when probing failed): the item is
    // then shown from its name and listing alone.
    std::shared_ptr<const ItemDetails> details;
    std::string title;         // the title tag, else the file name
    const char* mime = nullptr; // its DLNA profile's MIME type where it has one, else its type's
    std::string_view dlnaProfile; // the profile offered (text of `details`), empty when none
    // Art is offered ("/art/<key>.jpg"): a video's frame, a picture's
    // thumbnail, a song's cover in the file or its folder.
    bool art = false;
    std::vector<Subtitle> subtitles; // the preferred first (see SubtitleTypeOf)
    // The item's DIDL-Lite text split around the origin of its URL, plain
    // and escaped for a SOAP envelope, made once when the tree is built:
    // Browse only joins them. The tail holds the URLs of the item's art and
    // subtitles too, each origin marked by kOriginMark.
    std::string didlHead; // up to and including <res ...>
    std::string didlTail; // the URL's path, escaped, and the closing tags
    std::string soapHead;
    std::string soapTail;
    std::uint8_t tailOrigins = 0; // how many kOriginMark the tail holds
};

// Stands for the HTTP origin in an item's tail: a byte that XML text made
// of file names never holds (XmlText() turns it into U+FFFD).
inline constexpr char kOriginMark = '\x01';

// A directory row's container, or a view: a container the server makes of
// the items of every row (all videos, the newest files, ...).
struct MediaContainer {
    std::string id; // "d" + a key from its row's folder and mask, or a view's kView* id
    std::string title;
    std::string parentId = "0";
    const char* upnpClass = "object.container.storageFolder";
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
// What the ids of one artist's, album's or genre's container start with,
// a key of its name following.
inline constexpr const char* kArtistPrefix = "vartist-";
inline constexpr const char* kAlbumPrefix = "valbum-";
inline constexpr const char* kGenrePrefix = "vgenre-";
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
// Items not yet probed have no duration, artist, album or track number:
// they sort before those that do.
inline constexpr const char* kSortCapabilities
    = "dc:title,dc:date,upnp:class,res@size,res@duration,upnp:artist,upnp:album,upnp:originalTrackNumber";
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
// "Genres", then the tracks; below those, one container for each artist,
// album and genre the tracks' tags name (none until files are probed), with
// its tracks (an album's by track number). A view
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

    // Builds the tree from the scan's record of each entry, and one read of
    // each folder that holds audio or video, for the subtitle files and
    // cover files (cover.jpg, folder.jpg, front.jpg) beside them.
    // Folders, "." and "..", entries that are not regular files, and files
    // that are not audio, video or pictures by their type are left out.
    //
    // With `art`, videos and pictures offer art, and so do songs with a cover
    // (in the file, as probed, or a cover file in their folder), unless the
    // art source knows the file's art fails; without, no item does.
    //
    // With the tree it replaces as `previous`, the new one tells which
    // containers a player sees changed (changedContainers()), and keeps
    // previous's update id when none did; otherwise its update id is
    // `updateId`. `hash` is for tests that need collisions. An item whose
    // file `probed` holds, as the same file, shows its details.
    static std::shared_ptr<const MediaIndex> build(const ShareView& view, std::uint32_t updateId,
                                                   const MediaIndex* previous = nullptr, Hash hash = StableHash,
                                                   const ProbedFiles* probed = nullptr,
                                                   const ArtSource* art = nullptr);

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
    // The item whose art "/art/<key>.jpg" names, when it offers art; nullptr
    // for anything else.
    const MediaItem* itemForArt(std::string_view target) const;
    // The video and its subtitle that "/subtitle/<key>/<percent-escaped
    // name>" names; nullptr for anything else.
    struct SubtitleOf {
        const MediaItem* item = nullptr;
        const Subtitle* subtitle = nullptr;
    };
    SubtitleOf subtitleForTarget(std::string_view target) const;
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
// "/art/<key>.jpg"
std::string ArtPath(const MediaItem& item);
// "/subtitle/<key>/<percent-escaped file name of the subtitle>"
std::string SubtitlePath(const MediaItem& item, const Subtitle& subtitle);
// The subtitle's path: the video's folder and the subtitle's name.
std::string SubtitleFilePath(const MediaItem& item, const Subtitle& subtitle);
