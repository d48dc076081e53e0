// The client as a child process on Windows: CreateProcessW with its own console, a Ctrl+C event on that console.
#include "tests/tools/client_run.h"

#include <windows.h>

#include <optional>
#include <stdexcept>

#include "catalogue/windows_text.h"
#include "tests/support/command_line_win.h"

namespace fs = std::filesystem;

const bool ClientRun::kTerminalReadable = false;

namespace {

std::wstring widened(const std::string& text)
{
    const std::optional<std::wstring> wide = widenAnsi(text);
    if (!wide)
        throw std::runtime_error("no ANSI text: " + text);
    return *wide;
}

// The client is built beside the test program.
fs::path clientProgram()
{
    std::wstring self(32768, L'\0');
    self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    return fs::path(self).parent_path() / REELHOUSE_CLIENT;
}

HANDLE inheritableFile(const fs::path& path)
{
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot create " + path.string());
    return file;
}

HANDLE processHandle(std::intptr_t handle)
{
    return reinterpret_cast<HANDLE>(handle);
}

} // namespace

ClientRun::ClientRun(std::vector<std::string> args, const fs::path& cwd, bool outputToTerminal)
    : out_(outputs_.path() / "stdout"), err_(outputs_.path() / "stderr")
{
    if (outputToTerminal)
        throw std::logic_error("no readable terminal on Windows (see kTerminalReadable)");
    const fs::path program = clientProgram();
    std::wstring line;
    line += QuotedArgument(program.wstring());
    for (const std::string& arg : args) {
        line += L' ';
        line += QuotedArgument(widened(arg));
    }
    const HANDLE out = inheritableFile(out_);
    const HANDLE err = inheritableFile(err_);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    startup.hStdInput = nullptr;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION started{};
    // A console of its own, hidden, to receive the Ctrl+C of interrupt().
    const BOOL made = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NEW_CONSOLE,
                                       nullptr, cwd.empty() ? nullptr : cwd.c_str(), &startup, &started);
    ::CloseHandle(out);
    ::CloseHandle(err);
    if (!made)
        throw std::runtime_error("cannot start " + program.string() + ": " + windowsErrorText(::GetLastError()));
    ::CloseHandle(started.hThread);
    process_ = reinterpret_cast<std::intptr_t>(started.hProcess);
    processId_ = started.dwProcessId;
}

ClientRun::~ClientRun()
{
    if (process_ != -1) {
        ::TerminateProcess(processHandle(process_), 1);
        ::WaitForSingleObject(processHandle(process_), 5000);
        ::CloseHandle(processHandle(process_));
    }
}

int ClientRun::wait()
{
    if (::WaitForSingleObject(processHandle(process_), 20000) != WAIT_OBJECT_0)
        return -1;
    DWORD status = 0;
    ::GetExitCodeProcess(processHandle(process_), &status);
    ::CloseHandle(processHandle(process_));
    process_ = -1;
    output = readFile(out_);
    error = readFile(err_);
    return static_cast<int>(status);
}

// The event goes to every process on a console: the test joins the client's,
// ignoring Ctrl+C itself, and sends it there.
void ClientRun::interrupt()
{
    ::FreeConsole();
    if (!::AttachConsole(static_cast<DWORD>(processId_)))
        throw std::runtime_error("cannot attach to the client's console: " + windowsErrorText(::GetLastError()));
    ::SetConsoleCtrlHandler(nullptr, TRUE);
    if (!::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0))
        throw std::runtime_error("cannot send Ctrl+C: " + windowsErrorText(::GetLastError()));
}
