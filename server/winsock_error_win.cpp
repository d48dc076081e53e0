// Winsock error codes as words and as portable error conditions (the Windows build).
#include "server/winsock_error.h"

#include <winsock2.h>
#include <windows.h>

#include "catalogue/windows_text.h"

namespace {

// Keeps a code's wording and its portable meaning in one table row, so text and comparison cannot
// drift apart. Both lookups search the table by code; a miss falls back to the system's text for
// the words and to a condition of the Winsock category itself for the comparison. The category
// takes its messages from the text function, so a std::error_code prints the same words as the
// bare code.
struct Meaning {
    int code;
    std::errc condition;
    const char* words;
};

// The errors a server meets, with Linux's words for them.
constexpr Meaning kMeanings[] = {
    {WSAEADDRINUSE, std::errc::address_in_use, "Address already in use"},
    {WSAEADDRNOTAVAIL, std::errc::address_not_available, "Cannot assign requested address"},
    {WSAEACCES, std::errc::permission_denied, "Permission denied"},
    {WSAECONNRESET, std::errc::connection_reset, "Connection reset by peer"},
    {WSAECONNABORTED, std::errc::connection_aborted, "Software caused connection abort"},
    {WSAECONNREFUSED, std::errc::connection_refused, "Connection refused"},
    // A send after the sending side was shut down: EPIPE on Linux.
    {WSAESHUTDOWN, std::errc::broken_pipe, "Broken pipe"},
    {WSAENOTCONN, std::errc::not_connected, "Transport endpoint is not connected"},
    {WSAETIMEDOUT, std::errc::timed_out, "Connection timed out"},
    {WSAEMFILE, std::errc::too_many_files_open, "Too many open files"},
    {WSAENOBUFS, std::errc::no_buffer_space, "No buffer space available"},
    {WSAENETDOWN, std::errc::network_down, "Network is down"},
    {WSAENETUNREACH, std::errc::network_unreachable, "Network is unreachable"},
    {WSAEHOSTUNREACH, std::errc::host_unreachable, "No route to host"},
    {WSAEINTR, std::errc::interrupted, "Interrupted system call"},
    {WSAENOTSOCK, std::errc::not_a_socket, "Socket operation on non-socket"},
    {WSAEWOULDBLOCK, std::errc::operation_would_block, "Resource temporarily unavailable"},
    {WSA_OPERATION_ABORTED, std::errc::operation_canceled, "Operation canceled"},
};

// A linear search that gives the first matching row, or null for a code outside the table. The
// pointer stays valid for the whole run because the table has static storage.
const Meaning* meaningOf(int code)
{
    for (const Meaning& meaning : kMeanings)
        if (meaning.code == code)
            return &meaning;
    return nullptr;
}

class Category : public std::error_category {
public:
    const char* name() const noexcept override { return "winsock"; }
    std::string message(int code) const override { return WinsockText(code); }
    std::error_condition default_error_condition(int code) const noexcept override
    {
        if (const Meaning* meaning = meaningOf(code))
            return meaning->condition;
        // A code without a row keeps its number in this category, so it compares equal to no
        // std::errc value.
        return {code, *this};
    }
};

} // namespace

std::string WinsockText(int code)
{
    if (const Meaning* meaning = meaningOf(code))
        return meaning->words;
    return windowsErrorText(static_cast<unsigned long>(code));
}

const std::error_category& WinsockCategory()
{
    // Error categories are compared by address, so callers must all get this one object. A
    // function-local static is built on the first call, even when several threads make it at once.
    static const Category category;
    return category;
}
