// One client conversation, from handshake to close, and the state it keeps.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "server/catalogue_reply.h"
#include "server/framing.h"
#include "server/open_files.h"
#include "server/server_limits.h"
#include "server/transfer_display.h"

class Connection;
class DebugLog;
class RefusalLog;
class ShareCatalogue;
struct CommandTable;

// What every connection of one server shares. The listener owns it through a
// shared_ptr that each connection thread holds too, so it outlives them all.
struct ServerContext {
    std::shared_ptr<DebugLog> log;
    std::shared_ptr<TransferDisplay> display;
    std::shared_ptr<const ShareCatalogue> catalogue;
    // The "*CAT" reply of the catalogue's latest snapshot.
    std::shared_ptr<CatalogueReplies> catalogueReplies = std::make_shared<CatalogueReplies>();
    const CommandTable* commands = nullptr; // nullptr: the built-in command set
    // Told of every refused "OPEN" and every connection closed at the
    // per-client cap; may be null.
    std::shared_ptr<RefusalLog> refusals = nullptr;
    std::chrono::milliseconds readWait = framing::kReadWait;
    std::chrono::milliseconds writeStall = framing::kWriteStall;
    std::shared_ptr<ServerLimits> limits = std::make_shared<ServerLimits>();
};

// The private state of one connection, living exactly as long as one run of
// the handler.
struct ConnectionState {
    static constexpr std::size_t kReadBufferSize = framing::kReadLimit;

    OpenFile openFile;              // the file of the last successful "OPEN"
    std::int64_t position = 0;      // where the open file's read position stands
    TransferHandle statusPanel = 0; // its panel, 0 when none
    // Allocated once per connection, at its first small "READ" (a connection
    // that only fetches the catalogue never needs it); small "READ"s copy
    // through it, large ones go from the file to the socket directly.
    // Untouched pages cost no resident memory.
    std::unique_ptr<char[]> readBuffer;

    char* readBufferData()
    {
        if (!readBuffer)
            readBuffer = std::make_unique_for_overwrite<char[]>(kReadBufferSize);
        return readBuffer.get();
    }
};

// The answer to one request, built fresh by its handler: the status, then the
// payload, then `dataCount` bytes of data taken from where `data` says. A reply
// framed once for many requests (the catalogue's) is sent from `framed`
// instead, status field and payload as they are.
struct Reply {
    enum class Data {
        None,       // no data bytes
        ReadBuffer, // the first dataCount bytes of the connection's read buffer
        OpenFile,   // dataCount bytes of the open file from `fileOffset`
    };

    std::string status = "-1 UNKNOWN ERROR";
    std::string payload;
    Data data = Data::None;
    std::int64_t dataCount = 0;
    std::int64_t fileOffset = 0;
    std::string_view framed;                  // when not empty: the whole reply
    std::shared_ptr<const void> framedOwner;  // keeps `framed` alive
    bool endsConnection = false; // the connection closes once this reply is sent
};

// Closes the open file and removes its panel, if there are any.
void ReleaseTransfer(ConnectionState& state, const ServerContext& context);

// Runs the whole conversation on the calling thread: handshake, command loop,
// and the release of the open file and panel on every way out. Logs every
// stage, "Disconnected" last. Never throws. The caller closes the socket
// after it returns (the listener does at once).
void RunConnection(Connection& connection, const ServerContext& context);
