// The content tree players browse: root, one container per directory row, the row's files as items.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "catalogue/share_catalogue.h"

struct MediaType;

// One playable file of the catalogue: the device and inode the scan recorded,
// which an opened descriptor must still match, and the modification time
// shown as dc:date.
struct MediaItem {
    std::size_t catalogueIndex = 0; // position in the catalogue list; the URL carries it
    std::size_t container = 0;      // index of its container (its directory row)
    std::string fileName;           // bytes as listed
    std::string path;               // directory text and file name run together
    std::int64_t size = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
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

struct MediaContainer {
    std::string title;
    std::vector<std::size_t> items; // indices into MediaIndex::items(), catalogue order
};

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

// UPnP ContentDirectory error codes Browse answers with.
enum class BrowseError : int {
    InvalidArgs = 402,
    NoSuchObject = 701,
};

struct BrowseFailure {
    BrowseError code;
    std::string description;
};

// The sort properties Browse orders by, as GetSortCapabilities lists them;
// any other key in SortCriteria is ignored.
inline constexpr const char* kSortCapabilities = "dc:title,dc:date,upnp:class,res@size";

// An immutable tree built from one catalogue view; the UPnP thread builds a
// new one after every rebuild and readers (Browse, the HTTP responder) hold
// whichever they took. Object ids: "0" the root, "d<row>" a container,
// "i<catalogue index>" an item.
class MediaIndex {
public:
    // Builds the tree with one stat per entry, for its kind, size and time.
    // Folders, "." and "..", entries that are gone, and files that are not
    // the one the scan recorded (another device or inode) are left out.
    static std::shared_ptr<const MediaIndex> build(const ShareView& view, std::uint32_t updateId);

    std::uint32_t updateId() const { return updateId_; }
    const std::vector<MediaContainer>& containers() const { return containers_; }
    const std::vector<MediaItem>& items() const { return items_; }
    // The item for a catalogue index, or nullptr when that entry has none.
    const MediaItem* itemAt(std::size_t catalogueIndex) const;

    // `mediaBase` is the HTTP origin res URLs start with: "http://10.0.0.2:8200".
    [[nodiscard]] std::variant<BrowseResult, BrowseFailure> browse(const BrowseRequest& request,
                                                                   std::string_view mediaBase) const;

private:
    std::uint32_t updateId_ = 0;
    std::vector<MediaContainer> containers_;
    std::vector<MediaItem> items_;
    std::vector<std::size_t> byCatalogueIndex_; // catalogue index -> item index + 1, 0 for none
};

// "/media/<catalogue index>/<percent-escaped file name>"
std::string MediaPath(const MediaItem& item);
