// The command table and the handler of each command.
#include "server/commands.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "catalogue/share_catalogue.h"
#include "server/connection.h"
#include "server/debug_log.h"
#include "server/framing.h"
#include "server/socket.h"

namespace {

std::string okStatus(std::int64_t number)
{
    return std::to_string(number) + " OK";
}

std::shared_ptr<const ShareList> catalogueSnapshot(const ServerContext& context)
{
    if (context.catalogue)
        return context.catalogue->snapshot();
    return std::make_shared<const ShareList>();
}

// "*CAT": every shared path, as directory text and file name run together.
void sendCatalogue(Connection&, ConnectionState& state, const ServerContext& context)
{
    const auto entries = catalogueSnapshot(context);
    std::string& text = state.payload;
    text = "<SHARES>\r\n";
    for (const ShareEntry& entry : *entries) {
        text += "<ITEM><PATH>";
        text += entry.directory;
        text += entry.fileName;
        text += "</PATH></ITEM>";
    }
    text += "</SHARES>\r\n";
    state.status = okStatus(static_cast<std::int64_t>(text.size()));
    state.EndsConnection = true;
}

// "OPEN": only a path that the catalogue lists can be opened, so a client
// reaches exactly what the operator shares and nothing else on the machine.
void openFile(Connection& connection, ConnectionState& state, const ServerContext& context)
{
    DebugLog& log = *context.log;
    log.append("reading OPEN param");
    const std::string path = ReadParameter(connection);
    log.append(" param " + path);

    const auto entries = catalogueSnapshot(context);
    const auto listed = std::find_if(entries->begin(), entries->end(), [&](const ShareEntry& entry) {
        return path.size() == entry.directory.size() + entry.fileName.size()
            && path.starts_with(entry.directory) && path.ends_with(entry.fileName);
    });

    if (listed != entries->end() && OpenFile::isRegularFile(path)) {
        ReleaseTransfer(state, context);
        std::string error;
        switch (OpenFile::open(path, state.openFile, error)) {
        case OpenFile::Result::Opened:
            state.status = okStatus(state.openFile.size());
            if (context.display)
                state.statusPanel = context.display->show(listed->fileName, connection.peerAddress(),
                                                          state.openFile.size());
            log.append(" File Found ");
            state.position = 0;
            return;
        case OpenFile::Result::Busy:
        case OpenFile::Result::Failed:
            throw ConnectionFailed(error);
        case OpenFile::Result::NotFound:
            break;
        }
    }
    state.status = "-1 UNABLE TO OPEN";
    log.append(" File not found");
}

// "INFO": a fixed media record around the local time.
void sendInfo(Connection& connection, ConnectionState& state, const ServerContext& context)
{
    DebugLog& log = *context.log;
    log.append("reading INFO param");
    log.append(" param " + ReadParameter(connection));

    char time[64] = {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::strftime(time, sizeof time, "%X", &local);

    state.payload = std::string("<media><share>scary</share><title>") + time
        + "</title><artists>me</artists><summary>duno</summary></media>";
    state.status = okStatus(static_cast<std::int64_t>(state.payload.size()));
    state.EndsConnection = true;
}

// Reads up to `count` bytes at the file's position; -1 when the read fails.
std::int64_t readFully(int fd, char* into, std::size_t count)
{
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(fd, into + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<std::int64_t>(done);
}

constexpr std::size_t kCopyLimit = 64 * 1024;

// "READ" offset,count: the file is repositioned only when the offset is not
// where the previous read ended, so reading front to back never seeks.
//
// Small reads are copied through ReadBuffer: one read() and the gathered
// reply cost less than a stat and sendfile. Large reads go from the page cache
// straight to the socket when the reply is sent (a copy would halve their
// throughput), so their count is what the file holds now from the offset on;
// a file that shrinks or fails between here and the send ends the
// connection, the client seeing a short reply.
void readFile(Connection& connection, ConnectionState& state, const ServerContext& context)
{
    std::string parameter = ReadParameter(connection);
    if (!state.openFile.isOpen()) {
        state.status = "-1 READ FAILED";
        return;
    }
    const std::int64_t offset = FieldToInt64(TakeField(parameter));
    const std::int32_t count = FieldToInt32(TakeField(parameter));
    if (offset < 0 || count < 0) {
        state.status = "-1 READ FAILED";
        return;
    }
    const int fd = state.openFile.fd();
    if (offset != state.position) {
        if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
            state.status = "-1 READ FAILED";
            return;
        }
        state.position = offset;
    }
    const auto wanted = std::min<std::size_t>(static_cast<std::size_t>(count), ConnectionState::kReadBufferSize);
    std::int64_t n;
    if (wanted <= kCopyLimit) {
        n = readFully(fd, state.ReadBuffer.get(), wanted);
    } else {
        struct stat info {};
        n = ::fstat(fd, &info) == 0
            ? std::clamp<std::int64_t>(info.st_size - offset, 0, static_cast<std::int64_t>(wanted))
            : -1;
        state.dataFile = fd;
    }
    if (n < 0) {
        state.dataFile = -1;
        state.status = "-1 READ FAILED";
        return;
    }
    state.position += n;
    if (state.statusPanel != 0 && context.display)
        context.display->setProgress(state.statusPanel, state.position);
    state.status = okStatus(n);
    state.dataCount = n;
}

// "TELL": where the open file's read position stands.
void tellPosition(Connection&, ConnectionState& state, const ServerContext&)
{
    const off_t position = state.openFile.isOpen() ? ::lseek(state.openFile.fd(), 0, SEEK_CUR) : -1;
    state.status = position >= 0 ? okStatus(position) : "-1 TELL FAILED";
}

// "CLSE": the last request of a transfer; the panel goes when the loop ends.
void closeFile(Connection&, ConnectionState& state, const ServerContext&)
{
    state.openFile.close();
    state.status = "0 OK";
    state.EndsConnection = true;
}

void debugCommand(Connection&, ConnectionState& state, const ServerContext&)
{
    state.status = "0 OK";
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
