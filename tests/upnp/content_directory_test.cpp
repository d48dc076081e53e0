// The content tree: containers per row, items per file, paging, sorting and DIDL-Lite text.
#include "upnp/content_directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <optional>
#include <set>
#include <stdexcept>
#include <sys/time.h>

#include "catalogue/file_identity.h"
#include "tests/support/fs_support.h"
#include "upnp/didl_lite.h"
#include "upnp/media_types.h"

namespace {

// Builds media trees from files written to a temporary directory and checks the DIDL-Lite text,
// ids, URLs and counts they answer with. A publish scans the rows into the catalogue and replaces
// the tree with one built from that catalogue's view; browse and search then run on whichever tree
// is current. Ids are therefore read from the tree after it is built, and pointers to items last
// only as long as their tree. A derived fixture adds probe results, which reach the tree only
// through its own rebuild step. The tests at the end of each group check date, duration, XML and
// MIME helpers without a tree.
constexpr const char* kBase = "http://10.0.0.2:8200";

// The defaults ask for the whole list: a start of 0 and a count of 0 return all children, as the
// paging cases show. With metadata true the object itself is described, otherwise its children.
BrowseRequest request(std::string id, bool metadata, std::uint32_t start = 0, std::uint32_t count = 0,
                      std::string sort = {})
{
    BrowseRequest r;
    r.objectId = std::move(id);
    r.metadata = metadata;
    r.startingIndex = start;
    r.requestedCount = count;
    r.sortCriteria = std::move(sort);
    return r;
}

// The ids of the objects a DIDL-Lite document lists, in document order.
std::vector<std::string> idsOf(const std::string& didl)
{
    std::vector<std::string> ids;
    // The id must be the first attribute after the tag name, so parentID can never be taken for
    // it. Ids come back exactly as written in the text, with no XML unescaping.
    const std::regex id(R"re(<(?:item|container) id="([^"]*)")re");
    // The iterator keeps references to both the text and the regex, so both are named objects that
    // outlive the loop. A default-built iterator marks the end.
    for (auto it = std::sregex_iterator(didl.begin(), didl.end(), id); it != std::sregex_iterator(); ++it)
        ids.push_back((*it)[1]);
    return ids;
}

// An ASSERT in a void helper returns from the helper alone; the calling test records the failure
// but carries on.
void setModified(const std::filesystem::path& path, time_t seconds)
{
    // The first entry is the access time and the second the modification time. Both get whole
    // seconds, so expected dates and orders are exact.
    const timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

// Holds three small files whose name, size and date orders all differ, shared through three rows.
// Tests may publish other rows, which replaces catalogue and tree together.
class ContentTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        films = dir.path() / "films";
        // Creates films and the extras folder in one call. The folder is there to show that a
        // plain row scan lists it in the catalogue but offers no item for it.
        std::filesystem::create_directories(films / "extras");
        writeFile(films / "b.avi", "bbbb");
        writeFile(films / "a & c.mp3", "aa");
        writeFile(films / "C.jpg", "c");
        // Times are set after the writes, because writing a file sets its modification time to
        // now. By date the order is b.avi, C.jpg, "a & c.mp3", which is neither the name order nor
        // the size order.
        setModified(films / "b.avi", 1000);
        setModified(films / "a & c.mp3", 3000);
        setModified(films / "C.jpg", 2000);
        // The first two rows share one folder, so b.avi is listed twice and the titles need their
        // masks. The third row contributes no entries at all.
        publish({{films.string() + "/", "*"}, {films.string() + "/", "*.avi"}, {dir.slashed() + "empty/", "*"}});
    }

    // Scans the rows in order into one flat list, publishes it and builds a fresh tree. No
    // previous tree is passed, so ids are worked out from the rows and names alone and the update
    // id is 7 each time.
    void publish(const std::vector<std::pair<std::string, std::string>>& rows)
    {
        ShareList entries;
        std::vector<ShareRow> shareRows;
        for (const auto& [directory, mask] : rows) {
            AddMatchingFiles(directory, mask, entries);
            // The stored number is the end of the row's range in the flat list, which starts where
            // the row before it ended. For the rows of SetUp the ends are 6, 7 and 7, so the last
            // row is empty.
            shareRows.push_back({directory, mask, entries.size()});
        }
        // Both lists are moved into the catalogue, so the sizes have to be read in the loop above,
        // before this call.
        catalogue.publish(std::move(entries), std::move(shareRows));
        // Assigning drops the old tree unless a test holds its own shared pointer, and pointers to
        // its items go with it.
        tree = MediaIndex::build(catalogue.view(), 7);
    }

    // Turns a refused request into a recorded test failure and an empty result, so callers can
    // read the fields without checking the variant. Tests that expect a refusal call tree->browse
    // directly.
    BrowseResult browse(const BrowseRequest& asked)
    {
        auto outcome = tree->browse(asked, kBase);
        if (auto* failure = std::get_if<BrowseFailure>(&outcome)) {
            ADD_FAILURE() << "Browse " << asked.objectId << " failed: " << failure->description;
            return {};
        }
        return std::get<BrowseResult>(outcome);
    }

    // The id of row r's container, and of the item a row lists under a name.
    std::string containerId(std::size_t r) const { return tree->containers().at(r).id; }
    // A container holds indexes into the tree's item list, not items. Going through the row's
    // container matters for b.avi, which has a different key under each row that lists it.
    std::string itemId(std::size_t r, const std::string& fileName) const
    {
        for (const std::size_t i : tree->containers().at(r).items) {
            if (tree->items()[i].fileName == fileName)
                return "i" + tree->items()[i].key;
        }
        // The empty id returned after this failure names no object, so a browse with it fails as
        // well instead of matching something by chance.
        ADD_FAILURE() << "row " << r << " lists no item " << fileName;
        return {};
    }

    // Asks for the children of a container, with sort criteria placed before paging because most
    // callers that pass an extra argument pass a sort.
    BrowseResult children(const std::string& id, std::string sort = {}, std::uint32_t start = 0,
                          std::uint32_t count = 0)
    {
        return browse(request(id, false, start, count, std::move(sort)));
    }

    // Declared first and so destroyed last, after the catalogue and the tree built from its files.
    TempDir dir;
    std::filesystem::path films;
    ShareCatalogue catalogue;
    // The tree is const and replaced as a whole. A test that needs the old one for comparison
    // copies this pointer before publishing.
    std::shared_ptr<const MediaIndex> tree;
};

TEST_F(ContentTree, RootHoldsOneContainerPerRowNamedAfterFolderAndSharedFolderMask)
{
    const BrowseResult root = browse(request("0", true));
    EXPECT_EQ(root.numberReturned, 1u);
    // The child count of 7 is the three rows plus the four views: videos, music, pictures and
    // recently added. The root's parent is written as -1.
    EXPECT_NE(root.didl.find(R"(<container id="0" parentID="-1" restricted="1" searchable="1" childCount="7">)"),
              std::string::npos)
        << root.didl;
    // This is the number publish hands to the build.
    EXPECT_EQ(root.updateId, 7u);

    const BrowseResult top = children("0");
    // Rows come first in the order they were published, followed by the views in a fixed order.
    EXPECT_EQ(idsOf(top.didl), (std::vector<std::string>{containerId(0), containerId(1), containerId(2),
                                                         kViewAllVideos, kViewAllMusic, kViewAllPictures,
                                                         kViewRecentlyAdded}));
    EXPECT_EQ(top.totalMatches, 7u);
    // The mask is part of the title only where two rows share a folder; the third row is the only
    // one for its folder and shows the bare name. The count of 3 leaves out the two dot entries
    // and extras.
    EXPECT_NE(top.didl.find(R"(childCount="3"><dc:title>films (*)</dc:title>)"), std::string::npos) << top.didl;
    EXPECT_NE(top.didl.find(R"(childCount="1"><dc:title>films (*.avi)</dc:title>)"), std::string::npos);
    EXPECT_NE(top.didl.find(R"(childCount="0"><dc:title>empty</dc:title>)"), std::string::npos);
}

TEST_F(ContentTree, ContainerListsFilesInCatalogueOrderWithoutFoldersOrDotEntries)
{
    // The catalogue holds ".", "..", "a & c.mp3", "b.avi", "C.jpg", "extras" for row 0, then "b.avi".
    const ShareList& entries = *catalogue.snapshot();
    // Six entries for the first row and one for the second. The size is asserted because the loop
    // below indexes the first six directly.
    ASSERT_EQ(entries.size(), 7u);
    std::vector<std::string> expected;
    // Takes the expected order from the catalogue itself, so the test does not depend on how the
    // scan sorts names. Only the first row's range is walked.
    for (std::size_t i = 0; i < 6; ++i) {
        if (entries[i].fileName != "." && entries[i].fileName != ".." && entries[i].fileName != "extras")
            expected.push_back(itemId(0, entries[i].fileName));
    }
    const BrowseResult films = children(containerId(0));
    EXPECT_EQ(idsOf(films.didl), expected);
    EXPECT_EQ(films.totalMatches, 3u);
    EXPECT_EQ(idsOf(children(containerId(1)).didl), (std::vector<std::string>{itemId(1, "b.avi")}));
    // An empty container answers with zero children, not with a failure.
    EXPECT_EQ(children(containerId(2)).numberReturned, 0u);
}

TEST_F(ContentTree, ItemCarriesClassSizeProtocolInfoAndEscapedUrl)
{
    // Looked up by name in the full item list. Only the first row lists this file, so there is a
    // single match.
    const MediaItem* mp3 = nullptr;
    for (const MediaItem& item : tree->items()) {
        if (item.fileName == "a & c.mp3")
            mp3 = &item;
    }
    // Stops the test here, since the key is read through the pointer on the next line.
    ASSERT_NE(mp3, nullptr);
    const BrowseResult meta = browse(request("i" + mp3->key, true));
    const std::string& didl = meta.didl;
    // The title is escaped once for XML. The SOAP form of the answer escapes the whole document
    // again on top of this.
    EXPECT_NE(didl.find("<dc:title>a &amp; c.mp3</dc:title>"), std::string::npos) << didl;
    EXPECT_NE(didl.find("<upnp:class>object.item.audioItem.musicTrack</upnp:class>"), std::string::npos);
    EXPECT_NE(didl.find(R"(parentID=")" + containerId(0) + "\""), std::string::npos);
    EXPECT_NE(didl.find(R"(<res size="2" protocolInfo="http-get:*:audio/mpeg:DLNA.ORG_OP=01;)"
                        R"(DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000">)"),
              std::string::npos);
    // In the URL the space becomes %20 and the ampersand %26, so the path holds nothing that XML
    // would need to escape and can be compared as it stands.
    const std::string url = std::string(kBase) + "/media/" + mp3->key + "/a%20%26%20c.mp3";
    EXPECT_NE(didl.find(">" + url + "</res>"), std::string::npos) << didl;
    // The expected text goes through DidlDate too, because the result depends on the time zone of
    // the process. The 3000 is the time SetUp gave the file.
    EXPECT_NE(didl.find("<dc:date>" + DidlDate(3000) + "</dc:date>"), std::string::npos) << didl;
}

TEST_F(ContentTree, ClassesAndTransferModesFollowExtensions)
{
    // The two feature strings differ only in their flags: streamed types take the first, pictures,
    // sent in Interactive mode, take the second.
    constexpr const char* kStream = "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000";
    constexpr const char* kPicture = "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=00F00000000000000000000000000000";
    // Covers case, since x.AVI counts as a video, and names without a usable extension. A leading
    // dot does not start an extension, so ".avi" is treated like "noextension" and gets the
    // generic type.
    const struct {
        const char* name;
        const char* upnpClass;
        const char* mime;
        const char* mode;
        const char* features; // no profile: the extension does not tell one
    } cases[] = {
        {"x.AVI", "object.item.videoItem", "video/x-msvideo", "Streaming", kStream},
        {"x.ts", "object.item.videoItem", "video/mp2t", "Streaming", kStream},
        {"x.webm", "object.item.videoItem", "video/webm", "Streaming", kStream},
        {"x.flac", "object.item.audioItem.musicTrack", "audio/flac", "Streaming", kStream},
        {"x.wav", "object.item.audioItem.musicTrack", "audio/wav", "Streaming", kStream},
        {"x.jpeg", "object.item.imageItem.photo", "image/jpeg", "Interactive", kPicture},
        {"x.png", "object.item.imageItem.photo", "image/png", "Interactive", kPicture},
        {"x.txt", "object.item", "application/octet-stream", "Streaming", kStream},
        {"noextension", "object.item", "application/octet-stream", "Streaming", kStream},
        {".avi", "object.item", "application/octet-stream", "Streaming", kStream},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MediaType& type = MediaTypeOf(c.name);
        EXPECT_STREQ(type.upnpClass, c.upnpClass);
        EXPECT_STREQ(type.mime, c.mime);
        EXPECT_STREQ(TransferMode(type), c.mode);
        // The fields are joined with colons: x.png gives "http-get:*:image/png:" followed by the
        // picture features. Files of unknown type still get a complete string.
        EXPECT_EQ(ProtocolInfo(type), std::string("http-get:*:") + c.mime + ":" + c.features);
    }
}

TEST_F(ContentTree, OnlyAudioVideoAndPicturesAreOffered)
{
    for (const char* name : {"film.srt", "notes.txt", "README", ".avi", "movie.nfo"})
        writeFile(films / name, "x");
    // The upper-case extension has to be recognised as audio, so this file is the one addition the
    // tree should offer.
    writeFile(films / "song.FLAC", "x");
    publish({{films.string() + "/", "*"}});
    ASSERT_GT(catalogue.view().entries->size(), 9u); // the catalogue lists them all
    std::set<std::string> titles;
    for (const MediaItem& item : tree->items())
        titles.insert(item.fileName);
    // A set hides duplicates and order, so the total checked next makes sure that exactly four
    // items are listed.
    EXPECT_EQ(titles, (std::set<std::string>{"a & c.mp3", "b.avi", "C.jpg", "song.FLAC"}));
    EXPECT_EQ(children(containerId(0)).totalMatches, 4u);
}

TEST_F(ContentTree, ViewsListEachFileOnceByKindAndTheNewestFirst)
{
    // The ids are taken from the first row on purpose. Those are the ones the views are expected
    // to show.
    const std::string mp3 = itemId(0, "a & c.mp3"), avi = itemId(0, "b.avi"), jpg = itemId(0, "C.jpg");
    // b.avi is listed by two rows; the views show the first row's item only.
    EXPECT_EQ(idsOf(children(kViewAllVideos).didl), (std::vector<std::string>{avi}));
    EXPECT_EQ(idsOf(children(kViewAllPictures).didl), (std::vector<std::string>{jpg}));
    // Newest first by the times from SetUp: 3000, 2000, 1000.
    EXPECT_EQ(idsOf(children(kViewRecentlyAdded).didl), (std::vector<std::string>{mp3, jpg, avi}));
    // A sort request replaces the newest-first order before paging. By title the list is "a &
    // c.mp3", b.avi, C.jpg, so start 1 with count 1 leaves b.avi.
    EXPECT_EQ(idsOf(children(kViewRecentlyAdded, "+dc:title", 1, 1).didl), (std::vector<std::string>{avi}));
    // All music: its tag views (empty for now), then its tracks, paged as one list.
    const BrowseResult music = children(kViewAllMusic);
    EXPECT_EQ(idsOf(music.didl), (std::vector<std::string>{kViewArtists, kViewAlbums, kViewGenres, mp3}));
    // The page crosses from containers into items: skipping Artists and Albums leaves Genres and
    // the one track. Paging containers and items separately would break this.
    EXPECT_EQ(idsOf(children(kViewAllMusic, {}, 2, 2).didl), (std::vector<std::string>{kViewGenres, mp3}));
    EXPECT_NE(music.didl.find(R"(<container id="vartists" parentID="vmusic" restricted="1" searchable="1" childCount="0"><dc:title>Artists</dc:title>)"),
              std::string::npos)
        << music.didl;
    EXPECT_EQ(children(kViewArtists).totalMatches, 0u);
    const BrowseResult view = browse(request(kViewAllMusic, true));
    // The count of 4 is the three tag views plus the track, matching what a browse of the children
    // returns.
    EXPECT_NE(view.didl.find(R"(id="vmusic" parentID="0" restricted="1" searchable="1" childCount="4"><dc:title>All music</dc:title>)"),
              std::string::npos)
        << view.didl;
    // Search below a view looks at its items.
    auto found = tree->search(SearchRequest{kViewRecentlyAdded, R"(dc:title contains "c")", 0, 0, {}}, kBase);
    // Asserted before std::get, which would throw on a refusal and hide the reason.
    ASSERT_TRUE(std::holds_alternative<BrowseResult>(found));
    // The match ignores case, so "c" finds both "a & c.mp3" and C.jpg, while b.avi has no such
    // letter. The view's newest-first order is kept.
    EXPECT_EQ(idsOf(std::get<BrowseResult>(found).didl), (std::vector<std::string>{mp3, jpg}));

    // Recently added keeps the newest files only, newest first.
    const std::filesystem::path many = dir.path() / "many";
    std::filesystem::create_directories(many);
    for (int i = 0; i < 130; ++i) {
        writeFile(many / (std::to_string(i) + ".mp3"), "x");
        // 37 and 130 have no common factor, so the 130 files get each of the times 10000 to 10129
        // exactly once, in an order unrelated to their names. File 1 gets 10037 and file 4 gets
        // 10018.
        setModified(many / (std::to_string(i) + ".mp3"), 10000 + (i * 37) % 130);
    }
    publish({{many.string() + "/", "*"}});
    const BrowseResult recent = children(kViewRecentlyAdded);
    // Guards the calls to front and back below, which need a filled list.
    ASSERT_EQ(recent.totalMatches, kRecentlyAddedCount);
    std::vector<std::int64_t> times;
    for (const std::string& id : idsOf(recent.didl))
        times.push_back(tree->find(id)->modified);
    EXPECT_EQ(times.front(), 10129);
    // With the newest at 10129, a last entry of 10030 means that 100 files are kept and the 30
    // oldest dropped.
    EXPECT_EQ(times.back(), 10030);
    // Read backwards the times must rise, which is the same as newest first when read forwards.
    EXPECT_TRUE(std::is_sorted(times.rbegin(), times.rend()));
}

TEST_F(ContentTree, PagingReturnsTheAskedSliceAndTheTotal)
{
    // The unpaged answer is the reference for the slices. The cases below index its first three
    // ids, so the first row must list three files.
    const std::vector<std::string> all = idsOf(children(containerId(0)).didl);
    // A count of 0 means no limit, and a count past the end is cut to what is left: start 2 with
    // count 5 returns one id. A start at or beyond the total gives an empty page, not an error.
    const struct {
        std::uint32_t start, count;
        std::vector<std::string> ids;
    } cases[] = {
        {0, 0, all},
        {0, 2, {all[0], all[1]}},
        {1, 1, {all[1]}},
        {2, 5, {all[2]}},
        {3, 1, {}},
        {99, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "start " << c.start << " count " << c.count);
        const BrowseResult page = children(containerId(0), "", c.start, c.count);
        EXPECT_EQ(idsOf(page.didl), c.ids);
        EXPECT_EQ(page.numberReturned, c.ids.size());
        // The total counts all children whatever slice was asked for, so a client can tell how
        // many pages remain.
        EXPECT_EQ(page.totalMatches, 3u);
    }
}

TEST_F(ContentTree, SortsBySortableKeysAndIgnoresTheRest)
{
    // Returns the titles as they stand in the XML, so the expected lists hold "a &amp; c.mp3".
    // Only item titles are matched, which leaves out containers.
    auto titles = [&](const std::string& sort) {
        std::vector<std::string> out;
        // Named so that the text outlives the regex iterators, which point into it.
        const std::string didl = children(containerId(0), sort).didl;
        const std::regex title("<item [^>]*><dc:title>([^<]*)</dc:title>");
        for (auto it = std::sregex_iterator(didl.begin(), didl.end(), title); it != std::sregex_iterator(); ++it)
            out.push_back((*it)[1]);
        return out;
    };
    const std::vector<std::string> catalogueOrder = titles("");
    // Puts a number of artist keys in front of the last one. The files here have no tags, so those
    // keys compare equal throughout and only use up places in the list of keys.
    auto after = [](int keys, const char* last) {
        std::string criteria;
        for (int i = 0; i < keys; ++i)
            criteria += "+upnp:artist,";
        return criteria + last;
    };
    // Sizes: b.avi 4, "a & c.mp3" 2, C.jpg 1; dates: b.avi, C.jpg, "a & c.mp3".
    const struct {
        const char* sort;
        std::vector<std::string> titles;
    } cases[] = {
        {"+dc:title", {"a &amp; c.mp3", "b.avi", "C.jpg"}},
        {"-dc:title", {"C.jpg", "b.avi", "a &amp; c.mp3"}},
        {"-dc:date", {"a &amp; c.mp3", "C.jpg", "b.avi"}},
        {"+dc:date, +dc:title", {"b.avi", "C.jpg", "a &amp; c.mp3"}},
        {"+upnp:class,+dc:title", {"a &amp; c.mp3", "C.jpg", "b.avi"}}, // audio, image, video
        {"-res@size", {"b.avi", "a &amp; c.mp3", "C.jpg"}},
        {"+upnp:artist,-res@size", {"b.avi", "a &amp; c.mp3", "C.jpg"}},
        {"+upnp:artist", catalogueOrder},
        {"+upnp:originalTrackNumber,,+", catalogueOrder},
        {"nonsense", catalogueOrder},
        {"+dc:date,-dc:date,-dc:title", {"b.avi", "C.jpg", "a &amp; c.mp3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sort);
        EXPECT_EQ(titles(c.sort), c.titles);
    }
    // The sixteenth key is read, the seventeenth not.
    EXPECT_EQ(titles(after(kMaxSortKeys - 1, "-dc:title")),
              (std::vector<std::string>{"C.jpg", "b.avi", "a &amp; c.mp3"}));
    // Here the title key comes right after the last place that is read, so it has no effect and
    // the list stays in catalogue order.
    EXPECT_EQ(titles(after(kMaxSortKeys, "-dc:title")), catalogueOrder);
    // "films (*)" sorts before "films (*.avi)": the parenthesis is the lower byte.
    EXPECT_EQ(idsOf(children("0", "-dc:title").didl),
              (std::vector<std::string>{kViewRecentlyAdded, containerId(1), containerId(0), containerId(2),
                                        kViewAllVideos, kViewAllPictures, kViewAllMusic}));
    // Neither key tells these containers apart, so rows and views keep the order they have without
    // a sort.
    EXPECT_EQ(idsOf(children("0", "-dc:date,+upnp:class").didl),
              (std::vector<std::string>{containerId(0), containerId(1), containerId(2), kViewAllVideos,
                                        kViewAllMusic, kViewAllPictures, kViewRecentlyAdded}));
}

TEST_F(ContentTree, SortCriteriaOverTheLimitAreRefused)
{
    std::string criteria = "+dc:title";
    // Pads with spaces to exactly the longest accepted length. The trailing spaces must not make
    // the title key unreadable or the request invalid.
    criteria.resize(kMaxSortCriteria, ' ');
    EXPECT_TRUE(
        std::holds_alternative<BrowseResult>(tree->browse(request(containerId(0), false, 0, 0, criteria), kBase)));
    // One character over the limit is enough for a refusal, whatever the character is.
    criteria += ' ';
    // The length is checked for a metadata request too, although a single object leaves nothing to
    // sort.
    for (const bool metadata : {true, false}) {
        auto outcome = tree->browse(request(containerId(0), metadata, 0, 0, criteria), kBase);
        ASSERT_TRUE(std::holds_alternative<BrowseFailure>(outcome));
        EXPECT_EQ(std::get<BrowseFailure>(outcome).code, BrowseError::InvalidSortCriteria);
    }
}

TEST_F(ContentTree, UnknownObjectIdsAreNoSuchObject)
{
    const std::string item = itemId(0, "b.avi");
    const std::string folder = containerId(0);
    // An id must match in full. The list tries keys without their leading letter, keys under the
    // wrong letter, cut or extended ids and added spaces; a lenient lookup would accept some of
    // these.
    for (const std::string& id : {std::string(), std::string("1"), std::string("d0"), std::string("i0"),
                                 std::string("00"), std::string("0 "), item.substr(1), "d" + item.substr(1),
                                 folder.substr(1), "i" + folder.substr(1), item + "x", item.substr(0, 5), " " + item,
                                 folder + " "}) {
        SCOPED_TRACE(id);
        // Metadata and children are separate questions about the same id, and both must refuse it
        // with the same code.
        for (const bool metadata : {true, false}) {
            auto outcome = tree->browse(request(id, metadata), kBase);
            ASSERT_TRUE(std::holds_alternative<BrowseFailure>(outcome));
            EXPECT_EQ(std::get<BrowseFailure>(outcome).code, BrowseError::NoSuchObject);
        }
    }
}

// The tree is made of the scan's record alone: a file changed or gone since
// keeps the item the scan saw (the responder refuses to serve another file in
// its place) until the next scan, which follows the disk.
TEST_F(ContentTree, ItemsAreTheScansRecordUntilTheNextScan)
{
    // Size and date on disk now both differ from what was scanned, so reading either one again
    // during the build would show up below.
    writeFile(films / "b.avi", "rewritten, longer");
    setModified(films / "b.avi", 5000);
    // Builds from the catalogue as it is, without a publish and so without a new scan.
    tree = MediaIndex::build(catalogue.view(), 8);
    const auto b = std::find_if(tree->items().begin(), tree->items().end(),
                                [](const MediaItem& item) { return item.fileName == "b.avi"; });
    ASSERT_NE(b, tree->items().end());
    // The 4 bytes and the time 1000 are those from SetUp, not the rewritten file's.
    EXPECT_EQ(b->size, 4);
    EXPECT_EQ(b->modified, 1000);

    std::filesystem::remove(films / "b.avi");
    tree = MediaIndex::build(catalogue.view(), 9);
    // The file is gone from disk, yet the row still lists it because the catalogue has not
    // changed.
    EXPECT_EQ(children(containerId(1)).totalMatches, 1u);
    // Publishing scans the folder again. The first row is left with "a & c.mp3" and C.jpg, the
    // second with nothing.
    publish({{films.string() + "/", "*"}, {films.string() + "/", "*.avi"}});
    EXPECT_EQ(children(containerId(0)).totalMatches, 2u);
    EXPECT_EQ(children(containerId(1)).totalMatches, 0u);
}

// Every object's id and URL, by row and name: what a player keeps between visits.
std::map<std::string, std::pair<std::string, std::string>> namesToIds(const MediaIndex& tree)
{
    std::map<std::string, std::pair<std::string, std::string>> ids;
    for (const MediaContainer& container : tree.containers()) {
        // Containers have no URL, and the empty string is how callers tell them from items. Keys
        // are titles, so two containers with the same title would overwrite each other.
        ids[container.title] = {container.id, ""};
        for (const std::size_t i : container.items) {
            const MediaItem& item = tree.items()[i];
            // The container's title is part of the key, which keeps the two listings of b.avi
            // apart.
            ids[container.title + "/" + item.fileName] = {"i" + item.key, MediaPath(item)};
        }
    }
    return ids;
}

TEST_F(ContentTree, IdsAndUrlsStayAcrossRebuildsAndEditsOfOtherRows)
{
    // The map holds copies of the strings, so it stays usable after publish has replaced the tree
    // it was read from.
    const auto before = namesToIds(*tree);
    // A file added to the first folder, a row inserted before the others, a rebuild from scratch.
    writeFile(films / "a new one.avi", "new");
    std::filesystem::create_directories(dir.path() / "music");
    writeFile(dir.path() / "music" / "tune.mp3", "ID3");
    // The new first row shifts the others by one place, so an id made from a row's position would
    // change here. Both films rows are kept, so their titles, and with them the map keys, stay the
    // same.
    publish({{dir.slashed() + "music/", "*"}, {films.string() + "/", "*"}, {films.string() + "/", "*.avi"},
             {dir.slashed() + "empty/", "*"}});
    const auto after = namesToIds(*tree);
    for (const auto& [name, ids] : before) {
        SCOPED_TRACE(name);
        // Asserted first, because at() would throw for a name that has disappeared.
        ASSERT_TRUE(after.count(name));
        EXPECT_EQ(after.at(name), ids);
        // Skips containers, which have no URL to resolve.
        if (!ids.second.empty()) {
            // The lookup takes a full URL with host here and a bare path further down; both lead
            // to the same item.
            const MediaItem* item = tree->itemForTarget(kBase + ids.second);
            ASSERT_NE(item, nullptr);
            // Compares addresses: id and URL must resolve to the very same object in the tree, not
            // to equal copies.
            EXPECT_EQ(tree->find(ids.first), item);
            EXPECT_EQ(name.substr(name.rfind('/') + 1), item->fileName);
        }
    }
    // The same path under two rows: two items, told apart by their rows.
    EXPECT_NE(after.at("films (*)/b.avi").first, after.at("films (*.avi)/b.avi").first);
    EXPECT_NE(after.at("films (*)/b.avi").second, after.at("films (*.avi)/b.avi").second);

    // A file no longer listed: its id and URL answer nothing.
    std::filesystem::remove(films / "b.avi");
    // Only one films row is left, so its title loses the mask. The lookups below use the ids and
    // URLs saved earlier, not ones read from the new tree.
    publish({{films.string() + "/", "*"}});
    EXPECT_EQ(tree->find(before.at("films (*)/b.avi").first), nullptr);
    EXPECT_EQ(tree->itemForTarget(before.at("films (*)/b.avi").second), nullptr);
    auto outcome = tree->browse(request(before.at("films (*)/b.avi").first, true), kBase);
    ASSERT_TRUE(std::holds_alternative<BrowseFailure>(outcome));
    EXPECT_EQ(std::get<BrowseFailure>(outcome).code, BrowseError::NoSuchObject);
    // C.jpg keeps its URL although the row around it changed its title and its neighbours went
    // away.
    EXPECT_NE(tree->itemForTarget(before.at("films (*)/C.jpg").second), nullptr);
}

TEST_F(ContentTree, KeysAreStableHashesAndCollisionsGetLongerOnes)
{
    // Players keep ids and URLs: the hash they come from must not change between versions.
    EXPECT_EQ(StableHash("/srv/films/alien.avi", 0), 0xbf6b11f49a131056ULL);

    // Every name hashing alike: each object still gets an id and URL of its own.
    const auto collide = +[](std::string_view, std::uint64_t seed) -> std::uint64_t { return seed; };
    // The replacement hash ignores the text and returns its seed, so all names collide for any
    // given seed. Keys can then differ only if the build notices the clash and goes on with
    // further seeds. The null pointer means there is no previous tree to compare with.
    const auto crowded = MediaIndex::build(catalogue.view(), 1, nullptr, collide);
    std::set<std::string> ids, urls;
    for (const MediaContainer& container : crowded->containers())
        ids.insert(container.id);
    for (const MediaItem& item : crowded->items()) {
        ids.insert("i" + item.key);
        urls.insert(MediaPath(item));
        // Distinct ids are not enough: each one must lead back to its own item, which comparing
        // addresses proves.
        EXPECT_EQ(crowded->find("i" + item.key), &item);
        EXPECT_EQ(crowded->itemForTarget(MediaPath(item)), &item);
    }
    // Containers and items share one set, so this also fails if an item's id equals a container's.
    EXPECT_EQ(ids.size(), crowded->containers().size() + crowded->items().size());
    EXPECT_EQ(urls.size(), crowded->items().size());
}

TEST_F(ContentTree, ChangedContainersAreThoseWhoseChildrenChanged)
{
    // Publishes the rows, which leaves a tree with no history, then replaces that with one
    // compared against the tree from before. The shared pointer has to be taken first, as publish
    // overwrites the member, and it keeps the old tree alive while the build reads it.
    auto rebuild = [&](const std::vector<std::pair<std::string, std::string>>& rows) {
        const std::shared_ptr<const MediaIndex> previous = tree;
        publish(rows);
        tree = MediaIndex::build(catalogue.view(), previous->updateId() + 1, previous.get());
    };
    const std::vector<std::pair<std::string, std::string>> rows
        = {{films.string() + "/", "*"}, {films.string() + "/", "*.avi"}, {dir.slashed() + "empty/", "*"}};
    // These ids are used for all the later trees, which works because the same rows keep the same
    // ids.
    const std::string all = containerId(0), avi = containerId(1), empty = containerId(2);
    // With no previous tree to compare with, all containers count as changed, including the tag
    // views nested below the music view.
    EXPECT_EQ(tree->changedContainers(),
              (std::vector<std::string>{"0", all, avi, empty, kViewAllVideos, kViewAllMusic, kViewAllPictures,
                                        kViewRecentlyAdded, kViewArtists, kViewAlbums, kViewGenres}))
        << "first tree";

    rebuild(rows);
    EXPECT_TRUE(tree->changedContainers().empty());
    // The build was offered 8 but keeps 7, because there was no difference to announce.
    EXPECT_EQ(tree->updateId(), 7u) << "nothing changed: the update id stays";

    writeFile(films / "new.mp3", "n");
    rebuild(rows);
    // The second row's mask does not match an mp3, so that row is not in the list.
    EXPECT_EQ(tree->changedContainers(), (std::vector<std::string>{all, kViewAllMusic, kViewRecentlyAdded}))
        << "the views it appears in too";
    EXPECT_EQ(tree->updateId(), 8u);

    writeFile(films / "b.avi", "longer now");
    rebuild(rows);
    // The file keeps its name and ids, but its new size and date count as a change for each
    // container that shows it.
    EXPECT_EQ(tree->changedContainers(), (std::vector<std::string>{all, avi, kViewAllVideos, kViewRecentlyAdded}))
        << "both rows list b.avi";

    rebuild({rows[0], rows[2]});
    // The views are unaffected, since they showed b.avi through the first row, which is still
    // there.
    EXPECT_EQ(tree->changedContainers(), (std::vector<std::string>{"0"})) << "a row removed";
}

// With the scan's subfolders, each folder below a row that has something to
// offer is a container under its parent's: folders first, then items; ids
// that stay; the views and Search reach the files below.
//   films/  a & c.mp3  b.avi  C.jpg  extras/{e.mp4, deep/d.mkv}  notes/readme.txt
TEST_F(ContentTree, FoldersBelowARowAreNestedContainers)
{
    std::filesystem::create_directories(films / "extras" / "deep");
    std::filesystem::create_directories(films / "notes");
    writeFile(films / "extras" / "e.mp4", "e");
    writeFile(films / "extras" / "deep" / "d.mkv", "d");
    writeFile(films / "notes" / "readme.txt", "r");
    const std::string row = films.string() + "/";
    // Scans one row with its subfolders, unlike the fixture's publish, which looks at a single
    // folder. Without an argument the tree is built with no history.
    const auto publishTree = [&](const std::shared_ptr<const MediaIndex>& previous = nullptr) {
        ShareList entries;
        AddMatchingTree(row, "*", entries, nullptr);
        // Read before the move in the next statement, which gives the list away.
        const std::size_t end = entries.size();
        catalogue.publish(std::move(entries), {{row, "*", end}});
        // The caller may pass the tree member itself. That works because the build has finished
        // reading the old tree before the assignment lets go of it.
        tree = MediaIndex::build(catalogue.view(), 9, previous.get());
    };
    publishTree();

    const std::string films0 = containerId(0);
    const std::vector<std::string> rowChildren = idsOf(children(films0).didl);
    // Asserted because the ids are picked by position below. The folder notes holds only a text
    // file and therefore gets no container.
    ASSERT_EQ(rowChildren.size(), 4u) << "extras, then the three files; notes offers nothing";
    const std::string extras = rowChildren[0];
    EXPECT_EQ(rowChildren[1], itemId(0, "a & c.mp3"));

    const BrowseResult inExtras = children(extras);
    const std::vector<std::string> extrasChildren = idsOf(inExtras.didl);
    ASSERT_EQ(extrasChildren.size(), 2u);
    const std::string deep = extrasChildren[0];
    // The parent is the folder one level up, not the row, and the count of 1 is the single file
    // d.mkv.
    EXPECT_NE(inExtras.didl.find(R"(<container id=")" + deep + R"(" parentID=")" + extras
                                 + R"(" restricted="1" searchable="1" childCount="1"><dc:title>deep</dc:title>)"),
              std::string::npos)
        << inExtras.didl;
    const BrowseResult inDeep = children(deep);
    ASSERT_EQ(inDeep.numberReturned, 1u);
    EXPECT_NE(inDeep.didl.find(R"(parentID=")" + deep + R"(" restricted="1"><dc:title>d.mkv</dc:title>)"),
              std::string::npos)
        << inDeep.didl;
    const std::string d = idsOf(inDeep.didl)[0];
    EXPECT_NE(browse(request(extras, true)).didl.find(R"(parentID=")" + films0 + R"(")"), std::string::npos);

    // The views and Search find the files below.
    const std::vector<std::string> videos = idsOf(children(kViewAllVideos).didl);
    // Files directly in the row come before those in its subfolders, and e.mp4 before the deeper
    // d.mkv.
    EXPECT_EQ(videos, (std::vector<std::string>{itemId(0, "b.avi"), extrasChildren[1], d}));
    const auto found = tree->search(SearchRequest{extras, R"(upnp:class derivedfrom "object.item.videoItem")", 0, 0, {}}, kBase);
    // The search covers the whole subtree of extras, so it finds d.mkv one level further down. The
    // video b.avi lies above extras and is left out.
    EXPECT_EQ(idsOf(std::get<BrowseResult>(found).didl), (std::vector<std::string>{extrasChildren[1], d}));

    // A file added deep down: the same ids, and only its folder, its parent
    // (which shows the folder's child count) and the views changed.
    writeFile(films / "extras" / "deep" / "n.mkv", "n");
    // The tree member is both the previous tree and the one to be replaced.
    publishTree(tree);
    EXPECT_EQ(idsOf(children(films0).didl), rowChildren);
    EXPECT_EQ(idsOf(children(deep).didl).front(), d);
    // The row's own container is absent: extras still has two children, deep and e.mp4, so nothing
    // the row shows has changed.
    EXPECT_EQ(tree->changedContainers(),
              (std::vector<std::string>{extras, deep, kViewAllVideos, kViewRecentlyAdded}));
}

TEST_F(ContentTree, SearchMatchesItemsBelowTheContainerPagedAndSortedAsBrowse)
{
    // Runs a search and turns a refusal into a recorded failure with an empty result, as the
    // fixture's browse does. The request is a named object because the failure message still needs
    // the criteria after they were moved into it.
    const auto search = [&](std::string container, std::string criteria, std::string sort = {},
                            std::uint32_t start = 0, std::uint32_t count = 0) {
        SearchRequest asked{std::move(container), std::move(criteria), start, count, std::move(sort)};
        auto outcome = tree->search(asked, kBase);
        if (auto* failure = std::get_if<BrowseFailure>(&outcome)) {
            ADD_FAILURE() << "Search " << asked.criteria << " failed: " << failure->description;
            return BrowseResult{};
        }
        return std::get<BrowseResult>(outcome);
    };
    const std::string mp3 = itemId(0, "a & c.mp3"), avi = itemId(0, "b.avi"), jpg = itemId(0, "C.jpg");
    const std::string aviOfRow1 = itemId(1, "b.avi");

    // Everything below the root, each row's listing of a file on its own.
    EXPECT_EQ(idsOf(search("0", "*").didl), (std::vector<std::string>{mp3, avi, jpg, aviOfRow1}));
    const BrowseResult videos = search("0", R"(upnp:class derivedfrom "object.item.videoItem")");
    // Unlike the views, a search from the root returns b.avi once for each row that lists it,
    // under two ids.
    EXPECT_EQ(idsOf(videos.didl), (std::vector<std::string>{avi, aviOfRow1}));
    EXPECT_EQ(videos.totalMatches, 2u);
    EXPECT_EQ(videos.updateId, 7u);
    // An item found reads as it does in Browse.
    EXPECT_NE(videos.didl.find(browse(request(avi, true)).didl.substr(kDidlOpen.size(), 200)), std::string::npos);

    // Below one container only.
    EXPECT_EQ(idsOf(search(containerId(0), R"(upnp:class derivedfrom "object.item.videoItem")").didl),
              (std::vector<std::string>{avi}));
    // Searching an empty container succeeds and finds nothing.
    EXPECT_EQ(idsOf(search(containerId(2), "*").didl), (std::vector<std::string>{}));
    EXPECT_EQ(idsOf(search(containerId(0), R"(dc:title contains "c")").didl), (std::vector<std::string>{mp3, jpg}));

    // Sorted, then paged, with the total of all matches.
    const BrowseResult page = search("0", R"(res@size >= "1")", "-res@size,+dc:title", 1, 2);
    EXPECT_EQ(idsOf(page.didl), (std::vector<std::string>{aviOfRow1, mp3}));
    EXPECT_EQ(page.numberReturned, 2u);
    EXPECT_EQ(page.totalMatches, 4u);

    // The answer for a SOAP envelope is the plain one escaped.
    SearchRequest soap{"0", "*", 0, 0, {}, true};
    std::string escaped;
    // Escapes the entire plain document, tags included, because it travels as text inside another
    // XML document.
    AppendEscapedMarkup(escaped, search("0", "*").didl);
    EXPECT_EQ(std::get<BrowseResult>(tree->search(soap, kBase)).didl, escaped);
    EXPECT_NE(SoapSearchResponse(search("0", "*")).find("<u:SearchResponse "), std::string::npos);
}

TEST_F(ContentTree, SearchErrorsNameTheFault)
{
    // Two containers that do not exist, then three criteria that cannot be run: a property that is
    // not searchable, a string without its closing quote, and a property with no operator after
    // it.
    static const struct {
        std::string container;
        std::string criteria;
        BrowseError code;
    } kCases[] = {
        {"d0", "*", BrowseError::NoSuchObject},
        {"", "*", BrowseError::NoSuchObject},
        {"0", R"(upnp:rating = "5")", BrowseError::InvalidSearch},
        {"0", R"(dc:title = "x)", BrowseError::InvalidSearch},
        {"0", "dc:title", BrowseError::InvalidSearch},
    };
    for (const auto& c : kCases) {
        auto outcome = tree->search(SearchRequest{c.container, c.criteria, 0, 0, {}}, kBase);
        ASSERT_TRUE(std::holds_alternative<BrowseFailure>(outcome)) << c.container << " " << c.criteria;
        EXPECT_EQ(std::get<BrowseFailure>(outcome).code, c.code) << c.container << " " << c.criteria;
    }
    // Below an item: not a container.
    auto outcome = tree->search(SearchRequest{itemId(0, "b.avi"), "*", 0, 0, {}}, kBase);
    ASSERT_TRUE(std::holds_alternative<BrowseFailure>(outcome));
    // The id exists but belongs to an item, which gets a different code from an id that is unknown
    // altogether.
    EXPECT_EQ(std::get<BrowseFailure>(outcome).code, BrowseError::NoSuchContainer);
}

TEST_F(ContentTree, SoapAnswerIsThePlainAnswerEscapedOnceMore)
{
    for (const std::string& id : {std::string("0"), containerId(0), containerId(1), containerId(2)}) {
        for (const bool metadata : {true, false}) {
            SCOPED_TRACE(testing::Message() << id << (metadata ? " metadata" : " children"));
            BrowseRequest plain = request(id, metadata);
            BrowseRequest soap = plain;
            // The only difference between the two requests, so any difference between the answers
            // comes from it.
            soap.forSoap = true;
            const BrowseResult a = browse(plain);
            const BrowseResult b = browse(soap);
            std::string escaped;
            AppendEscapedMarkup(escaped, a.didl);
            // Titles end up escaped twice: the ampersand of "a & c.mp3" is "&amp;" in the plain
            // text and "&amp;amp;" here.
            EXPECT_EQ(b.didl, escaped);
            EXPECT_EQ(b.numberReturned, a.numberReturned);
        }
    }
    BrowseResult result = children(containerId(1));
    BrowseRequest soap = request(containerId(1), false);
    // The envelope takes the result text as already escaped, so the request has to ask for the
    // SOAP form first.
    soap.forSoap = true;
    result = browse(soap);
    const std::string envelope = SoapBrowseResponse(result);
    EXPECT_TRUE(envelope.starts_with(R"(<?xml version="1.0"?><s:Envelope )")) << envelope;
    EXPECT_NE(envelope.find("<Result>&lt;DIDL-Lite xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/&quot;"),
              std::string::npos);
    // The second row lists only b.avi, which gives 1 for both counts, and 7 is the update id from
    // publish.
    EXPECT_NE(envelope.find("</Result><NumberReturned>1</NumberReturned><TotalMatches>1</TotalMatches>"
                            "<UpdateID>7</UpdateID></u:BrowseResponse></s:Body></s:Envelope>"),
              std::string::npos);
}

// The zone is the process's: set from TZ for each case, restored after.
TEST(DidlDate, LocalTimeWithItsOffset)
{
    const char* saved = std::getenv("TZ");
    // Copied because setenv may overwrite or move the text that getenv pointed to. After this the
    // pointer serves only to tell whether the variable was set at all.
    const std::string restore = saved ? saved : "";
    // In these zone strings the sign is reversed: CET-1 lies one hour east of UTC and EST5 five
    // hours west. IST-5:30 turns 04:23:59 UTC into 09:53:59+05:30, so minutes in an offset have to
    // be handled as well as its sign.
    const struct {
        const char* zone;
        std::int64_t seconds;
        const char* text;
    } cases[] = {
        {"UTC0", 1798259039, "2026-12-26T04:23:59+00:00"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1798259039, "2026-12-26T05:23:59+01:00"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1782444239, "2026-06-26T05:23:59+02:00"}, // summer time
        {"EST5EDT,M3.2.0,M11.1.0", 1798259039, "2026-12-25T23:23:59-05:00"},    // the day before
        {"IST-5:30", 1798259039, "2026-12-26T09:53:59+05:30"},
        {"NST3:30", 1798259039, "2026-12-26T00:53:59-03:30"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        ::setenv("TZ", c.zone, 1);
        ::tzset();
        // EXPECT instead of ASSERT, because returning early would skip the restore below and leave
        // the zone changed for later tests.
        EXPECT_EQ(DidlDate(c.seconds), c.text);
    }
    // An unset variable and an empty one are different, so the variable is removed again if it was
    // not there before. The tzset call afterwards makes the C library read the restored value.
    if (saved)
        ::setenv("TZ", restore.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

TEST(XmlText, EscapesMarkupAndKeepsTextValid)
{
    // Bytes that are not valid UTF-8 are read as Latin-1: 0xE9 becomes C3 A9, and both bytes of
    // the overlong pair are converted one by one. A control character becomes U+FFFD. The literal
    // with 0x01 is split so that the following b is not read as another hex digit.
    const struct {
        const char* name;
        std::string in, out;
    } cases[] = {
        {"markup", "a<b>&\"c'", "a&lt;b&gt;&amp;&quot;c&apos;"},
        {"utf-8 kept", "caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
        {"latin-1 read", "caf\xE9", "caf\xC3\xA9"},
        {"control", std::string("a\x01" "b", 3), "a\xEF\xBF\xBD" "b"},
        {"overlong", "\xC0\xAF", "\xC3\x80\xC2\xAF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(XmlText(c.in), c.out);
    }
}

} // namespace

namespace {

// Builds the details of a 128 kbit/s stereo MP3 with the given tags and length. The date is fixed,
// so it can be told from the file's own modification date in the output.
MediaDetails song(std::string title, std::string artist, std::string album, std::string genre, int track,
                  std::int64_t durationMs)
{
    MediaDetails d;
    d.kind = MediaDetails::Kind::Audio;
    d.container = "mp3";
    d.durationMs = durationMs;
    d.bitRate = 128000;
    // The 0 before the bit rate is the bits per sample. With it the resource element carries no
    // bitsPerSample attribute, while the WAV case sets 16 and gets one.
    d.audio = MediaDetails::Audio{"mp3", -99, 44100, 2, 0, 128000};
    d.tags.title = std::move(title);
    d.tags.artist = std::move(artist);
    d.tags.album = std::move(album);
    d.tags.genre = std::move(genre);
    d.tags.trackNumber = track;
    d.tags.date = "2019-04-01";
    return d;
}

} // namespace

// Adds probe results to the tree. Call probe for files that are already published, then rebuild;
// until then the tree shows nothing of them.
class ProbedTree : public ContentTree {
protected:
    void SetUp() override
    {
        // The base has to run first, since it sets the films path and creates the folder.
        ContentTree::SetUp();
        writeFile(films / "d.mp3", "dd");
        writeFile(films / "e.mp3", "ee");
        // A single row, so each file name belongs to exactly one item and can be looked up without
        // naming a row.
        publish({{films.string() + "/", "*"}});
    }

    // The file at `name` as probed now, with these details and this profile.
    void probe(const std::string& name, MediaDetails media, std::optional<std::string> profile = std::nullopt)
    {
        // Spelled as the published folder followed by the file name, since this path is the key
        // under which the details are stored.
        const std::string path = films.string() + "/" + name;
        const std::optional<FileStatus> status = StatusOf(path);
        ASSERT_TRUE(status) << path;
        auto details = std::make_shared<ItemDetails>();
        details->media = std::move(media);
        details->dlnaProfile = std::move(profile);
        // Records which file the details belong to, not just its path: device, inode, size and
        // times are stored beside them and compared when the tree is built.
        probed[path] = ProbedFile{status->identity.device, status->identity.inode, status->size, status->modified,
                                  status->changed, std::move(details)};
    }
    void rebuild()
    {
        const std::shared_ptr<const MediaIndex> previous = tree;
        // Uses the catalogue as it is, with no new scan, and passes the old tree so that changed
        // containers and the update id are worked out.
        tree = MediaIndex::build(catalogue.view(), previous->updateId() + 1, previous.get(), StableHash, &probed);
    }
    // Returns a reference into the current tree, which ends when the tree is replaced. It throws
    // on an unknown name because there is no item to refer to.
    const MediaItem& item(const std::string& fileName) const
    {
        for (const MediaItem& i : tree->items()) {
            if (i.fileName == fileName)
                return i;
        }
        throw std::runtime_error("no item " + fileName);
    }
    // Joins the text pieces stored with the item, so the details can be checked without running a
    // browse.
    std::string text(const std::string& fileName) const { return item(fileName).didlHead + item(fileName).didlTail; }
    // The titles of a container's children, in order.
    std::vector<std::string> titles(const std::string& id, std::string sort = {})
    {
        const std::string didl = children(id, std::move(sort)).didl;
        std::vector<std::string> found;
        // Matches the titles of containers as well as items, so the tag views appear in the lists
        // read from the music view.
        const std::regex title("<dc:title>([^<]*)</dc:title>");
        for (auto it = std::sregex_iterator(didl.begin(), didl.end(), title); it != std::sregex_iterator(); ++it)
            found.push_back((*it)[1]);
        return found;
    }

    // Keyed by full path. It survives a publish, so details probed earlier are still there for the
    // next rebuild.
    ProbedFiles probed;
};

TEST_F(ProbedTree, ItemsShowWhatProbingFound)
{
    probe("a & c.mp3", song("Dawn & Dusk", "Ann", "First", "Jazz", 3, 83'123), "MP3");
    MediaDetails film;
    film.kind = MediaDetails::Kind::Video;
    // 3,723,004 ms is 1 hour, 2 minutes, 3 seconds and 4 ms, shown as 1:02:03.004.
    film.durationMs = 3'723'004;
    // The resource attribute counts bytes per second: 8,000,000 bits become 1000000, and the
    // 128,000 of the MP3 become 16000.
    film.bitRate = 8'000'000;
    film.video = MediaDetails::Video{"h264", 1920, 1080};
    film.audio = MediaDetails::Audio{"ac3", -99, 48000, 6, 0, 448000};
    probe("b.avi", film);
    MediaDetails wav = song("", "", "", "", 0, 1000);
    // Uncompressed audio: 44,100 samples times 2 channels times 16 bits gives the 1,411,200 bits
    // per second.
    wav.audio = MediaDetails::Audio{"pcm_s16le", -99, 44100, 2, 16, 1'411'200};
    writeFile(films / "f.wav", "ff");
    // The new file must be in the catalogue before the rebuild, or there would be no item to
    // attach its details to.
    publish({{films.string() + "/", "*"}});
    probe("f.wav", wav, "LPCM");
    rebuild();

    const std::string mp3 = text("a & c.mp3");
    for (const char* part :
         {"<dc:title>Dawn &amp; Dusk</dc:title>", "<dc:date>2019-04-01</dc:date>", "<upnp:artist>Ann</upnp:artist>",
          "<dc:creator>Ann</dc:creator>", "<upnp:album>First</upnp:album>", "<upnp:genre>Jazz</upnp:genre>",
          "<upnp:originalTrackNumber>3</upnp:originalTrackNumber>",
          R"(<res size="2" duration="0:01:23.123" bitrate="16000" sampleFrequency="44100" nrAudioChannels="2" )"
          R"(protocolInfo="http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;)"})
        EXPECT_NE(mp3.find(part), std::string::npos) << part << " in " << mp3;
    EXPECT_NE(text("b.avi").find(R"( duration="1:02:03.004" resolution="1920x1080" bitrate="1000000" )"
                                 R"(sampleFrequency="48000" nrAudioChannels="6" protocolInfo="http-get:*:video/x-msvideo:DLNA.ORG_OP=01;)"),
              std::string::npos)
        << text("b.avi");
    EXPECT_NE(text("f.wav").find(R"(bitsPerSample="16" protocolInfo="http-get:*:audio/wav:DLNA.ORG_OP=01;)"),
              std::string::npos)
        << "a WAV file names no LPCM profile: " << text("f.wav");
    EXPECT_EQ(item("f.wav").mime, std::string("audio/wav"));
    // The MP3 profile is kept and also appears as DLNA.ORG_PN in the text checked above.
    EXPECT_EQ(item("a & c.mp3").dlnaProfile, "MP3");

    const std::string plain = text("C.jpg");
    // A file without a probe result falls back to its name as title and has no duration.
    EXPECT_NE(plain.find("<dc:title>C.jpg</dc:title>"), std::string::npos) << "not probed: as before";
    EXPECT_EQ(plain.find("duration="), std::string::npos);
}

TEST_F(ProbedTree, DetailsOfAnotherFileAtThePathAreNotShown)
{
    // Each case moves one stored field by one, so the details no longer describe the file in the
    // catalogue. One mismatch is enough to drop them all.
    const struct {
        const char* name;
        void (*change)(ProbedFile&);
    } kCases[] = {
        {"device", [](ProbedFile& f) { ++f.device; }},
        {"inode", [](ProbedFile& f) { ++f.inode; }},
        {"size", [](ProbedFile& f) { ++f.size; }},
        {"modification time", [](ProbedFile& f) { ++f.modifiedNs; }},
    };
    for (const auto& c : kCases) {
        // Leaves the entry added next as the only one, which is what the change to the first
        // element relies on.
        probed.clear();
        probe("d.mp3", song("Tagged", "Ann", "", "", 0, 1000));
        c.change(probed.begin()->second);
        rebuild();
        EXPECT_EQ(item("d.mp3").details, nullptr) << c.name;
        EXPECT_EQ(item("d.mp3").title, "d.mp3") << c.name;
    }
}

TEST_F(ProbedTree, TagViewsSearchAndSortUseTheTags)
{
    // The artists Ann and ann differ only in case, and the track numbers run against the file
    // names, so grouping and sorting each give a visible result.
    probe("a & c.mp3", song("Morning", "Ann", "First", "Jazz", 2, 5000));
    probe("d.mp3", song("Evening", "ann", "First", "Rock", 1, 9000));
    probe("e.mp3", song("Noon", "Bo", "Second", "Jazz", 0, 1000));
    // Keeps the earlier tree alive, since its update id is read after the rebuild.
    const std::shared_ptr<const MediaIndex> before = tree;
    rebuild();

    const auto& changed = tree->changedContainers();
    for (const char* id : {kViewAllMusic, kViewArtists, kViewAlbums, kViewGenres})
        EXPECT_NE(std::find(changed.begin(), changed.end(), id), changed.end()) << id << " evented";
    EXPECT_EQ(tree->updateId(), before->updateId() + 1);

    // Spellings that differ in case stay separate entries, but the order ignores case, so they
    // stand side by side before Bo.
    EXPECT_EQ(titles(kViewArtists), (std::vector<std::string>{"Ann", "ann", "Bo"}));
    EXPECT_EQ(titles(kViewGenres), (std::vector<std::string>{"Jazz", "Rock"}));
    const std::vector<std::string> albums = idsOf(children(kViewAlbums).didl);
    // The two tracks of First have different artist spellings and still form one album.
    ASSERT_EQ(albums.size(), 2u);
    EXPECT_TRUE(albums[0].starts_with(kAlbumPrefix));
    EXPECT_EQ(titles(albums[0]), (std::vector<std::string>{"Evening", "Morning"})) << "by track number";
    EXPECT_NE(children(kViewAlbums).didl.find("<upnp:class>object.container.album.musicAlbum</upnp:class>"),
              std::string::npos);

    // Searches below the first row and returns titles. A refusal is recorded and gives an empty
    // list.
    const auto search = [&](std::string criteria, std::string sort = {}) {
        SearchRequest r;
        r.containerId = containerId(0);
        r.criteria = std::move(criteria);
        r.sortCriteria = std::move(sort);
        auto outcome = tree->search(r, kBase);
        EXPECT_TRUE(std::holds_alternative<BrowseResult>(outcome)) << r.criteria;
        std::vector<std::string> found;
        if (auto* result = std::get_if<BrowseResult>(&outcome)) {
            const std::regex title("<dc:title>([^<]*)</dc:title>");
            for (auto it = std::sregex_iterator(result->didl.begin(), result->didl.end(), title);
                 it != std::sregex_iterator(); ++it)
                found.push_back((*it)[1]);
        }
        return found;
    };
    // Equality ignores case, so both spellings match. The result follows the catalogue, where "a &
    // c.mp3" comes before d.mp3.
    EXPECT_EQ(search(R"(upnp:artist = "ann")"), (std::vector<std::string>{"Morning", "Evening"}));
    EXPECT_EQ(search(R"(dc:creator contains "B")"), (std::vector<std::string>{"Noon"}));
    EXPECT_EQ(search(R"(upnp:genre = "Jazz" and upnp:album = "Second")"), (std::vector<std::string>{"Noon"}));
    std::vector<std::string> untagged = search(R"(upnp:album exists false)");
    // Sorted by byte value to make the comparison independent of catalogue order; this puts the
    // capital C before b.
    std::sort(untagged.begin(), untagged.end());
    EXPECT_EQ(untagged, (std::vector<std::string>{"C.jpg", "b.avi"}));
    EXPECT_EQ(search(R"(dc:title = "Noon")"), (std::vector<std::string>{"Noon"})) << "the tagged title";

    // The durations are 1000, 5000 and 9000 ms. Sorting moves only the tracks and the tag views
    // stay in front in their own order.
    EXPECT_EQ(titles(kViewAllMusic, "+res@duration"),
              (std::vector<std::string>{"Artists", "Albums", "Genres", "Noon", "Morning", "Evening"}));
    // Albums descending puts Second before First; within First the track numbers 1 and 2 give
    // Evening, then Morning.
    EXPECT_EQ(titles(kViewAllMusic, "-upnp:album,+upnp:originalTrackNumber"),
              (std::vector<std::string>{"Artists", "Albums", "Genres", "Noon", "Evening", "Morning"}));
    // Ann and ann compare equal, so the second key decides between them, and titles descending
    // puts Morning before Evening.
    EXPECT_EQ(titles(kViewAllMusic, "+upnp:artist,-dc:title"),
              (std::vector<std::string>{"Artists", "Albums", "Genres", "Morning", "Evening", "Noon"}))
        << "artists without regard to case";
}

TEST(DidlDuration, HoursMinutesSecondsAndMilliseconds)
{
    EXPECT_EQ(DidlDuration(0), "0:00:00.000");
    // 83,123 ms is 1 minute, 23 seconds and 123 ms. Minutes and seconds are padded to two digits
    // and milliseconds to three.
    EXPECT_EQ(DidlDuration(83'123), "0:01:23.123");
    // Hours are not padded but may take more digits, here ten hours and 1 ms.
    EXPECT_EQ(DidlDuration(36'000'001), "10:00:00.001");
}

TEST(DlnaProfileMime, TheTypeEachProfileIsServedAs)
{
    // The container named in the profile decides the type: AAC in ADTS and AAC in ISO files
    // differ, and ADTS counts wherever it stands in the name. LPCM gives a null pointer, meaning
    // the profile implies no type.
    const struct {
        const char* profile;
        const char* mime;
    } kCases[] = {
        {"MPEG_TS_SD_EU_ISO", "video/mpeg"},          {"AVC_TS_MP_HD_AC3_T", "video/vnd.dlna.mpeg-tts"},
        {"AVC_TS_MP_HD_AC3", "video/vnd.dlna.mpeg-tts"}, {"MPEG_PS_PAL", "video/mpeg"},
        {"AVC_MP4_MP_SD_AAC_MULT5", "video/mp4"},     {"MP3", "audio/mpeg"},
        {"AAC_ADTS_320", "audio/vnd.dlna.adts"},      {"AAC_MULT5_ADTS", "audio/vnd.dlna.adts"},
        {"AAC_ISO_320", "audio/mp4"},                 {"JPEG_TN", "image/jpeg"},
        {"PNG_LRG", "image/png"},                     {"LPCM", nullptr},
    };
    for (const auto& c : kCases) {
        const char* mime = DlnaProfileMime(c.profile);
        // Null is turned into a visible word first, since a std::string must not be built from a
        // null pointer and comparing the raw pointers would compare addresses.
        EXPECT_EQ(mime ? std::string(mime) : "(none)", c.mime ? std::string(c.mime) : "(none)") << c.profile;
    }
}
