// The client's partial files and standard streams on Windows: CreateFileW, MoveFileExW, a console control handler.
#include "tools/client_files.h"

#include <windows.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <io.h>
#include <mutex>
#include <optional>
#include <random>

#include "catalogue/windows_text.h"
#include "client/protocol_client.h"

namespace {

using Kind = ClientError::Kind;

// The partial file as the console control handler sees it: Windows runs the
// handler on a thread of its own, so the name is guarded, not just stored.
std::mutex gPartialMutex;
std::wstring gPartialPath; // empty: none

BOOL WINAPI removePartialAndExit(DWORD event)
{
    // The exit statuses a POSIX shell would give for the matching signals.
    const int signal = event == CTRL_C_EVENT ? SIGINT : event == CTRL_BREAK_EVENT ? SIGBREAK : SIGTERM;
    std::lock_guard lock(gPartialMutex);
    // The file is open with FILE_SHARE_DELETE: its name goes now, its data
    // when the exit closes the handle.
    if (!gPartialPath.empty())
        ::DeleteFileW(gPartialPath.c_str());
    ::ExitProcess(static_cast<UINT>(128 + signal));
    return TRUE;
}

HANDLE fileHandle(std::intptr_t handle)
{
    return reinterpret_cast<HANDLE>(handle);
}

std::wstring widePath(const std::string& path, const char* operation)
{
    const std::optional<std::wstring> wide = widenAnsi(path);
    if (!wide)
        throw ClientError(Kind::Local, std::string(operation) + " " + path + ": the name is no text of this system's code page");
    return *wide;
}

[[noreturn]] void fail(const std::string& what)
{
    throw ClientError(Kind::Local, what + ": " + windowsErrorText(::GetLastError()));
}

} // namespace

PartialFile::PartialFile(const std::string& finalPath) : finalPath_(finalPath)
{
    widePath(finalPath, "create"); // a name that cannot be made is refused before any download
    std::string pattern = partialPattern(finalPath, "/\\:");
    const std::size_t unique = pattern.size() - std::string_view("XXXXXX.part").size();
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        for (std::size_t i = 0; i < 6; ++i)
            pattern[unique + i] = kLetters[random() % (sizeof kLetters - 1)];
        const std::wstring wide = widePath(pattern, "create");
        const HANDLE file = ::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                          CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            if (::GetLastError() == ERROR_FILE_EXISTS)
                continue;
            fail("create " + pattern);
        }
        handle_ = reinterpret_cast<std::intptr_t>(file);
        path_ = pattern;
        {
            std::lock_guard lock(gPartialMutex);
            gPartialPath = wide;
        }
        static const bool handled = ::SetConsoleCtrlHandler(&removePartialAndExit, TRUE);
        (void)handled;
        return;
    }
    throw ClientError(Kind::Local, "create " + pattern + ": no unused name found");
}

PartialFile::~PartialFile()
{
    if (handle_ != -1)
        ::CloseHandle(fileHandle(handle_));
    if (!path_.empty())
        discard();
}

void PartialFile::write(const char* bytes, std::size_t count)
{
    while (count > 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(count, 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(fileHandle(handle_), bytes, chunk, &written, nullptr))
            fail("write " + path_);
        bytes += written;
        count -= written;
    }
}

void PartialFile::commit()
{
    // The new file took the folder's inherited access rules, as any new file there does.
    const BOOL closed = ::CloseHandle(fileHandle(handle_));
    handle_ = -1;
    if (!closed)
        fail("write " + path_);
    if (!::MoveFileExW(widePath(path_, "rename").c_str(), widePath(finalPath_, "rename").c_str(),
                       MOVEFILE_REPLACE_EXISTING))
        fail("rename " + path_ + " to " + finalPath_);
    std::lock_guard lock(gPartialMutex);
    gPartialPath.clear();
    path_.clear();
}

void PartialFile::discard()
{
    std::lock_guard lock(gPartialMutex);
    ::DeleteFileW(gPartialPath.c_str());
    gPartialPath.clear();
}

// GetConsoleMode, not _isatty alone: _isatty also says yes for NUL and every
// other character device.
bool isTerminal(std::FILE* stream)
{
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) != 0;
}

void prepareStandardStreams()
{
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
}

void writeStream(std::FILE* stream, const std::string& bytes)
{
    // A console shows UTF-16; its own code page is the OEM one, not the ANSI
    // code page the bytes are in.
    if (isTerminal(stream)) {
        if (const std::optional<std::wstring> wide = widenAnsi(bytes)) {
            std::fflush(stream);
            const auto console = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
            for (std::size_t at = 0; at < wide->size();) {
                DWORD written = 0;
                const auto chunk = static_cast<DWORD>(std::min<std::size_t>(wide->size() - at, 8192));
                if (!::WriteConsoleW(console, wide->data() + at, chunk, &written, nullptr) || written == 0)
                    fail(stream == stdout ? "write standard output" : "write standard error");
                at += written;
            }
            return;
        }
    }
    writeBytes(stream, bytes);
}
