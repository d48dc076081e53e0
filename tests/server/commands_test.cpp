// Every command against a real listener, real files and a published catalogue.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "server/framing.h"
#include "server/refusal_log.h"
#include "tests/support/fs_support.h"
#include "tests/support/server_fixture.h"
#include "tests/support/test_platform.h"

namespace fs = std::filesystem;

namespace {

std::string pattern(std::size_t size, std::size_t from = 0)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((from + i) * 7 % 251);
    return bytes;
}

} // namespace

class Commands : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        // Paths as a client sends them, with '/' between names on every
        // system (the Windows file API takes it as well as a backslash).
        folder = temp.path().generic_string();
        share = folder + "/share/";
        fs::create_directory(share);
        fs::create_directory(share + "sub");
        fs::create_directory(share + "folder");
        write("hundred.bin", pattern(100));
        write("thousand.bin", pattern(1000));
        write("empty.bin", "");
        write("big.bin", pattern(700000));
        write("odd &<name>.bin", "abc");
        std::ofstream(folder + "/secret.txt") << "not shared";
        haveLinks = makeSymlink(share + "hundred.bin", share + "link.bin");
        publish({"hundred.bin", "thousand.bin", "empty.bin", "big.bin", "odd &<name>.bin", "sub"});
    }

    // Every connection closed before the folder goes: Windows removes no
    // folder while a file in it is still open.
    void TearDown() override { listener.reset(); }

    void write(const std::string& name, const std::string& bytes)
    {
        std::ofstream(share + name, std::ios::binary) << bytes;
    }

    void publish(const std::vector<std::string>& names)
    {
        ShareList entries;
        for (const auto& name : names)
            entries.push_back(ListedEntry(share, name));
        catalogue->publish(entries);
    }

    std::string open(ProtocolClient& client, const std::string& name)
    {
        return client.request("OPEN " + share + name);
    }

    TempDir temp;
    std::string folder;
    std::string share;
    bool haveLinks = false;
};

TEST_F(Commands, ReadingAHundredByteFile)
{
    auto client = connectAndGreet();
    EXPECT_EQ(open(*client, "hundred.bin"), "100 OK");
    EXPECT_EQ(client->request("READ 0,60"), "60 OK");
    EXPECT_EQ(client->receive(60), pattern(60));
    EXPECT_EQ(client->request("READ 60,60"), "40 OK");
    EXPECT_EQ(client->receive(40), pattern(40, 60));
    EXPECT_EQ(client->request("TELL"), "100 OK");
    EXPECT_EQ(client->request("READ 100,60"), "0 OK");
    // No data follows a zero count: the next reply comes straight after.
    EXPECT_EQ(client->request("DBUG"), "0 OK");
    EXPECT_EQ(client->request("CLSE"), "0 OK");
    EXPECT_TRUE(client->waitForClose());
}

TEST_F(Commands, ReadAtAnotherOffsetRepositions)
{
    auto client = connectAndGreet();
    ASSERT_EQ(open(*client, "thousand.bin"), "1000 OK");
    EXPECT_EQ(client->request("READ 0,10"), "10 OK");
    client->receive(10);
    EXPECT_EQ(client->request("READ 500,10"), "10 OK");
    EXPECT_EQ(client->receive(10), pattern(10, 500));
    EXPECT_EQ(client->request("READ 20,10"), "10 OK");
    EXPECT_EQ(client->receive(10), pattern(10, 20));
    EXPECT_EQ(client->request("READ 30, 10"), "10 OK"); // sequential: from where it stands
    EXPECT_EQ(client->receive(10), pattern(10, 30));
    EXPECT_EQ(client->request("TELL"), "40 OK");
}

TEST_F(Commands, ReadAndTellWithoutAFileFailAndTheConnectionStays)
{
    auto client = connectAndGreet();
    EXPECT_EQ(client->request("READ 0,10"), "-1 READ FAILED");
    EXPECT_EQ(client->request("READ junk"), "-1 READ FAILED");
    EXPECT_EQ(client->request("TELL"), "-1 TELL FAILED");
    EXPECT_EQ(client->request("DBUG"), "0 OK");
    EXPECT_EQ(client->request("CLSE"), "0 OK");
    EXPECT_TRUE(client->waitForClose());
    EXPECT_TRUE(log->waitFor("End of it all"));
}

TEST_F(Commands, ReadBoundsAreEnforced)
{
    auto client = connectAndGreet();
    ASSERT_EQ(open(*client, "big.bin"), "700000 OK");
    EXPECT_EQ(client->request("READ 0,700000"), "600000 OK");
    EXPECT_EQ(client->receive(600000), pattern(600000));
    EXPECT_EQ(client->request("READ 0,-1"), "-1 READ FAILED");
    EXPECT_EQ(client->request("READ -5,10"), "-1 READ FAILED");
    EXPECT_EQ(client->request("TELL"), "600000 OK"); // nothing moved
    EXPECT_EQ(client->request("READ 600000,$10"), "16 OK");
    EXPECT_EQ(client->receive(16), pattern(16, 600000));
    EXPECT_EQ(client->request("READ 800000,10"), "0 OK");
}

TEST_F(Commands, ReadWithABadNumberEndsTheConnectionWithoutReply)
{
    for (const char* parameter : {"0,ten", "zero,10", "0", "0,", "0,10 "}) {
        auto client = connectAndGreet();
        ASSERT_EQ(open(*client, "hundred.bin"), "100 OK");
        client->sendRaw(std::string("READ ") + parameter);
        EXPECT_EQ(client->receiveAll(), "") << parameter;
    }
    // Each of those files was released again.
    EXPECT_TRUE(display->waitForPanels(0));
    auto client = connectAndGreet();
    EXPECT_EQ(open(*client, "hundred.bin"), "100 OK");
}

TEST_F(Commands, CatalogueIsSentWholeAndUnescaped)
{
    catalogue->publish({});
    auto empty = connectAndGreet();
    empty->sendRaw("*CAT");
    EXPECT_EQ(empty->receiveAll(), PadRight("21 OK", 32) + "<SHARES>\r\n</SHARES>\r\n");

    catalogue->publish({{"a&b<c>.avi", "/m/", 1}, {"x.mp3", "/m/music/", 2}});
    auto listed = connectAndGreet();
    listed->sendRaw("*CAT");
    const std::string payload = "<SHARES>\r\n<ITEM><PATH>/m/a&b<c>.avi</PATH></ITEM>"
                                "<ITEM><PATH>/m/music/x.mp3</PATH></ITEM></SHARES>\r\n";
    EXPECT_EQ(listed->receiveAll(), PadRight(std::to_string(payload.size()) + " OK", 32) + payload);
    EXPECT_TRUE(log->waitFor("End of it all", 2));
}

TEST_F(Commands, InfoSendsTheMediaRecordAndCloses)
{
    auto client = connectAndGreet();
    client->sendRaw("INFO anything at all");
    const std::string reply = client->receiveAll();
    ASSERT_GE(reply.size(), 32u);
    const std::string payload = reply.substr(32);
    EXPECT_EQ(TrimStatus(reply.substr(0, 32)), std::to_string(payload.size()) + " OK");
    EXPECT_TRUE(std::regex_match(payload, std::regex("<media><share>scary</share><title>.+</title>"
                                                     "<artists>me</artists><summary>duno</summary></media>")))
        << payload;
    EXPECT_TRUE(log->waitFor(" param anything at all"));
}

// Near misses of listed paths, and paths no client should reach: none opens,
// and no READ after it serves a byte.
TEST_F(Commands, OnlyListedRegularFilesOpen)
{
    const std::string listed = share + "hundred.bin";
    const struct {
        const char* name;
        std::string path;
        bool needsLink = false;
    } refused[] = {
        {"unlisted file outside the share", folder + "/secret.txt"},
        {"dot-dot out of the share", share + "../secret.txt"},
        {"dot-dot back into the share", share + "sub/../hundred.bin"},
        {"listed folder", share + "sub"},
        {"other letter case", share + "HUNDRED.BIN"},
        {"trailing space", listed + " "},
        {"trailing dot", listed + "."},
        {"trailing CR LF", listed + "\r\n"},
        {"trailing slash", listed + "/"},
        {"one byte short", listed.substr(0, listed.size() - 1)},
        {"doubled separator", share + "/hundred.bin"},
        {"backslash for the last slash", share.substr(0, share.size() - 1) + "\\hundred.bin"},
        {"short 8.3 form of the name", share + "HUNDRE~1.BIN"},
        {"dot segment", share + "./hundred.bin"},
        {"relative", "./hundred.bin"},
        {"NUL then more", listed + std::string("\0x", 2)},
        {"leading NUL", std::string(1, '\0') + listed},
        {"NUL then a listed path", share + std::string(1, '\0') + "hundred.bin"},
        {"unlisted link to a listed file", share + "link.bin", true},
        {"folder holding the share", share.substr(0, share.size() - 1)},
        {"unlisted folder in the share", share + "folder"},
        {"folder with a trailing slash", share + "folder/"},
        {"system file", test_platform::systemFile()},
        {"10,000 bytes", std::string(10000, 'a')},
        {"empty", ""},
    };
    auto client = connectAndGreet();
    std::string skipped;
    int tried = 0;
    for (const auto& c : refused) {
        if (c.needsLink && !haveLinks) {
            skipped += std::string(skipped.empty() ? "" : ", ") + c.name;
            continue;
        }
        ++tried;
        EXPECT_EQ(client->request("OPEN " + c.path), "-1 UNABLE TO OPEN") << c.name;
        EXPECT_EQ(client->request("READ 0,1000"), "-1 READ FAILED") << c.name;
    }
    EXPECT_EQ(log->countOf(" File not found"), tried);
    EXPECT_TRUE(display->panels().empty());
    EXPECT_EQ(client->request("TELL"), "-1 TELL FAILED");
    EXPECT_EQ(client->request("OPEN " + listed), "100 OK");
    if (!skipped.empty())
        GTEST_SKIP() << "not tried: " << skipped << ": " << kNoSymlinks;
}

// Whoever may write into a shared folder swaps a listed file after the scan:
// "OPEN" serves only the file the scan saw, and never waits on what is there now.
TEST_F(Commands, ListedPathSwappedAfterTheScanServesNothing)
{
    for (const char* name : {"to-outside.bin", "to-fifo.bin", "renamed-over.bin", "to-listed.bin", "gone.bin"})
        write(name, pattern(50));
    write("other.bin", pattern(60));
    publish({"hundred.bin", "to-outside.bin", "to-fifo.bin", "renamed-over.bin", "to-listed.bin", "gone.bin"});
    // Each swap says why it cannot be made here, or nothing once it is made.
    const struct {
        const char* name;
        std::function<std::string(const std::string&)> swap;
    } cases[] = {
        {"to-outside.bin", [&](const std::string& p) {
             fs::remove(p);
             return makeSymlink(folder + "/secret.txt", p) ? "" : kNoSymlinks;
         }},
        {"to-fifo.bin", [](const std::string& p) {
             fs::remove(p);
             return test_platform::makeFifo(p) ? "" : "no FIFO can be made in a folder here (Windows)";
         }},
        {"renamed-over.bin", [&](const std::string& p) {
             // Only the identity the scan recorded tells the two files apart.
             fs::rename(share + "other.bin", p);
             return "";
         }},
        {"to-listed.bin", [&](const std::string& p) {
             fs::remove(p);
             return makeSymlink(share + "hundred.bin", p) ? "" : kNoSymlinks;
         }},
        {"gone.bin", [](const std::string& p) { fs::remove(p); return ""; }},
    };
    auto client = connectAndGreet();
    std::string skipped;
    int tried = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (const std::string cannot = c.swap(share + c.name); !cannot.empty()) {
            skipped += std::string(skipped.empty() ? "" : "; ") + c.name + ": " + cannot;
            continue;
        }
        ++tried;
        EXPECT_EQ(open(*client, c.name), "-1 UNABLE TO OPEN"); // bounded by the client's wait: no hang
        EXPECT_EQ(client->request("READ 0,1000"), "-1 READ FAILED");
        EXPECT_EQ(client->request("DBUG"), "0 OK");
    }
    EXPECT_EQ(log->countOf(" File not found"), tried);
    EXPECT_TRUE(display->panels().empty());
    EXPECT_EQ(open(*client, "hundred.bin"), "100 OK");
    client.reset();
    EXPECT_TRUE(listener->stop()); // no connection thread is left waiting on a FIFO
    if (!skipped.empty())
        GTEST_SKIP() << "not tried: " << skipped;
}

TEST_F(Commands, RefusedOpensAreRecordedWithClientAndPath)
{
    auto refusals = std::make_shared<RefusalRecord>();
    startServer([&](ServerContext& context) { context.refusals = refusals; });
    auto client = connectAndGreet();
    EXPECT_EQ(client->request("OPEN /nowhere"), "-1 UNABLE TO OPEN");
    ASSERT_EQ(open(*client, "hundred.bin"), "100 OK"); // served, so not recorded
    EXPECT_EQ(client->request("OPEN " + std::string("caf\xe9\x01")), "-1 UNABLE TO OPEN");

    const std::vector<Refusal> shown = refusals->newestFirst();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].path, "caf\xe9\x01"); // bytes as the client sent them
    EXPECT_EQ(shown[1].kind, Refusal::Kind::Open);
    EXPECT_EQ(shown[1].path, "/nowhere");
    EXPECT_EQ(shown[1].clientAddress, "127.0.0.1");
}

TEST_F(Commands, FailedOpenKeepsTheEarlierFileCurrent)
{
    auto client = connectAndGreet();
    ASSERT_EQ(open(*client, "hundred.bin"), "100 OK");
    EXPECT_EQ(client->request("READ 0,30"), "30 OK");
    client->receive(30);
    EXPECT_EQ(client->request("OPEN /nowhere"), "-1 UNABLE TO OPEN");
    EXPECT_EQ(client->request("TELL"), "30 OK");
    EXPECT_EQ(display->panels().size(), 1u);
}

TEST_F(Commands, OpenShowsAPanelThatFollowsReadsAndGoesOnClose)
{
    auto client = connectAndGreet();
    ASSERT_EQ(open(*client, "hundred.bin"), "100 OK");
    EXPECT_TRUE(log->waitFor(" File Found "));
    ASSERT_TRUE(display->waitForPanels(1));
    auto panel = display->panels().at(0);
    EXPECT_EQ(panel.fileName, "hundred.bin");
    EXPECT_EQ(panel.clientAddress, "127.0.0.1");
    EXPECT_EQ(panel.protocol, "port " + std::to_string(listener->port()));
    EXPECT_GT(panel.clientPort, 0);
    EXPECT_NE(panel.clientPort, listener->port());
    EXPECT_EQ(panel.size, 100);
    EXPECT_EQ(client->request("READ 60,100"), "40 OK");
    client->receive(40);
    EXPECT_EQ(client->request("READ 0,100"), "100 OK");
    client->receive(100);
    EXPECT_EQ(client->request("DBUG"), "0 OK");
    EXPECT_EQ(display->panels().at(0).position, 100);
    EXPECT_EQ(display->panels().at(0).bytesSent, 140) << "what each read sent, from where it started";

    // A second open on the same connection replaces the first file and panel.
    ASSERT_EQ(open(*client, "thousand.bin"), "1000 OK");
    ASSERT_EQ(display->panels().size(), 1u);
    EXPECT_EQ(display->panels().at(0).fileName, "thousand.bin");
    auto other = connectAndGreet();
    EXPECT_EQ(open(*other, "hundred.bin"), "100 OK");

    EXPECT_EQ(client->request("CLSE"), "0 OK");
    EXPECT_TRUE(client->waitForClose());
    ASSERT_TRUE(display->waitForPanels(1));
    EXPECT_EQ(display->panels().at(0).fileName, "hundred.bin");
}

TEST_F(Commands, AnOpenFileIsExclusiveUntilClosed)
{
    auto holder = connectAndGreet();
    ASSERT_EQ(open(*holder, "hundred.bin"), "100 OK");
    auto second = connectAndGreet();
    second->sendRaw("OPEN " + share + "hundred.bin");
    EXPECT_EQ(second->receiveAll(), ""); // no reply, connection ended
    EXPECT_EQ(holder->request("CLSE"), "0 OK");
    EXPECT_TRUE(holder->waitForClose());
    ASSERT_TRUE(log->waitFor("End of it all"));
    auto third = connectAndGreet();
    EXPECT_EQ(open(*third, "hundred.bin"), "100 OK");
}

TEST_F(Commands, AVanishedClientLeavesNoFileOrPanelBehind)
{
    {
        auto client = connectAndGreet();
        ASSERT_EQ(open(*client, "big.bin"), "700000 OK");
        client->sendRaw("READ 0,600000");
        client->receive(1000);
        client->reset();
    }
    ASSERT_TRUE(display->waitForPanels(0));
    ASSERT_TRUE(log->waitFor("Disconnected"));
    auto client = connectAndGreet();
    EXPECT_EQ(open(*client, "big.bin"), "700000 OK");
}

TEST_F(Commands, EmptyFileAndCloseWithNothingOpen)
{
    auto client = connectAndGreet();
    EXPECT_EQ(open(*client, "empty.bin"), "0 OK");
    EXPECT_EQ(client->request("READ 0,100"), "0 OK");
    EXPECT_EQ(client->request("TELL"), "0 OK");
    auto idle = connectAndGreet();
    EXPECT_EQ(idle->request("CLSE"), "0 OK");
    EXPECT_TRUE(idle->waitForClose());
}

TEST_F(Commands, FilesOverFourGigabytesReadToTheirEnd)
{
    const std::string name = "sparse.bin";
    const std::int64_t size = (std::int64_t(1) << 32) + 1000;
    test_platform::writeSparseFile(share + name, size,
                                   {{(std::int64_t(1) << 31) + 5, "past2G"}, {(std::int64_t(1) << 32) + 5, "past4G"}});
    publish({name});
    auto client = connectAndGreet();
    ASSERT_EQ(open(*client, name), std::to_string(size) + " OK");
    EXPECT_EQ(client->request("READ 2147483653,6"), "6 OK");
    EXPECT_EQ(client->receive(6), "past2G");
    EXPECT_EQ(client->request("READ 4294967301,6"), "6 OK");
    EXPECT_EQ(client->receive(6), "past4G");
    EXPECT_EQ(client->request("TELL"), "4294967307 OK");
    EXPECT_EQ(client->request("READ 4294968290,60"), "6 OK");
    client->receive(6);
    EXPECT_EQ(client->request("TELL"), std::to_string(size) + " OK");
}

TEST_F(Commands, ReadSendsWhatTheFileHoldsWhenRead)
{
    auto client = connectAndGreet();
    ASSERT_EQ(open(*client, "big.bin"), "700000 OK");
    EXPECT_EQ(client->request("READ 0,600000"), "600000 OK");
    EXPECT_EQ(client->receive(600000), pattern(600000));
    // Shrunk under an open transfer: the count follows the file as it is now.
    fs::resize_file(share + "big.bin", 600050);
    EXPECT_EQ(client->request("READ 600000,600000"), "50 OK");
    EXPECT_EQ(client->receive(50), pattern(50, 600000));
    EXPECT_EQ(client->request("TELL"), "600050 OK");
    EXPECT_EQ(client->request("READ 600050,10"), "0 OK");
    EXPECT_EQ(client->request("DBUG"), "0 OK");
}
