// The bytes on the wire: handshake lines, requests, fields and replies.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/framing_constants.h"
#include "server/native_handles.h"

class Connection;

// The frame layout and the protocol's constants are in protocol/framing_constants.h.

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
// from `file` at `offset` instead of from memory.
void SendFileReply(Connection& connection, const std::string& status, NativeFile file, std::int64_t offset,
                   std::int64_t dataCount);
