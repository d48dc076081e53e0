// What `reelhouse shares` and `reelhouse settings` share: their output, and reading and updating the store.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "catalogue/expected.h"

namespace directory_store {
struct Contents;
}

namespace store_command {

// The records a command prints on standard output:
//
//   - by default, fields separated by a tab, each record ending in a line
//     feed; when the stream is a terminal, bytes below 0x20, 0x7F and the C1
//     controls in a field show as \xNN (as reelhouse-client and the log show
//     them), so that a folder's name never acts on the terminal and a record
//     stays one line;
//   - with -0, every field ends in a NUL byte instead, bytes exactly as
//     stored, for `xargs -0 -n FIELDS`.
class Output {
public:
    Output(std::FILE* out, bool nulSeparated);
    void record(std::initializer_list<std::string_view> fields);

private:
    std::FILE* out_;
    bool nulSeparated_;
    bool terminal_;
};

// One line on `err`: "reelhouse: " and `message`, control bytes shown as \xNN.
void complain(std::FILE* err, std::string_view message);

// What the store file holds; nothing when it does not exist; nullopt (with
// the reason told on `err`) when it exists but cannot be read.
std::optional<directory_store::Contents> read(const std::filesystem::path& storePath, std::FILE* err);

// Changes the store file under its lock (directory_store::update), then gives
// it back to its owner when root wrote another user's store (the system
// service's, say), so that the server can still save it. When the file
// changed and a server holds the store (server_lock.h), says on `err` that it
// picks the change up (its store watcher re-reads the file); a store no
// server runs on gets no such line. False, after the
// reason on `err` ("...; nothing changed"), when the store could not be read
// or written or `change` refused.
bool update(const std::filesystem::path& storePath,
            const std::function<Expected<void>(directory_store::Contents&)>& change, std::FILE* err);

} // namespace store_command
