// Tests of the explainer: row outcomes, path verdicts and the link rule, on real folders.
#include "catalogue/share_explainer.h"

#include "catalogue/share_catalogue.h"
#include "tests/support/fs_support.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace fs = std::filesystem;

namespace {

// root/
//   films/      a.avi  b.mkv  .hidden.avi  notes.txt  sub/c.avi
//               in.avi -> sub/c.avi             (a link inside the shares)
//               out.avi -> ../outside/secret.avi (a link outside them)
//               chain.avi -> ../outside/back.avi -> films/a.avi
//               lost.avi -> ../outside/gone.avi  (dangling)
//   lib/        media2x.avi  media2/film.avi  media2/.h.avi
//   masks/      a.avi
//   other/      x
//   outside/    secret.avi  back.avi -> ../films/a.avi
//   alias -> films
//   file.txt
// Paths are written with the platform's separator; where links cannot be made
// (wine), the cases about them skip.
class ExplainerTest : public testing::Test {
protected:
    // Folders come first, then files, then links. Tests that need no links run on the tree even
    // where the link step stops early.
    void SetUp() override
    {
        // create_directory makes one level at a time, so films must precede films/sub, and lib
        // must precede lib/media2.
        for (const char* dir : {"films", "films/sub", "lib", "lib/media2", "masks", "other", "outside"})
            fs::create_directory(tmp.at(dir));
        // lib holds the file media2x.avi beside the folder media2, so a pattern such as media2*
        // finds both, while media2*.avi finds the file alone.
        for (const char* file : {"films/a.avi", "films/b.mkv", "films/.hidden.avi", "films/notes.txt",
                                 "films/sub/c.avi", "lib/media2/film.avi", "lib/media2/.h.avi", "lib/media2x.avi",
                                 "masks/a.avi", "other/x", "outside/secret.avi", "file.txt"})
            writeFile(tmp.at(file), "data");
        // This first link doubles as the probe for link support. A relative target is resolved
        // from the link's own folder, so sub/c.avi means films/sub/c.avi.
        links = makeSymlink("sub/c.avi", tmp.at("films/in.avi"));
        if (!links)
            return;
        // Once the probe has worked, a failure here is an error and not a reason to skip. A link
        // may be made before its target exists: chain.avi precedes back.avi, and gone.avi is never
        // made.
        for (const auto& [target, link] : {std::pair{"../outside/secret.avi", "films/out.avi"},
                                           {"../outside/back.avi", "films/chain.avi"},
                                           {"../films/a.avi", "outside/back.avi"},
                                           {"../outside/gone.avi", "films/lost.avi"},
                                           {"films", "alias"}})
            ASSERT_TRUE(makeSymlink(fs::path(target).make_preferred(), tmp.at(link))) << link;
    }

    std::string at(const std::string& rel) const { return tmp.at(rel).string(); }
    // The separator at the end makes a row name the folder itself. With at() alone, the last part
    // of the path runs into the mask and the parent is searched.
    std::string folder(const std::string& rel) const { return at(rel) + kSep; }

    // gtest builds a new fixture object for each test, so a test can add a locked folder or
    // another link without changing the tree of the others.
    TempDir tmp;
    bool links = false;
};

// A row that searches a folder and matches nothing is still in state Lists, with 0 entries. The
// other states mean that no search took place, and each has its own text.
TEST_F(ExplainerTest, RowOutcomes)
{
    using S = RowOutcome::State;
    const std::string lib = at("lib");
    // Counts include "." and "..": lib/media2 with * gives those two, .h.avi and film.avi, so 4.
    // Without the separator, lib/media2 and * become media2* in lib, which matches media2 and
    // media2x.avi, so 2. lib/med with *.avi becomes med*.avi, which the folder media2 fails, so 1.
    const struct {
        const char* name;
        std::string directory, mask;
        S state;
        std::size_t entries;
        std::string text;
    } cases[] = {
        {"dot entries and hidden files count", folder("lib/media2"), "*", S::Lists, 4, "4 entries"},
        {"one entry", folder("lib/media2"), "film.*", S::Lists, 1, "1 entry"},
        {"folder typed with /", at("lib") + "/media2/", "film.*", S::Lists, 1, "1 entry"},
        {"no match", folder("films"), "*.mpg", S::Lists, 0, "no name matches *.mpg"},
        {"no trailing slash", at("lib/media2"), "*", S::Lists, 2,
         "no `" + kSep + "` at the end: searching " + lib + " for media2*: 2 entries"},
        {"no trailing slash, a prefix of a name", at("lib/med"), "*.avi", S::Lists, 1,
         "no `" + kSep + "` at the end: searching " + lib + " for med*.avi: 1 entry"},
        {"no trailing slash, no match", at("films"), "*.avi", S::Lists, 0,
         "no `" + kSep + "` at the end: searching " + tmp.path().string()
             + " for films*.avi: no name matches films*.avi"},
        {"folder not found", folder("missing"), "*", S::FolderNotFound, 0, "folder not found"},
        {"not a folder", folder("file.txt"), "*", S::NotAFolder, 0, "not a folder"},
        {"empty folder field", "", "*", S::EmptyDirectory, 0, "empty folder field"},
        {"empty mask", folder("films"), "", S::EmptyMask, 0, "empty mask"},
        {"mask ends in a slash", folder("films"), "sub" + kSep, S::NoNamePattern, 0,
         "no name pattern after the last " + kSep},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RowOutcome o = ExplainRow(c.directory, c.mask);
        EXPECT_EQ(o.state, c.state);
        EXPECT_EQ(o.entries, c.entries);
        EXPECT_EQ(o.text, c.text);
    }
}

// Where a row searches, from its text alone: the root keeps its separator,
// any other folder loses it.
TEST(SearchPlace, FolderAndNamePattern)
{
    // The expected values follow from joining directory and mask and cutting at the last
    // separator. "/share" and "*.avi" join to "/share*.avi", which gives "/" and "share*.avi".
    // With no separator at all the folder is ".", and an empty mask after a closing separator
    // leaves an empty pattern.
    const struct {
        std::string directory, mask, folder, namePattern;
    } cases[] = {
#ifdef _WIN32
        {"C:\\films\\", "*.avi", "C:\\films", "*.avi"},
        {"C:\\share", "*.avi", "C:\\", "share*.avi"},
        {"C:/films/", "*.avi", "C:/films", "*.avi"},
        {"C:\\films/sub\\", "a*", "C:\\films/sub", "a*"},
        {"\\films\\", "*", "\\films", "*"},
        {"\\", "*.avi", "\\", "*.avi"},
        {"\\\\server\\share\\", "*", "\\\\server\\share", "*"},
#else
        {"/srv/films/", "*.avi", "/srv/films", "*.avi"},
        {"/share", "*.avi", "/", "share*.avi"},
        {"/srv/films\\", "*.avi", "/srv", "films\\*.avi"}, // '\\' is a name's byte on Linux
#endif
        {"films", "*.avi", ".", "films*.avi"},
        {"films/", "", "films", ""},
    };
    // The function works on text alone, so the folders in the table need not exist. The inputs are
    // printed on failure because these cases carry no names.
    for (const auto& c : cases) {
        const SearchPlace place = SearchPlaceOf(c.directory, c.mask);
        EXPECT_EQ(place.folder, c.folder) << c.directory << " + " << c.mask;
        EXPECT_EQ(place.namePattern, c.namePattern) << c.directory << " + " << c.mask;
    }
}

// This reads the machine's real root folder, whose content the test does not control. The text is
// therefore compared up to the colon before the result, and the result itself is left open.
TEST(SearchPlace, RootRowIsExplainedInThePlatformsSeparator)
{
    const std::string root = kOnWindows ? "C:\\" : "/";
    const RowOutcome o = ExplainRow(root + "reelhouse-no-such-folder", "*.avi");
    EXPECT_TRUE(o.noTrailingSlash);
    EXPECT_FALSE(o.relative);
    EXPECT_EQ(o.place.folder, root);
    EXPECT_TRUE(o.text.starts_with("no `" + kSep + "` at the end: searching " + root + " for reelhouse-no-such-folder*.avi: "))
        << o.text;
}

TEST_F(ExplainerTest, RelativeFolderIsSearchedFromTheWorkingFolder)
{
    // The working folder belongs to the whole process, so it is saved here and put back right
    // after the call. Otherwise later tests in the same process would resolve relative paths from
    // this temporary folder.
    const fs::path before = fs::current_path();
    fs::current_path(tmp.path());
    // The pattern matches .h.avi and film.avi but neither dot entry, hence 2 entries.
    const RowOutcome o = ExplainRow("lib" + kSep + "media2" + kSep, "*.avi");
    fs::current_path(before);
    EXPECT_TRUE(o.relative);
    EXPECT_EQ(o.entries, 2u);
    EXPECT_EQ(o.text, "relative folder, searched from " + tmp.path().string() + ": 2 entries");
}

TEST_F(ExplainerTest, UnreadableFolder)
{
    if (!permissionBitsApply())
        GTEST_SKIP() << (kOnWindows ? "no permission bits on Windows" : "root reads every folder");
    fs::create_directory(tmp.path() / "locked");
    // With no permission bits, the folder can neither be listed nor searched for a name, so the
    // row and the path below both fail.
    fs::permissions(tmp.path() / "locked", fs::perms::none);
    const RowOutcome row = ExplainRow(folder("locked"), "*");
    // The file x is never created. The lookup is refused at the folder, so the verdict cannot tell
    // whether x exists: it shares the kind NoSuchFile with an absent file, and the text tells the
    // two apart.
    const PathVerdict path = ExplainPath(at("locked/x"), std::vector<ShareRowText>{{folder("locked"), "*"}});
    // Rights come back before the checks, so the tree can be listed and removed again whatever the
    // checks find.
    fs::permissions(tmp.path() / "locked", fs::perms::owner_all);
    EXPECT_EQ(row.state, RowOutcome::State::NotReadable);
    EXPECT_EQ(row.text, "not readable: Permission denied");
    EXPECT_EQ(path.kind, PathVerdict::Kind::NoSuchFile);
    EXPECT_EQ(path.text, "not listed: cannot look it up: Permission denied");
}

// Each path is explained against the same five rows, and a verdict of Listed is then held against
// what the folder scan really lists.
TEST_F(ExplainerTest, PathVerdicts)
{
    using K = PathVerdict::Kind;
    // The order matters: the cases name rows by index from 0, while the texts count from 1, so {2}
    // goes with "row 3".
    const std::vector<ShareRowText> rows = {
        {folder("films"), "*.avi"},
        {folder("films"), "*.mkv"},
        {at("lib/media2"), "*.avi"}, // no trailing '/': searches lib for media2*.avi
        {folder("other"), "*"},
        {folder("masks"), ""},
    };
    // A listed path names the row that lists it, while a failed name match names each row that
    // searched the folder: notes.txt gives {0, 1}. The listed form is the row's directory text
    // plus the file name with nothing between, so media2x.avi, found through lib/media2, reads
    // lib/media2media2x.avi.
    const struct {
        const char* name;
        std::string path;
        K kind;
        std::vector<int> rows;
        std::string text;
        bool link = false; // a case about links
    } cases[] = {
        {"listed", at("films/a.avi"), K::Listed, {0}, "listed by row 1 as " + at("films/a.avi")},
        {"listed by another row", at("films/b.mkv"), K::Listed, {1}, "listed by row 2 as " + at("films/b.mkv")},
        {"hidden file", at("films/.hidden.avi"), K::Listed, {0}, "listed by row 1 as " + at("films/.hidden.avi")},
        {"dot entry", at("other/.."), K::Listed, {3}, "listed by row 4 as " + at("other/..")},
        {"trailing separator typed", at("films/a.avi") + kSep, K::Listed, {0}, "listed by row 1 as " + at("films/a.avi")},
        {"typed with /", at("films") + "/a.avi", K::Listed, {0}, "listed by row 1 as " + at("films/a.avi")},
        {"through a link to the folder", at("alias/a.avi"), K::Listed, {0}, "listed by row 1 as " + at("films/a.avi"),
         true},
        {"link inside the shares", at("films/in.avi"), K::Listed, {0}, "listed by row 1 as " + at("films/in.avi"),
         true},
        {"link back into the shares", at("films/chain.avi"), K::Listed, {0},
         "listed by row 1 as " + at("films/chain.avi"), true},
        {"folder run into the mask", at("lib/media2x.avi"), K::Listed, {2},
         "listed by row 3 as " + at("lib/media2") + "media2x.avi"},
        {"name does not match", at("films/notes.txt"), K::NameDoesNotMatch, {0, 1},
         "not listed: the name does not match the pattern *.avi of row 1 or the pattern *.mkv of row 2"},
        {"no trailing slash", at("lib/media2/film.avi"), K::NoTrailingSlash, {2},
         "not listed: row 3 names its folder " + at("lib/media2") + " without a `" + kSep + "` at the end, so "
             + at("lib") + " was searched for media2*.avi"},
        {"link outside the shares", at("films/out.avi"), K::LinkOutsideShares, {0},
         "not listed: a link whose target " + at("outside/secret.avi") + " lies outside the shared folders (row 1)",
         true},
        {"dangling link", at("films/lost.avi"), K::Listed, {0}, "listed by row 1 as " + at("films/lost.avi"), true},
        {"folder not in any row", at("outside/secret.avi"), K::FolderNotShared, {},
         "not listed: no row searches its folder " + at("outside")},
        {"row with an empty mask", at("masks/a.avi"), K::EmptyMask, {4},
         "not listed: row 5 has an empty mask: type a pattern such as `*`"},
        {"no such file", at("films/none.avi"), K::NoSuchFile, {}, "not listed: no such file or folder"},
        {"empty", "", K::EmptyPath, {}, "type or drop a file path"},
    };

    // What the scan itself lists, as catalogue paths.
    ShareList scanned;
    // The scan gets one row at a time and no list of shared folders, so it cannot apply the link
    // rule across rows. That is why the check below goes one way: Listed must be in the scan, but
    // other verdicts are not compared with it.
    for (const ShareRowText& row : rows)
        AddMatchingFiles(row.directory, row.mask, scanned);
    const auto inCatalogue = [&](const std::string& path) {
        for (const ShareEntry& e : scanned) {
            if (e.directory + e.fileName == path)
                return true;
        }
        return false;
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A plain continue drops this case alone; GTEST_SKIP would return from the test and lose
        // the cases after it.
        if (c.link && !links)
            continue; // kNoSymlinks
        const PathVerdict v = ExplainPath(c.path, rows);
        EXPECT_EQ(v.kind, c.kind);
        EXPECT_EQ(v.rows, c.rows);
        EXPECT_EQ(v.text, c.text);
        if (v.kind == K::Listed) {
            EXPECT_TRUE(inCatalogue(v.listedAs)) << v.listedAs;
        }
    }
}

// The same link gets LinkOutsideShares in PathVerdicts, so the flag alone turns the verdict.
TEST_F(ExplainerTest, OutsideLinksListedWhenTheSettingSaysSo)
{
    if (!links)
        GTEST_SKIP() << kNoSymlinks;
    const std::vector<ShareRowText> rows = {{folder("films"), "*.avi"}};
    const PathVerdict v = ExplainPath(at("films/out.avi"), rows, /*listOutsideLinks=*/true);
    EXPECT_EQ(v.kind, PathVerdict::Kind::Listed);
    EXPECT_EQ(v.rows, std::vector<int>{0});
}

// With subfolders included, a row explains the files below its folder as the
// scan lists them, and counts them.
TEST_F(ExplainerTest, SubfoldersIncluded)
{
    using K = PathVerdict::Kind;
    // The link is made here because this test alone needs a folder link leading out of films. When
    // links is false, the && keeps it from being tried.
    const bool away = links && makeSymlink(fs::path("../outside").make_preferred(), tmp.at("films/away"));
    const std::vector<ShareRowText> rows = {
        {folder("films"), "*.avi"},
        {at("lib/media2"), "*.avi"}, // searches lib, and below it, for media2*.avi
    };
    // media2/film.avi is NoTrailingSlash in PathVerdicts. Here lib is searched with its
    // subfolders, so the folder is reached and the name fails media2*.avi instead. For a file
    // behind a folder link, the text names the target of the link, outside, and not the file.
    const struct {
        const char* name;
        std::string path;
        bool subfolders;
        K kind;
        std::string text;
    } cases[] = {
        {"below the row's folder", at("films/sub/c.avi"), true, K::Listed, "listed by row 1 as " + at("films/sub/c.avi")},
        {"not without the setting", at("films/sub/c.avi"), false, K::FolderNotShared,
         "not listed: no row searches its folder " + at("films/sub")},
        {"the pattern applies below too", at("lib/media2/film.avi"), true, K::NameDoesNotMatch,
         "not listed: the name does not match the pattern media2*.avi of row 2"},
        {"through a link leading out", at("films/away/secret.avi"), true, K::LinkOutsideShares,
         "not listed: a link whose target " + at("outside") + " lies outside the shared folders (row 1)"},
    };
    ShareList scanned;
    // These are the folders the rows really search: the second row searches lib, not lib/media2.
    // Passing them lets the scan leave out films/away, whose target lies in neither.
    const std::vector<std::string> inside{at("films"), at("lib")};
    for (const ShareRowText& row : rows)
        AddMatchingTree(row.directory, row.mask, scanned, &inside);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.kind == K::LinkOutsideShares && !away)
            continue; // kNoSymlinks
        const PathVerdict v = ExplainPath(c.path, rows, false, c.subfolders);
        EXPECT_EQ(v.kind, c.kind);
        EXPECT_EQ(v.text, c.text);
        const bool inCatalogue = std::any_of(scanned.begin(), scanned.end(), [&](const ShareEntry& e) {
            return e.directory + e.fileName == c.path;
        });
        // The scan above ran with subfolders, so it holds films/sub/c.avi. Comparing it with the
        // case that has them off would fail although the verdict is right.
        if (c.subfolders) {
            EXPECT_EQ(inCatalogue, v.kind == K::Listed) << "as the scan lists it";
        }
    }
    // The one extra match is films/sub/c.avi; secret.avi behind films/away must not count. The
    // difference is checked instead of fixed totals because the number of .avi names in films
    // depends on whether links could be made.
    EXPECT_EQ(ExplainRow(folder("films"), "*.avi", true).entries, ExplainRow(folder("films"), "*.avi").entries + 1);
}

TEST_F(ExplainerTest, LinkRule)
{
    if (!links)
        GTEST_SKIP() << kNoSymlinks;
    // Four rows give one root: alias resolves to films and is merged with it, while the missing
    // folder and the empty field add nothing.
    const std::vector<fs::path> roots = ShareRoots(std::vector<ShareRowText>{
        {folder("films"), "*"},
        {folder("alias"), "*"}, // the same folder again, through a link
        {folder("missing"), "*"},
        {"", "*"},
    });
    // The root is expected in canonical form, with links resolved. An assertion stops the test
    // here, since the cases below mean nothing with other roots.
    ASSERT_EQ(roots, std::vector<fs::path>{fs::canonical(tmp.path() / "films")});

    // What counts is where the chain of links ends, not where it passes: chain.avi goes through
    // outside/back.avi but ends at films/a.avi, so it does not leave.
    const struct {
        const char* entry;
        bool leaves;
    } cases[] = {
        {"films/a.avi", false},    // not a link
        {"films/in.avi", false},   // into a subfolder of a share
        {"films/chain.avi", false}, // out and back in
        {"films/out.avi", true},
        {"films/lost.avi", false}, // dangling: names nothing to serve
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        EXPECT_EQ(LinkLeavesShares(tmp.at(c.entry), roots), c.leaves);
    }
    // A share of the whole tree holds every target.
    const std::vector<fs::path> all{tmp.path().root_path()};
    // out.avi left the shares above and stays inside here. A root path already ends in its
    // separator, so a check that added another before comparing would find nothing below it.
    EXPECT_FALSE(LinkLeavesShares(tmp.path() / "films/out.avi", all));
}

} // namespace
