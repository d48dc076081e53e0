// reelhouse-client: lists, downloads and queries what a media server shares.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "client/protocol_client.h"
#include "protocol/framing_constants.h"
#include "server/log_text.h"
#include "tools/arguments.h"
#include "tools/client_files.h"

namespace {

using Kind = ClientError::Kind;
using Clock = std::chrono::steady_clock;


constexpr const char* kUsage =
    "usage: reelhouse-client [-p PORT] [-t SECONDS] [-0] cat HOST\n"
    "       reelhouse-client [-p PORT] [-t SECONDS] get HOST PATH [-o FILE]\n"
    "       reelhouse-client [-p PORT] [-t SECONDS] info HOST\n"
    "\n"
    "  cat    print the catalogue, one path per line, bytes as received (on a\n"
    "         terminal, control bytes are shown as \\xNN instead)\n"
    "  get    download PATH (a path the catalogue lists) to FILE, by default its\n"
    "         name without folder in the current folder; the file appears under\n"
    "         that name only once it is complete\n"
    "  info   print the server's media information record\n"
    "\n"
    "  -p PORT      server port (default 1400)\n"
    "  -t SECONDS   give up when the server stays silent this long (default 10)\n"
    "  -o FILE      where get writes the file\n"
    "  -0           cat: end each path with a NUL byte instead of a line feed,\n"
    "               bytes always as received (for xargs -0)\n"
    "  --help       this text\n"
    "\n"
    "exit status: 0 done, 2 bad command line, 3 connection refused, lost or\n"
    "silent, 4 malformed or short reply, 5 the server refused the request\n"
    "(its \"-1 ...\" status is shown), 6 the local file could not be written\n";

struct Options {
    std::string command;
    std::string host;
    std::string path;
    std::string output;
    std::uint16_t port = 1400;
    std::chrono::milliseconds timeout{10000};
    bool nulSeparated = false;
};

[[noreturn]] void usageError(const std::string& message)
{
    throw ClientError(Kind::Usage, message + " (try --help)");
}

Options parseOptions(int argc, char** argv)
{
    Options options;
    std::vector<std::string> words;
    const auto missing = [](const std::string& arg) { usageError("option " + arg + " needs a value"); };
    forEachArgument(argc, argv, missing, [&](const std::string& arg, const ArgumentValue& value) {
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (arg == "-p") {
            const std::string text = value();
            char* end = nullptr;
            const long port = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || port < 1 || port > 65535)
                usageError("bad port \"" + text + "\"");
            options.port = static_cast<std::uint16_t>(port);
        } else if (arg == "-t") {
            const std::string text = value();
            char* end = nullptr;
            const double secondsValue = std::strtod(text.c_str(), &end);
            if (text.empty() || *end != '\0' || !(secondsValue > 0) || secondsValue > 86400)
                usageError("bad timeout \"" + text + "\"");
            options.timeout = std::chrono::milliseconds(std::max<long>(1, static_cast<long>(secondsValue * 1000)));
        } else if (arg == "-o") {
            options.output = value();
        } else if (arg == "-0") {
            options.nulSeparated = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            usageError("unknown option " + arg);
        } else {
            words.push_back(arg);
        }
    });
    if (words.empty())
        usageError("no command given");
    options.command = words[0];
    const std::size_t wanted = options.command == "get" ? 3 : 2;
    if (options.command != "cat" && options.command != "get" && options.command != "info")
        usageError("unknown command \"" + options.command + "\"");
    if (words.size() != wanted)
        usageError(options.command + ": expected " + (wanted == 3 ? "HOST PATH" : "HOST"));
    if (!options.output.empty() && options.command != "get")
        usageError("-o is for get only");
    if (options.nulSeparated && options.command != "cat")
        usageError("-0 is for cat only");
    options.host = words[1];
    if (wanted == 3)
        options.path = words[2];
    return options;
}

// Server bytes shown on a terminal must not act on it: control bytes as \xNN.
std::string forTerminal(const std::string& text, std::FILE* stream)
{
    return isTerminal(stream) ? log_text::Showable(text, std::string::npos) : text;
}

void writeOut(const std::string& bytes)
{
    writeStream(stdout, bytes);
}

int listCatalogue(const Options& options)
{
    ProtocolClient client(options.host, options.port, options.timeout);
    client.greet();
    client.send("*CAT");
    const std::int64_t length = client.readStatus("*CAT");
    const std::string payload = client.readText(static_cast<std::size_t>(length), "*CAT");
    std::string out;
    for (const std::string& path : ParseCatalogue(payload)) {
        if (options.nulSeparated)
            out.append(path).push_back('\0');
        else
            out.append(forTerminal(path, stdout)).append("\n");
    }
    writeOut(out);
    return 0;
}

int showInfo(const Options& options)
{
    ProtocolClient client(options.host, options.port, options.timeout);
    client.greet();
    client.send("INFO", "");
    const std::int64_t length = client.readStatus("INFO");
    writeOut(forTerminal(client.readText(static_cast<std::size_t>(length), "INFO"), stdout) + "\n");
    return 0;
}

// --- get ----------------------------------------------------------------------

std::string clockText(double seconds)
{
    const long total = static_cast<long>(seconds + 0.5);
    char text[32];
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    return text;
}

// A one-line progress bar on a terminal, redrawn at most ten times a second.
class ProgressBar {
public:
    explicit ProgressBar(std::int64_t size) : size_(size), enabled_(isTerminal(stderr)) {}

    void update(std::int64_t done, bool force = false)
    {
        if (!enabled_)
            return;
        const auto now = Clock::now();
        if (!force && now - lastDraw_ < std::chrono::milliseconds(100))
            return;
        lastDraw_ = now;
        const double elapsed = std::chrono::duration<double>(now - start_).count();
        const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
        const double fraction = size_ > 0 ? static_cast<double>(done) / static_cast<double>(size_) : 1.0;
        constexpr int width = 30;
        const int filled = static_cast<int>(fraction * width);
        std::string bar(static_cast<std::size_t>(filled), '#');
        bar.append(static_cast<std::size_t>(width - filled), '.');
        const std::string left = rate > 0 ? clockText(static_cast<double>(size_ - done) / rate) : "--:--";
        std::fprintf(stderr, "\r%3d%% [%s] %8.1f MB/s  %s left ", static_cast<int>(fraction * 100), bar.c_str(),
                     rate / 1e6, left.c_str());
        std::fflush(stderr);
    }
    void finish(std::int64_t done)
    {
        if (!enabled_)
            return;
        update(done, true);
        std::fputc('\n', stderr);
    }

private:
    std::int64_t size_;
    bool enabled_;
    Clock::time_point start_ = Clock::now();
    Clock::time_point lastDraw_{};
};

std::string defaultOutput(const std::string& path)
{
    const std::size_t slash = path.find_last_of("/\\");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        usageError("get: cannot name a file after \"" + path + "\"; give -o FILE");
    return name;
}

int download(const Options& options)
{
    const std::string output = options.output.empty() ? defaultOutput(options.path) : options.output;
    ProtocolClient client(options.host, options.port, options.timeout);
    client.greet();
    client.send("OPEN", options.path);
    const std::int64_t size = client.readStatus("OPEN " + options.path);

    PartialFile file(output);
    ProgressBar progress(size);
    auto buffer = std::make_unique_for_overwrite<char[]>(framing::kReadLimit);
    std::int64_t offset = 0;
    while (offset < size) {
        const auto wanted = static_cast<std::int64_t>(std::min<std::int64_t>(framing::kReadLimit, size - offset));
        client.send("READ", std::to_string(offset) + "," + std::to_string(wanted));
        const std::int64_t got = client.readStatus("READ");
        if (got > wanted)
            throw ClientError(Kind::Protocol, "READ: server announced " + std::to_string(got)
                                                  + " bytes for a read of " + std::to_string(wanted));
        if (got == 0)
            throw ClientError(Kind::Protocol, "READ: file ended at " + std::to_string(offset) + " of "
                                                  + std::to_string(size) + " bytes");
        client.readExact(buffer.get(), static_cast<std::size_t>(got), "READ");
        file.write(buffer.get(), static_cast<std::size_t>(got));
        offset += got;
        progress.update(offset);
    }
    client.send("CLSE");
    client.readStatus("CLSE");
    file.commit();
    progress.finish(offset);
    return 0;
}

// One line on standard error, shown safely on a terminal.
void complain(const char* what)
{
    try {
        writeStream(stderr, "reelhouse-client: " + forTerminal(what, stderr) + "\n");
    } catch (const ClientError&) {
    }
}

} // namespace

int main(int argc, char** argv)
{
    prepareStandardStreams();
    try {
        const Options options = parseOptions(argc, argv);
        if (options.command == "cat")
            return listCatalogue(options);
        if (options.command == "info")
            return showInfo(options);
        return download(options);
    } catch (const ClientError& error) {
        complain(error.what());
        return error.exitStatus();
    } catch (const std::exception& error) {
        complain(error.what());
        return 1;
    }
}
