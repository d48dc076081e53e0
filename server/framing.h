// The bytes on the wire: handshake lines, requests, fields and replies.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class Connection;

// Frame layout, all bytes 8-bit and passed through unchanged:
//
//   client greeting  = *BYTE LF             ; at most 2,000 bytes before LF; a CR
//                                           ; right before the LF is dropped; the
//                                           ; whole line within kGreetingDeadline
//                                           ; of the connection's acceptance
//   server greeting  = "HELLO XBOX!" CR LF  ; 13 bytes, one write
//   request          = command [separator parameter]
//   command          = 4BYTE                ; compared byte for byte
//   separator        = BYTE                 ; value ignored
//   parameter        = *BYTE                ; whatever is buffered once the
//                                           ; separator is taken; no terminator
//   reply            = status [payload] [data]
//   status           = text padded with SP to 32 bytes (longer texts sent whole)
//
// After the greeting every wait for the next arrival of client bytes is bounded
// by the server's read wait (kReadWait unless configured otherwise); when it
// expires the connection fails. A reply the client takes nothing of for the
// write stall (kWriteStall by default) fails the connection too. A "READ"
// sends at most kReadLimit data bytes, whatever count it asks for.
namespace framing {
inline constexpr std::size_t kGreetingLimit = 2000;
inline constexpr std::size_t kStatusWidth = 32;
inline constexpr std::size_t kReadLimit = 600000;
inline constexpr std::chrono::milliseconds kReadWait{1000};
inline constexpr std::chrono::milliseconds kWriteStall{30000};
inline constexpr std::chrono::milliseconds kGreetingDeadline{10000};
inline constexpr std::string_view kServerGreeting = "HELLO XBOX!";
// The greeting as sent: the text, then CR LF.
inline constexpr std::string_view kServerGreetingLine = "HELLO XBOX!\r\n";
} // namespace framing

// The greeting line, which must be whole by `deadline`.
std::string ReadGreeting(Connection& connection, std::chrono::steady_clock::time_point deadline);
void SendGreeting(Connection& connection);
std::string ReadCommand(Connection& connection);
std::string ReadParameter(Connection& connection);

// Cuts the first comma-separated field off `text` (and the comma after it).
std::string TakeField(std::string& text);

// A field as a number: decimal digits after optional spaces and an optional
// sign, or hexadecimal after "$" or "0x" (sign allowed before those too).
// Anything else, or a value out of range, throws ConnectionFailed.
std::int32_t FieldToInt32(std::string_view field);
std::int64_t FieldToInt64(std::string_view field);

std::string PadRight(std::string text, std::size_t width);

// Status padded to 32 bytes, then the payload if not empty, then `dataCount`
// bytes of `data` if positive; handed to the socket at once, in one gathered write.
void SendReply(Connection& connection, const std::string& status, const std::string& payload,
               const char* data, std::int64_t dataCount);
// The same bytes as SendReply with `dataCount` bytes of data, the data taken
// from the file `fd` at `offset` instead of from memory.
void SendFileReply(Connection& connection, const std::string& status, int fd, std::int64_t offset,
                   std::int64_t dataCount);
