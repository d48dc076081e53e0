// File identities on Linux: device and inode from stat.
#include "catalogue/file_identity.h"

#include <sys/stat.h>

// Asks stat about a path, links followed, and gives every failure as nullopt.
std::optional<FileStatus> StatusOf(const std::string& path)
{
    struct stat st {};
    // c_str() stops at the first NUL, so a longer path would name its prefix.
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return FileStatus{FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
                      static_cast<std::int64_t>(st.st_size), S_ISDIR(st.st_mode), S_ISREG(st.st_mode),
                      NanosecondsOf(st.st_mtim), NanosecondsOf(st.st_ctim)};
}
