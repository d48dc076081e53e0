// Tests of the catalogue following the disk and of the "Shared Files" tab, through the real window.
#include "ui/shared_files_tab.h"

#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "catalogue/directory_list.h"
#include "catalogue/folder_watcher.h"
#include "server/refusal_log.h"
#include "ui/main_window.h"
#include "ui_test_support.h"
#include "window_fixture.h"

namespace fs = std::filesystem;

namespace {

// The paths a client gets from "*CAT" right now.
std::vector<std::string> catalogueOf(std::uint16_t port) {
    TestClient client(port);
    client.handshake();
    client.send("*CAT");
    const std::int64_t length = client.readStatus("*CAT");
    return ParseCatalogue(client.readText(static_cast<std::size_t>(length), "*CAT"));
}

bool has(const std::vector<std::string>& paths, const std::string& path) {
    return std::find(paths.begin(), paths.end(), path) != paths.end();
}

// The rows' folders end in the host's separator, as the paths served are written.
const std::string kSeparator(1, static_cast<char>(fs::path::preferred_separator));

class SharedFiles : public WindowTest {
protected:
    void SetUp() override {
        share_ = folder() / "share";
        fs::create_directory(share_);
        writeFileOfSize(share_ / "old.avi", 10);
        writeFileOfSize(share_ / "notes.txt", 10);
        writeStoreFile(folder(),
                       {{share_.string() + kSeparator, "*.avi"}, {(folder() / "later").string() + kSeparator, "*"}});
    }
    std::string at(const std::string& name) const { return (share_ / name).string(); }
    void showTab(MainWindow& form) {
        form.show();
        child<QTabWidget>("PageControl1")->setCurrentIndex(2);
    }

    fs::path share_;
};

TEST_F(SharedFiles, FileCopiedIntoASharedFolderIsServedWithoutTouchingTheWindow) {
    MainWindow& form = start();
    ASSERT_TRUE(has(catalogueOf(form.serverPort()), at("old.avi")));

    const auto copied = std::chrono::steady_clock::now();
    writeFileOfSize(share_ / "new.avi", 5000);
    EXPECT_TRUE(waitUntil([&] { return has(catalogueOf(form.serverPort()), at("new.avi")); }));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - copied);
    std::printf("new file served after %lld ms\n", static_cast<long long>(took.count()));

    fs::remove(share_ / "old.avi");
    EXPECT_TRUE(waitUntil([&] { return !has(catalogueOf(form.serverPort()), at("old.avi")); }));

    // A folder that did not exist at start: listed once it appears.
    fs::create_directory(folder() / "later");
    writeFileOfSize(folder() / "later" / "x.mkv", 1);
    EXPECT_TRUE(waitUntil([&] { return has(catalogueOf(form.serverPort()), (folder() / "later" / "x.mkv").string()); }));
}

TEST_F(SharedFiles, TabShowsEachRowsOutcomeAndExplainsATypedPath) {
    MainWindow& form = start();
    showTab(form);
    auto* folders = child<QTreeWidget>("SharedFolders");
    ASSERT_EQ(folders->topLevelItemCount(), 2);
    const QTreeWidgetItem* found = folders->topLevelItem(0);
    EXPECT_EQ(found->text(0), QString::fromStdString(share_.string()));
    EXPECT_EQ(found->text(1), "*.avi");
    EXPECT_EQ(found->text(2), "found, watched");
    EXPECT_EQ(found->text(3), "1");
    EXPECT_EQ(found->text(5), "1 entry");
    const QTreeWidgetItem* missing = folders->topLevelItem(1);
    EXPECT_EQ(missing->text(2), QString("not found, waiting for it (watching %1)").arg(folder().c_str()));
    EXPECT_EQ(missing->text(5), "folder not found");

    auto* path = child<QLineEdit>("PathEdit");
    auto* verdict = child<QLabel>("PathVerdict");
    path->setText(QString::fromStdString(at("notes.txt")));
    EXPECT_EQ(verdict->text(), "not listed: the name does not match the pattern *.avi of row 1");
    path->setText(QString::fromStdString(at("old.avi")));
    EXPECT_EQ(verdict->text(), QString::fromStdString("listed by row 1 as " + at("old.avi")));

    // The verdict follows the disk too, once the rebuild has run.
    writeFileOfSize(share_ / "new.avi", 1);
    path->setText(QString::fromStdString(at("new.avi")));
    EXPECT_TRUE(waitUntil([&] { return folders->topLevelItem(0)->text(3) == "2"; }));
    EXPECT_EQ(verdict->text(), QString::fromStdString("listed by row 1 as " + at("new.avi")));
}

TEST_F(SharedFiles, APathUnderARowWithAnEmptyMaskSaysWhatToType) {
    fs::remove(folder() / DirectoryList::kStoreName);
    writeStoreFile(folder(), {{share_.string() + kSeparator, ""}});
    MainWindow& form = start();
    showTab(form);
    auto* path = child<QLineEdit>("PathEdit");
    path->setFocus();
    QTest::keyClicks(path, QString::fromStdString(at("old.avi")));
    EXPECT_EQ(child<QLabel>("PathVerdict")->text(), "not listed: row 1 has an empty mask: type a pattern such as `*`");
}

TEST_F(SharedFiles, RefusedOpensAreListedNewestFirst) {
    MainWindow& form = start();
    showTab(form);
    for (const std::string& asked : {at("notes.txt"), std::string("/etc/passwd")}) {
        TestClient client(form.serverPort());
        client.handshake();
        EXPECT_EQ(client.request("OPEN", asked), "-1 UNABLE TO OPEN");
    }
    auto* refused = child<QTreeWidget>("RefusedRequests");
    ASSERT_TRUE(waitUntil([&] { return refused->topLevelItemCount() == 2; }));
    EXPECT_EQ(refused->topLevelItem(0)->text(1), "127.0.0.1");
    const QString port = QString("port %1: ").arg(form.serverPort());
    EXPECT_EQ(refused->topLevelItem(0)->text(2), port + "OPEN /etc/passwd");
    EXPECT_EQ(refused->topLevelItem(1)->text(2), port + QString::fromStdString("OPEN " + at("notes.txt")));
}

// The players' port reports into the same record: each row names where it came in.
TEST(SharedFilesRefusals, EachRowNamesItsPortOrProtocol) {
    auto record = std::make_shared<RefusalRecord>();
    SharedFilesTab tab;
    tab.followRefusals(record);
    record->refusedOpen("port 1400", "10.0.0.1", "/srv/a.avi");
    record->closedAtCap("HTTP", "10.0.0.2");
    record->refusedRequest("HTTP", "10.0.0.3", "GET /media/k/b.avi: 404");
    tab.show(); // the list is drawn while the tab shows
    auto* refused = tab.findChild<QTreeWidget*>("RefusedRequests");
    ASSERT_TRUE(waitUntil([&] { return refused->topLevelItemCount() == 3; }));
    EXPECT_EQ(refused->topLevelItem(0)->text(2), "HTTP: GET /media/k/b.avi: 404");
    EXPECT_EQ(refused->topLevelItem(1)->text(2), "HTTP: connection closed: too many connections from this address");
    EXPECT_EQ(refused->topLevelItem(2)->text(2), "port 1400: OPEN /srv/a.avi");
}

// What the server's user cannot list is shown as not readable, with what is in
// the way, though this process may read it (the window as root, say).
TEST(SharedFilesAccess, ARowTheServerCannotListIsNotReadableWithTheReason) {
    TempDir tmp;
    const std::string blocked = "the user nobody cannot search " + tmp.path().string() + " (drwx------ root:root)";
    SharedFilesTab tab;
    tab.show();
    tab.showFolders({{tmp.slashed(), "*"}, {tmp.slashed(), "*.avi"}}, {}, QDateTime::currentDateTime(), false, false,
                    {blocked, ""});
    auto* folders = tab.findChild<QTreeWidget*>("SharedFolders");
    ASSERT_EQ(folders->topLevelItemCount(), 2);
    EXPECT_EQ(folders->topLevelItem(0)->text(2), "not readable");
    EXPECT_EQ(folders->topLevelItem(0)->text(5), QString::fromStdString("not readable: " + blocked));
    EXPECT_EQ(folders->topLevelItem(1)->text(2), "found");
}

#ifndef _WIN32
// Folders polled because inotify ran out are shown as polled, with the
// interval and the limit that was reached.
TEST(SharedFilesFollowing, ExhaustedInotifyShowsAsPollingWithItsInterval) {
    TempDir tmp;
    FolderWatcher::Options options;
    options.inotifyInit = [](int) {
        errno = EMFILE;
        return -1;
    };
    FolderWatcher watcher([] {}, options);
    const std::vector<ShareRowText> rows = {{tmp.slashed(), "*"}};
    watcher.watch(FoldersToWatch(rows));
    const std::vector<FolderFollowing> following = describeFollowing(rows, &watcher, true, 45);
    ASSERT_EQ(following.size(), 1u);
    EXPECT_EQ(following[0].how.toStdString(),
              "polled every 45 s: the inotify instance limit is reached (fs.inotify.max_user_instances)");
}
#endif

} // namespace
