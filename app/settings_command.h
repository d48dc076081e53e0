// `reelhouse settings list|get|set|reset`: the settings of "Extra Options" from the command line.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace store_command {
class Output;
}

// The settings are those of catalogue/settings.h, with its names, ranges and
// text forms; NAME is a setting's stored name ("http_port") or, regardless of
// case, its label in the window ("HTTP port"). Each command works on the store
// file as `shares` does (store_command.h): a missing file holds the defaults,
// one that cannot be read is refused and left as it is, changes are saved
// under the store's lock with the rows of the list and the other settings
// (names this version does not know included) kept as they are.
//
//   list          one record per setting: NAME, VALUE, and the label with its
//                 range, unit and default ("HTTP port (1 to 65535, default 8200)")
//   get NAME      one record: VALUE
//   set NAME V    V within the setting's range ("true"/"false", "on"/"off" or
//                 1/0 for a switch); prints "set NAME" and the value, or
//                 "already NAME" when it was in force (nothing is written then)
//   reset NAME    drops the setting's stored row, so it takes its default
//                 (and a later version's); prints "reset NAME" and the default
//
// VALUE is the stored text form: a number, "true" or "false", or for "Listen
// on" its list in normal form ("eth0, 192.168.1.20"; empty: every
// interface), checked for its form only (whether the names and addresses
// exist is for the server to say when it applies them). An unknown NAME
// or a VALUE out of range is one line on `err` and exit status 2, with
// nothing written; a store that cannot be read or written is exit status 1.
namespace settings_command {

int list(const std::filesystem::path& storePath, store_command::Output& out, std::FILE* err);
int get(const std::filesystem::path& storePath, const std::string& name, store_command::Output& out, std::FILE* err);
int set(const std::filesystem::path& storePath, const std::string& name, const std::string& value,
        store_command::Output& out, std::FILE* err);
int reset(const std::filesystem::path& storePath, const std::string& name, store_command::Output& out,
          std::FILE* err);

} // namespace settings_command
