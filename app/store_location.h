// Where the folder list's store file lives: beside the program, or in the user's configuration folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "catalogue/expected.h"

// The store file is "directories.cds" in one folder, the first that applies:
//
//   1. the folder given with --store DIR;
//   2. the executable's own folder, when it already holds the file, or when it
//      is writable and is not one of the system's program folders (/usr/bin
//      and its kind, which root can write but no program should): a portable
//      copy, the build folder, an unpacked zip;
//   3. the user's configuration folder: $XDG_CONFIG_HOME/reelhouse (an
//      absolute XDG_CONFIG_HOME only), else ~/.config/reelhouse; on Windows
//      %APPDATA%\Reelhouse.
//
// The folder of 1 and 3 is made when it is missing; that of 2 exists.
namespace store_location {

enum class Source { Option, BesideProgram, ConfigFolder };

// What the rule looks at, gathered from the environment and the file system.
struct Facts {
    std::optional<std::filesystem::path> storeOption;
    std::filesystem::path programFolder;
    bool programFolderHoldsStore = false;
    bool programFolderWritable = false;
    bool programFolderIsSystem = false;
    std::optional<std::filesystem::path> configFolder; // none when no home can be found
};

struct Choice {
    std::filesystem::path folder;
    Source source = Source::Option;
};

// The rule itself: a choice, or why none can be made.
Expected<Choice> choose(const Facts& facts);

// The facts for this process, with `storeOption` from the command line.
Facts gather(const std::optional<std::filesystem::path>& storeOption);

// Makes the chosen folder when it is missing; returns the store file's path.
Expected<std::filesystem::path> prepare(const Choice& choice);

// "/home/ann/.config/reelhouse/directories.cds (the configuration folder)": the
// line the program shows on standard error and in its log.
std::string describe(const std::filesystem::path& storePath, Source source);

// gather() + choose() + prepare(), for the program's start.
struct Located {
    std::filesystem::path storePath;
    Source source = Source::Option;
};
Expected<Located> locate(const std::optional<std::filesystem::path>& storeOption);

} // namespace store_location
