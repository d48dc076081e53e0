// The command table and the handler of each command.
#include "server/commands.h"

#include <algorithm>
#include <ctime>
#include <optional>

#include "catalogue/share_catalogue.h"
#include "server/connection.h"
#include "server/debug_log.h"
#include "server/framing.h"
#include "server/refusal_log.h"
#include "server/socket.h"

namespace {

std::string okStatus(std::int64_t number)
{
    return std::to_string(number) + " OK";
}

// A reply of a status field alone.
Reply statusOnly(std::string status, bool endsConnection = false)
{
    Reply reply;
    reply.status = std::move(status);
    reply.endsConnection = endsConnection;
    return reply;
}

std::shared_ptr<const ShareSnapshot> catalogueSnapshot(const ServerContext& context)
{
    if (context.catalogue)
        return context.catalogue->published();
    static const auto empty = std::make_shared<const ShareSnapshot>(ShareList());
    return empty;
}

// "*CAT": every shared path, as directory text and file name run together.
// The reply is framed once per published catalogue and shared by every
// connection that asks for it.
Reply sendCatalogue(Connection&, ConnectionState&, const ServerContext& context)
{
    std::shared_ptr<const std::string> framed = context.catalogueReplies->replyFor(catalogueSnapshot(context));
    Reply reply;
    reply.framed = *framed;
    reply.framedOwner = std::move(framed);
    reply.endsConnection = true;
    return reply;
}

// "OPEN": only a path that the catalogue lists can be opened, so a client
// reaches exactly what the operator shares and nothing else on the machine.
// A listed path that is no regular file (any more) leaves the earlier file
// current; one that cannot be opened, or is open on another connection, ends
// the connection.
Reply openFile(Connection& connection, ConnectionState& state, const ServerContext& context)
{
    DebugLog& log = *context.log;
    log.append("reading OPEN param");
    const std::string path = ReadParameter(connection);
    log.append(" param " + path);

    const auto published = catalogueSnapshot(context);
    if (const ShareEntry* listed = published->find(path)) {
        auto opened = OpenFile::open(path, listed->identity, listed->changed, OpenFile::Mode::Exclusive,
                                     &state.openFile);
        if (!state.openFile.isOpen())
            ReleaseTransfer(state, context); // the earlier file went: so does its panel
        if (!opened)
            throw ConnectionFailed(opened.error());
        if (opened->has_value()) {
            state.openFile = std::move(**opened);
            Reply reply;
            reply.status = okStatus(state.openFile.size());
            if (context.display)
                state.statusPanel = context.display->show(
                    listed->fileName,
                    TransferClient{"port " + std::to_string(connection.localPort()), connection.peerAddress(),
                                   connection.peerPort()},
                    state.openFile.size());
            log.append(" File Found ");
            state.position = 0;
            return reply;
        }
    }
    log.append(" File not found");
    if (context.refusals)
        context.refusals->refusedOpen("port " + std::to_string(connection.localPort()), connection.peerAddress(), path);
    return statusOnly("-1 UNABLE TO OPEN");
}

// "INFO": a fixed media record around the local time.
Reply sendInfo(Connection& connection, ConnectionState&, const ServerContext& context)
{
    DebugLog& log = *context.log;
    log.append("reading INFO param");
    log.append(" param " + ReadParameter(connection));

    char time[64] = {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::strftime(time, sizeof time, "%X", &local);

    Reply reply;
    reply.payload = std::string("<media><share>scary</share><title>") + time
        + "</title><artists>me</artists><summary>duno</summary></media>";
    reply.status = okStatus(static_cast<std::int64_t>(reply.payload.size()));
    reply.endsConnection = true;
    return reply;
}

constexpr std::size_t kCopyLimit = 64 * 1024;

Reply readFailed()
{
    return statusOnly("-1 READ FAILED");
}

// "READ" offset,count: the bytes from the offset on. Every read names its
// offset (pread, sendfile with an offset), so a request costs no seek whether
// or not it continues where the previous one ended; the position tracker is
// where the reads stand, and what "TELL" reports.
//
// Small reads are copied through the read buffer: one pread and the gathered
// reply cost less than a stat and sendfile. Large reads go from the page cache
// straight to the socket when the reply is sent (a copy would halve their
// throughput), so their count is what the file holds now from the offset on;
// a file that shrinks or fails between here and the send ends the
// connection, the client seeing a short reply.
Reply readFile(Connection& connection, ConnectionState& state, const ServerContext& context)
{
    std::string parameter = ReadParameter(connection);
    if (!state.openFile.isOpen())
        return readFailed();
    const std::int64_t offset = FieldToInt64(TakeField(parameter));
    const std::int32_t count = FieldToInt32(TakeField(parameter));
    if (offset < 0 || count < 0)
        return readFailed();
    state.position = offset;
    const auto wanted = std::min<std::size_t>(static_cast<std::size_t>(count), ConnectionState::kReadBufferSize);
    Reply reply;
    std::optional<std::int64_t> n;
    if (wanted <= kCopyLimit) {
        n = state.openFile.readAt(state.readBufferData(), wanted, offset);
        reply.data = Reply::Data::ReadBuffer;
    } else {
        if (const auto size = state.openFile.sizeNow())
            n = std::clamp<std::int64_t>(*size - offset, 0, static_cast<std::int64_t>(wanted));
        reply.data = Reply::Data::OpenFile;
        reply.fileOffset = offset;
    }
    if (!n)
        return readFailed();
    state.position += *n;
    if (state.statusPanel != 0 && context.display)
        context.display->sent(state.statusPanel, offset, *n);
    reply.status = okStatus(*n);
    reply.dataCount = *n;
    return reply;
}

// "TELL": where the reads of the open file stand.
Reply tellPosition(Connection&, ConnectionState& state, const ServerContext&)
{
    return statusOnly(state.openFile.isOpen() ? okStatus(state.position) : "-1 TELL FAILED");
}

// "CLSE": the last request of a transfer; the panel goes when the loop ends.
Reply closeFile(Connection&, ConnectionState& state, const ServerContext&)
{
    state.openFile.close();
    return statusOnly("0 OK", true);
}

Reply debugCommand(Connection&, ConnectionState&, const ServerContext&)
{
    return statusOnly("0 OK");
}

const Command kCommands[] = {
    {"*CAT", &sendCatalogue},
    {"OPEN", &openFile},
    {"INFO", &sendInfo},
    {"READ", &readFile},
    {"TELL", &tellPosition},
    {"CLSE", &closeFile},
    {"DBUG", &debugCommand},
};

} // namespace

CommandHandler CommandTable::find(std::string_view name) const
{
    for (const Command* command = begin; command != end; ++command)
        if (command->name == name)
            return command->handler;
    return nullptr;
}

const CommandTable& BuiltInCommands()
{
    static const CommandTable table{std::begin(kCommands), std::end(kCommands)};
    return table;
}
