// The command-line client run as a child process by its tests, on POSIX or on Windows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/fs_support.h"

// Starts reelhouse-client with `args`, in `cwd` when given. Its standard
// output goes to a file or, with `outputToTerminal`, to a terminal the test
// reads back (only where kTerminalReadable); standard error to a file.
class ClientRun {
public:
    // A pseudo-terminal on POSIX; a console's screen cannot be read back
    // under wine, so the Windows build has none.
    static const bool kTerminalReadable;

    explicit ClientRun(std::vector<std::string> args, const std::filesystem::path& cwd = {},
                       bool outputToTerminal = false);
    ~ClientRun();
    ClientRun(const ClientRun&) = delete;
    ClientRun& operator=(const ClientRun&) = delete;

    // The exit status (128 + the signal's number after a signal), waiting at
    // most 20 s (-1 then); fills `output` and `error`.
    int wait();
    // What Ctrl+C does: SIGINT on POSIX, a Ctrl+C event on the client's own
    // console on Windows.
    void interrupt();

    std::string output;
    std::string error;

private:
    TempDir outputs_;
    std::filesystem::path out_, err_;
    std::intptr_t process_ = -1; // a pid, or a Windows process HANDLE
    std::intptr_t processId_ = -1;
    int terminal_ = -1;
};
