// Test helpers for files that differ by platform: Linux.
#include "tests/support/fs_support.h"

#include <unistd.h>

bool makeSymlink(const std::filesystem::path& target, const std::filesystem::path& link) {
    std::error_code ec;
    std::filesystem::create_symlink(target, link, ec);
    return !ec;
}

bool permissionBitsApply() {
    return ::geteuid() != 0;
}
