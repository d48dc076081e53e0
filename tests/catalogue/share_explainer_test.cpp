// Tests of the explainer: row outcomes, path verdicts and the link rule, on real folders.
#include "catalogue/share_explainer.h"

#include "catalogue/share_catalogue.h"
#include "tests/support/fs_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// root/
//   films/      a.avi  b.mkv  .hidden.avi  notes.txt  sub/c.avi
//               in.avi -> sub/c.avi             (a link inside the shares)
//               out.avi -> ../outside/secret.avi (a link outside them)
//               chain.avi -> ../outside/back.avi -> films/a.avi
//               lost.avi -> ../outside/gone.avi  (dangling)
//   lib/        media2x.avi  media2/film.avi  media2/.h.avi
//   other/      x
//   outside/    secret.avi  back.avi -> ../films/a.avi
//   alias -> films
//   file.txt
class ExplainerTest : public testing::Test {
protected:
    void SetUp() override
    {
        const fs::path r = tmp.path();
        for (const char* dir : {"films", "films/sub", "lib", "lib/media2", "other", "outside"})
            fs::create_directory(r / dir);
        for (const char* file : {"films/a.avi", "films/b.mkv", "films/.hidden.avi", "films/notes.txt",
                                 "films/sub/c.avi", "lib/media2/film.avi", "lib/media2/.h.avi", "lib/media2x.avi",
                                 "other/x", "outside/secret.avi", "file.txt"})
            writeFile(r / file, "data");
        fs::create_symlink("sub/c.avi", r / "films/in.avi");
        fs::create_symlink("../outside/secret.avi", r / "films/out.avi");
        fs::create_symlink("../outside/back.avi", r / "films/chain.avi");
        fs::create_symlink("../films/a.avi", r / "outside/back.avi");
        fs::create_symlink("../outside/gone.avi", r / "films/lost.avi");
        fs::create_symlink("films", r / "alias");
    }

    std::string at(const std::string& rel) const { return (tmp.path() / rel).string(); }
    std::string folder(const std::string& rel) const { return at(rel) + "/"; }

    TempDir tmp;
};

TEST_F(ExplainerTest, RowOutcomes)
{
    using S = RowOutcome::State;
    const std::string lib = at("lib");
    const struct {
        const char* name;
        std::string directory, mask;
        S state;
        std::size_t entries;
        std::string text;
    } cases[] = {
        {"dot entries and hidden files count", folder("lib/media2"), "*", S::Lists, 4, "4 entries"},
        {"one entry", folder("lib/media2"), "film.*", S::Lists, 1, "1 entry"},
        {"no match", folder("films"), "*.mpg", S::Lists, 0, "no name matches *.mpg"},
        {"no trailing slash", at("lib/media2"), "*", S::Lists, 2,
         "no `/` at the end: searching " + lib + " for media2*: 2 entries"},
        {"no trailing slash, a prefix of a name", at("lib/med"), "*.avi", S::Lists, 1,
         "no `/` at the end: searching " + lib + " for med*.avi: 1 entry"},
        {"no trailing slash, no match", at("films"), "*.avi", S::Lists, 0,
         "no `/` at the end: searching " + tmp.path().string() + " for films*.avi: no name matches films*.avi"},
        {"folder not found", folder("missing"), "*", S::FolderNotFound, 0, "folder not found"},
        {"not a folder", folder("file.txt"), "*", S::NotAFolder, 0, "not a folder"},
        {"empty folder field", "", "*", S::EmptyDirectory, 0, "empty folder field"},
        {"empty mask", folder("films"), "", S::EmptyMask, 0, "empty mask"},
        {"mask ends in a slash", folder("films"), "sub/", S::NoNamePattern, 0, "no name pattern after the last /"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RowOutcome o = ExplainRow(c.directory, c.mask);
        EXPECT_EQ(o.state, c.state);
        EXPECT_EQ(o.entries, c.entries);
        EXPECT_EQ(o.text, c.text);
    }
}

TEST_F(ExplainerTest, RelativeFolderIsSearchedFromTheWorkingFolder)
{
    const fs::path before = fs::current_path();
    fs::current_path(tmp.path());
    const RowOutcome o = ExplainRow("lib/media2/", "*.avi");
    fs::current_path(before);
    EXPECT_TRUE(o.relative);
    EXPECT_EQ(o.entries, 2u);
    EXPECT_EQ(o.text, "relative folder, searched from " + tmp.path().string() + ": 2 entries");
}

TEST_F(ExplainerTest, UnreadableFolder)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads every folder";
    fs::create_directory(tmp.path() / "locked");
    fs::permissions(tmp.path() / "locked", fs::perms::none);
    const RowOutcome row = ExplainRow(folder("locked"), "*");
    const PathVerdict path = ExplainPath(at("locked/x"), std::vector<ShareRowText>{{folder("locked"), "*"}});
    fs::permissions(tmp.path() / "locked", fs::perms::owner_all);
    EXPECT_EQ(row.state, RowOutcome::State::NotReadable);
    EXPECT_EQ(row.text, "not readable: Permission denied");
    EXPECT_EQ(path.kind, PathVerdict::Kind::NoSuchFile);
    EXPECT_EQ(path.text, "not listed: cannot look it up: Permission denied");
}

TEST_F(ExplainerTest, PathVerdicts)
{
    using K = PathVerdict::Kind;
    const std::vector<ShareRowText> rows = {
        {folder("films"), "*.avi"},
        {folder("films"), "*.mkv"},
        {at("lib/media2"), "*.avi"}, // no trailing '/': searches lib for media2*.avi
        {folder("other"), "*"},
    };
    const struct {
        const char* name;
        std::string path;
        K kind;
        std::vector<int> rows;
        std::string text;
    } cases[] = {
        {"listed", at("films/a.avi"), K::Listed, {0}, "listed by row 1 as " + at("films/a.avi")},
        {"listed by another row", at("films/b.mkv"), K::Listed, {1}, "listed by row 2 as " + at("films/b.mkv")},
        {"hidden file", at("films/.hidden.avi"), K::Listed, {0}, "listed by row 1 as " + at("films/.hidden.avi")},
        {"dot entry", at("other/.."), K::Listed, {3}, "listed by row 4 as " + at("other/..")},
        {"trailing slash typed", at("films/a.avi") + "/", K::Listed, {0}, "listed by row 1 as " + at("films/a.avi")},
        {"through a link to the folder", at("alias/a.avi"), K::Listed, {0}, "listed by row 1 as " + at("films/a.avi")},
        {"link inside the shares", at("films/in.avi"), K::Listed, {0}, "listed by row 1 as " + at("films/in.avi")},
        {"link back into the shares", at("films/chain.avi"), K::Listed, {0},
         "listed by row 1 as " + at("films/chain.avi")},
        {"folder run into the mask", at("lib/media2x.avi"), K::Listed, {2},
         "listed by row 3 as " + at("lib/media2") + "media2x.avi"},
        {"name does not match", at("films/notes.txt"), K::NameDoesNotMatch, {0, 1},
         "not listed: the name does not match the pattern *.avi of row 1 or the pattern *.mkv of row 2"},
        {"no trailing slash", at("lib/media2/film.avi"), K::NoTrailingSlash, {2},
         "not listed: row 3 names its folder " + at("lib/media2") + " without a `/` at the end, so "
             + at("lib") + " was searched for media2*.avi"},
        {"link outside the shares", at("films/out.avi"), K::LinkOutsideShares, {0},
         "not listed: a link whose target " + at("outside/secret.avi") + " lies outside the shared folders (row 1)"},
        {"dangling link", at("films/lost.avi"), K::Listed, {0}, "listed by row 1 as " + at("films/lost.avi")},
        {"folder not in any row", at("outside/secret.avi"), K::FolderNotShared, {},
         "not listed: no row searches its folder " + at("outside")},
        {"no such file", at("films/none.avi"), K::NoSuchFile, {}, "not listed: no such file or folder"},
        {"empty", "", K::EmptyPath, {}, "type or drop a file path"},
    };

    // What the scan itself lists, as catalogue paths.
    ShareList scanned;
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
        const PathVerdict v = ExplainPath(c.path, rows);
        EXPECT_EQ(v.kind, c.kind);
        EXPECT_EQ(v.rows, c.rows);
        EXPECT_EQ(v.text, c.text);
        if (v.kind == K::Listed) {
            EXPECT_TRUE(inCatalogue(v.listedAs)) << v.listedAs;
        }
    }
}

TEST_F(ExplainerTest, OutsideLinksListedWhenTheSettingSaysSo)
{
    const std::vector<ShareRowText> rows = {{folder("films"), "*.avi"}};
    const PathVerdict v = ExplainPath(at("films/out.avi"), rows, /*listOutsideLinks=*/true);
    EXPECT_EQ(v.kind, PathVerdict::Kind::Listed);
    EXPECT_EQ(v.rows, std::vector<int>{0});
}

TEST_F(ExplainerTest, LinkRule)
{
    const std::vector<fs::path> roots = ShareRoots(std::vector<ShareRowText>{
        {folder("films"), "*"},
        {at("alias") + "/", "*"}, // the same folder again, through a link
        {folder("missing"), "*"},
        {"", "*"},
    });
    ASSERT_EQ(roots, std::vector<fs::path>{fs::canonical(tmp.path() / "films")});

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
        EXPECT_EQ(LinkLeavesShares(tmp.path() / c.entry, roots), c.leaves);
    }
    // A share of the whole tree holds every target.
    const std::vector<fs::path> all{fs::path("/")};
    EXPECT_FALSE(LinkLeavesShares(tmp.path() / "films/out.avi", all));
}

} // namespace
