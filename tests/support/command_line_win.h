// One argument of a CreateProcessW command line, for the Windows tests that start programs.
#pragma once

#include <string>

// Quoted when it holds a space, tab or quote (or is empty), with the
// backslashes before a quote, or before the closing quote, doubled: the C
// runtime's parser (and CommandLineToArgvW) reads it back as it was.
inline std::wstring QuotedArgument(const std::wstring& argument)
{
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos)
        return argument;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}
