// The catalogue scan, alike on every platform: the directory list's rows, the name matcher and the catalogue's order.
#include "catalogue/share_scan.h"

#include <utility>

#include "catalogue/directory_list.h"
#include "catalogue/share_catalogue.h"
#include "catalogue/share_scan_parts.h"

namespace {

unsigned char foldCase(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

} // namespace

ScanItem MakeScanItem(std::string name, std::int64_t size, FileIdentity identity, bool regularFile,
                      std::int64_t modified, std::int64_t changed)
{
    ScanItem item{name, std::move(name), size, identity, regularFile, modified, changed};
    for (char& c : item.folded)
        c = static_cast<char>(foldCase(static_cast<unsigned char>(c)));
    return item;
}

bool ScanItemBefore(const ScanItem& a, const ScanItem& b)
{
    const int c = a.folded.compare(b.folded);
    return c != 0 ? c < 0 : a.name < b.name;
}

bool MatchesMask(std::string_view name, std::string_view mask)
{
    // Operators expect "*.*" to mean every file, extension or not.
    if (mask == "*.*")
        return true;

    // Greedy scan with one backtrack point: on a mismatch after a '*', let
    // that star swallow one more byte and try again. Linear in practice and
    // never exponential, whatever the mask.
    std::size_t n = 0, m = 0;
    std::size_t starMask = std::string_view::npos, starName = 0;
    while (n < name.size()) {
        if (m < mask.size() && mask[m] == '*') {
            starMask = m++;
            starName = n;
        } else if (m < mask.size()
                   && (mask[m] == '?'
                       || foldCase(static_cast<unsigned char>(mask[m]))
                           == foldCase(static_cast<unsigned char>(name[n])))) {
            ++m;
            ++n;
        } else if (starMask != std::string_view::npos) {
            m = starMask + 1;
            n = ++starName;
        } else {
            return false;
        }
    }
    while (m < mask.size() && mask[m] == '*')
        ++m;
    return m == mask.size();
}

ShareEntry ListedEntry(std::string directory, std::string fileName)
{
    ShareEntry entry{std::move(fileName), std::move(directory)};
    if (const std::optional<FileStatus> status = StatusOf(entry.directory + entry.fileName)) {
        entry.size = status->size;
        entry.identity = status->identity;
        entry.regularFile = status->regularFile;
        entry.modified = status->modified;
        entry.changed = status->changed;
    }
    return entry;
}

void AddMatchingFiles(const std::string& directory, const std::string& mask, ShareList& out)
{
    const std::string folder = ShareFolder(directory, mask);
    const std::vector<std::string> own{folder};
    if (!folder.empty())
        AddMatchingFiles(directory, mask, out, &own);
}

void RebuildShareList(const DirectoryList& list, ShareCatalogue& catalogue, const ScanOptions& options)
{
    // Rows are read by index, stored values only: an edit still open is not
    // part of the list yet, and reading it through the cursor would post it.
    const int count = list.rowCount();
    std::vector<std::string> insideFolders;
    if (!options.followOutsideLinks) {
        for (int i = 0; i < count; ++i) {
            std::string folder = ShareFolder(list.row(i).directory, list.row(i).fileMask);
            if (!folder.empty())
                insideFolders.push_back(std::move(folder));
        }
    }
    ShareList entries;
    std::vector<ShareRow> rows;
    rows.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const DirectoryRow& row = list.row(i);
        AddMatchingFiles(row.directory, row.fileMask, entries, options.followOutsideLinks ? nullptr : &insideFolders);
        rows.push_back(ShareRow{row.directory, row.fileMask, entries.size()});
    }
    catalogue.publish(std::move(entries), std::move(rows));
}
