// Files opened for clients: the checks both modes make, and which opens may share a file.
#include "server/open_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#endif

#include "catalogue/share_scan.h"
#include "catalogue/share_catalogue.h"
#include "tests/support/fs_support.h"
#include "tests/support/test_platform.h"

namespace fs = std::filesystem;

namespace {

using Mode = OpenFile::Mode;

class OpenFiles : public testing::Test {
protected:
    void SetUp() override
    {
        writeFile(share.at("film.avi"), "12345");
        const ShareEntry listed = ListedEntry(share.slashed(), "film.avi");
        film = listed.identity;
        filmChanged = listed.changed;
    }

    std::optional<OpenFile> openFilm(Mode mode)
    {
        auto opened = OpenFile::open(share.slashed() + "film.avi", film, filmChanged, mode);
        EXPECT_TRUE(opened) << opened.error();
        return opened ? std::move(*opened) : std::nullopt;
    }

    TempDir share;
    FileIdentity film;
    std::int64_t filmChanged = 0;
};

// Which second open of one file succeeds while a first one holds it.
TEST_F(OpenFiles, OnlyExclusiveOpensExcludeEachOther)
{
    const struct {
        const char* name;
        Mode first, second;
        bool secondOpens;
    } cases[] = {
        {"ExclusiveThenExclusive", Mode::Exclusive, Mode::Exclusive, false},
        {"SharedThenShared", Mode::Shared, Mode::Shared, true},
        {"SharedThenExclusive", Mode::Shared, Mode::Exclusive, true},
        {"ExclusiveThenShared", Mode::Exclusive, Mode::Shared, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<OpenFile> first = openFilm(c.first);
        ASSERT_TRUE(first && first->isOpen());
        auto second = OpenFile::open(share.slashed() + "film.avi", film, filmChanged, c.second);
        EXPECT_EQ(static_cast<bool>(second), c.secondOpens);
        if (!c.secondOpens) {
            EXPECT_EQ(second.error(), "open " + share.slashed() + "film.avi: already open on another connection");
            first->close(); // a closed file is free again
            EXPECT_TRUE(openFilm(c.second));
        }
    }
    // Moved, an exclusive open still holds the file; its moved-from husk holds nothing.
    std::optional<OpenFile> held = openFilm(Mode::Exclusive);
    OpenFile moved = std::move(*held);
    held.reset();
    EXPECT_FALSE(OpenFile::open(share.slashed() + "film.avi", film, filmChanged, Mode::Exclusive));
    moved.close();
    EXPECT_TRUE(openFilm(Mode::Exclusive));
}

// Both modes serve the scanned regular file only, and hand out a descriptor
// that blocks: the open is made without waiting, the reads and sendfile are not.
TEST_F(OpenFiles, BothModesCheckTheFileAndGiveABlockingDescriptor)
{
    writeFile(share.at("other.avi"), "another");
    fs::create_directory(share.at("folder"));
    const bool fifo = test_platform::makeFifo(share.at("fifo"));
    for (const Mode mode : {Mode::Exclusive, Mode::Shared}) {
        SCOPED_TRACE(mode == Mode::Exclusive ? "exclusive" : "shared");
        std::optional<OpenFile> file = openFilm(mode);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->size(), 5);
        EXPECT_EQ(file->identity(), film);
        char bytes[8] = {};
        EXPECT_EQ(file->readAt(bytes, sizeof bytes, 1), 4);
        EXPECT_EQ(std::string(bytes, 4), "2345");
#ifndef _WIN32
        EXPECT_EQ(::fcntl(file->fd(), F_GETFL) & O_NONBLOCK, 0);
#endif
        file.reset();

        std::vector<std::pair<std::string, std::string>> refused = {
            {"another file at the path", share.slashed() + "other.avi"},
            {"a folder", share.slashed() + "folder"},
            {"nothing there", share.slashed() + "none.avi"},
            {"a NUL in the path", share.slashed() + std::string("film.avi\0x", 10)},
        };
        if (fifo)
            refused.emplace_back("a FIFO (which would block an open that waits)", share.slashed() + "fifo");
        for (const auto& [what, path] : refused) {
            auto opened = OpenFile::open(path, film, filmChanged, mode);
            ASSERT_TRUE(opened) << what << ": " << opened.error();
            EXPECT_FALSE(opened->has_value()) << what;
        }
    }
}

// A file that is not as the scan recorded it is refused like a swap, in both
// modes, until the scan records it again: written to, given other
// permissions, or deleted and replaced by a new file that the file system
// gave the old inode number (which ext4 does often).
TEST_F(OpenFiles, AFileChangedSinceTheScanIsRefusedUntilScannedAgain)
{
    const std::string path = share.slashed() + "film.avi";
    const auto wait = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }; // past the clock's tick
    const struct {
        const char* name;
        std::function<bool()> change; // false: the file system would not make the case
    } cases[] = {
        {"written to", [&] { writeFile(share.at("film.avi"), "54321"); return true; }},
        {"permissions changed",
         [&] {
             fs::permissions(share.at("film.avi"), fs::perms::owner_write, fs::perm_options::remove);
             return true;
         }},
        {"replaced by a new file with the old inode number",
         [&] {
             // The new file must be the same size, or the test would show
             // nothing the identity check misses; up to 200 tries.
             for (int i = 0; i < 200; ++i) {
                 fs::remove(share.at("film.avi"));
                 writeFile(share.at("film.avi"), "other");
                 if (ListedEntry(share.slashed(), "film.avi").identity == film)
                     return true;
             }
             return false;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(share.at("film.avi"), "12345");
        const ShareEntry before = ListedEntry(share.slashed(), "film.avi");
        film = before.identity;
        wait();
        if (!c.change()) {
            std::cout << "[ SKIPPED  ] " << c.name << ": no inode number was given back in 200 tries\n";
            continue;
        }
        const ShareEntry after = ListedEntry(share.slashed(), "film.avi");
        ASSERT_EQ(after.identity, before.identity);
        for (const Mode mode : {Mode::Exclusive, Mode::Shared}) {
            auto stale = OpenFile::open(path, before.identity, before.changed, mode);
            ASSERT_TRUE(stale) << stale.error();
            EXPECT_FALSE(stale->has_value());
            auto fresh = OpenFile::open(path, after.identity, after.changed, mode);
            ASSERT_TRUE(fresh) << fresh.error();
            EXPECT_TRUE(fresh->has_value());
        }
        fs::permissions(share.at("film.avi"), fs::perms::owner_write, fs::perm_options::add);
    }
}

} // namespace
