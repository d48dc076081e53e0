// Tests of file name matching, the folder scan and the catalogue rebuild, on real folders.
#include "catalogue/share_scan.h"

#include "catalogue/share_catalogue.h"

#include "catalogue/directory_list.h"
#include "tests/support/fs_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

namespace fs = std::filesystem;

namespace {

using Found = std::vector<std::pair<std::string, std::string>>; // (directory, file name)

Found found(const ShareList& entries)
{
    Found out;
    for (const ShareEntry& e : entries)
        out.emplace_back(e.directory, e.fileName);
    return out;
}

Found in(const std::string& directory, std::initializer_list<const char*> names)
{
    Found out;
    for (const char* name : names)
        out.emplace_back(directory, name);
    return out;
}

Found operator+(Found a, const Found& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// What the scan records as a folder's size: the size stat gives on Linux;
// Windows lists folders with none.
std::int64_t folderSize(const fs::path& path)
{
    const std::optional<FileStatus> status = StatusOf(path.string());
    EXPECT_TRUE(status && status->folder) << path;
    return kOnWindows || !status ? 0 : status->size;
}

TEST(MatchesMask, Cases)
{
    const struct {
        std::string name;
        const char* mask;
        bool matches;
    } cases[] = {
        {"movie.avi", "*.avi", true},
        {"MOVIE.AVI", "*.avi", true},
        {"movie.avi", "*.AvI", true},
        {"movie.avi.part", "*.avi", false},
        {"movieavi", "*.avi", false},
        {"noextension", "*.*", true},
        {".hidden", "*.*", true},
        {"..", "*.*", true},
        {"noextension", "*.?*", false},
        {"anything at all", "*", true},
        {".", "*", true},
        {"a.b", "?.?", true},
        {"ab.b", "?.?", false},
        {"ac", "a*c", true},
        {"abcbc", "a*bc", true},
        {"abcb", "a*bc", false},
        {"abc", "a**c", true},
        {"abc", "abc*", true},
        {"abc", "ab", false},
        {"ab", "abc", false},
        {"name", "", false},
        {"file[1].avi", "file[1].avi", true},
        {"\xe9t\xe9.avi", "\xc9T\xc9.AVI", false}, // only ASCII letters fold
        {"\xe9t\xe9.avi", "\xe9?\xe9.*", true},
        {std::string(60, 'a'), "*a*a*a*a*a*a*a*a*a*a*a*a*b", false}, // no blow-up
    };
    for (const auto& c : cases)
        EXPECT_EQ(MatchesMask(c.name, c.mask), c.matches) << '"' << c.name << "\" against \"" << c.mask << '"';
}

// root/
//   A/      b.avi (5 bytes)  A.mkv  c.AVI  .hidden  sub/inner.avi
//           link.avi -> b.avi   gone.avi -> (nothing)
//   B/      x.avi
//   C/      zeta  Zeta  ZETA
//   Apple.txt  Banana
// Where links cannot be made (wine), link.avi and gone.avi are plain files,
// so the listings keep every name, and the cases about links skip.
class CatalogueScan : public testing::Test {
protected:
    void SetUp() override
    {
        for (const char* folder : {"A", "A/sub", "B", "C"})
            fs::create_directory(root.at(folder));
        writeFile(a() / "b.avi", "12345");
        writeFile(a() / "A.mkv", "123");
        writeFile(a() / "c.AVI", "");
        writeFile(a() / ".hidden", "12");
        writeFile(a() / "sub" / "inner.avi", "1");
        links = makeSymlink("b.avi", a() / "link.avi") && makeSymlink("no-such-target", a() / "gone.avi");
        if (!links) {
            writeFile(a() / "link.avi", "");
            writeFile(a() / "gone.avi", "");
        }
        writeFile(root.path() / "B" / "x.avi", "1");
        for (const char* name : {"zeta", "Zeta", "ZETA"})
            writeFile(root.path() / "C" / name, "");
        writeFile(root.path() / "Apple.txt", "");
        writeFile(root.path() / "Banana", "");
    }

    fs::path a() const { return root.path() / "A"; }
    std::string dirA() const { return root.slashed() + "A" + kSep; }
    std::string dirB() const { return root.slashed() + "B" + kSep; }
    std::string dirC() const { return root.slashed() + "C" + kSep; }

    TempDir root;
    bool links = false;
};

TEST_F(CatalogueScan, RowsListMatchingEntriesInOrder)
{
    const std::string noSlash = root.slashed() + "A";
    const struct {
        const char* name;
        std::vector<DirectoryRow> rows;
        Found expected;
    } cases[] = {
        {"StarListsEverythingWithDotsHiddenAndFolders", {{dirA(), "*"}},
         in(dirA(), {".", "..", ".hidden", "A.mkv", "b.avi", "c.AVI", "gone.avi", "link.avi", "sub"})},
        {"ExtensionMatchesAnyCaseAndIsNotRecursive", {{dirA(), "*.avi"}},
         in(dirA(), {"b.avi", "c.AVI", "gone.avi", "link.avi"})},
        {"NoTrailingSeparatorMatchesInParent", {{noSlash, "*"}},
         in(noSlash, {"A", "Apple.txt"})},
        {"SameFolderTwiceListsTwice", {{dirB(), "*.avi"}, {dirB(), "*.AVI"}},
         in(dirB(), {"x.avi"}) + in(dirB(), {"x.avi"})},
        {"RowsInListOrder", {{dirB(), "*.*"}, {dirA(), "*.mkv"}},
         in(dirB(), {".", "..", "x.avi"}) + in(dirA(), {"A.mkv"})},
        {"MissingFolderAddsNothingAndScanGoesOn", {{root.slashed() + "missing/", "*"}, {dirB(), "x*"}},
         in(dirB(), {"x.avi"})},
        {"EmptyFieldsAddNothing", {{dirA(), ""}, {"", "*"}, {"", ""}}, {}},
        // On Windows names ignore case: the three are one file there.
        {"CaseTiesInByteOrder", {{dirC(), "z*"}},
         kOnWindows ? in(dirC(), {"zeta"}) : in(dirC(), {"ZETA", "Zeta", "zeta"})},
        {"ForwardSlashesToo", {{root.slashed() + "B/", "*.avi"}}, in(root.slashed() + "B/", {"x.avi"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShareList entries;
        for (const DirectoryRow& row : c.rows)
            AddMatchingFiles(row.directory, row.fileMask, entries);
        EXPECT_EQ(found(entries), c.expected);
    }
}

TEST_F(CatalogueScan, SizesFollowLinksAndDanglingLinksShowTheirOwn)
{
    ShareList entries;
    AddMatchingFiles(dirA(), "*", entries);
    std::map<std::string, std::int64_t> sizes;
    for (const ShareEntry& e : entries)
        sizes[e.fileName] = e.size;
    EXPECT_EQ(sizes["b.avi"], 5);
    EXPECT_EQ(sizes[".hidden"], 2);
    EXPECT_EQ(sizes["sub"], folderSize(a() / "sub"));
    EXPECT_EQ(sizes["."], folderSize(a()));
    if (!links)
        GTEST_SKIP() << kNoSymlinks;
    EXPECT_EQ(sizes["link.avi"], 5);
    // Windows lists a link (a reparse point) with no size of its own.
    EXPECT_EQ(sizes["gone.avi"], kOnWindows ? 0 : static_cast<std::int64_t>(std::string("no-such-target").size()));
}

// Each entry records the identity of the file it names (links followed), the
// same as ListedEntry gives and as "OPEN" compares with the file it opens.
TEST_F(CatalogueScan, EntriesRecordTheIdentityOfTheFileTheyName)
{
    ShareList entries;
    AddMatchingFiles(dirA(), "*", entries);
    const std::optional<FileStatus> film = StatusOf((a() / "b.avi").string());
    ASSERT_TRUE(film);
    std::map<FileIdentity, std::vector<std::string>> named;
    for (const ShareEntry& e : entries) {
        SCOPED_TRACE(e.fileName);
        EXPECT_NE(e.identity, FileIdentity{});
        named[e.identity].push_back(e.fileName);
        const ShareEntry listed = ListedEntry(e.directory, e.fileName);
        if (e.fileName != "gone.avi" || !links) {
            EXPECT_EQ(listed.identity, e.identity);
            EXPECT_EQ(listed.size, e.size);
        }
    }
    const std::vector<std::string> sameFile =
        links ? std::vector<std::string>{"b.avi", "link.avi"} : std::vector<std::string>{"b.avi"};
    EXPECT_EQ(named[film->identity], sameFile);
    const std::optional<FileStatus> folder = StatusOf(a().string());
    ASSERT_TRUE(folder);
    EXPECT_EQ(named[folder->identity], std::vector<std::string>{"."});
    EXPECT_EQ(named.size(), entries.size() - (links ? 1 : 0)) << "other files have other identities";
}

// The scan records what the players' content tree lists and dates, so that
// the tree looks at no file again: whether each entry is a regular file and
// when it was last written (links followed), to the nanosecond the host keeps.
TEST_F(CatalogueScan, EntriesRecordKindAndModificationTimeOfTheFileTheyName)
{
    const auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400) + std::chrono::microseconds(123457);
    fs::last_write_time(a() / "b.avi", stamp);
    ShareList entries;
    AddMatchingFiles(dirA(), "*", entries);
    std::map<std::string, ShareEntry> byName;
    for (const ShareEntry& e : entries)
        byName[e.fileName] = e;

    // Whole microseconds: both hosts keep a file time that fine, except that
    // wine gives whole seconds now and then, in a listing and in a file's status.
    const std::int64_t listingSlack = kOnWindows ? 1'000'000'000 : 0;
    const auto near = [&](std::int64_t a, std::int64_t b) { return (a > b ? a - b : b - a) <= listingSlack; };
    const std::optional<FileStatus> film = StatusOf((a() / "b.avi").string());
    ASSERT_TRUE(film);
    EXPECT_TRUE(film->regularFile);
    EXPECT_PRED2(near, byName["b.avi"].modified, film->modified);
    const auto written = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::file_clock::to_sys(stamp).time_since_epoch()).count();
    EXPECT_PRED2(near, film->modified, written);
    EXPECT_PRED2(near, byName["b.avi"].modified, written);

    const struct {
        const char* name;
        bool regularFile;
    } kinds[] = {{"b.avi", true}, {".hidden", true}, {"c.AVI", true}, {"sub", false}, {".", false}};
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(byName[k.name].regularFile, k.regularFile);
        EXPECT_NE(byName[k.name].modified, 0);
        const ShareEntry listed = ListedEntry(dirA(), k.name);
        EXPECT_EQ(listed.regularFile, k.regularFile);
        EXPECT_PRED2(near, listed.modified, byName[k.name].modified);
    }
    if (!links)
        GTEST_SKIP() << kNoSymlinks;
    EXPECT_TRUE(byName["link.avi"].regularFile);
    EXPECT_PRED2(near, byName["link.avi"].modified, film->modified) << "a link is dated by the file it leads to";
    EXPECT_FALSE(byName["gone.avi"].regularFile) << "a dangling link leads to no file to serve";
}

// Whoever can write into a shared folder must not share the rest of the
// machine: a link is listed only when its target lies inside a searched folder.
TEST(CatalogueLinks, LinksOutsideEverySharedFolderAreLeftOut)
{
    if (kOnWindows)
        GTEST_SKIP() << "the Windows scan lists every link, wherever it leads";
    TempDir root, outside;
    for (const char* folder : {"A", "B"})
        fs::create_directory(root.path() / folder);
    writeFile(root.path() / "A" / "film.avi", "12345");
    writeFile(root.path() / "B" / "other.avi", "1");
    writeFile(root.path() / "beside.avi", "1");
    writeFile(outside.path() / "secret.avi", "secret");
    for (const auto& [target, link] : {std::pair{fs::path("film.avi"), root.at("A/same.avi")},
                                       {fs::path("../B/other.avi"), root.at("A/to-b.avi")},
                                       {fs::path("../beside.avi"), root.at("A/up.avi")},
                                       {outside.at("secret.avi"), root.at("A/out.avi")},
                                       {root.at("A/out.avi"), root.at("A/chain.avi")}, // inside, then out
                                       {fs::path("nothing"), root.at("A/gone.avi")},
                                       {root.at("A"), root.at("A-by-link")}})
        ASSERT_TRUE(makeSymlink(target, link)) << link;
    const std::string a = root.slashed() + "A/", b = root.slashed() + "B/";

    const struct {
        const char* name;
        std::vector<DirectoryRow> rows;
        bool follow;
        Found expected;
    } cases[] = {
        {"OneShare", {{a, "*.avi"}}, false, in(a, {"film.avi", "gone.avi", "same.avi"})},
        {"ALinkIntoAnotherShareStays", {{a, "*.avi"}, {b, "*.avi"}}, false,
         in(a, {"film.avi", "gone.avi", "same.avi", "to-b.avi"}) + in(b, {"other.avi"})},
        {"ShareNamedThroughALink", {{root.slashed() + "A-by-link/", "*.avi"}}, false,
         in(root.slashed() + "A-by-link/", {"film.avi", "gone.avi", "same.avi"})},
        {"FollowingOutsideLinksWhenAskedTo", {{a, "*.avi"}}, true,
         in(a, {"chain.avi", "film.avi", "gone.avi", "out.avi", "same.avi", "to-b.avi", "up.avi"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DirectoryList list;
        for (std::size_t i = 0; i < c.rows.size(); ++i) {
            if (i > 0)
                list.insert();
            list.setField(DirectoryField::Directory, c.rows[i].directory);
            list.setField(DirectoryField::FileMask, c.rows[i].fileMask);
            list.post();
        }
        ShareCatalogue catalogue;
        RebuildShareList(list, catalogue, ScanOptions{c.follow});
        Found listed = found(*catalogue.snapshot());
        std::sort(listed.begin(), listed.end());
        Found expected = c.expected;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(listed, expected);
    }

}

// A row's mask in every folder below its own: depth first, each folder's
// matches before its subfolders, subfolders in the catalogue's name order;
// loops and second links to one folder are walked once, and links leading
// outside the shares not at all unless asked to.
//   top/  a.avi  b/{b1.avi, deep/d.avi, up -> ../b}  loop -> .  out -> outside/
//         twin -> b  Zed/c.avi   (outside/secret.avi)
TEST(CatalogueSubfolders, EveryFolderBelowTheRowsOnceInNameOrder)
{
    TempDir root, outside;
    const fs::path top = root.path() / "top";
    for (const char* folder : {"top", "top/b", "top/b/deep", "top/Zed"})
        fs::create_directory(root.at(folder));
    writeFile(top / "a.avi", "1");
    writeFile(top / "notes.txt", "1");
    writeFile(top / "b" / "b1.avi", "12");
    writeFile(top / "b" / "deep" / "d.avi", "123");
    writeFile(top / "Zed" / "c.avi", "1234");
    writeFile(outside.path() / "secret.avi", "s");
    const bool links = makeSymlink("../b", top / "b" / "up") && makeSymlink(".", top / "loop")
        && makeSymlink(outside.path(), top / "out") && makeSymlink("b", top / "twin");
    const std::string t = root.slashed() + "top" + kSep;
    const std::string b = t + "b" + kSep, deep = b + "deep" + kSep, zed = t + "Zed" + kSep;
    const Found below = in(b, {"b1.avi"}) + in(deep, {"d.avi"});

    const struct {
        const char* name;
        ScanOptions options;
        Found expected;
        std::vector<std::string> searched;
    } cases[] = {
        {"OffSearchesTheRowsFolderOnly", {false, false}, in(t, {"a.avi"}), {}},
        {"OnSearchesEveryFolderBelow", {false, true}, in(t, {"a.avi"}) + below + in(zed, {"c.avi"}),
         {b, deep, zed}},
        {"OutsideLinksFollowedWhenAskedTo", {true, true},
         in(t, {"a.avi"}) + below + in(t + "out" + kSep, {"secret.avi"}) + in(zed, {"c.avi"}),
         {b, deep, t + "out" + kSep, zed}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!links && c.options.followOutsideLinks)
            continue;
        DirectoryList list;
        list.setField(DirectoryField::Directory, t);
        list.setField(DirectoryField::FileMask, "*.avi");
        list.post();
        ShareCatalogue catalogue;
        EXPECT_EQ(RebuildShareList(list, catalogue, c.options), c.searched);
        EXPECT_EQ(found(*catalogue.snapshot()), c.expected);
        // "OPEN" finds a file below by the path the catalogue lists.
        if (c.options.includeSubfolders) {
            const ShareEntry* d = catalogue.published()->find(deep + "d.avi");
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(d->size, 3);
            EXPECT_EQ(d->identity, StatusOf((top / "b" / "deep" / "d.avi").string())->identity);
        }
    }
}

TEST(CatalogueScanLarge, EveryFileOfALargeFolderWithItsSize)
{
    // Large enough for the sizes to be read on several threads on Linux, and
    // for the listing to come in several batches on Windows (where making the
    // files under wine costs 5 ms each).
    constexpr int kFiles = kOnWindows ? 2000 : 20000;
    TempDir dir;
    for (int i = 0; i < kFiles; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%05d", i);
        writeFile(dir.path() / name, std::string(static_cast<std::size_t>(i % 7), 'x'));
    }
    ShareList entries;
    AddMatchingFiles(dir.slashed(), "f*", entries);
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(kFiles));
    for (int i = 0; i < kFiles; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%05d", i);
        ASSERT_EQ(entries[i].fileName, name);
        ASSERT_EQ(entries[i].size, i % 7) << name;
    }
}

TEST_F(CatalogueScan, PostAndDeleteRebuildThroughTheHook)
{
    DirectoryList list;
    ShareCatalogue catalogue;
    list.setAfterPost([&] { RebuildShareList(list, catalogue); });

    list.browseTo(dirB() + "x.avi"); // a first row, whose mask "*" shares the whole folder
    EXPECT_EQ(found(*catalogue.snapshot()), in(dirB(), {".", "..", "x.avi"}));
    list.setField(DirectoryField::FileMask, "*.avi");
    list.post();
    EXPECT_EQ(found(*catalogue.snapshot()), in(dirB(), {"x.avi"}));

    list.first();
    list.insert();
    list.setField(DirectoryField::Directory, dirA());
    list.setField(DirectoryField::FileMask, "*.mkv");
    list.post();
    EXPECT_EQ(found(*catalogue.snapshot()), in(dirA(), {"A.mkv"}) + in(dirB(), {"x.avi"}));
    EXPECT_EQ(list.currentIndex(), 0) << "the rebuild leaves the current row alone";

    list.last();
    list.remove();
    EXPECT_EQ(found(*catalogue.snapshot()), in(dirA(), {"A.mkv"}));
}

TEST_F(CatalogueScan, ViewTellsWhichRowListedWhichEntries)
{
    DirectoryList list;
    ShareCatalogue catalogue;
    for (const auto& [directory, mask] : {std::pair{dirA(), std::string("*.mkv")}, {dirB(), "*.none"},
                                          {dirB(), "*"}, {dirA(), "*.mkv"}}) {
        list.append();
        list.setField(DirectoryField::Directory, directory);
        list.setField(DirectoryField::FileMask, mask);
        list.post();
    }
    RebuildShareList(list, catalogue);
    const ShareView view = catalogue.view();
    ASSERT_EQ(view.rows->size(), 4u);
    const std::size_t total = view.entries->size();
    EXPECT_EQ((*view.rows)[0], (ShareRow{dirA(), "*.mkv", 1}));
    EXPECT_EQ((*view.rows)[1], (ShareRow{dirB(), "*.none", 1}));   // lists nothing
    EXPECT_EQ((*view.rows)[2], (ShareRow{dirB(), "*", total - 1})); // all of B
    EXPECT_EQ((*view.rows)[3], (ShareRow{dirA(), "*.mkv", total}));
    EXPECT_EQ((*view.entries)[total - 1].fileName, "A.mkv");
    EXPECT_EQ(view.entries, catalogue.snapshot());
}

TEST_F(CatalogueScan, RebuildLeavesAnOpenEditAlone)
{
    DirectoryList list;
    ShareCatalogue catalogue;
    list.insert();
    list.setField(DirectoryField::Directory, dirB());
    list.setField(DirectoryField::FileMask, "*");
    int afterPosts = 0;
    list.setAfterPost([&] { ++afterPosts; });

    RebuildShareList(list, catalogue);
    EXPECT_EQ(catalogue.snapshot()->size(), 0u);
    EXPECT_EQ(list.state(), DirectoryList::State::Insert);
    EXPECT_EQ(afterPosts, 0);
}

TEST_F(CatalogueScan, SnapshotsReadDuringRebuildsAreWhole)
{
    DirectoryList listA;
    listA.setField(DirectoryField::Directory, dirA());
    listA.setField(DirectoryField::FileMask, "*");
    listA.post();
    DirectoryList listB;
    listB.setField(DirectoryField::Directory, dirB());
    listB.setField(DirectoryField::FileMask, "*");
    listB.post();

    ShareCatalogue catalogue;
    ShareList wholeA, wholeB;
    AddMatchingFiles(dirA(), "*", wholeA);
    AddMatchingFiles(dirB(), "*", wholeB);

    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!stop.load()) {
            const std::shared_ptr<const ShareList> snap = catalogue.snapshot();
            if (!snap->empty() && *snap != wholeA && *snap != wholeB)
                ++torn;
            ++reads;
        }
    });
    for (int i = 0; i < 300; ++i)
        RebuildShareList(i % 2 ? listB : listA, catalogue);
    // Let the reader see the last list at least once before stopping it.
    for (int spins = 0; reads.load() < 2 && spins < 1000000; ++spins)
        std::this_thread::yield();
    stop = true;
    reader.join();

    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(*catalogue.snapshot(), wholeB);
}

} // namespace
