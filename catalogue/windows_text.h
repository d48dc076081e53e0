// Windows only: paths as bytes in the ANSI code page, and the UTF-16 of the file API.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Paths travel and are stored as bytes in the host's ANSI code page (CP_ACP);
// the Windows file API takes UTF-16. These conversions happen only where a
// path meets that API, never on the wire or in the store.

// The UTF-16 form of an ANSI path; nullopt when the bytes are no valid text in
// the code page, or hold a NUL (which would name another file).
std::optional<std::wstring> widenAnsi(std::string_view ansi);

// The ANSI form of a UTF-16 name; nullopt when the code page cannot hold it
// exactly (a name with letters outside it could not be opened by the result).
std::optional<std::string> narrowToAnsi(std::wstring_view wide);

// UTF-8, which SQLite takes for file names on Windows; nullopt as widenAnsi.
std::optional<std::string> ansiToUtf8(std::string_view ansi);

// The system's text for a Windows error code, without its trailing line break.
std::string windowsErrorText(unsigned long code);
