// Fixtures made with the ffmpeg command and answers read from ffprobe.
#include "tests/media/media_fixtures.h"

#include <array>
#include <cstdio>
#include <stdexcept>
#include <sys/wait.h>

// Builds shell commands and runs them through a pipe, turning a failure into an exception that
// carries the output. Inside single quotes the shell takes everything literally except the quote
// itself, so a'b becomes 'a'\''b'.
std::string quoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string commandOutput(const std::string& command)
{
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        throw std::runtime_error("cannot run: " + command);
    std::string out;
    std::array<char, 4096> buffer{};
    while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
        out.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("failed: " + command + "\n" + out);
    return out;
}

void makeMedia(const std::filesystem::path& out, const std::string& args)
{
    std::filesystem::create_directories(out.parent_path());
    // ffmpeg complains on standard error; 2>&1 sends that into the pipe, so the exception can show
    // it.
    commandOutput("ffmpeg -nostdin -hide_banner -loglevel error -y " + args + " " + quoted(out.string()) + " 2>&1");
}
