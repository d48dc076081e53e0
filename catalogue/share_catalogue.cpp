// The catalogue snapshot, its rebuild from the directory list, and file name matching.
#include "catalogue/share_catalogue.h"

#include "catalogue/directory_list.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>

ShareCatalogue::ShareCatalogue() : current_(std::make_shared<const ShareList>()) {}

std::shared_ptr<const ShareList> ShareCatalogue::snapshot() const
{
    std::lock_guard lock(mutex_);
    return current_;
}

void ShareCatalogue::publish(ShareList entries)
{
    auto next = std::make_shared<const ShareList>(std::move(entries));
    std::lock_guard lock(mutex_);
    current_ = std::move(next);
}

namespace {

unsigned char foldCase(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Case-insensitive order first, so "b" sits between "A" and "C"; bytes break
// ties, so names that differ only in case still come in a fixed order.
bool nameBefore(std::string_view a, std::string_view b)
{
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = foldCase(static_cast<unsigned char>(a[i]));
        const unsigned char y = foldCase(static_cast<unsigned char>(b[i]));
        if (x != y)
            return x < y;
    }
    if (a.size() != b.size())
        return a.size() < b.size();
    return a < b;
}

// Closes the directory stream on every path out of the scan.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Marks an entry that vanished between listing and stat.
constexpr std::int64_t kGone = -1;

// Follows links for the size of what they point to; a dangling link still
// shows, with the size of the link itself.
std::int64_t entrySize(int dirFd, const std::string& name)
{
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, 0) == 0
        || ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return static_cast<std::int64_t>(st.st_size);
    return kGone;
}

// Fills `sizes` for `names` in the folder `dirFd`: small folders inline, large
// ones on worker threads that the destructor joins. Each worker writes only
// its own slice of `sizes`.
class StatWorkers {
public:
    static constexpr std::size_t kPerThread = 4096;
    static constexpr unsigned kMaxThreads = 8;

    StatWorkers(int dirFd, const std::vector<std::string>& names, std::vector<std::int64_t>& sizes)
    {
        const std::size_t count = names.size();
        unsigned threads = std::min<std::size_t>(count / kPerThread,
                                                 std::min(kMaxThreads, std::thread::hardware_concurrency()));
        if (threads <= 1) {
            for (std::size_t i = 0; i < count; ++i)
                sizes[i] = entrySize(dirFd, names[i]);
            return;
        }
        const std::size_t slice = (count + threads - 1) / threads;
        threads_.reserve(threads);
        for (std::size_t begin = 0; begin < count; begin += slice) {
            const std::size_t end = std::min(count, begin + slice);
            try {
                threads_.emplace_back([dirFd, &names, &sizes, begin, end] {
                    for (std::size_t i = begin; i < end; ++i)
                        sizes[i] = entrySize(dirFd, names[i]);
                });
            } catch (const std::system_error&) {
                // No thread to be had: the rest is done here, just slower.
                for (std::size_t i = begin; i < count; ++i)
                    sizes[i] = entrySize(dirFd, names[i]);
                break;
            }
        }
    }
    ~StatWorkers()
    {
        for (std::thread& t : threads_)
            t.join();
    }
    StatWorkers(const StatWorkers&) = delete;
    StatWorkers& operator=(const StatWorkers&) = delete;

private:
    std::vector<std::thread> threads_;
};

} // namespace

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

void AddMatchingFiles(const std::string& directory, const std::string& mask, ShareList& out)
{
    if (directory.empty() || mask.empty())
        return;

    const std::string pattern = directory + mask;
    const std::size_t slash = pattern.rfind('/');
    std::string folder;
    std::string_view namePattern;
    if (slash == std::string::npos) {
        folder = ".";
        namePattern = pattern;
    } else {
        folder = slash == 0 ? std::string("/") : pattern.substr(0, slash);
        namePattern = std::string_view(pattern).substr(slash + 1);
    }
    if (namePattern.empty())
        return;

    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir)
        return;

    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (MatchesMask(entry->d_name, namePattern))
            names.emplace_back(entry->d_name);
    }

    // The sizes cost one stat per match, several times the listing itself,
    // so large folders are stat'ed on a few threads while this one sorts.
    std::vector<std::int64_t> sizes(names.size(), kGone);
    std::vector<std::uint32_t> order(names.size());
    for (std::uint32_t i = 0; i < order.size(); ++i)
        order[i] = i;
    {
        StatWorkers workers(::dirfd(dir.get()), names, sizes);
        std::sort(order.begin(), order.end(), [&names](std::uint32_t a, std::uint32_t b) {
            return nameBefore(names[a], names[b]);
        });
    }
    dir.reset();

    out.reserve(out.size() + names.size());
    for (std::uint32_t i : order) {
        if (sizes[i] != kGone)
            out.push_back(ShareEntry{std::move(names[i]), directory, sizes[i]});
    }
}

void RebuildShareList(DirectoryList& list, ShareCatalogue& catalogue)
{
    // Rows are read by index, stored values only: an edit still open is not
    // part of the list yet, and reading it through the cursor would post it.
    ShareList entries;
    const int count = list.rowCount();
    for (int i = 0; i < count; ++i) {
        const DirectoryRow& row = list.row(i);
        AddMatchingFiles(row.Directory, row.filemask, entries);
    }
    catalogue.publish(std::move(entries));
    if (count > 0 && list.state() == DirectoryList::State::Browse)
        list.last();
}
