// The command table: each 4-byte command name and the handler that answers it.
#pragma once

#include <array>
#include <string_view>

class Connection;
struct ConnectionState;
struct Reply;
struct ServerContext;

// A handler reads its parameter (if any) from the connection, acts on the
// connection's state and returns the reply to send. It throws ConnectionFailed
// to end the connection without a reply.
using CommandHandler = Reply (*)(Connection&, ConnectionState&, const ServerContext&);

struct Command {
    std::string_view name; // exactly 4 bytes
    CommandHandler handler;
};

struct CommandTable {
    const Command* begin;
    const Command* end;
    // The handler for exactly these 4 bytes, or nullptr.
    CommandHandler find(std::string_view name) const;
};

// "*CAT", "OPEN", "INFO", "READ", "TELL", "CLSE" and "DBUG".
const CommandTable& BuiltInCommands();
