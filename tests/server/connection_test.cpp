// The conversation over real loopback sockets: handshake, command loop, failures, listener.
#include <gtest/gtest.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "server/framing.h"
#include "server/listener.h"
#include "tests/support/server_fixture.h"
#include "tests/support/test_platform.h"

using Connection_ = ServerTest;

namespace {

const std::string kUnknown = "-1 UNKNOWN ERROR";

} // namespace

TEST_F(Connection_, GreetingLinesAreAnsweredAndLogged)
{
    struct Case {
        const char* name;
        std::string sent;
        std::string logged;
    };
    const Case cases[] = {
        {"line feed", "hi there\n", "hi there"},
        {"carriage return and line feed", "hi\r\n", "hi"},
        {"bare line feed", "\n", ""},
        {"carriage return inside kept", "a\rb\n", "a\rb"},
        {"2,000 bytes", std::string(2000, 'g') + "\n", std::string(2000, 'g')},
        {"2,000 bytes with the carriage return", std::string(1999, 'g') + "\r\n", std::string(1999, 'g')},
    };
    int greeted = 0;
    for (const Case& c : cases) {
        auto client = connect();
        client->sendRaw(c.sent);
        EXPECT_EQ(client->receive(13), "HELLO XBOX!\r\n") << c.name;
        ++greeted;
        EXPECT_TRUE(log->waitFor("received greeting :" + c.logged)) << c.name;
        EXPECT_EQ(client->request("DBUG"), "0 OK") << c.name;
    }
}

TEST_F(Connection_, GreetingOverTheLimitEndsTheConnectionWithoutReply)
{
    for (const std::string& greeting : {std::string(2001, 'g') + "\n", std::string(2000, 'g') + "\r\n",
                                        std::string(5000, 'g')}) {
        auto client = connect();
        client->sendRaw(greeting);
        EXPECT_EQ(client->receiveAll(), "") << greeting.size() << " bytes";
    }
    EXPECT_TRUE(log->waitFor("Disconnected", 3));
    EXPECT_EQ(log->countOf("Sending greeting : HELLO XBOX!"), 0);
    EXPECT_EQ(log->countOf("no greeting: read: line longer than 2000 bytes"), 3);
}

TEST_F(Connection_, SilentClientBeforeGreetingIsWaitedFor)
{
    auto client = std::make_unique<ProtocolClient>(listener->port(), std::chrono::milliseconds(1500));
    ASSERT_TRUE(log->waitFor("Trying handshake"));
    EXPECT_FALSE(client->waitForClose()); // still open after more than the read wait
    EXPECT_TRUE(client->tryGreet("hello"));
}

// The whole greeting line has a deadline from the accept on, however its
// bytes trickle in; a connection that misses it fails like any other.
TEST_F(Connection_, GreetingNotWholeWithinTheDeadlineEndsTheConnection)
{
    listener.reset();
    startServer([](ServerContext& context) { context.limits->greetingDeadline = std::chrono::milliseconds(300); });
    const struct {
        const char* name;
        std::string first;     // sent at once
        std::string trickled;  // then one byte every 100 ms
    } cases[] = {
        {"silent", "", ""},
        {"part of a line, then silent", "hel", ""},
        {"one byte every 100 ms", "", std::string(40, 'x')},
        {"one byte every 100 ms with a line feed far off", "", std::string(40, 'x') + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = connect();
        const auto start = std::chrono::steady_clock::now();
        if (!c.first.empty())
            client->sendRaw(c.first);
        // Sending fails once the server has closed; a per-byte bound would never close.
        for (char byte : c.trickled) {
            if (!client->sendRaw(std::string(1, byte)))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the client's pace
        }
        EXPECT_EQ(client->receiveAll(), "");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    }
    EXPECT_TRUE(log->waitFor("Disconnected", 4));
    EXPECT_EQ(log->countOf("Sending greeting : HELLO XBOX!"), 0);
    // Each says why before it goes.
    const std::string why = "no greeting within 300 ms (the greeting deadline): disconnecting";
    const std::vector<std::string> lines = log->lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), why), 4);
    EXPECT_LT(std::find(lines.begin(), lines.end(), why) - lines.begin(),
              std::find(lines.begin(), lines.end(), "Disconnected") - lines.begin());

    // In time, the greeting goes through, and the deadline is over once it has.
    auto client = connect();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_TRUE(client->tryGreet("hello"));
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(client->request("DBUG"), "0 OK") << i;
    }
}

// Every accepted connection probes a peer that has gone quiet, so one that
// vanished without a word does not hold its thread and descriptor for ever.
TEST_F(Connection_, AcceptedConnectionsUseKeepAlive)
{
    using test_platform::SocketOption;
    auto client = connectAndGreet();
    // The server's end lives in this process: the socket whose peer is the client.
    const NativeSocket server = test_platform::peerSocketOf(static_cast<NativeSocket>(client->fd()));
    ASSERT_NE(server, kNoSocket);
    EXPECT_EQ(test_platform::socketOption(server, SocketOption::NoDelay), 1);
    EXPECT_EQ(test_platform::socketOption(server, SocketOption::KeepAlive), 1);
    const struct {
        const char* name;
        SocketOption option;
        int expected;
    } times[] = {
        {"idle seconds", SocketOption::KeepIdleSeconds, 60},
        {"interval seconds", SocketOption::KeepIntervalSeconds, 10},
        {"probes", SocketOption::KeepProbes, 6},
    };
    std::string unreported;
    for (const auto& t : times) {
        const std::optional<int> value = test_platform::socketOption(server, t.option);
        if (!value)
            unreported += std::string(unreported.empty() ? "" : ", ") + t.name;
        else
            EXPECT_EQ(*value, t.expected) << t.name;
    }
    if (!unreported.empty())
        GTEST_SKIP() << "this system does not report the keepalive " << unreported << " (wine reports none)";
}

TEST_F(Connection_, StageLinesOfAConversationComeInOrder)
{
    auto client = connectAndGreet();
    EXPECT_EQ(client->request("DBUG"), "0 OK");
    EXPECT_EQ(client->request("READ,0,1"), "-1 READ FAILED");
    EXPECT_EQ(client->request("CLSE"), "0 OK");
    EXPECT_TRUE(client->waitForClose());
    ASSERT_TRUE(log->waitFor("Disconnected"));
    const std::vector<std::string> expected = {
        "", "", "", "Trying handshake", "received greeting :hello", "Sending greeting : HELLO XBOX!",
        "Waiting in endles loop for commands", "sendbuffersize = 32768", "Command gotten : DBUG",
        "Command gotten : CLSE", "End of it all", "Disconnected",
    };
    EXPECT_EQ(log->lines(), expected);
}

TEST_F(Connection_, BytesAfterTheGreetingStartTheFirstCommand)
{
    auto client = connect();
    client->sendRaw("hi\nDBUG");
    EXPECT_EQ(client->receive(13), "HELLO XBOX!\r\n");
    const std::string field = client->receive(32);
    EXPECT_EQ(field, "0 OK" + std::string(28, ' '));
}

TEST_F(Connection_, TrailingLineEndAfterACommandStartsTheNextOne)
{
    auto client = connectAndGreet();
    EXPECT_EQ(client->request("TELL\r\n"), "-1 TELL FAILED");
    EXPECT_EQ(client->request("DB"), kUnknown);
    EXPECT_TRUE(log->waitFor("Command gotten : \r\nDB"));
    EXPECT_EQ(client->request("DBUG"), "0 OK");
}

TEST_F(Connection_, UnknownCommandsAreAnsweredAndTheConnectionStays)
{
    auto client = connectAndGreet();
    for (const char* command : {"read", "XXXX", "cat*", "    ", "OPE\0"}) {
        const std::string field = (client->sendRaw(std::string(command, 4)), client->receive(32));
        EXPECT_EQ(field, PadRight(kUnknown, 32)) << command;
    }
    EXPECT_EQ(client->request("DBUG"), "0 OK");
}

TEST_F(Connection_, ClientSilentAfterGreetingLosesTheConnection)
{
    auto client = connectAndGreet();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(client->waitForClose());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    ASSERT_TRUE(log->waitFor("Disconnected"));
    EXPECT_EQ(log->countOf("End of it all"), 0);
}

TEST_F(Connection_, ClientSilentMidRequestLosesTheConnection)
{
    auto client = connectAndGreet();
    client->sendRaw("RE");
    EXPECT_TRUE(client->waitForClose());
    ASSERT_TRUE(log->waitFor("Disconnected"));
    EXPECT_EQ(log->countOf("End of it all"), 0);
}

TEST_F(Connection_, TwoClientsAtOnceEachGetTheirOwnReplies)
{
    auto first = connect();
    auto second = connect();
    EXPECT_TRUE(second->tryGreet("second"));
    EXPECT_TRUE(first->tryGreet("first"));
    EXPECT_EQ(first->request("DBUG"), "0 OK");
    EXPECT_EQ(second->request("XXXX"), kUnknown);
    EXPECT_EQ(first->request("CLSE"), "0 OK");
    EXPECT_TRUE(first->waitForClose());
    EXPECT_EQ(second->request("CLSE"), "0 OK");
    EXPECT_TRUE(second->waitForClose());
    ASSERT_TRUE(log->waitFor("Disconnected", 2));

    // Each client's lines keep their order, whatever the interleaving.
    const auto lines = log->lines();
    auto position = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    EXPECT_LT(position("received greeting :second"), position("Command gotten : XXXX"));
    EXPECT_LT(position("received greeting :first"), position("Command gotten : DBUG"));
    EXPECT_EQ(log->countOf("Trying handshake"), 2);
    EXPECT_EQ(log->countOf("End of it all"), 2);
}

TEST_F(Connection_, ResetAndHalfCloseEndOnlyThatConnection)
{
    auto survivor = connectAndGreet();
    {
        auto resetting = connectAndGreet();
        resetting->sendRaw("TE");
        resetting->reset();
    }
    {
        auto halfClosing = connectAndGreet();
        halfClosing->sendRaw("DBUG");
        halfClosing->shutdownWrite();
        EXPECT_EQ(halfClosing->request(""), "0 OK");
        EXPECT_TRUE(halfClosing->waitForClose());
    }
    ASSERT_TRUE(log->waitFor("Disconnected", 2));
    EXPECT_EQ(survivor->request("DBUG"), "0 OK");
    auto late = connectAndGreet();
    EXPECT_EQ(late->request("DBUG"), "0 OK");
}

TEST_F(Connection_, PortInUseIsReportedWithTheSocketError)
{
    Listener second(ServerContext{log, display, catalogue});
    try {
        second.start(listener->port());
        FAIL() << "a second listener bound the same port";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::address_in_use);
        EXPECT_EQ(std::string(error.what()),
                  "bind 0.0.0.0:" + std::to_string(listener->port()) + ": Address already in use");
    }
}

TEST_F(Connection_, StopClosesOpenConnectionsWithinTheBound)
{
    std::vector<std::unique_ptr<ProtocolClient>> clients;
    for (int i = 0; i < 20; ++i)
        clients.push_back(connect()); // waiting for their greeting, with no bound of their own
    clients.push_back(connectAndGreet());
    ASSERT_TRUE(log->waitFor("Trying handshake", 21));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(listener->stop());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5000));
    EXPECT_EQ(listener->activeConnections(), 0);
    for (auto& client : clients)
        EXPECT_TRUE(client->waitForClose());
}
