// The catalogue scan, alike on every platform: the directory list's rows, the name matcher and the catalogue's order.
#include "catalogue/share_scan.h"

#include <set>
#include <utility>

#include "catalogue/directory_list.h"
#include "catalogue/path_text.h"
#include "catalogue/share_catalogue.h"
#include "catalogue/share_explainer.h"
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

void AddMatchingTree(const std::string& directory, const std::string& mask, ShareList& out,
                     const std::vector<std::string>* insideFolders, std::vector<std::string>* searched)
{
    AddMatchingFiles(directory, mask, out, insideFolders);
    if (directory.empty() || mask.empty())
        return;
    const SearchPlace place = SearchPlaceOf(directory, mask);
    const std::optional<FileStatus> top = StatusOf(place.folder);
    if (place.namePattern.empty() || !top || !top->folder)
        return;
    // Subfolders are written after the pattern's own folder text, so that a
    // path listed below reads as the row's folder does.
    const std::string pattern = directory + mask;
    const std::size_t separator = pattern.find_last_of(path_text::kSeparators);
    const std::string prefix = separator == std::string::npos ? std::string() : pattern.substr(0, separator + 1);

    std::set<FileIdentity> seen{top->identity};
    // Depth first without recursion, however deep the tree: the stack holds
    // folders still to search, the next one on top. A folder is claimed when
    // it is searched, so the first path to it in the catalogue's order wins.
    std::vector<std::pair<std::string, FileIdentity>> stack;
    const auto pushSubfolders = [&](const std::string& opened, const std::string& below) {
        std::vector<ScanItem> subfolders = SubfoldersOf(opened, insideFolders);
        for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it)
            stack.emplace_back(below + it->name + path_text::kSeparator, it->identity);
    };
    pushSubfolders(place.folder, prefix);
    while (!stack.empty()) {
        auto [folder, identity] = std::move(stack.back());
        stack.pop_back();
        if (!seen.insert(identity).second)
            continue;
        AddMatchingFiles(folder, place.namePattern, out, insideFolders);
        pushSubfolders(folder, folder);
        if (searched)
            searched->push_back(std::move(folder));
    }
}

std::vector<std::string> RebuildShareList(const DirectoryList& list, ShareCatalogue& catalogue,
                                          const ScanOptions& options)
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
    const std::vector<std::string>* inside = options.followOutsideLinks ? nullptr : &insideFolders;
    ShareList entries;
    std::vector<ShareRow> rows;
    std::vector<std::string> searched;
    rows.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const DirectoryRow& row = list.row(i);
        if (options.includeSubfolders)
            AddMatchingTree(row.directory, row.fileMask, entries, inside, &searched);
        else
            AddMatchingFiles(row.directory, row.fileMask, entries, inside);
        rows.push_back(ShareRow{row.directory, row.fileMask, entries.size()});
    }
    catalogue.publish(std::move(entries), std::move(rows));
    // Two rows on one tree search its folders twice; they are told once.
    std::vector<std::string> unique;
    std::set<std::string> told;
    for (std::string& folder : searched) {
        if (told.insert(folder).second)
            unique.push_back(std::move(folder));
    }
    return unique;
}
