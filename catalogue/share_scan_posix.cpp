// The catalogue scan's folder search on POSIX: one folder's listing, stat'ed in chunks and merged in name order.
#include "catalogue/share_scan.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <utility>

#include "catalogue/share_catalogue.h"
#include "catalogue/share_explainer.h"
#include "catalogue/share_scan_parts.h"

namespace {

// Closes the directory stream on every path out of the scan.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Marks an entry that vanished between listing and stat.
constexpr std::int64_t kGone = -1;

// What a scan records of one match.
struct Found {
    std::int64_t size = kGone;
    FileIdentity identity;
    bool regularFile = false;
    std::int64_t modified = 0;
    std::int64_t changed = 0;
};

// Resolves every link of `path`; empty when it cannot be resolved.
std::string resolved(const std::string& path)
{
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : std::string();
}

bool inside(const std::string& path, const std::vector<std::string>& folders)
{
    return std::any_of(folders.begin(), folders.end(), [&](const std::string& folder) {
        if (folder == "/")
            return true;
        return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
    });
}

// Where the matches of one folder are looked at, and which links may be listed.
struct Scan {
    std::string folder;
    int dirFd = -1;
    const std::vector<std::string>* insideFolders = nullptr; // nullptr: every link
};

// Follows links for the size, identity, kind and time of what they point to;
// a dangling link still shows, with the link's own. A link whose target lies
// outside the allowed folders is gone as far as the catalogue goes.
Found examine(const Scan& scan, const std::string& name, unsigned char type)
{
    struct stat st;
    Found found;
    if (::fstatat(scan.dirFd, name.c_str(), &st, 0) == 0) {
        bool link = type == DT_LNK;
        struct stat own;
        if (type == DT_UNKNOWN && ::fstatat(scan.dirFd, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0)
            link = S_ISLNK(own.st_mode);
        if (link && scan.insideFolders && !inside(resolved(scan.folder + "/" + name), *scan.insideFolders))
            return found;
    } else if (::fstatat(scan.dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return found;
    }
    found.size = static_cast<std::int64_t>(st.st_size);
    found.identity = FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    found.regularFile = S_ISREG(st.st_mode);
    found.modified = NanosecondsOf(st.st_mtim);
    found.changed = NanosecondsOf(st.st_ctim);
    return found;
}

// A run of matching names in listing order, and then, once stat'ed and
// sorted, the same matches as items in name order.
struct Chunk {
    std::vector<std::string> names;
    std::vector<unsigned char> types; // d_type of each name
    std::vector<ScanItem> items;
};

void statAndSort(const Scan& scan, Chunk& chunk)
{
    chunk.items.reserve(chunk.names.size());
    for (std::size_t i = 0; i < chunk.names.size(); ++i) {
        std::string& name = chunk.names[i];
        const Found found = examine(scan, name, chunk.types[i]);
        if (found.size != kGone)
            chunk.items.push_back(MakeScanItem(std::move(name), found.size, found.identity, found.regularFile, found.modified,
                                               found.changed));
    }
    chunk.names = {};
    chunk.types = {};
    std::sort(chunk.items.begin(), chunk.items.end(), ScanItemBefore);
}

// The stat-and-sort step of a scan. The sizes cost one stat per match, several
// times the listing itself: on a folder of 100,000 files, stat'ing one by one
// took 6-9 times as long as the bare listing, these chunked workers 1.9-2.2
// times (measured with `cmake --build build --target catalogue_bench &&
// build/bench/catalogue_bench 100000`). So matches are cut into chunks while
// the listing goes on, each full chunk is stat'ed and sorted on a thread of its
// own (at most kMaxThreads at once), and the last chunk on the calling thread;
// a folder of one chunk never starts a thread.
class ChunkedStat {
public:
    explicit ChunkedStat(const Scan& scan) : scan_(scan), filling_(&chunks_.emplace_back()) {}
    ~ChunkedStat() { joinAll(); }
    ChunkedStat(const ChunkedStat&) = delete;
    ChunkedStat& operator=(const ChunkedStat&) = delete;

    void add(const char* name, unsigned char type)
    {
        filling_->names.emplace_back(name);
        filling_->types.push_back(type);
        if (filling_->names.size() < kChunkSize)
            return;
        launch(*filling_);
        filling_ = &chunks_.emplace_back();
    }

    // Every chunk stat'ed and sorted by name.
    std::deque<Chunk>& finish()
    {
        statAndSort(scan_, *filling_);
        joinAll();
        return chunks_;
    }

private:
    static constexpr std::size_t kChunkSize = 4096;
    static constexpr std::size_t kMaxThreads = 8;

    void launch(Chunk& chunk)
    {
        if (workers_.size() - joined_ >= kMaxThreads)
            workers_[joined_++].join();
        try {
            workers_.emplace_back([this, &chunk] { statAndSort(scan_, chunk); });
        } catch (const std::system_error&) {
            statAndSort(scan_, chunk); // no thread to be had: slower, same result
        }
    }

    void joinAll()
    {
        for (; joined_ < workers_.size(); ++joined_)
            workers_[joined_].join();
    }

    const Scan& scan_;
    std::deque<Chunk> chunks_; // a deque, so a running worker's chunk never moves
    Chunk* filling_;
    std::vector<std::thread> workers_;
    std::size_t joined_ = 0;
};

// Appends the chunks' items to `out` in name order: a k-way merge of their
// sorted runs.
void mergeChunks(std::deque<Chunk>& chunks, const std::string& directory, ShareList& out)
{
    struct Cursor {
        std::vector<ScanItem>::iterator at, end;
    };
    // std::push_heap keeps the greatest on top; "after" makes that the first name.
    const auto after = [](const Cursor& a, const Cursor& b) { return ScanItemBefore(*b.at, *a.at); };

    std::size_t total = 0;
    std::vector<Cursor> heap;
    for (Chunk& chunk : chunks) {
        total += chunk.items.size();
        if (!chunk.items.empty())
            heap.push_back(Cursor{chunk.items.begin(), chunk.items.end()});
    }
    std::make_heap(heap.begin(), heap.end(), after);
    out.reserve(out.size() + total);
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), after);
        Cursor& c = heap.back();
        out.push_back(ShareEntry{std::move(c.at->name), directory, c.at->size, c.at->identity, c.at->regularFile,
                                 c.at->modified, c.at->changed});
        if (++c.at != c.end)
            std::push_heap(heap.begin(), heap.end(), after);
        else
            heap.pop_back();
    }
}

} // namespace

std::vector<ScanItem> SubfoldersOf(const std::string& folder, const std::vector<std::string>* insideFolders)
{
    std::vector<ScanItem> subfolders;
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir)
        return subfolders;
    const int dirFd = ::dirfd(dir.get());
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        const unsigned char type = entry->d_type;
        if (name == "." || name == ".." || (type != DT_DIR && type != DT_LNK && type != DT_UNKNOWN))
            continue;
        struct stat st;
        if (::fstatat(dirFd, entry->d_name, &st, 0) != 0 || !S_ISDIR(st.st_mode))
            continue;
        bool link = type == DT_LNK;
        struct stat own;
        if (type == DT_UNKNOWN && ::fstatat(dirFd, entry->d_name, &own, AT_SYMLINK_NOFOLLOW) == 0)
            link = S_ISLNK(own.st_mode);
        if (link && insideFolders && !inside(resolved(folder + "/" + entry->d_name), *insideFolders))
            continue;
        const FileIdentity identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
        subfolders.push_back(MakeScanItem(entry->d_name, 0, identity, false, 0, 0));
    }
    std::sort(subfolders.begin(), subfolders.end(), ScanItemBefore);
    return subfolders;
}

std::string ShareFolder(const std::string& directory, const std::string& mask)
{
    if (directory.empty() || mask.empty())
        return {};
    const SearchPlace search = SearchPlaceOf(directory, mask);
    return search.namePattern.empty() ? std::string() : resolved(search.folder);
}

void AddMatchingFiles(const std::string& directory, const std::string& mask, ShareList& out,
                      const std::vector<std::string>* insideFolders)
{
    if (directory.empty() || mask.empty())
        return;

    const SearchPlace search = SearchPlaceOf(directory, mask);
    if (search.namePattern.empty())
        return;

    std::unique_ptr<DIR, DirCloser> dir(::opendir(search.folder.c_str()));
    if (!dir)
        return;
    const Scan scan{search.folder, ::dirfd(dir.get()), insideFolders};
    ChunkedStat stat(scan);
    while (const dirent* entry = ::readdir(dir.get())) {
        if (MatchesMask(entry->d_name, search.namePattern))
            stat.add(entry->d_name, entry->d_type);
    }
    mergeChunks(stat.finish(), directory, out);
}
