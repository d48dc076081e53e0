// The program's command line: what to run, on which port, with which store folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "catalogue/expected.h"

// The command line, in full:
//
//   reelhouse [--store DIR | --system] [--port N] [--headless]
//   reelhouse [--store DIR | --system] [-0] shares list
//   reelhouse [--store DIR | --system] [-0] shares add FOLDER MASK
//   reelhouse [--store DIR | --system] [-0] shares remove N
//   reelhouse [--store DIR | --system] [-0] settings list
//   reelhouse [--store DIR | --system] [-0] settings get NAME
//   reelhouse [--store DIR | --system] [-0] settings set NAME VALUE
//   reelhouse [--store DIR | --system] [-0] settings reset NAME
//   reelhouse --version | --help
//
// Options may come before or after the words, as "--store DIR" or
// "--store=DIR". "--" ends the options, so a FOLDER, MASK or VALUE that
// starts with "-" can still be given. `--system` is the system service's
// store folder (store_location::kSystemFolder) and not an option of the Windows build;
// it and `--store` exclude each other. `--port` takes 1 to 65535 and is
// meaningless with the commands; `-0` (NUL-separated output) goes only with
// them. N of `shares remove` counts from 1, as `shares list` prints it. NAME
// and VALUE are checked by the settings command, which knows the settings.
// Anything else is a usage error: one line, and exit status 2.
namespace options {

enum class Mode {
    Window,
    Headless,
    SharesList,
    SharesAdd,
    SharesRemove,
    SettingsList,
    SettingsGet,
    SettingsSet,
    SettingsReset,
    Version,
    Help,
};

// True for the modes that edit or read the store and exit: `shares` and `settings`.
bool isStoreCommand(Mode mode);


struct Options {
    Mode mode = Mode::Window;
    std::optional<std::uint16_t> port;                // --port N; the listener's default without
    std::optional<std::filesystem::path> storeFolder; // --store DIR, or store_location::kSystemFolder
    bool systemStore = false;                         // --system
    bool nulSeparated = false;                        // -0
    std::string folder;                               // shares add
    std::string mask;                                 // shares add
    int index = 0;                                    // shares remove, from 1
    std::string settingName;                          // settings get, set, reset
    std::string settingValue;                         // settings set
};

// A failure's message is one line, without the program's name.
Expected<Options> parse(int argc, const char* const* argv);

// The text of --help.
extern const char* const kUsage;

constexpr int kUsageExitStatus = 2;

} // namespace options
