// The client's contact with the local system: the partial file of a download and the standard streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

// Paths here are bytes as the command line and the server give them; on
// Windows they are text of the ANSI code page, converted to UTF-16 only at the
// file API. Every failure throws ClientError of kind Local, naming the
// operation and the file.

// A download's bytes go to a new file beside the final one, named
// ".NAME.XXXXXX.part" (XXXXXX unique), so that the final name only ever holds
// a complete file. The partial file is removed on every way out but commit():
// an exception, and also an interrupt (SIGINT, SIGTERM, SIGHUP on POSIX; Ctrl+C,
// Ctrl+Break and closing the console on Windows), after which the process
// exits with 128 + the signal's number, as a POSIX shell reports it (Ctrl+C
// 130 as SIGINT, Ctrl+Break 149 as SIGBREAK, a closed console 143 as SIGTERM).
// One at a time per process.
class PartialFile {
public:
    explicit PartialFile(const std::string& finalPath);
    ~PartialFile();
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    void write(const char* bytes, std::size_t count);
    // Gives the finished file its final name, replacing a file of that name,
    // with the permissions a new file gets there.
    void commit();

private:
    void discard();

    std::string finalPath_;
    std::string path_;
    std::intptr_t handle_ = -1; // a descriptor, or a Windows HANDLE
};

// ".NAME.XXXXXX.part" beside `finalPath`, its folder ending at the last of
// `separators`; the platform files fill in the Xs.
std::string partialPattern(const std::string& finalPath, std::string_view separators);

// Whether `stream` (stdout or stderr) is an interactive terminal: a console
// on Windows, not a file, a pipe or the NUL device.
bool isTerminal(std::FILE* stream);

// Standard output carries bytes exactly: no line-end translation on Windows.
void prepareStandardStreams();

// Writes `bytes` to `stream` as they are; to a Windows console as text of the
// ANSI code page, so that 8-bit names show as the window shows them.
void writeStream(std::FILE* stream, const std::string& bytes);

// The plain write of writeStream, the same on both platforms.
void writeBytes(std::FILE* stream, const std::string& bytes);
