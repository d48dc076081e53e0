// reelhouse-client run as a program against a real server on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "catalogue/share_catalogue.h"
#include "catalogue/share_scan.h"
#include "client/protocol_client.h"
#include "server/commands.h"
#include "server/connection.h"
#include "server/framing.h"
#include "server/socket.h"
#include "tests/support/fs_support.h"
#include "tests/support/recording.h"
#include "tests/support/server_fixture.h"
#include "tests/tools/client_run.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Folder {
    std::vector<std::string> names() const
    {
        std::vector<std::string> result;
        for (const auto& entry : fs::directory_iterator(path))
            result.push_back(entry.path().filename().string());
        std::sort(result.begin(), result.end());
        return result;
    }
    TempDir dir;
    fs::path path = dir.path();
};

std::string randomBytes(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

class ClientTest : public ServerTest {
protected:
    void start(const CommandTable* commands)
    {
        startServer([&](ServerContext& context) { context.commands = commands; });
    }

    std::string port() const { return std::to_string(listener->port()); }

    // Shares files of the given sizes (random bytes) from the share folder.
    std::vector<std::string> share(const std::vector<std::size_t>& sizes)
    {
        std::vector<std::string> paths;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const std::string name = "movie" + std::to_string(i) + ".avi";
            writeFile(shared.path / name, randomBytes(sizes[i], static_cast<unsigned>(i)));
            paths.push_back(shared.path.string() + "/" + name);
        }
        // Listed by the program's own folder search, as a rebuild lists them.
        ShareList entries;
        AddMatchingFiles(shared.path.string() + "/", "movie*.avi", entries);
        EXPECT_EQ(entries.size(), sizes.size());
        catalogue->publish(entries);
        return paths;
    }

    Folder shared, downloads;
};

TEST_F(ClientTest, CatPrintsEveryPathAsReceivedOnePerLine)
{
    {
        ClientRun run({"-p", port(), "cat", "127.0.0.1"});
        ASSERT_EQ(run.wait(), 0) << run.error;
        EXPECT_EQ(run.output, "");
    }
    // Bytes a markup parser would trip on, and an 8-bit byte, pass unchanged.
    catalogue->publish({{"a&b <c>.avi", "/films/", 1}, {"caf\xe9.mkv", "/films/old/", 2}, {"z.avi", "/", 3}});
    ClientRun run({"cat", "localhost", "-p", port()});
    ASSERT_EQ(run.wait(), 0) << run.error;
    EXPECT_EQ(run.output, "/films/a&b <c>.avi\n/films/old/caf\xe9.mkv\n/z.avi\n");
    EXPECT_EQ(run.error, "");
}

// A hostile catalogue must not act on the terminal that shows it; scripts get
// the bytes exactly, NUL-separated, with -0.
class ClientHostileCatalogue : public ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        catalogue->publish({{"evil\x1b]0;owned\x07.avi", "/films/", 1}, {"tab\there.avi", "/films/", 2},
                            {"caf\xe9.mkv", "/films/", 3}});
    }
};

TEST_F(ClientHostileCatalogue, CatEscapesControlBytesOnATerminal)
{
    if (!ClientRun::kTerminalReadable)
        GTEST_SKIP() << "a console's screen cannot be read back under wine";
    ClientRun run({"-p", port(), "cat", "127.0.0.1"}, {}, true);
    ASSERT_EQ(run.wait(), 0) << run.error;
    // The terminal ends each line with CR LF.
    EXPECT_EQ(run.output, "/films/evil\\x1B]0;owned\\x07.avi\r\n/films/tab\\x09here.avi\r\n/films/caf\xe9.mkv\r\n");
}

TEST_F(ClientHostileCatalogue, CatSeparatesWithNulOnRequestAndKeepsBytesOffATerminal)
{
    {
        ClientRun run({"-p", port(), "-0", "cat", "127.0.0.1"});
        ASSERT_EQ(run.wait(), 0) << run.error;
        EXPECT_EQ(run.output, std::string("/films/evil\x1b]0;owned\x07.avi\0/films/tab\there.avi\0/films/caf\xe9.mkv\0", 62));
    }
    {
        ClientRun run({"-p", port(), "cat", "127.0.0.1"});
        ASSERT_EQ(run.wait(), 0) << run.error;
        EXPECT_EQ(run.output, "/films/evil\x1b]0;owned\x07.avi\n/films/tab\there.avi\n/films/caf\xe9.mkv\n");
    }
    ClientRun run({"-p", port(), "-0", "info", "127.0.0.1"});
    EXPECT_EQ(run.wait(), 2);
}

TEST_F(ClientTest, InfoPrintsTheMediaRecord)
{
    ClientRun run({"-p", port(), "info", "127.0.0.1"});
    ASSERT_EQ(run.wait(), 0) << run.error;
    EXPECT_TRUE(run.output.starts_with("<media><share>scary</share><title>")) << run.output;
    EXPECT_TRUE(run.output.ends_with("</title><artists>me</artists><summary>duno</summary></media>\n")) << run.output;
}

TEST_F(ClientTest, GetDownloadsByteIdenticalFilesOfEverySize)
{
    // Empty, one byte, exactly one read, and several reads with a short last one.
    const std::vector<std::size_t> sizes = {0, 1, 600000, 1500017};
    const auto paths = share(sizes);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        SCOPED_TRACE("size " + std::to_string(sizes[i]));
        const fs::path out = downloads.path / ("copy" + std::to_string(i));
        ClientRun run({"-p", port(), "get", "127.0.0.1", paths[i], "-o", out.string()});
        ASSERT_EQ(run.wait(), 0) << run.error;
        EXPECT_EQ(readFile(out), readFile(paths[i]));
        EXPECT_EQ(run.error, "") << "no progress bar when standard error is not a terminal";
    }
    EXPECT_EQ(downloads.names(), (std::vector<std::string>{"copy0", "copy1", "copy2", "copy3"}));
}

TEST_F(ClientTest, GetNamesTheFileAfterThePathByDefault)
{
    const auto paths = share({1000});
    ClientRun run({"-p", port(), "get", "127.0.0.1", paths[0]}, downloads.path);
    ASSERT_EQ(run.wait(), 0) << run.error;
    EXPECT_EQ(downloads.names(), std::vector<std::string>{"movie0.avi"});
    EXPECT_EQ(readFile(downloads.path / "movie0.avi"), readFile(paths[0]));
}

// --- failures --------------------------------------------------------------------

// A server whose replies go wrong in the ways a client must survive.
std::atomic<bool> gReadStarted{false};
std::mutex gReleaseMutex;
std::condition_variable gRelease;
bool gReleased = false;

Reply malformedCatalogue(Connection&, ConnectionState&, const ServerContext&)
{
    Reply reply;
    reply.status = "21 KO";
    reply.endsConnection = true;
    return reply;
}
Reply openAnything(Connection& connection, ConnectionState&, const ServerContext&)
{
    ReadParameter(connection);
    Reply reply;
    reply.status = "1000000 OK";
    return reply;
}
// Half the announced bytes, then the connection drops.
Reply shortRead(Connection& connection, ConnectionState&, const ServerContext&)
{
    ReadParameter(connection);
    connection.writeAll(PadRight("600000 OK", 32) + std::string(300000, 'x'));
    throw ConnectionFailed("gone mid-reply");
}
// Half the announced bytes, then nothing until the test releases it.
Reply stalledRead(Connection& connection, ConnectionState&, const ServerContext&)
{
    ReadParameter(connection);
    connection.writeAll(PadRight("600000 OK", 32) + std::string(300000, 'x'));
    gReadStarted = true;
    std::unique_lock lock(gReleaseMutex);
    gRelease.wait_for(lock, 10s, [] { return gReleased; });
    throw ConnectionFailed("released");
}
const Command kBrokenCommands[] = {{"*CAT", &malformedCatalogue}, {"OPEN", &openAnything}, {"READ", &shortRead}};
const CommandTable kBroken{std::begin(kBrokenCommands), std::end(kBrokenCommands)};
const Command kStalledCommands[] = {{"OPEN", &openAnything}, {"READ", &stalledRead}};
const CommandTable kStalled{std::begin(kStalledCommands), std::end(kStalledCommands)};

struct FailureCase {
    const char* name;
    std::vector<std::string> args; // PORT stands for the server's port
    int exitStatus;
    std::string message; // part of the one line on standard error
};

class ClientFailure : public ClientTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ClientFailure, PrintsOneLineAndExitsNonZero)
{
    const FailureCase& c = GetParam();
    // Listens but never answers: the kernel completes the connection alone.
    ListeningSocket silent(0);
    const std::string closedPort = std::to_string(ListeningSocket(0).port());
    if (std::string(c.name) == "MalformedStatus")
        start(&kBroken);
    std::vector<std::string> args;
    for (const std::string& arg : c.args) {
        std::string text = arg;
        if (text == "PORT")
            text = port();
        else if (text == "CLOSED")
            text = closedPort;
        else if (text == "SILENT")
            text = std::to_string(silent.port());
        args.push_back(text);
    }
    ClientRun run(args);
    ASSERT_EQ(run.wait(), c.exitStatus) << run.error;
    std::string message = c.message;
    if (const auto at = message.find("SILENT"); at != std::string::npos)
        message.replace(at, 6, std::to_string(silent.port()));
    if (const auto at = message.find("CLOSED"); at != std::string::npos)
        message.replace(at, 6, closedPort);
    if (const auto at = message.find("PORT"); at != std::string::npos)
        message.replace(at, 4, port());
    EXPECT_NE(run.error.find(message), std::string::npos) << run.error;
    EXPECT_EQ(std::count(run.error.begin(), run.error.end(), '\n'), 1) << run.error;
    EXPECT_EQ(run.output, "");
    EXPECT_TRUE(downloads.names().empty()) << "a failed command leaves no file behind";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientFailure,
    ::testing::Values(
        FailureCase{"NoCommand", {}, 2, "no command given"},
        FailureCase{"UnknownCommand", {"list", "127.0.0.1"}, 2, "unknown command \"list\""},
        FailureCase{"GetWithoutPath", {"get", "127.0.0.1"}, 2, "get: expected HOST PATH"},
        FailureCase{"BadPort", {"-p", "70000", "cat", "127.0.0.1"}, 2, "bad port \"70000\""},
        FailureCase{"Refused", {"-p", "CLOSED", "cat", "127.0.0.1"}, 3,
                    "connect 127.0.0.1:CLOSED: Connection refused"},
        FailureCase{"SilentServer", {"-p", "SILENT", "-t", "0.3", "cat", "127.0.0.1"}, 3,
                    "greeting: no reply from 127.0.0.1:SILENT within 0.3 s"},
        FailureCase{"ServerSaysMinusOne", {"-p", "PORT", "get", "127.0.0.1", "/not/shared.avi"}, 5,
                    "OPEN /not/shared.avi: server said \"-1 UNABLE TO OPEN\""},
        FailureCase{"MalformedStatus", {"-p", "PORT", "cat", "127.0.0.1"}, 4,
                    "*CAT: malformed status field \"21 KO"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientTest, ShortReplyLeavesTheFinalNameUntouched)
{
    start(&kBroken);
    const fs::path out = downloads.path / "movie.avi";
    writeFile(out, "the previous copy");
    ClientRun run({"-p", port(), "get", "127.0.0.1", "/any/movie.avi", "-o", out.string()});
    ASSERT_EQ(run.wait(), 4) << run.error;
    EXPECT_NE(run.error.find("READ: short reply: 127.0.0.1:" + port()
                             + " closed the connection after 300000 of 600000 bytes"),
              std::string::npos)
        << run.error;
    EXPECT_EQ(readFile(out), "the previous copy");
    EXPECT_EQ(downloads.names(), std::vector<std::string>{"movie.avi"}) << "the partial file is removed";
}

TEST_F(ClientTest, InterruptedDownloadLeavesNoFileBehind)
{
    start(&kStalled);
    gReadStarted = false;
    {
        std::lock_guard lock(gReleaseMutex);
        gReleased = false;
    }
    ClientRun run({"-p", port(), "get", "127.0.0.1", "/any/movie.avi"}, downloads.path);
    for (int i = 0; i < 1000 && !gReadStarted; ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(gReadStarted);
    ASSERT_EQ(downloads.names().size(), 1u) << "the download is under way in a partial file";
    EXPECT_NE(downloads.names()[0], "movie.avi");
    run.interrupt();
    EXPECT_EQ(run.wait(), 128 + SIGINT);
    {
        std::lock_guard lock(gReleaseMutex);
        gReleased = true;
    }
    gRelease.notify_all();
    EXPECT_TRUE(downloads.names().empty());
}

TEST(CatalogueText, ItemsEndAtClosingTagsBeforeTheNextItemOrTheEnd)
{
    EXPECT_EQ(ParseCatalogue("<SHARES>\r\n</SHARES>\r\n"), std::vector<std::string>{});
    EXPECT_EQ(ParseCatalogue("<SHARES>\r\n<ITEM><PATH>/a</PATH></ITEM>x</PATH></ITEM><ITEM><PATH>/b</PATH></ITEM></SHARES>\r\n"),
              (std::vector<std::string>{"/a</PATH></ITEM>x", "/b"}));
    for (const char* bad : {"", "<SHARES>\r\n", "<SHARES>\r\n<ITEM><PATH>/a</SHARES>\r\n",
                            "<SHARES>\r\njunk</SHARES>\r\n"})
        EXPECT_THROW(ParseCatalogue(bad), ClientError) << bad;
}

} // namespace

// The socket layer words a failure alike on both platforms: a send after the
// sending side was shut down is EPIPE on Linux and WSAESHUTDOWN on Windows.
TEST_F(ClientTest, SendAfterShuttingDownTheSendingSideSaysBrokenPipe)
{
    start(nullptr);
    ProtocolClient client(listener->port());
    client.greet();
    client.shutdownWrite();
    try {
        client.send("*CAT");
        FAIL() << "the send went through";
    } catch (const ClientError& error) {
        EXPECT_EQ(error.kind(), ClientError::Kind::Network);
        EXPECT_EQ(std::string(error.what()), "*CAT: send to 127.0.0.1:" + port() + ": Broken pipe");
    }
}
