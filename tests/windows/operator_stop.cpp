// Stops a program as an operator does on Windows (the close box, Ctrl+C, Ctrl+Break in its console) and reports how it ended.
//
//   operator_stop.exe close-box|ctrl-c|ctrl-break TRIGGER SECONDS PROGRAM [ARGUMENTS...]
//
// Starts PROGRAM with ARGUMENTS in a console of its own, its standard
// handles those of this helper, waits until the file TRIGGER exists (the
// test makes it once the program has served a client), then:
//   close-box   sends WM_SYSCOMMAND SC_CLOSE to the program's visible
//               top-level windows, as a click on the close box does;
//   ctrl-c      raises CTRL_C_EVENT in the console, as Ctrl+C typed there;
//   ctrl-break  raises CTRL_BREAK_EVENT for the program's process group.
// It then waits at most SECONDS for the program to end, and exits with the
// program's exit status; with 124 when the program is still running (it is
// left running, for the caller to look at and end), 125 when the program
// could not be started or stopped at all, or 126 when the console refused the
// event and the program was stopped with its close box instead (wine 8 raises
// no CTRL_BREAK_EVENT), or 127 when the event was raised but the program's
// window was still open 10 s later, and it was closed with its close box
// (wine loses a console event now and then). It says what it did on
// standard error.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/command_line_win.h"

namespace {

constexpr int kStillRunning = 124;
constexpr int kCannot = 125;
constexpr int kClosedInstead = 126;
constexpr int kNotTaken = 127;

enum class Stop { CloseBox, CtrlC, CtrlBreak };

struct WindowSearch {
    DWORD processId;
    std::vector<HWND> windows;
};

BOOL CALLBACK collectWindow(HWND window, LPARAM data)
{
    auto* search = reinterpret_cast<WindowSearch*>(data);
    DWORD owner = 0;
    ::GetWindowThreadProcessId(window, &owner);
    if (owner == search->processId && ::IsWindowVisible(window) && ::GetWindow(window, GW_OWNER) == nullptr)
        search->windows.push_back(window);
    return TRUE;
}

std::vector<HWND> visibleWindowsOf(DWORD processId)
{
    WindowSearch search{processId, {}};
    ::EnumWindows(collectWindow, reinterpret_cast<LPARAM>(&search));
    return search.windows;
}

// Polls `done` every 100 ms for at most `limit`.
template <class Done> bool waitUntil(Done done, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// This helper outlives the Ctrl+C it raises. (A handler, not
// SetConsoleCtrlHandler(nullptr, TRUE): that would be inherited by the program.)
BOOL WINAPI outliveConsoleEvent(DWORD)
{
    return TRUE;
}

bool inheritable(HANDLE handle)
{
    return handle != nullptr && handle != INVALID_HANDLE_VALUE
        && ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc < 5) {
        std::fputs("usage: operator_stop close-box|ctrl-c|ctrl-break TRIGGER SECONDS PROGRAM [ARGUMENTS...]\n", stderr);
        return kCannot;
    }
    const std::wstring how = argv[1];
    Stop stop;
    if (how == L"close-box")
        stop = Stop::CloseBox;
    else if (how == L"ctrl-c")
        stop = Stop::CtrlC;
    else if (how == L"ctrl-break")
        stop = Stop::CtrlBreak;
    else {
        std::fwprintf(stderr, L"operator_stop: unknown stop %ls\n", argv[1]);
        return kCannot;
    }
    const std::wstring trigger = argv[2];
    const std::chrono::seconds limit(std::wcstol(argv[3], nullptr, 10));

    std::wstring commandLine;
    for (int i = 4; i < argc; ++i)
        commandLine += (commandLine.empty() ? L"" : L" ") + QuotedArgument(argv[i]);

    // The program's output goes where this helper's goes, whatever console it has.
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    const bool handles = inheritable(startup.hStdOutput) && inheritable(startup.hStdError);
    inheritable(startup.hStdInput);
    if (handles)
        startup.dwFlags |= STARTF_USESTDHANDLES;

    // A console shared with the program, so that a console event raised here
    // reaches it; for Ctrl+Break, a process group of its own to name (a new
    // group does not take Ctrl+C, so the Ctrl+C run keeps this one's).
    ::FreeConsole();
    if (!::AllocConsole()) {
        std::fprintf(stderr, "operator_stop: AllocConsole failed (%lu)\n", ::GetLastError());
        return kCannot;
    }
    ::SetConsoleCtrlHandler(outliveConsoleEvent, TRUE);

    PROCESS_INFORMATION process{};
    const DWORD flags = stop == Stop::CtrlBreak ? CREATE_NEW_PROCESS_GROUP : 0;
    if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, handles, flags, nullptr, nullptr, &startup,
                          &process)) {
        std::fprintf(stderr, "operator_stop: cannot start the program (%lu)\n", ::GetLastError());
        return kCannot;
    }
    ::CloseHandle(process.hThread);
    const auto exited = [&] { return ::WaitForSingleObject(process.hProcess, 0) == WAIT_OBJECT_0; };

    const bool triggered = waitUntil(
        [&] { return exited() || ::GetFileAttributesW(trigger.c_str()) != INVALID_FILE_ATTRIBUTES; },
        std::chrono::seconds(120));
    if (!triggered || exited()) {
        std::fputs(triggered ? "operator_stop: the program ended before it was stopped\n"
                             : "operator_stop: the trigger file never came\n",
                   stderr);
        if (!exited())
            return kStillRunning;
        DWORD code = 0;
        ::GetExitCodeProcess(process.hProcess, &code);
        return code == 0 ? kCannot : static_cast<int>(code);
    }

    const auto clickCloseBox = [&] {
        std::vector<HWND> windows;
        waitUntil([&] { return !(windows = visibleWindowsOf(process.dwProcessId)).empty(); }, std::chrono::seconds(30));
        bool posted = false;
        for (HWND window : windows)
            posted = ::PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0) || posted;
        std::fprintf(stderr, "operator_stop: close box of %zu window(s)\n", windows.size());
        return posted;
    };
    bool sent = false;
    switch (stop) {
    case Stop::CloseBox:
        sent = clickCloseBox();
        break;
    case Stop::CtrlC:
        sent = ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
        std::fputs("operator_stop: Ctrl+C in the console\n", stderr);
        break;
    case Stop::CtrlBreak:
        sent = ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0);
        std::fputs("operator_stop: Ctrl+Break to the program's process group\n", stderr);
        break;
    }
    bool instead = false;
    if (!sent) {
        std::fprintf(stderr, "operator_stop: the stop could not be sent (error %lu)\n", ::GetLastError());
        if (stop == Stop::CloseBox || !clickCloseBox())
            return kCannot;
        instead = true;
    }

    const auto sentAt = std::chrono::steady_clock::now();
    // wine delivers a console event as a signal to the process, and now and
    // then, under load, the handler it should start never runs (the program
    // stays attached to the console and goes on serving, and raising the
    // event again does not help). A program that took the event closes its
    // window at once: one whose window is still there 10 s later never saw
    // it, and is closed with its close box instead, for the caller to try
    // again with a new one.
    if (!instead && stop != Stop::CloseBox && ::WaitForSingleObject(process.hProcess, 10'000) != WAIT_OBJECT_0
        && !visibleWindowsOf(process.dwProcessId).empty()) {
        std::fputs("operator_stop: the window is still open 10 s later: the console event was not taken\n", stderr);
        if (!clickCloseBox() || ::WaitForSingleObject(process.hProcess, static_cast<DWORD>(limit.count() * 1000))
                                    != WAIT_OBJECT_0)
            return kStillRunning;
        return kNotTaken;
    }
    if (::WaitForSingleObject(process.hProcess, static_cast<DWORD>(limit.count() * 1000)) != WAIT_OBJECT_0) {
        std::fprintf(stderr, "operator_stop: still running %lld s later\n", static_cast<long long>(limit.count()));
        return kStillRunning;
    }
    DWORD code = 0;
    ::GetExitCodeProcess(process.hProcess, &code);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sentAt);
    std::fprintf(stderr, "operator_stop: the program exited with status %lu, %lld ms later\n", code,
                 static_cast<long long>(took.count()));
    return instead ? kClosedInstead : static_cast<int>(code);
}
