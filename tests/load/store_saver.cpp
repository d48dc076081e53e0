// Test helper: saves a three-row directory list in FOLDER over and over, each
// time with the next generation number as the first row's mask, and prints the
// number of every save that has finished. It runs until it is killed.
#include <cstdio>
#include <string>

#include "catalogue/directory_list.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: store_saver FOLDER\n");
        return 2;
    }
    DirectoryList list;
    list.setStoreFolder(argv[1]);
    if (!list.open()) {
        std::fprintf(stderr, "store_saver: cannot open the list\n");
        return 1;
    }
    long generation = 0;
    if (list.rowCount() == 3) {
        generation = std::stol(list.row(0).fileMask) + 1;
    } else {
        // Each insert goes before the current row, so the rows end up
        // "/srv/new/", "/srv/films/", "/srv/music/".
        for (const auto& [directory, mask] : {std::pair{"/srv/music/", "*"}, {"/srv/films/", "*.avi"}}) {
            list.insert();
            list.setField(DirectoryField::Directory, directory);
            list.setField(DirectoryField::FileMask, mask);
            list.post();
        }
        list.first();
        list.insert();
        list.setField(DirectoryField::Directory, "/srv/new/");
    }
    for (;; ++generation) {
        list.first();
        list.setField(DirectoryField::FileMask, std::to_string(generation));
        if (!list.post())
            return 1;
        std::printf("%ld\n", generation);
        std::fflush(stdout);
    }
}
