// The folder search of a catalogue rebuild on Windows: FindFirstFileExW over one folder.
#include "catalogue/share_catalogue.h"

#include <windows.h>

#include <algorithm>
#include <memory>

#include "catalogue/share_explainer.h"
#include "catalogue/windows_text.h"

namespace {

char foldCase(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

struct Item {
    std::string folded;
    std::string name;
    std::int64_t size;
};

// The same order as on Linux: case-insensitive first, then bytes.
bool itemBefore(const Item& a, const Item& b)
{
    const int c = a.folded.compare(b.folded);
    return c != 0 ? c < 0 : a.name < b.name;
}

struct FindCloser {
    void operator()(HANDLE find) const { ::FindClose(find); }
};

} // namespace

// The search lists the whole folder ("folder\*") and matches each long name
// with MatchesMask, rather than handing the mask to FindFirstFileExW. The
// host's own matching also tries each file's 8.3 short name, so "*.htm" would
// list "page.html" (short name PAGE~1.HTM) and "*.avi" could list a name that
// does not end in ".avi" at all, depending on whether short names are enabled
// on that volume; it also gives "?", "<", ">" and a trailing "." meanings of
// their own. One matcher keeps a row's result the same on every machine and on
// both platforms: '*' and '?' as the operator reads them, letters without
// regard to case (as the host compares names), "*.*" for every name.
// Links are not told apart on Windows yet: every match is listed, and
// `insideFolders` is not consulted.
void AddMatchingFiles(const std::string& directory, const std::string& mask, ShareList& out,
                      const std::vector<std::string>*)
{
    if (directory.empty() || mask.empty())
        return;

    const SearchPlace place = SearchPlaceOf(directory, mask);
    if (place.namePattern.empty())
        return;
    const std::string_view namePattern = place.namePattern;
    const bool endsInSeparator = place.folder.back() == '\\' || place.folder.back() == '/';
    const std::string folder = endsInSeparator ? place.folder : place.folder + "\\";

    const std::optional<std::wstring> search = widenAnsi(folder + "*");
    if (!search)
        return;
    WIN32_FIND_DATAW found{};
    // Every attribute comes back: hidden, system, read-only, folders, "." and "..".
    const HANDLE first = ::FindFirstFileExW(search->c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                            FIND_FIRST_EX_LARGE_FETCH);
    if (first == INVALID_HANDLE_VALUE)
        return;
    std::unique_ptr<void, FindCloser> closer(first);

    std::vector<Item> items;
    do {
        // A name the ANSI code page cannot hold could not be opened by the
        // path a client gets: it is left out.
        std::optional<std::string> name = narrowToAnsi(found.cFileName);
        if (!name || !MatchesMask(*name, namePattern))
            continue;
        std::string folded = *name;
        std::transform(folded.begin(), folded.end(), folded.begin(), foldCase);
        const auto size = static_cast<std::int64_t>((static_cast<std::uint64_t>(found.nFileSizeHigh) << 32)
                                                    | found.nFileSizeLow);
        items.push_back(Item{std::move(folded), std::move(*name), size});
    } while (::FindNextFileW(first, &found));

    std::sort(items.begin(), items.end(), itemBefore);
    out.reserve(out.size() + items.size());
    for (Item& item : items)
        out.push_back(ShareEntry{std::move(item.name), directory, item.size, 0, 0});
}

void AddMatchingFiles(const std::string& directory, const std::string& mask, ShareList& out)
{
    AddMatchingFiles(directory, mask, out, nullptr);
}

std::string ShareFolder(const std::string& directory, const std::string& mask)
{
    if (directory.empty() || mask.empty())
        return {};
    const SearchPlace place = SearchPlaceOf(directory, mask);
    return place.namePattern.empty() ? std::string() : place.folder;
}
