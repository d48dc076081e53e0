// Test helpers for files that differ by platform: Windows.
#include "tests/support/fs_support.h"

#include <windows.h>

namespace fs = std::filesystem;

bool makeSymlink(const fs::path& target, const fs::path& link) {
    std::error_code ec;
    const fs::path resolved = target.is_absolute() ? target : link.parent_path() / target;
    DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    if (fs::is_directory(resolved, ec))
        flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
    const std::wstring to = fs::path(target).make_preferred().wstring();
    if (!::CreateSymbolicLinkW(link.wstring().c_str(), to.c_str(), flags))
        return false;
    // Success is not enough: wine 8 answers it and makes nothing.
    return ::GetFileAttributesW(link.wstring().c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool permissionBitsApply() {
    return false;
}
