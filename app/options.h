// The program's command line: what to run, on which port, with which store folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "catalogue/expected.h"

// The command line, in full:
//
//   reelhouse [--store DIR] [--port N] [--headless]
//   reelhouse [--store DIR] shares list
//   reelhouse [--store DIR] shares add FOLDER MASK
//   reelhouse [--store DIR] shares remove N
//   reelhouse --version | --help
//
// Options may come before or after the words, as "--store DIR" or
// "--store=DIR". "--" ends the options, so a FOLDER or MASK that starts with
// "-" can still be given. `--port` takes 1 to 65535 and is meaningless with
// `shares`; N of `shares remove` counts from 1, as `shares list` prints it.
// Anything else is a usage error: one line, and exit status 2.
namespace options {

enum class Mode { Window, Headless, SharesList, SharesAdd, SharesRemove, Version, Help };

struct Options {
    Mode mode = Mode::Window;
    std::optional<std::uint16_t> port;                // --port N; the listener's default without
    std::optional<std::filesystem::path> storeFolder; // --store DIR
    std::string folder;                               // shares add
    std::string mask;                                 // shares add
    int index = 0;                                    // shares remove, from 1
};

// A failure's message is one line, without the program's name.
Expected<Options> parse(int argc, const char* const* argv);

// The text of --help.
extern const char* const kUsage;

constexpr int kUsageExitStatus = 2;

} // namespace options
