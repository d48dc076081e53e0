// One server per store on Windows: a byte lock far past the holder's text.
#include "app/server_lock_parts.h"

#include <windows.h>

#include <utility>

#include "catalogue/windows_text.h"

namespace fs = std::filesystem;

namespace server_lock {
namespace {

// The locked byte lies past any text, as others cannot read a locked range.
constexpr DWORD kLockedOffsetHigh = 1; // 4 GiB in

HANDLE handleOf(std::intptr_t native) {
    return reinterpret_cast<HANDLE>(native);
}

HANDLE openShared(const fs::path& file, DWORD access, DWORD disposition) {
    // Everyone may open it at once; the byte lock is what excludes.
    return ::CreateFileW(file.wstring().c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, disposition, FILE_ATTRIBUTE_HIDDEN, nullptr);
}

bool lockByte(HANDLE file, DWORD flags) {
    OVERLAPPED at{};
    at.OffsetHigh = kLockedOffsetHigh;
    return ::LockFileEx(file, flags | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

void unlockByte(HANDLE file) {
    OVERLAPPED at{};
    at.OffsetHigh = kLockedOffsetHigh;
    ::UnlockFileEx(file, 0, 1, 0, &at);
}

bool truncate(HANDLE file) {
    LARGE_INTEGER start{};
    return ::SetFilePointerEx(file, start, nullptr, FILE_BEGIN) && ::SetEndOfFile(file);
}

} // namespace

void Lock::release() {
    if (native_ == kNone) return;
    truncate(handleOf(native_)); // emptied while still held
    ::CloseHandle(handleOf(native_)); // closing the handle releases its lock
    native_ = kNone;
}

LockFile::Attempt LockFile::tryLock(Lock& lock, const fs::path& file, std::string& cause) {
    const HANDLE handle = openShared(file, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
    if (handle == INVALID_HANDLE_VALUE) {
        cause = windowsErrorText(::GetLastError());
        return Attempt::Unavailable;
    }
    if (lockByte(handle, LOCKFILE_EXCLUSIVE_LOCK)) {
        lock.native_ = reinterpret_cast<std::intptr_t>(handle);
        return Attempt::Held;
    }
    const DWORD code = ::GetLastError();
    ::CloseHandle(handle);
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return Attempt::Busy;
    cause = windowsErrorText(code);
    return Attempt::Unavailable;
}

void LockFile::write(Lock& lock, std::string_view text) {
    const HANDLE handle = handleOf(lock.native_);
    if (!truncate(handle)) return;
    DWORD written = 0;
    ::WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

bool LockFile::lockedElsewhere(const fs::path& file) {
    const HANDLE handle = openShared(file, GENERIC_READ, OPEN_EXISTING);
    if (handle == INVALID_HANDLE_VALUE) return false;
    // A shared lock for an instant: it fails only beside a holder's exclusive one.
    const bool free = lockByte(handle, 0);
    if (free) unlockByte(handle);
    ::CloseHandle(handle);
    return !free;
}

std::optional<std::string> LockFile::read(const fs::path& file) {
    const HANDLE handle = openShared(file, GENERIC_READ, OPEN_EXISTING);
    if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
    std::string text(4096, '\0');
    DWORD got = 0;
    const bool ok = ::ReadFile(handle, text.data(), static_cast<DWORD>(text.size()), &got, nullptr) != 0;
    ::CloseHandle(handle);
    if (!ok) return std::nullopt;
    text.resize(got);
    return text;
}

// Windows runs no systemd: a window or a server started by hand.
ProcessFacts processFacts() {
    ProcessFacts facts;
    facts.pid = static_cast<long long>(::GetCurrentProcessId());
    return facts;
}

} // namespace server_lock
