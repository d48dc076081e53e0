// Between the scan's shared part (share_scan.cpp) and its platform parts (share_scan_posix.cpp, share_scan_win.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/file_identity.h"

// One match of a folder's listing, as the platform part found it, with its
// name folded once so that ordering compares with memcmp.
struct ScanItem {
    std::string folded;
    std::string name;
    std::int64_t size = 0;
    FileIdentity identity{};
    bool regularFile = false;  // links followed
    std::int64_t modified = 0; // nanoseconds since 1970-01-01 UTC, links followed
    std::int64_t changed = 0;  // FileStatus::changed, links followed
};

ScanItem MakeScanItem(std::string name, std::int64_t size, FileIdentity identity, bool regularFile,
                      std::int64_t modified, std::int64_t changed);

// The catalogue's order within one folder, on every platform: ASCII
// case-insensitive first, so "b" sits between "A" and "C"; bytes break ties,
// so names that differ only in case still come in a fixed order.
bool ScanItemBefore(const ScanItem& a, const ScanItem& b);

// The folders in `folder` (a path a listing can open), "." and ".." left
// out, in ScanItemBefore's order, each with the identity of the folder it
// names. A link is taken when it leads to a folder inside `insideFolders`
// (nullptr: wherever it leads).
std::vector<ScanItem> SubfoldersOf(const std::string& folder, const std::vector<std::string>* insideFolders);
