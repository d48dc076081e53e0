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
    // No delay and keepalive come with the socket: the listener set them.
    connection.setWriteStall(context.writeStall);
    log.append("");
    log.append("");
    log.append("");
    log.append("Trying handshake");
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
    log.append("received greeting :" + greeting);
    log.append("Sending greeting : " + std::string(framing::kServerGreeting));
    SendGreeting(connection);
    connection.setReadWait(context.readWait);
    log.append("Waiting in endles loop for commands");
    log.append("sendbuffersize = " + std::to_string(kSendBufferSize));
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
    try {
        handshake(connection, context, accepted);
        commandLoop(connection, state, context);
        context.log->append("End of it all");
    } catch (const std::exception&) {
        // ConnectionFailed, or a resource shortage: either ends this
        // connection only, without a reply.
    }
    // A connection that failed releases what it held just as one that ended
    // normally, so a vanished client never keeps a file locked or a panel
    // shown; and it does so before the client sees the close, so the client
    // may open the same file again on its next connection at once.
    ReleaseTransfer(state, context);
    connection.shutDown();
    context.log->append("Disconnected");
}
