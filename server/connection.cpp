// One client conversation: handshake, command loop, and clean-up on every way out.
#include "server/connection.h"

#include <chrono>
#include <string>
#include <utility>

#include "server/commands.h"
#include "server/debug_log.h"
#include "server/framing.h"
#include "server/socket.h"
#include "server/thread_priority.h"

namespace {

// The connection layer's send buffer setting, reported to the operator. The
// kernel's own socket buffer is left as it is: shrinking it would cap throughput.
constexpr int kSendBufferSize = 32768;

// "10 s", or "300 ms" for a deadline that is no whole number of seconds.
std::string durationText(std::chrono::milliseconds duration)
{
    if (duration.count() % 1000 == 0)
        return std::to_string(duration.count() / 1000) + " s";
    return std::to_string(duration.count()) + " ms";
}

void handshake(Connection& connection, const ServerContext& context, Connection::Clock::time_point accepted)
{
    DebugLog& log = *context.log;
    // No delay, keepalive and the waits come with the socket: the listener set them.
    connection.setWriteStall(context.writeStall);
    // The lines of each stage go to the log together: a log that takes a
    // lock per call takes it once a stage, not once a line.
    std::string opening[] = {"", "", "", "Trying handshake"};
    log.appendLines(opening);
    const auto deadline = context.limits ? context.limits->greetingDeadline.load() : framing::kGreetingDeadline;
    std::string greeting;
    try {
        greeting = ReadGreeting(connection, accepted + deadline);
    } catch (const ConnectionFailed& failure) {
        // "Disconnected" alone would not tell the operator why.
        if (Connection::Clock::now() >= accepted + deadline)
            log.append("no greeting within " + durationText(deadline) + " (the greeting deadline): disconnecting");
        else
            log.append("no greeting: " + std::string(failure.what()));
        throw;
    }
    std::string greeted[] = {"received greeting :" + greeting,
                             "Sending greeting : " + std::string(framing::kServerGreeting)};
    log.appendLines(greeted);
    SendGreeting(connection);
    connection.setReadWait(context.readWait);
    std::string waiting[] = {"Waiting in endles loop for commands", "sendbuffersize = " + std::to_string(kSendBufferSize)};
    log.appendLines(waiting);
    raiseThreadPriority();
}

void commandLoop(Connection& connection, ConnectionState& state, const ServerContext& context)
{
    const CommandTable& commands = context.commands ? *context.commands : BuiltInCommands();
    for (;;) {
        const std::string command = ReadCommand(connection);
        if (command != "READ")
            context.log->append("Command gotten : " + command);
        const CommandHandler handler = commands.find(command);
        const Reply reply = handler ? handler(connection, state, context) : Reply{};
        if (!reply.framed.empty()) {
            connection.writeAll(reply.framed);
        } else switch (reply.data) {
        case Reply::Data::OpenFile:
            SendFileReply(connection, reply.status, state.openFile.fd(), reply.fileOffset, reply.dataCount);
            break;
        case Reply::Data::ReadBuffer:
            SendReply(connection, reply.status, reply.payload, state.readBuffer.get(), reply.dataCount);
            break;
        case Reply::Data::None:
            SendReply(connection, reply.status, reply.payload, nullptr, 0);
            break;
        }
        if (reply.endsConnection)
            return; // the connection closes once what it held is released
    }
}

} // namespace

void ReleaseTransfer(ConnectionState& state, const ServerContext& context)
{
    state.openFile.close();
    if (state.statusPanel != 0 && context.display)
        context.display->remove(state.statusPanel);
    state.statusPanel = 0;
}

void RunConnection(Connection& connection, const ServerContext& context)
{
    const auto accepted = Connection::Clock::now();
    ConnectionState state;
    bool ended = false;
    try {
        handshake(connection, context, accepted);
        commandLoop(connection, state, context);
        ended = true;
    } catch (const std::exception&) {
        // ConnectionFailed, or a resource shortage: either ends this
        // connection only, without a reply.
    }
    // A connection that failed releases what it held just as one that ended
    // normally, so a vanished client never keeps a file locked or a panel
    // shown; and it does so before the client sees the close (the caller
    // closes the socket once this returns), so the client may open the same
    // file again on its next connection at once.
    ReleaseTransfer(state, context);
    std::string closing[] = {"End of it all", "Disconnected"};
    context.log->appendLines(ended ? std::span<std::string>(closing) : std::span<std::string>(closing).last(1));
}
