// The content tree: containers per row, items per file, paging, sorting and DIDL-Lite text.
#include "upnp/content_directory.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <regex>
#include <sys/time.h>

#include "tests/support/fs_support.h"
#include "upnp/didl_lite.h"
#include "upnp/media_types.h"

namespace {

constexpr const char* kBase = "http://10.0.0.2:8200";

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
    const std::regex id(R"re(<(?:item|container) id="([^"]*)")re");
    for (auto it = std::sregex_iterator(didl.begin(), didl.end(), id); it != std::sregex_iterator(); ++it)
        ids.push_back((*it)[1]);
    return ids;
}

void setModified(const std::filesystem::path& path, time_t seconds)
{
    const timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

class ContentTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        films = dir.path() / "films";
        std::filesystem::create_directories(films / "extras");
        writeFile(films / "b.avi", "bbbb");
        writeFile(films / "a & c.mp3", "aa");
        writeFile(films / "C.jpg", "c");
        setModified(films / "b.avi", 1000);
        setModified(films / "a & c.mp3", 3000);
        setModified(films / "C.jpg", 2000);
        publish({{films.string() + "/", "*"}, {films.string() + "/", "*.avi"}, {dir.slashed() + "empty/", "*"}});
    }

    void publish(const std::vector<std::pair<std::string, std::string>>& rows)
    {
        ShareList entries;
        std::vector<ShareRow> shareRows;
        for (const auto& [directory, mask] : rows) {
            AddMatchingFiles(directory, mask, entries);
            shareRows.push_back({directory, mask, entries.size()});
        }
        catalogue.publish(std::move(entries), std::move(shareRows));
        tree = MediaIndex::build(catalogue.view(), 7);
    }

    BrowseResult browse(const BrowseRequest& asked)
    {
        auto outcome = tree->browse(asked, kBase);
        if (auto* failure = std::get_if<BrowseFailure>(&outcome)) {
            ADD_FAILURE() << "Browse " << asked.objectId << " failed: " << failure->description;
            return {};
        }
        return std::get<BrowseResult>(outcome);
    }

    BrowseResult children(const std::string& id, std::string sort = {}, std::uint32_t start = 0,
                          std::uint32_t count = 0)
    {
        return browse(request(id, false, start, count, std::move(sort)));
    }

    TempDir dir;
    std::filesystem::path films;
    ShareCatalogue catalogue;
    std::shared_ptr<const MediaIndex> tree;
};

TEST_F(ContentTree, RootHoldsOneContainerPerRowNamedAfterFolderAndSharedFolderMask)
{
    const BrowseResult root = browse(request("0", true));
    EXPECT_EQ(root.numberReturned, 1u);
    EXPECT_NE(root.didl.find(R"(<container id="0" parentID="-1" restricted="1" searchable="0" childCount="3">)"),
              std::string::npos)
        << root.didl;
    EXPECT_EQ(root.updateId, 7u);

    const BrowseResult top = children("0");
    EXPECT_EQ(idsOf(top.didl), (std::vector<std::string>{"d0", "d1", "d2"}));
    EXPECT_EQ(top.totalMatches, 3u);
    EXPECT_NE(top.didl.find(R"(childCount="3"><dc:title>films (*)</dc:title>)"), std::string::npos) << top.didl;
    EXPECT_NE(top.didl.find(R"(childCount="1"><dc:title>films (*.avi)</dc:title>)"), std::string::npos);
    EXPECT_NE(top.didl.find(R"(childCount="0"><dc:title>empty</dc:title>)"), std::string::npos);
}

TEST_F(ContentTree, ContainerListsFilesInCatalogueOrderWithoutFoldersOrDotEntries)
{
    // The catalogue holds ".", "..", "a & c.mp3", "b.avi", "C.jpg", "extras" for row 0, then "b.avi".
    const ShareList& entries = *catalogue.snapshot();
    ASSERT_EQ(entries.size(), 7u);
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < 6; ++i) {
        if (entries[i].fileName != "." && entries[i].fileName != ".." && entries[i].fileName != "extras")
            expected.push_back("i" + std::to_string(i));
    }
    const BrowseResult films = children("d0");
    EXPECT_EQ(idsOf(films.didl), expected);
    EXPECT_EQ(films.totalMatches, 3u);
    EXPECT_EQ(idsOf(children("d1").didl), (std::vector<std::string>{"i6"}));
    EXPECT_EQ(children("d2").numberReturned, 0u);
}

TEST_F(ContentTree, ItemCarriesClassSizeProtocolInfoAndEscapedUrl)
{
    const MediaItem* mp3 = nullptr;
    for (const MediaItem& item : tree->items()) {
        if (item.fileName == "a & c.mp3")
            mp3 = &item;
    }
    ASSERT_NE(mp3, nullptr);
    const BrowseResult meta = browse(request("i" + std::to_string(mp3->catalogueIndex), true));
    const std::string& didl = meta.didl;
    EXPECT_NE(didl.find("<dc:title>a &amp; c.mp3</dc:title>"), std::string::npos) << didl;
    EXPECT_NE(didl.find("<upnp:class>object.item.audioItem.musicTrack</upnp:class>"), std::string::npos);
    EXPECT_NE(didl.find(R"(parentID="d0")"), std::string::npos);
    EXPECT_NE(didl.find(R"(<res size="2" protocolInfo="http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;)"
                        R"(DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000">)"),
              std::string::npos);
    const std::string url = std::string(kBase) + "/media/" + std::to_string(mp3->catalogueIndex) + "/a%20%26%20c.mp3";
    EXPECT_NE(didl.find(">" + url + "</res>"), std::string::npos) << didl;
    EXPECT_NE(didl.find("<dc:date>1970-01-01T00:50:00</dc:date>"), std::string::npos);
}

TEST_F(ContentTree, ClassesFollowExtensions)
{
    const struct {
        const char* name;
        const char* upnpClass;
        const char* mime;
    } cases[] = {
        {"x.AVI", "object.item.videoItem", "video/x-msvideo"},
        {"x.webm", "object.item.videoItem", "video/webm"},
        {"x.flac", "object.item.audioItem.musicTrack", "audio/flac"},
        {"x.jpeg", "object.item.imageItem.photo", "image/jpeg"},
        {"x.txt", "object.item", "application/octet-stream"},
        {"noextension", "object.item", "application/octet-stream"},
        {".avi", "object.item", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(MediaTypeOf(c.name).upnpClass, c.upnpClass);
        EXPECT_STREQ(MediaTypeOf(c.name).mime, c.mime);
    }
}

TEST_F(ContentTree, PagingReturnsTheAskedSliceAndTheTotal)
{
    const std::vector<std::string> all = idsOf(children("d0").didl);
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
        const BrowseResult page = children("d0", "", c.start, c.count);
        EXPECT_EQ(idsOf(page.didl), c.ids);
        EXPECT_EQ(page.numberReturned, c.ids.size());
        EXPECT_EQ(page.totalMatches, 3u);
    }
}

TEST_F(ContentTree, SortsByTitleAndDateEitherWay)
{
    auto titles = [&](const std::string& sort) {
        std::vector<std::string> out;
        const std::string didl = children("d0", sort).didl;
        const std::regex title("<item [^>]*><dc:title>([^<]*)</dc:title>");
        for (auto it = std::sregex_iterator(didl.begin(), didl.end(), title); it != std::sregex_iterator(); ++it)
            out.push_back((*it)[1]);
        return out;
    };
    EXPECT_EQ(titles("+dc:title"), (std::vector<std::string>{"a &amp; c.mp3", "b.avi", "C.jpg"}));
    EXPECT_EQ(titles("-dc:title"), (std::vector<std::string>{"C.jpg", "b.avi", "a &amp; c.mp3"}));
    EXPECT_EQ(titles("-dc:date"), (std::vector<std::string>{"a &amp; c.mp3", "C.jpg", "b.avi"}));
    EXPECT_EQ(titles("+dc:date, +dc:title"), (std::vector<std::string>{"b.avi", "C.jpg", "a &amp; c.mp3"}));
    // "films (*)" sorts before "films (*.avi)": the parenthesis is the lower byte.
    EXPECT_EQ(idsOf(children("0", "-dc:title").didl), (std::vector<std::string>{"d1", "d0", "d2"}));

    auto outcome = tree->browse(request("d0", false, 0, 0, "+upnp:artist"), kBase);
    ASSERT_TRUE(std::holds_alternative<BrowseFailure>(outcome));
    EXPECT_EQ(std::get<BrowseFailure>(outcome).code, BrowseError::UnsupportedSort);
}

TEST_F(ContentTree, UnknownObjectIdsAreNoSuchObject)
{
    for (const char* id : {"", "1", "d3", "d01", "d-1", "i0", "i999", "x0", "0 ", "i2x"}) {
        SCOPED_TRACE(id);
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
    writeFile(films / "b.avi", "rewritten, longer");
    setModified(films / "b.avi", 5000);
    tree = MediaIndex::build(catalogue.view(), 8);
    const auto b = std::find_if(tree->items().begin(), tree->items().end(),
                                [](const MediaItem& item) { return item.fileName == "b.avi"; });
    ASSERT_NE(b, tree->items().end());
    EXPECT_EQ(b->size, 4);
    EXPECT_EQ(b->modified, 1000);

    std::filesystem::remove(films / "b.avi");
    tree = MediaIndex::build(catalogue.view(), 9);
    EXPECT_EQ(children("d1").totalMatches, 1u);
    publish({{films.string() + "/", "*"}, {films.string() + "/", "*.avi"}});
    EXPECT_EQ(children("d0").totalMatches, 2u);
    EXPECT_EQ(children("d1").totalMatches, 0u);
}

TEST_F(ContentTree, SoapAnswerIsThePlainAnswerEscapedOnceMore)
{
    for (const char* id : {"0", "d0", "d1", "d2"}) {
        for (const bool metadata : {true, false}) {
            SCOPED_TRACE(testing::Message() << id << (metadata ? " metadata" : " children"));
            BrowseRequest plain = request(id, metadata);
            BrowseRequest soap = plain;
            soap.forSoap = true;
            const BrowseResult a = browse(plain);
            const BrowseResult b = browse(soap);
            std::string escaped;
            AppendEscapedMarkup(escaped, a.didl);
            EXPECT_EQ(b.didl, escaped);
            EXPECT_EQ(b.numberReturned, a.numberReturned);
        }
    }
    BrowseResult result = children("d1");
    BrowseRequest soap = request("d1", false);
    soap.forSoap = true;
    result = browse(soap);
    const std::string envelope = SoapBrowseResponse(result);
    EXPECT_TRUE(envelope.starts_with(R"(<?xml version="1.0"?><s:Envelope )")) << envelope;
    EXPECT_NE(envelope.find("<Result>&lt;DIDL-Lite xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/&quot;"),
              std::string::npos);
    EXPECT_NE(envelope.find("</Result><NumberReturned>1</NumberReturned><TotalMatches>1</TotalMatches>"
                            "<UpdateID>7</UpdateID></u:BrowseResponse></s:Body></s:Envelope>"),
              std::string::npos);
}

TEST(XmlText, EscapesMarkupAndKeepsTextValid)
{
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
