// The media HTTP responder on a loopback port: whole files, ranges, errors, limits, log and panels.
#include "upnp/media_responder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "server/refusal_log.h"
#include "server/socket.h"
#include "tests/support/fs_support.h"
#include "tests/upnp/http_exchange.h"
#include "client/protocol_client.h"
#include "tests/support/recording.h"
#include "tests/support/test_platform.h"
#include "server/server_limits.h"
#include "upnp/content_directory.h"
#include "upnp/http_reply.h"

namespace {

// Runs a real responder on a loopback port and checks what a client receives, what is logged and
// which panels are shown. SetUp writes two files, scans them into the catalogue, builds an index
// from it and starts the responder, which asks for the current index through a callback. Tests
// change what is served by publishing a new scan and then replacing `index`, in that order. get()
// opens a connection for each request, while tests about reuse, pipelining or closing drive a
// ProtocolClient themselves. The log, display, limits and refusals are shared with the responder,
// so a test can watch or adjust them while it runs.
class MediaResponderTest : public ::testing::Test {
protected:
    // The order matters: files before the scan, the scan before the index, and the index before
    // the responder that serves from it.
    void SetUp() override
    {
        // The byte at position n is the last digit of n, so the body of a range can be worked out
        // by hand: 500 to 503 reads "0123".
        for (int i = 0; i < 1000; ++i)
            digits += static_cast<char>('0' + i % 10);
        writeFile(dir.path() / "digits.avi", digits);
        writeFile(dir.path() / "other.avi", "another file");
        ShareList entries;
        AddMatchingFiles(dir.slashed(), "*.avi", entries);
        catalogue.publish(entries, {{dir.slashed(), "*.avi", entries.size()}});
        index = MediaIndex::build(catalogue.view(), 1);
        // Keys are taken from the index and not written out, as tests must not assume what they
        // look like.
        d0 = "/media/" + itemNamed("digits.avi").key;
        d1 = "/media/" + itemNamed("other.avi").key;
        // The callback reads the member on each call, so assigning a new index takes effect
        // without restarting the responder.
        responder = std::make_unique<MediaResponder>([this] { return index; }, log, display);
        MediaResponder::Options options;
        // Port 0 lets the system pick a free port; port() then tells which.
        options.port = 0;
        options.idleWait = std::chrono::milliseconds(2000);
        options.limits = limits;
        options.refusals = refusals;
        responder->start(options);
    }

    // The reference points into the index held now, so use it before `index` is replaced. An
    // unknown name throws, which fails the test at once.
    const MediaItem& itemNamed(const std::string& fileName) const
    {
        for (const MediaItem& item : index->items()) {
            if (item.fileName == fileName)
                return item;
        }
        throw std::runtime_error("no item " + fileName);
    }

    // Another responder on the same tree, on a port of its own, with these bounds.
    std::unique_ptr<MediaResponder> startAnother(MediaResponder::Options options)
    {
        // Shares the index, log and display with the main responder, but not its limits or
        // refusals unless the caller puts them in the options.
        auto another = std::make_unique<MediaResponder>([this] { return index; }, log, display);
        // Overrides whatever port the caller set, so that two responders cannot collide.
        options.port = 0;
        another->start(options);
        return another;
    }

    // A connection of its own for each call, so nothing here shows whether connections are kept
    // alive.
    Response get(const std::string& target, const std::string& extra = "", const char* method = "GET")
    {
        return exchange(responder->port(), target, extra, method);
    }

    TempDir dir;
    std::string digits;
    std::string d0, d1; // "/media/<key>" of digits.avi and of other.avi
    ShareCatalogue catalogue;
    std::shared_ptr<const MediaIndex> index;
    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
    std::shared_ptr<RecordingDisplay> display = std::make_shared<RecordingDisplay>();
    std::shared_ptr<ServerLimits> limits = std::make_shared<ServerLimits>();
    std::shared_ptr<RefusalRecord> refusals = std::make_shared<RefusalRecord>();
    // Declared last and so destroyed first: the responder is gone before the index, the log, the
    // display and the directory it uses.
    std::unique_ptr<MediaResponder> responder;
};

TEST_F(MediaResponderTest, WholeFileWithDlnaHeaders)
{
    const Response r = get(d0 + "/digits.avi");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, digits);
    EXPECT_EQ(r.headers.at("content-type"), "video/x-msvideo");
    EXPECT_EQ(r.headers.at("accept-ranges"), "bytes");
    EXPECT_EQ(r.headers.at("transfermode.dlna.org"), "Streaming");
    // Names are looked up in lower case because Response stores them so; values keep the case that
    // was sent.
    EXPECT_EQ(r.headers.at("contentfeatures.dlna.org"),
              "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000");
    EXPECT_EQ(r.headers.at("connection"), "keep-alive");
    EXPECT_FALSE(r.headers.count("content-range"));
    // The line is written by the responder's side, so the test waits for it instead of expecting
    // it to be there the moment the body has been read.
    EXPECT_TRUE(log->waitFor("HTTP 127.0.0.1 GET " + d0 + "/digits.avi: 200"));
}

TEST_F(MediaResponderTest, RangesGivePartialContentOrUnsatisfiable)
{
    const struct {
        const char* range;
        int status;
        std::string contentRange;
        std::string body;
    } cases[] = {
        {"bytes=0-0", 206, "bytes 0-0/1000", "0"},
        {"bytes=500-503", 206, "bytes 500-503/1000", "0123"},
        {"bytes=999-", 206, "bytes 999-999/1000", "9"},
        {"bytes=-3", 206, "bytes 997-999/1000", "789"},
        {"bytes=1000-", 416, "bytes */1000", ""},
        {"bytes=0-1,4-5", 200, "", digits},
    };
    // An empty contentRange in a row means that the header must be absent. That is the case for
    // several ranges, which are answered with the whole file and 200.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        const Response r = get(d0 + "/digits.avi", std::string("Range: ") + c.range + "\r\n");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        if (c.contentRange.empty())
            EXPECT_FALSE(r.headers.count("content-range"));
        else
            EXPECT_EQ(r.headers.at("content-range"), c.contentRange);
    }
    // A requested range is logged between the target and the status.
    EXPECT_TRUE(log->waitFor("HTTP 127.0.0.1 GET " + d0 + "/digits.avi bytes=500-503: 206"));
}

TEST_F(MediaResponderTest, HeadHasTheHeadersOfGetAndNoBody)
{
    ProtocolClient client(responder->port());
    // Both requests go out before anything is read, so stray body bytes after the HEAD reply would
    // be taken for the start of the second response.
    client.sendRaw("HEAD " + d0 + "/digits.avi HTTP/1.1\r\nHost: x\r\n\r\n"
                   "GET " + d1 + "/other.avi HTTP/1.1\r\nHost: x\r\n\r\n");
    // The reader has to be told that this is a HEAD reply: Content-Length announces the 1000 bytes
    // a GET would bring, yet none follow.
    const Response head = readResponse(client, true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers.at("content-length"), "1000");
    // The next response follows at once: the HEAD sent no body.
    const Response next = readResponse(client);
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, "another file");
}

TEST_F(MediaResponderTest, OnlyCatalogueItemsByTheirExactUrl)
{
    // Lies in the shared directory but does not match the scanned pattern, so it is on the disk
    // and not in the catalogue.
    writeFile(dir.path() / "secret.txt", "not shared");
    // A right key with the wrong name, an altered key, a climb out of the directory, a trailing
    // slash, a missing name and an encoded NUL all give the same 404.
    for (const std::string& target : {d0 + "/other.avi", d1 + "x/digits.avi", d0 + "/../secret.txt",
                                      d0 + "/digits.avi/", std::string("/media/0/digits.avi"), d0, std::string("/"),
                                      d0 + "/digits%2eavi%00", std::string("/etc/passwd")}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(get(target).status, 404);
    }
    // The name is compared after decoding, so an escaped dot still finds the file; the next line
    // shows that a query is ignored.
    EXPECT_EQ(get(d0 + "/digits%2Eavi").status, 200);
    EXPECT_EQ(get(d1 + "/other.avi?x=1").status, 200);
}

TEST_F(MediaResponderTest, FileSwappedSinceTheScanIsNotServed)
{
    writeFile(dir.path() / "impostor", "swapped in");
    // Renaming over the old file puts a different file under the same name, so the path still
    // resolves but no longer leads to what was scanned.
    std::filesystem::rename(dir.path() / "impostor", dir.path() / "digits.avi");
    EXPECT_EQ(get(d0 + "/digits.avi").status, 404);
    index = MediaIndex::build(catalogue.view(), 2); // still the scan's record: still refused
    EXPECT_EQ(get(d0 + "/digits.avi").status, 404);
    // Starts from an empty list, so the new scan replaces the old record of the name.
    ShareList entries;
    AddMatchingFiles(dir.slashed(), "*.avi", entries); // the next scan knows the new file
    catalogue.publish(entries, {{dir.slashed(), "*.avi", entries.size()}});
    index = MediaIndex::build(catalogue.view(), 3);
    EXPECT_EQ(get(d0 + "/digits.avi").body, "swapped in");
}

TEST_F(MediaResponderTest, KeepsConnectionsAliveAndCapsEachAddress)
{
    std::vector<std::unique_ptr<ProtocolClient>> clients;
    // Fills the allowance exactly. Each reply is read before the next connection opens, so all of
    // them are known to be accepted, and the short range keeps the bodies to two bytes.
    for (int i = 0; i < ServerLimits::kDefaultConnectionsPerAddress; ++i) {
        clients.push_back(std::make_unique<ProtocolClient>(responder->port()));
        clients.back()->sendRaw("GET " + d0 + "/digits.avi HTTP/1.1\r\nHost: x\r\nRange: bytes=0-1\r\n\r\n");
        ASSERT_EQ(readResponse(*clients.back()).status, 206) << "connection " << i;
    }
    ProtocolClient extra(responder->port());
    // No request was sent: the refusal comes on connecting, before any head is read.
    EXPECT_EQ(readResponse(extra).status, 503);
    EXPECT_TRUE(extra.waitForClose());
    // Every held connection still answers a second request; one closed makes room.
    clients[5]->sendRaw("GET " + d1 + "/other.avi HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(readResponse(*clients[5]).body, "another file");
    // Closes the last connection, leaving one place free.
    clients.pop_back();
    bool served = false;
    // The server notices the closed connection in its own time, so early attempts may still get
    // 503; a hundred tries bound the wait.
    for (int attempt = 0; attempt < 100 && !served; ++attempt) {
        ProtocolClient again(responder->port());
        again.sendRaw("GET " + d1 + "/other.avi HTTP/1.1\r\nHost: x\r\n\r\n");
        served = readResponse(again).status == 200;
    }
    EXPECT_TRUE(served);
    // The operator's "Connections per client address" applies to the next connection.
    limits->connectionsPerAddress = 2;
    ProtocolClient overLowered(responder->port());
    EXPECT_EQ(readResponse(overLowered).status, 503);
}

// The connections run on the server's listener: a finished one's thread
// serves the next, and stop() ends idle and half-sent ones within its bound.
TEST_F(MediaResponderTest, ThreadsServeOneConnectionAfterAnotherAndStopEndsThemAll)
{
    // True only if the reply was good and the server then closed the connection, so one connection
    // is over before the next begins.
    const auto getAndClose = [&] {
        ProtocolClient client(responder->port());
        client.sendRaw("GET " + d1 + "/other.avi HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n");
        const Response r = readResponse(client);
        return r.status == 200 && client.waitForClose();
    };
    ASSERT_TRUE(getAndClose()); // whatever the first connection starts once
    // Taken after the first connection, so threads started once for good do not count as growth.
    const int base = test_platform::threads();
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(getAndClose()) << "connection " << i;
    // A lasting thread for each connection would bring the count near base + 100, far beyond the
    // eight allowed here.
    EXPECT_LE(test_platform::threads(), base + 8) << "one after another, 100 connections started a thread each";

    ProtocolClient idle(responder->port());
    idle.sendRaw("GET " + d1 + "/other.avi HTTP/1.1\r\nHost: test\r\n\r\n");
    ASSERT_EQ(readResponse(idle).status, 200); // kept alive, waiting for the next request
    ProtocolClient halfSent(responder->port());
    // Stops in the middle of the request line, so the server is left waiting for the rest of a
    // head.
    halfSent.sendRaw("GET " + d0 + "/dig");
    const auto start = std::chrono::steady_clock::now();
    responder->stop();
    // Both open connections have to be ended by stop() itself, as neither client closes or sends
    // anything more.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5000));
    EXPECT_TRUE(idle.waitForClose());
    EXPECT_TRUE(halfSent.waitForClose());
    // A stopped responder reports port 0, the sign that it no longer listens.
    EXPECT_EQ(responder->port(), 0);
}

TEST_F(MediaResponderTest, BadRequestsAndOtherMethods)
{
    EXPECT_EQ(get(d0 + "/digits.avi", "", "POST").status, 405);
    // Content-Length alone is enough for the refusal; no body is sent.
    EXPECT_EQ(get(d0 + "/digits.avi", "Content-Length: 5\r\n").status, 400);
    ProtocolClient client(responder->port());
    client.sendRaw("NONSENSE\r\n\r\n");
    EXPECT_EQ(readResponse(client).status, 400);
    EXPECT_TRUE(client.waitForClose());

    // Each refusal is recorded for the operator, as port 1400's are; a good reply is not.
    EXPECT_EQ(get(d0 + "/digits.avi").status, 200);
    EXPECT_EQ(get("/media/nothing/here.avi").status, 404);
    const std::vector<Refusal> shown = refusals->newestFirst();
    // The POST, the announced body, the malformed line and the unknown target make four. The good
    // request between them left no entry.
    ASSERT_EQ(shown.size(), 4u);
    // Newest first: index 0 is the 404 just made and index 3 is the POST this test began with.
    EXPECT_EQ(shown[0].kind, Refusal::Kind::Request);
    EXPECT_EQ(shown[0].protocol, "HTTP");
    EXPECT_EQ(shown[0].clientAddress, "127.0.0.1");
    EXPECT_EQ(shown[0].path, "GET /media/nothing/here.avi: 404");
    EXPECT_EQ(shown[3].path, "POST " + d0 + "/digits.avi: 405");
}

TEST_F(MediaResponderTest, HeadsOverTheLimitsOrBadlyFramedAreAnsweredThenClosed)
{
    // 9000 letters pass the 8192-byte limit on their own. The path names no item either, yet the
    // answer is 414 and not 404, as the length is judged first.
    const std::string target = "/media/0/" + std::string(9000, 'a');
    std::string manyHeaders;
    // With Host in front the head has 102 header lines, two over the limit of 100.
    for (int i = 0; i < 101; ++i)
        manyHeaders += "X-" + std::to_string(i) + ": 1\r\n";
    const struct {
        const char* name;
        std::string request;
        int status;
        std::string logLine;
    } cases[] = {
        {"long target", "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n", 414,
         "HTTP 127.0.0.1 (a request line over 8192 bytes): 414"},
        {"far too long", "GET /" + std::string(200000, 'b') + " HTTP/1.1\r\n\r\n", 414,
         "HTTP 127.0.0.1 (a request line over 8192 bytes): 414"},
        {"101 headers", "GET " + d0 + "/digits.avi HTTP/1.1\r\nHost: x\r\n" + manyHeaders + "\r\n", 431,
         "HTTP 127.0.0.1 GET " + d0 + "/digits.avi HTTP/1.1: 431"},
        {"two lengths", "GET " + d0 + "/digits.avi HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: 30\r\n\r\n",
         400, "HTTP 127.0.0.1 GET " + d0 + "/digits.avi HTTP/1.1: 400"},
        {"no Host", "GET " + d1 + "/other.avi HTTP/1.1\r\n\r\n", 400,
         "HTTP 127.0.0.1 GET " + d1 + "/other.avi HTTP/1.1: 400"},
        {"not HTTP", "NONSENSE\r\n\r\n", 400, "HTTP 127.0.0.1 NONSENSE: 400"},
    };
    // A head refused after its request line is logged with that line as it came, version included;
    // an overlong request line is replaced by a fixed phrase, so the log does not grow with it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProtocolClient client(responder->port());
        client.sendRaw(c.request);
        const Response r = readResponse(client);
        EXPECT_EQ(r.status, c.status);
        // After a refused head the server can't tell where the next request would start, so the
        // connection is closed and not reused.
        EXPECT_EQ(r.headers.at("connection"), "close");
        EXPECT_TRUE(client.waitForClose());
        EXPECT_TRUE(log->waitFor(c.logLine));
    }
    // Uses a new connection, which shows that the responder still answers after all those
    // refusals.
    EXPECT_EQ(get(d0 + "/digits.avi", "", "POST").status, 405);
}

TEST_F(MediaResponderTest, ValidatorsMakeRepeatedAndResumedReadsConditional)
{
    const Response first = get(d0 + "/digits.avi");
    ASSERT_EQ(first.status, 200);
    const std::string tag = first.headers.at("etag");
    EXPECT_EQ(tag.front(), '"'); // strong
    EXPECT_EQ(first.headers.at("last-modified"), HttpDate(itemNamed("digits.avi").modified));

    // A 304 has no body and leaves the connection ready for the next request.
    ProtocolClient client(responder->port());
    // Three requests in one write: one conditional by tag, one by date and one for a range. A byte
    // too many after either 304 would spoil the replies behind it.
    client.sendRaw("GET " + d0 + "/digits.avi HTTP/1.1\r\nHost: x\r\nIf-None-Match: " + tag
                   + "\r\n\r\nGET " + d1 + "/other.avi HTTP/1.1\r\nHost: x\r\nIf-Modified-Since: "
                   + first.headers.at("last-modified") + "\r\n\r\n"
                   + "GET " + d1 + "/other.avi HTTP/1.1\r\nHost: x\r\nRange: bytes=0-6\r\n\r\n");
    // A 304 is read like a HEAD reply because no body follows it.
    const Response notModified = readResponse(client, true);
    EXPECT_EQ(notModified.status, 304);
    EXPECT_EQ(notModified.headers.at("etag"), tag);
    EXPECT_FALSE(notModified.headers.count("content-length"));
    EXPECT_EQ(readResponse(client, true).status, 304);
    // Positions 0 to 6 are the seven letters of "another", which also proves that the third reply
    // began where it should.
    EXPECT_EQ(readResponse(client).body, "another");

    // A resumed read whose file changed gets all of it, once a rescan has
    // listed it as it is now (until then the change refuses it).
    EXPECT_EQ(get(d0 + "/digits.avi", "Range: bytes=10-19\r\nIf-Range: " + tag + "\r\n").status, 206);
    writeFile(dir.path() / "digits.avi", digits + "more"); // rewritten in place: same inode, new size
    EXPECT_EQ(get(d0 + "/digits.avi").status, 404);
    ShareList entries;
    AddMatchingFiles(dir.slashed(), "*.avi", entries);
    catalogue.publish(entries, {{dir.slashed(), "*.avi", entries.size()}});
    index = MediaIndex::build(catalogue.view(), 2);
    // The client still holds the old tag. It no longer matches, so the range is dropped and all
    // 1004 bytes arrive instead of ten from a different version.
    const Response changed = get(d0 + "/digits.avi", "Range: bytes=10-19\r\nIf-Range: " + tag + "\r\n");
    EXPECT_EQ(changed.status, 200);
    EXPECT_EQ(changed.body, digits + "more");
    EXPECT_NE(changed.headers.at("etag"), tag);

    EXPECT_EQ(get(d0 + "/digits.avi", "TimeSeekRange.dlna.org: npt=10.0-\r\n").status, 406);
}

TEST_F(MediaResponderTest, OnePanelPerStreamMovingWithItsRanges)
{
    {
        // The inner block ends the client's life, and with it the connection, before the last
        // check that the panel disappears.
        ProtocolClient client(responder->port());
        client.sendRaw("GET " + d0 + "/digits.avi HTTP/1.1\r\nHost: x\r\nRange: bytes=10-19\r\n\r\n"
                    "GET " + d0 + "/digits.avi HTTP/1.1\r\nHost: x\r\nRange: bytes=500-599\r\n\r\n");
        EXPECT_EQ(readResponse(client).status, 206);
        EXPECT_EQ(readResponse(client).status, 206);
        ASSERT_TRUE(display->waitForPanels(1));
        // The panel moves once a range's last byte is written, which may be
        // just after the client has read it: wait (bounded) for the move.
        auto panels = display->panels();
        // At most 500 waits of 10 ms, about five seconds, so a panel that never moves fails the
        // test instead of hanging it.
        for (int i = 0; i < 500 && !(panels.size() == 1 && panels[0].position == 600); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            panels = display->panels();
        }
        ASSERT_EQ(panels.size(), 1u);
        EXPECT_EQ(panels[0].fileName, "digits.avi");
        EXPECT_EQ(panels[0].clientAddress, "127.0.0.1");
        EXPECT_EQ(panels[0].protocol, "HTTP");
        EXPECT_GT(panels[0].clientPort, 0);
        EXPECT_EQ(panels[0].size, 1000);
        // The position is one past the last byte sent: 599 + 1.
        EXPECT_EQ(panels[0].position, 600);
        // 10 bytes from the first range and 100 from the second. The gap between them moves the
        // position but was not sent.
        EXPECT_EQ(panels[0].bytesSent, 110) << "both ranges, and nothing else, counted as sent";

        // Another file on the same connection replaces the panel; HEAD shows none.
        client.sendRaw("HEAD " + d0 + "/digits.avi HTTP/1.1\r\nHost: x\r\n\r\n"
                   "GET " + d1 + "/other.avi HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(readResponse(client, true).status, 200);
        EXPECT_EQ(readResponse(client).status, 200);
        panels = display->panels();
        // Still one panel, now for the other file: the old one must be gone and the HEAD must not
        // have added its own.
        ASSERT_EQ(panels.size(), 1u);
        EXPECT_EQ(panels[0].fileName, "other.avi");
    }
    EXPECT_TRUE(display->waitForPanels(0)); // the connection ended
    EXPECT_TRUE(log->waitFor("HTTP 127.0.0.1 GET " + d0 + "/digits.avi bytes=500-599: 206"));
}

TEST_F(MediaResponderTest, AHeadTricklingInPastItsDeadlineIsDropped)
{
    MediaResponder::Options options;
    // Only the time for the whole head is shortened; the idle wait keeps its default.
    options.headWait = std::chrono::milliseconds(300);
    const auto strict = startAnother(options);
    // Each byte well within the idle wait, the head never whole.
    ProtocolClient client(strict->port());
    // The request line is complete. The bytes that follow build one header line that never ends.
    client.sendRaw("GET " + d0 + "/digits.avi HTTP/1.1\r\n");
    // Ends as soon as sending fails, which is how the client sees the close; otherwise after 100
    // steps of 50 ms, far beyond the 300 ms deadline.
    for (int i = 0; i < 100 && client.sendRaw("X"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(client.waitForClose());
    EXPECT_TRUE(log->waitFor("HTTP 127.0.0.1: no whole request head within 300 ms: closed"));

    // A head that comes whole in time is answered on the same terms.
    ProtocolClient prompt(strict->port());
    prompt.sendRaw("GET " + d1 + "/other.avi HTTP/1.1\r\n");
    // The pause splits the head in two but stays well inside the 300 ms, so arriving in pieces is
    // not itself a reason to be dropped.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    prompt.sendRaw("Host: x\r\n\r\n");
    EXPECT_EQ(readResponse(prompt).body, "another file");
}

TEST_F(MediaResponderTest, AReaderThatStopsIsDroppedOnceTheStallBoundPasses)
{
    {
        // Sparse: far more than the socket buffers hold, nothing on the disk.
        std::ofstream big(dir.path() / "big.avi", std::ios::binary);
        // Seeking to one byte before the end and writing a single byte gives the file its full 256
        // MiB length.
        big.seekp(256LL * 1024 * 1024 - 1);
        big.put('x');
    }
    ShareList entries;
    AddMatchingFiles(dir.slashed(), "*.avi", entries);
    catalogue.publish(entries, {{dir.slashed(), "*.avi", entries.size()}});
    // The main responder sees this index too, as both use the same callback, but the request goes
    // to the one with the short stall bound.
    index = MediaIndex::build(catalogue.view(), 2);
    MediaResponder::Options options;
    options.writeStall = std::chrono::milliseconds(500);
    const auto stalling = startAnother(options);

    ProtocolClient client(stalling->port());
    client.sendRaw("GET /media/" + itemNamed("big.avi").key + "/big.avi HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(display->waitForPanels(1)); // the body is being sent; the client reads none of it
    const auto start = std::chrono::steady_clock::now();
    // Waits far longer than the bound, so a slow drop is caught by the time check below, and one
    // that never comes fails here.
    ASSERT_TRUE(display->waitForPanels(0, std::chrono::milliseconds(10000)));
    // One bound for the whole reply: not one per piece the kernel moves
    // (that took about four times as long).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

TEST_F(MediaResponderTest, TakesTheNextPortWhenTheFirstIsInUse)
{
    // Holds a port chosen by the system for the whole test, so the first choice of both responders
    // is surely in use.
    ListeningSocket taken(0);
    MediaResponder second([this] { return index; }, log, display);
    MediaResponder::Options options;
    options.port = taken.port();
    second.start(options);
    // Greater, not exactly one more: the port right after it may be in use as well, and the search
    // then goes on.
    EXPECT_GT(second.port(), taken.port());
    options.nextFreePort = false;
    MediaResponder third([this] { return index; }, log, display);
    // The options still name the taken port, but with the search switched off start() has to
    // report the failure instead of moving on.
    EXPECT_THROW(third.start(options), std::system_error);
}

} // namespace
