// Times a catalogue rebuild of one large folder against listing that folder
// alone, and rebuilds of long directory lists.
//
// Usage: catalogue_bench [file count] (default 100000). Makes a temporary
// folder of empty files, then reports the best of several runs of a bare
// opendir/readdir listing and of RebuildShareList over a one-row list whose
// pattern matches every file. The folder is removed afterwards. Then times
// RebuildShareList over lists of 1,250 to 10,000 rows of a missing folder
// (the cost of the rows themselves, which must grow linearly).
#include "catalogue/directory_list.h"
#include "catalogue/share_catalogue.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRuns = 7;

std::size_t bareListing(const std::string& folder)
{
    std::size_t count = 0;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return 0;
    while (::readdir(dir))
        ++count;
    ::closedir(dir);
    return count;
}

template <typename F>
double bestMillis(F&& run)
{
    double best = 1e300;
    for (int i = 0; i < kRuns; ++i) {
        const auto start = Clock::now();
        run();
        const std::chrono::duration<double, std::milli> took = Clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

} // namespace

int main(int argc, char** argv)
{
    const int files = argc > 1 ? std::atoi(argv[1]) : 100000;
    std::string templ = (fs::temp_directory_path() / "catalogue_bench.XXXXXX").string();
    if (!::mkdtemp(templ.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string folder = templ;
    for (int i = 0; i < files; ++i) {
        const std::string path = folder + "/movie_" + std::to_string(i) + ".avi";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0) {
            std::perror(path.c_str());
            fs::remove_all(folder);
            return 1;
        }
        ::close(fd);
    }

    DirectoryList list;
    list.insert();
    list.setField(DirectoryField::Directory, folder + "/");
    list.setField(DirectoryField::FileMask, "*");
    list.post();
    ShareCatalogue catalogue;

    // One untimed pass of each warms the directory cache for both.
    std::size_t listed = bareListing(folder);
    RebuildShareList(list, catalogue);

    const double listMs = bestMillis([&] { listed = bareListing(folder); });
    const double rebuildMs = bestMillis([&] { RebuildShareList(list, catalogue); });
    const std::size_t entries = catalogue.snapshot()->size();

    std::printf("folder entries:            %zu\n", listed);
    std::printf("catalogue entries:         %zu\n", entries);
    std::printf("opendir/readdir listing:   %8.2f ms (best of %d)\n", listMs, kRuns);
    std::printf("RebuildShareList:          %8.2f ms (best of %d)\n", rebuildMs, kRuns);
    std::printf("ratio:                     %8.2f x (target 3.00 x)\n", rebuildMs / listMs);

    fs::remove_all(folder);

    for (int rows : {1250, 2500, 5000, 10000}) {
        DirectoryList many;
        for (int i = 0; i < rows; ++i) {
            many.append();
            many.setField(DirectoryField::Directory, folder + "/missing-" + std::to_string(i) + "/");
            many.setField(DirectoryField::FileMask, "*.avi");
        }
        many.post();
        ShareCatalogue empty;
        const double ms = bestMillis([&] { RebuildShareList(many, empty); });
        std::printf("rebuild, %5d rows of a missing folder: %8.2f ms (best of %d)\n", rows, ms, kRuns);
    }
    return entries == listed ? 0 : 1;
}
