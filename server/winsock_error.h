// Windows only: Winsock error codes in the words the POSIX build uses, and as std::error_code.
#pragma once

#include <string>
#include <system_error>

// The same words as on Linux for the errors an operator meets, so that a log
// reads alike on both ("bind 0.0.0.0:1400: Address already in use"); the
// system's own text for the rest.
std::string WinsockText(int code);

// The category of Winsock codes. Its codes compare equal to the portable
// std::errc conditions (WSAEADDRINUSE == std::errc::address_in_use), as
// errno values of the generic category do on Linux, so that callers test
// one condition on both platforms.
const std::error_category& WinsockCategory();
