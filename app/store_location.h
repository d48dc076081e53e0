// Where the folder list's store file lives: beside the program, or in the user's configuration folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "catalogue/expected.h"

// The store file is "directories.cds" in one folder, the first that applies:
//
//   1. the folder given with --store DIR, or the system service's folder
//      (kSystemFolder) with --system, which must exist (the package makes it);
//   2. the executable's own folder, when it already holds the file, or when it
//      is writable and is not one of the system's program folders (/usr/bin
//      and its kind, which root can write but no program should): a portable
//      copy, the build folder, an unpacked zip;
//   3. the user's configuration folder: $XDG_CONFIG_HOME/reelhouse (an
//      absolute XDG_CONFIG_HOME only), else ~/.config/reelhouse; on Windows
//      %APPDATA%\Reelhouse.
//
// The folder of 1 (--store) and 3 is made when it is missing; that of 2 exists.
//
// `shares` and `settings` run by root or by the system service's user, with
// neither --store nor --system, are refused while the system service's folder
// exists and the store file rule 2 or 3 gives does not: such a run would most
// likely write a list nobody serves (root's own, or one in the service user's
// home) instead of the service's. The one-line refusal names both choices.
namespace store_location {

// The system service's store folder: the unit's --store, the package's state folder.
inline constexpr const char* kSystemFolder = "/var/lib/reelhouse";
// The user the system service runs as.
inline constexpr const char* kSystemUser = "reelhouse";

enum class Source { Option, System, BesideProgram, ConfigFolder };

// What the store is wanted for, besides --store.
struct Use {
    bool systemStore = false;  // --system: the store option is kSystemFolder
    bool storeCommand = false; // shares or settings, rather than a server
};

// What the rule looks at, gathered from the environment and the file system.
struct Facts {
    std::optional<std::filesystem::path> storeOption;
    std::filesystem::path programFolder;
    bool programFolderHoldsStore = false;
    bool programFolderWritable = false;
    bool programFolderIsSystem = false;
    std::optional<std::filesystem::path> configFolder; // none when no home can be found
    bool configFolderHoldsStore = false;
    Use use;
    bool administrator = false;     // root, or kSystemUser
    bool systemStoreExists = false; // kSystemFolder is a folder
};

// Why no store could be chosen; `ambiguous` is the refusal above, a fault of
// the command line (exit status 2) rather than of the system.
struct LocateFailure : Failure {
    bool ambiguous = false;
};

struct Choice {
    std::filesystem::path folder;
    Source source = Source::Option;
};

// The rule itself: a choice, or why none can be made.
Expected<Choice, LocateFailure> choose(const Facts& facts);

// The facts for this process, with `storeOption` from the command line.
Facts gather(const std::optional<std::filesystem::path>& storeOption, Use use = {});

// Makes the chosen folder when it is missing (never kSystemFolder, which the
// package makes); returns the store file's path.
Expected<std::filesystem::path> prepare(const Choice& choice);

// "/home/ann/.config/reelhouse/directories.cds (the configuration folder)": the
// line the program shows on standard error and in its log.
std::string describe(const std::filesystem::path& storePath, Source source);

// gather() + choose() + prepare(), for the program's start.
struct Located {
    std::filesystem::path storePath;
    Source source = Source::Option;
};
// Where the players' side keeps its cache of media details: beside the store
// for the system service (--system, or --store naming kSystemFolder, as its
// unit does), else empty, for the per-user cache folder
// ($XDG_CACHE_HOME/reelhouse).
std::filesystem::path detailsCache(const Located& store);

Expected<Located, LocateFailure> locate(const std::optional<std::filesystem::path>& storeOption, Use use = {});

} // namespace store_location
