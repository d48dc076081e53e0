// Tests of file identity: what the scan records of each file, and "OPEN" serving only that file, over loopback.
#include "catalogue/file_identity.h"

#include "catalogue/share_catalogue.h"
#include "tests/support/fs_support.h"
#include "tests/support/server_fixture.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

TEST(FileIdentity, OneFileByEverySpellingAndOthersApart)
{
    TempDir dir;
    fs::create_directory(dir.at("sub"));
    writeFile(dir.at("sub/a.avi"), "12345");
    writeFile(dir.at("sub/b.avi"), "12345");
    const std::optional<FileStatus> a = StatusOf(dir.at("sub/a.avi").string());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->size, 5);
    EXPECT_FALSE(a->folder);
    EXPECT_NE(a->identity, FileIdentity{});

    const std::string slashed = dir.slashed();
    const struct {
        const char* name;
        std::string path;
    } spellings[] = {
        {"with a dot folder", slashed + "sub" + kSep + "." + kSep + "a.avi"},
        {"through the parent", slashed + "sub" + kSep + ".." + kSep + "sub" + kSep + "a.avi"},
        {"with '/'", slashed + "sub/a.avi"},
#ifdef _WIN32
        {"in capitals", slashed + "SUB\\A.AVI"},
#endif
    };
    for (const auto& s : spellings) {
        const std::optional<FileStatus> same = StatusOf(s.path);
        ASSERT_TRUE(same) << s.name;
        EXPECT_EQ(same->identity, a->identity) << s.name;
    }
    const std::optional<FileStatus> b = StatusOf(dir.at("sub/b.avi").string());
    const std::optional<FileStatus> folder = StatusOf(dir.at("sub").string());
    ASSERT_TRUE(b && folder);
    EXPECT_NE(b->identity, a->identity);
    EXPECT_TRUE(folder->folder);
    EXPECT_NE(folder->identity, a->identity);
    EXPECT_FALSE(StatusOf(dir.at("sub/none.avi").string()));
    EXPECT_FALSE(StatusOf(""));
}

// A folder scanned once, then changed under the catalogue: "OPEN" of each
// listed path serves the file the scan saw there, and refuses anything else
// that has come to be at that path since.
class OpenAfterScan : public ServerTest {
protected:
    // The connections close their files before the folders go.
    void TearDown() override { listener->stop(); }

    std::string path(const std::string& name) const { return share.slashed() + name; }

    TempDir share;
    TempDir aside;
};

TEST_F(OpenAfterScan, ServesTheScannedFileOnlyWhileThePathStillNamesIt)
{
    for (const char* name : {"same.avi", "replaced.avi", "back.avi", "rewritten.avi", "linked.avi", "source.avi"})
        writeFile(share.path() / name, "12345");
    ShareList entries;
    AddMatchingFiles(share.slashed(), "*.avi", entries);
    ASSERT_EQ(entries.size(), 6u);
    catalogue->publish(entries);

    // Another file renamed over it: what a swap after the scan looks like.
    writeFile(aside.path() / "other.avi", "other file");
    fs::rename(aside.path() / "other.avi", share.path() / "replaced.avi");
    // Moved away and back, or given new bytes: the file the scan saw, but
    // changed since (its change time moved), so refused until it is scanned
    // again, as the folder watcher has it at once.
    fs::rename(share.path() / "back.avi", aside.path() / "back.avi");
    fs::rename(aside.path() / "back.avi", share.path() / "back.avi");
    writeFile(share.path() / "rewritten.avi", "1234567");
    // Another listed file, linked in under this name.
    fs::remove(share.path() / "linked.avi");
    fs::create_hard_link(share.path() / "source.avi", share.path() / "linked.avi");

    const struct {
        const char* name;
        std::string reply;
    } cases[] = {
        {"same.avi", "5 OK"},
        {"replaced.avi", "-1 UNABLE TO OPEN"},
        {"back.avi", "-1 UNABLE TO OPEN"},
        {"rewritten.avi", "-1 UNABLE TO OPEN"},
        {"linked.avi", "-1 UNABLE TO OPEN"},
    };
    auto client = connectAndGreet();
    for (const auto& c : cases)
        EXPECT_EQ(client->request("OPEN " + path(c.name)), c.reply) << c.name;

    // A new scan lists what is there now, and serves it.
    ShareList rescanned;
    AddMatchingFiles(share.slashed(), "*.avi", rescanned);
    catalogue->publish(rescanned);
    for (const auto& [name, reply] : {std::pair{"replaced.avi", "10 OK"}, std::pair{"back.avi", "5 OK"},
                                      std::pair{"rewritten.avi", "7 OK"}, std::pair{"linked.avi", "5 OK"}})
        EXPECT_EQ(client->request("OPEN " + path(name)), reply) << name;
}

} // namespace
