// How this platform writes paths, as bytes: the folder separator, and which paths are absolute.
#pragma once

#include <cstddef>
#include <string_view>

// The core keeps paths as bytes and joins a row's folder and mask with no
// separator; only where a path is cut into folder and name, or explained to
// the operator, does the platform's way of writing it matter.
namespace path_text {

#ifdef _WIN32
// The operator types '\'; the file API takes '/' as well.
inline constexpr std::string_view kSeparators = "\\/";
inline constexpr char kSeparator = '\\';
#else
inline constexpr std::string_view kSeparators = "/";
inline constexpr char kSeparator = '/';
#endif

constexpr bool isSeparator(char c)
{
    return kSeparators.find(c) != std::string_view::npos;
}

// True when `path` does not depend on the working folder. Linux: "/...".
// Windows: a drive and a separator ("C:\..."), a network path
// ("\\server\share...") or a path from the root of the current drive
// ("\films"); "C:films" is relative (to drive C's current folder).
constexpr bool isAbsolute(std::string_view path)
{
#ifdef _WIN32
    const bool drive = path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))
        && path[1] == ':' && isSeparator(path[2]);
    return drive || (!path.empty() && isSeparator(path[0]));
#else
    return !path.empty() && path.front() == '/';
#endif
}

// The folder part of `path`, whose separator at `at` ends it: without that
// separator, except where what is left would name another folder: "/" (not
// ""), and on Windows "C:\" (not "C:", the current folder of drive C) and "\"
// (the root of the current drive).
constexpr std::string_view folderBefore(std::string_view path, std::size_t at)
{
    const bool root = at == 0 || (kSeparator == '\\' && path[at - 1] == ':');
    return path.substr(0, root ? at + 1 : at);
}

} // namespace path_text
