// The log writer's writes on Windows: WriteFile on the descriptor's own handle.
#include "server/log_writer_output.h"

#include <windows.h>

#include <algorithm>
#include <io.h>

namespace log_output {

void prepareThread()
{
    // No SIGPIPE on Windows: a write to a pipe nobody reads fails, nothing more.
}

Written writeAll(int fd, std::string_view text)
{
    // The handle behind the descriptor, not the C runtime's write: that one
    // turns each line feed into CR LF on a text-mode descriptor (as standard
    // error is), and reports a reader gone (ERROR_NO_DATA) as EINVAL, like
    // any passing failure.
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr)
        return Written::Gone;
    while (!text.empty()) {
        DWORD n = 0;
        if (!::WriteFile(handle, text.data(), static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30)), &n, nullptr)) {
            const DWORD code = ::GetLastError();
            if (code == ERROR_NO_DATA || code == ERROR_BROKEN_PIPE || code == ERROR_INVALID_HANDLE)
                return Written::Gone;
            return Written::Lost;
        }
        text.remove_prefix(n);
    }
    return Written::All;
}

} // namespace log_output
