// The program's command line.
#include "app/options.h"

#include "app/store_location.h"

#include <charconv>
#include <string_view>
#include <vector>

namespace options {

#ifdef _WIN32
#define STORE_CHOICE "[--store DIR]"
#define SYSTEM_OPTION ""
#else
#define STORE_CHOICE "[--store DIR | --system]"
// Empty on Windows, so kUsage loses these two lines without an #if inside the text. Each line must
// keep its own \n, because the literals are joined with nothing between them.
#define SYSTEM_OPTION                                                                                                  \
    "  --system      the system service's folder list,\n"                                                           \
    "                /var/lib/reelhouse/directories.cds\n"
#endif

// One literal, joined at compile time from its pieces and the two macros above. The numbers in it
// (1400, 8200, 250 bytes) are plain text tied to no constant, so a change to one of those limits
// has to be repeated here. The extern declaration in options.h gives this const pointer external
// linkage; without it, main.cpp could not link to it.
const char* const kUsage =
    "usage: reelhouse " STORE_CHOICE " [--port N] [--headless]\n"
    "       reelhouse " STORE_CHOICE " [-0] shares list|add|remove ...\n"
    "       reelhouse " STORE_CHOICE " [-0] settings list|get|set|reset ...\n"
    "       reelhouse --version | --help\n"
    "\n"
    "Shares the files of the chosen folders with the media players of the network:\n"
    "over UPnP/DLNA (SSDP discovery on 1900/udp, media over HTTP on port 8200/tcp,\n"
    "the device description on port 8201/tcp) for televisions, VLC, Kodi and\n"
    "phones, and over its own protocol on TCP port 1400.\n"
    "\n"
    "  --headless    no window: the server alone, its log on standard error;\n"
    "                SIGTERM or SIGINT stops it\n"
    "  --port N      listen on port N (1 to 65535) instead of 1400\n"
    "  --store DIR   keep the folder list in DIR/directories.cds (DIR is made\n"
    "                when missing); by default beside the program when that\n"
    "                folder is writable or holds the file, else in\n"
    "                $XDG_CONFIG_HOME/reelhouse (~/.config/reelhouse)\n"
    SYSTEM_OPTION
    "  -0            shares and settings: end every field with a NUL byte\n"
    "                instead of a tab or a line end, bytes as stored\n"
    "  --version     print the version\n"
    "  --help        this text\n"
    "\n"
    "  shares list                the shared folders, numbered from 1\n"
    "  shares add FOLDER MASK     share the files of FOLDER that match MASK\n"
    "                             (* any run, ? one character, e.g. \"*.avi\")\n"
    "  shares remove N            stop sharing folder N of the list\n"
    "  settings list              every setting: name, value, what it is\n"
    "  settings get NAME          one setting's value\n"
    "  settings set NAME VALUE    change a setting (numbers within their range;\n"
    "                             true or false for a switch; interface names\n"
    "                             or IPv4 addresses for \"Listen on\", empty: all)\n"
    "  settings reset NAME        a setting back to its default\n"
    "\n"
    "A running server picks up what shares and settings change. On a terminal,\n"
    "control bytes in folders and masks show as \\xNN. Exit status: 0 done,\n"
    "1 failed (the store file busy, unreadable or not writable, a port taken),\n"
    "2 bad command line (also: an unknown setting, a value out of range, a\n"
    "folder or mask over 250 bytes; nothing is written then).\n";

#undef STORE_CHOICE
#undef SYSTEM_OPTION

// run() in main.cpp uses this to tell locate() that a command is asking, to print the store line
// at once and to leave the open file limit alone. A new command mode has to be added here, since
// default counts it as a server mode.
bool isStoreCommand(Mode mode) {
    switch (mode) {
    case Mode::SharesList:
    case Mode::SharesAdd:
    case Mode::SharesRemove:
    case Mode::SettingsList:
    case Mode::SettingsGet:
    case Mode::SettingsSet:
    case Mode::SettingsReset:
        return true;
    default:
        return false;
    }
}

namespace {

// Returns a bare Failure, which converts to Expected<void> as well as Expected<Options>, so the
// sub-parsers and parse() can all return it directly. The program's name is left out because
// main.cpp puts it in front.
Failure usage(std::string message) {
    return Failure{std::move(message) + " (try --help)"};
}

// The whole text must be one decimal number within lowest to highest, both included. from_chars
// skips no spaces and takes no plus sign, so " 80" and "+80" fail, while "0080" gives 80.
std::optional<int> parseNumber(std::string_view text, int lowest, int highest) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // "80x" parses as 80 but stops at the x, so end falls short of the text's end and it is
    // refused. A number too large for int comes back as an error, not as a wrapped value.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (value < lowest || value > highest) return std::nullopt;
    return value;
}

// `shares list | add FOLDER MASK | remove N`, words[0] being "shares".
Expected<void> parseShares(const std::vector<std::string>& words, Options& result) {
    if (words.size() < 2) return usage("shares: expected list, add or remove");
    const std::string& verb = words[1];
    // Arguments after the verb: "shares add /srv *.avi" has four words, so given is 2. Each branch
    // checks it before reading words[2] or words[3].
    const std::size_t given = words.size() - 2;
    if (verb == "list") {
        if (given != 0) return usage("shares list takes nothing more");
        result.mode = Mode::SharesList;
    } else if (verb == "add") {
        if (given != 2) return usage("shares add: expected FOLDER MASK");
        if (words[2].empty() || words[3].empty()) return usage("shares add: FOLDER and MASK must not be empty");
        result.mode = Mode::SharesAdd;
        result.folder = words[2];
        result.mask = words[3];
    } else if (verb == "remove") {
        if (given != 1) return usage("shares remove: expected N");
        // The upper bound only keeps N well inside int; how many folders the list holds is not
        // known here.
        const auto index = parseNumber(words[2], 1, 1 << 30);
        if (!index) return usage("shares remove: bad number \"" + words[2] + "\"");
        result.mode = Mode::SharesRemove;
        result.index = *index;
    } else {
        return usage("shares: unknown action \"" + verb + "\"");
    }
    return Done();
}

// `settings list | get NAME | set NAME VALUE | reset NAME`, words[0] being "settings".
Expected<void> parseSettings(const std::vector<std::string>& words, Options& result) {
    struct Verb {
        const char* name;
        Mode mode;
        std::size_t words; // after the verb
        const char* expected;
    };
    // The word count drives both the check and the copying below, so a new verb with up to two
    // arguments needs only a row here.
    static constexpr Verb kVerbs[] = {
        {"list", Mode::SettingsList, 0, "settings list takes nothing more"},
        {"get", Mode::SettingsGet, 1, "settings get: expected NAME"},
        {"set", Mode::SettingsSet, 2, "settings set: expected NAME VALUE"},
        {"reset", Mode::SettingsReset, 1, "settings reset: expected NAME"},
    };
    if (words.size() < 2) return usage("settings: expected list, get, set or reset");
    for (const Verb& verb : kVerbs) {
        if (words[1] != verb.name) continue;
        // An exact match makes words[2] and words[3] safe to read below. An empty VALUE still
        // counts as a word, so `settings set "Listen on" ""` passes with an empty settingValue.
        if (words.size() - 2 != verb.words) return usage(verb.expected);
        result.mode = verb.mode;
        if (verb.words >= 1) result.settingName = words[2];
        if (verb.words >= 2) result.settingValue = words[3];
        return Done();
    }
    return usage("settings: unknown action \"" + words[1] + "\"");
}

} // namespace

// Works in two steps: the loop sorts argv into options and words, then the checks below judge the
// combination. A bad option therefore fails even beside --help, and options may stand on either
// side of the words. When an option is repeated, the last value wins.
Expected<Options> parse(int argc, const char* const* argv) {
    Options result;
    bool headless = false;
    bool version = false;
    bool help = false;
    bool storeGiven = false;
    std::vector<std::string> words;

    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // An empty argument or a lone "-" is a word, not an option. After "--" everything is a
        // word, including a second "--".
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            words.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        std::string_view name = arg;
        std::optional<std::string_view> value;
        // Split at the first "=", so "--store=a=b" gives the folder "a=b". Short options are not
        // split: "-0=x" stays whole and ends as an unknown option.
        if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        const bool takesValue = name == "--store" || name == "--port";
        if (!takesValue && value) return usage("option " + std::string(name) + " takes no value");
        if (takesValue && !value) {
            if (i + 1 >= argc) return usage("option " + std::string(name) + " needs a value");
            // Takes the next argument whatever it looks like: "--port --headless" reports a bad
            // port "--headless".
            value = argv[++i];
        }

        if (name == "--headless") {
            headless = true;
        } else if (name == "--version") {
            version = true;
        } else if (name == "--help" || name == "-h") {
            help = true;
        } else if (name == "--store") {
            if (value->empty()) return usage("option --store needs a folder");
            result.storeFolder = std::filesystem::path(std::string(*value));
            storeGiven = true;
#ifndef _WIN32 // the Windows build has no system service
        } else if (name == "--system") {
            result.systemStore = true;
#endif
        } else if (name == "-0") {
            result.nulSeparated = true;
        } else if (name == "--port") {
            const auto port = parseNumber(*value, 1, 65535);
            if (!port) return usage("bad port \"" + std::string(*value) + "\" (1 to 65535)");
            // The range check above makes this narrowing lossless.
            result.port = static_cast<std::uint16_t>(*port);
        } else {
            return usage("unknown option " + std::string(arg));
        }
    }

    // Answered before the combination checks, so --help works beside options that exclude each
    // other.
    if (help) {
        result.mode = Mode::Help;
        return result;
    }
    if (storeGiven && result.systemStore) return usage("--store and --system name two folder lists: give one");
    // Must follow the check above, as it replaces whatever storeFolder held.
    if (result.systemStore) result.storeFolder = std::filesystem::path(store_location::kSystemFolder);
    if (version) {
        result.mode = Mode::Version;
        return result;
    }

    // Words are first looked at here, so --version ignores any that were given.
    if (words.empty()) {
        if (result.nulSeparated) return usage("-0 goes only with shares and settings");
        result.mode = headless ? Mode::Headless : Mode::Window;
        return result;
    }
    const std::string& command = words[0];
    if (command != "shares" && command != "settings") return usage("unknown command \"" + command + "\"");
    if (headless) return usage("--headless does not go with " + command);
    // Tests whether a port was given, not its value, so even "--port 1400" is refused with a
    // command.
    if (result.port) return usage("--port does not go with " + command);
    const Expected<void> read = command == "shares" ? parseShares(words, result) : parseSettings(words, result);
    // Passes on only the failure, since an Expected<void> is not an Expected<Options>; the partly
    // filled result is dropped.
    if (!read) return read.failure();
    return result;
}

} // namespace options
