// The program's command line.
#include "app/options.h"

#include <charconv>
#include <string_view>
#include <vector>

namespace options {

const char* const kUsage =
    "usage: reelhouse [--store DIR] [--port N] [--headless]\n"
    "       reelhouse [--store DIR] shares list\n"
    "       reelhouse [--store DIR] shares add FOLDER MASK\n"
    "       reelhouse [--store DIR] shares remove N\n"
    "       reelhouse --version | --help\n"
    "\n"
    "Serves the files of the shared folders on TCP port 1400.\n"
    "\n"
    "  --headless    no window: the server alone, its log on standard error;\n"
    "                SIGTERM or SIGINT stops it\n"
    "  --port N      listen on port N (1 to 65535) instead of 1400\n"
    "  --store DIR   keep the folder list in DIR/directories.cds (DIR is made\n"
    "                when missing); by default beside the program when that\n"
    "                folder is writable or holds the file, else in\n"
    "                $XDG_CONFIG_HOME/reelhouse (~/.config/reelhouse)\n"
    "  --version     print the version\n"
    "  --help        this text\n"
    "\n"
    "  shares list                the shared folders, numbered from 1\n"
    "  shares add FOLDER MASK     share the files of FOLDER that match MASK\n"
    "                             (* any run, ? one character, e.g. \"*.avi\")\n"
    "  shares remove N            stop sharing folder N of the list\n"
    "\n"
    "A running server picks up what shares changes. Exit status: 0 done,\n"
    "1 failed (the store file busy, unreadable or not writable, a port taken),\n"
    "2 bad command line.\n";

namespace {

Failure usage(std::string message) {
    return Failure{std::move(message) + " (try --help)"};
}

std::optional<int> parseNumber(std::string_view text, int lowest, int highest) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (value < lowest || value > highest) return std::nullopt;
    return value;
}

} // namespace

Expected<Options> parse(int argc, const char* const* argv) {
    Options result;
    bool headless = false;
    bool version = false;
    bool help = false;
    std::vector<std::string> words;

    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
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
        if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        const bool takesValue = name == "--store" || name == "--port";
        if (!takesValue && value) return usage("option " + std::string(name) + " takes no value");
        if (takesValue && !value) {
            if (i + 1 >= argc) return usage("option " + std::string(name) + " needs a value");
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
        } else if (name == "--port") {
            const auto port = parseNumber(*value, 1, 65535);
            if (!port) return usage("bad port \"" + std::string(*value) + "\" (1 to 65535)");
            result.port = static_cast<std::uint16_t>(*port);
        } else {
            return usage("unknown option " + std::string(arg));
        }
    }

    if (help) {
        result.mode = Mode::Help;
        return result;
    }
    if (version) {
        result.mode = Mode::Version;
        return result;
    }

    if (words.empty()) {
        result.mode = headless ? Mode::Headless : Mode::Window;
        return result;
    }
    if (words[0] != "shares") return usage("unknown command \"" + words[0] + "\"");
    if (headless) return usage("--headless does not go with shares");
    if (result.port) return usage("--port does not go with shares");
    if (words.size() < 2) return usage("shares: expected list, add or remove");

    const std::string& verb = words[1];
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
        const auto index = parseNumber(words[2], 1, 1 << 30);
        if (!index) return usage("shares remove: bad number \"" + words[2] + "\"");
        result.mode = Mode::SharesRemove;
        result.index = *index;
    } else {
        return usage("shares: unknown action \"" + verb + "\"");
    }
    return result;
}

} // namespace options
