// Tests of the "Extra Options" tab through the real window: applied at once, saved with the list, defaults.
#include "ui/extra_options_tab.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>

#include <chrono>

#include "ui/main_window.h"
#include "ui/status_line.h"
#include "ui_test_support.h"
#include "window_fixture.h"

namespace fs = std::filesystem;

namespace {

// The settings a fresh list reads from the store file in `folder`.
Settings storedSettings(const fs::path& folder) {
    // A separate list object opens the file, so the values come from the disk and not from the
    // window's memory. The folder has to be set before open().
    DirectoryList list;
    list.setStoreFolder(folder);
    EXPECT_TRUE(list.open().ok());
    return list.settings();
}

class ExtraOptions : public WindowTest {
protected:
    // Clicks "Defaults" and answers the question it asks.
    void answerDefaults(QMessageBox::StandardButton answer) {
        QTest::mouseClick(child<QPushButton>("DefaultsButton"), Qt::LeftButton);
        QMessageBox* box = nullptr;
        // A failed ASSERT leaves this helper, not the test that called it. The click has to return
        // with the question still open, so that the box can be found and answered.
        ASSERT_TRUE(waitUntil([&] { return (box = form_->findChild<QMessageBox*>("DefaultsBox")) != nullptr; }));
        EXPECT_TRUE(box->text().contains("default")) << box->text().toStdString();
        QTest::mouseClick(box->button(answer), Qt::LeftButton);
        // Waits for the box to go, because a test may ask twice and the second search goes by the
        // same name.
        ASSERT_TRUE(waitUntil([&] { return form_->findChild<QMessageBox*>("DefaultsBox") == nullptr; }));
    }
};

// Typed from the keyboard and taken with Enter: a number out of range is
// refused with the reason beside the box, which keeps the value in force.
TEST_F(ExtraOptions, NumbersOutOfRangeAreRefusedWithTheReasonBesideThem) {
    const QLocale before;
    // Ranges and reasons group their digits by locale: 1000000 reads 1,000,000 here. It is set
    // before start(), so that the window is built with it.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    MainWindow& form = start();
    form.show();
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    child<QTabWidget>("PageControl1")->setCurrentWidget(child<QWidget>("TabSheet4"));
    const QSize shown = form.size();
    // Three entries are refused and keep the value in force before them; 120 lies within 5 to
    // 3,600 and is taken. The reason quotes 99,999 in full, so the box has to let digits past its
    // maximum stand until Enter.
    const struct {
        const char* name;
        const char* typed;
        long long kept; // the value in force afterwards
        const char* range;
        const char* reason;
    } cases[] = {
        {"log_lines_kept", "5", 10000, "100 to 1,000,000 lines", "Not changed: 5 is below the minimum, 100."},
        {"connections_per_address", "99999", 32, "1 to 10,000", "Not changed: 99,999 is above the maximum, 10,000."},
        {"greeting_deadline", "", 10, "1 to 3,600 s", "Not changed: type a number."},
        {"poll_interval", "120", 120, "5 to 3,600 s", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto* spin = child<QSpinBox>(c.name);
        EXPECT_EQ(child<QLabel>((std::string(c.name) + "_range").c_str())->text(), c.range);
        spin->setFocus();
        QTest::keyClick(spin, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(spin, Qt::Key_Backspace);
        QTest::keyClicks(spin, c.typed);
        QTest::keyClick(spin, Qt::Key_Return);
        EXPECT_EQ(child<QLabel>((std::string(c.name) + "_reason").c_str())->text(), c.reason);
        EXPECT_EQ(spin->value(), c.kept);
        EXPECT_EQ(form.directoryList().settings().value(FindSetting(c.name)->id), c.kept);
        QCoreApplication::processEvents();
        EXPECT_EQ(form.size(), shown) << "a reason fits the window as it is";
    }
    // The next value taken clears the reason.
    auto* lines = child<QSpinBox>("log_lines_kept");
    lines->setFocus();
    QTest::keyClick(lines, Qt::Key_Up);
    // One step up from the 10000 that was kept, not from the refused 5.
    EXPECT_EQ(lines->value(), 10001);
    EXPECT_EQ(child<QLabel>("log_lines_kept_reason")->text(), "");
    // The default locale belongs to the whole process, so tests run later would inherit it.
    QLocale::setDefault(before);
}

TEST_F(ExtraOptions, StartAndExitWithoutAChangeLeaveTheStoreUntouched) {
    writeStoreFile(folder(), {{folder().string() + "/", "*"}});
    const fs::path store = folder() / DirectoryList::kStoreName;
    // A day back, so that a rewrite now would show.
    const auto old = std::chrono::floor<std::chrono::seconds>(fs::last_write_time(store)) - std::chrono::hours(24);
    fs::last_write_time(store, old);
    const std::string bytes = readFile(store);

    MainWindow& form = start();
    form.show();
    auto* pages = child<QTabWidget>("PageControl1");
    // Walks through the pages, as showing one must not be mistaken for a change and saved.
    for (int i = 0; i < pages->count(); ++i) pages->setCurrentIndex(i);
    stop();

    // The time gives away a rewrite with the same bytes, which comparing the content alone would
    // miss.
    EXPECT_EQ(fs::last_write_time(store), old);
    EXPECT_EQ(readFile(store), bytes);
}

TEST_F(ExtraOptions, ChangesApplyAtOnceAndAreSavedWithTheList) {
    writeStoreFile(folder(), {{folder().string() + "/", "*"}});
    MainWindow& form = start();
    auto* lines = child<QSpinBox>("log_lines_kept");
    auto* rescan = child<QCheckBox>("auto_rescan");
    EXPECT_EQ(lines->value(), 10000);
    EXPECT_EQ(child<QPlainTextEdit>("Memo1")->maximumBlockCount(), 10000);
    EXPECT_TRUE(rescan->isChecked());
    EXPECT_EQ(child<QSpinBox>("http_port")->value(), 8200);

    // There is no Enter and no save button here: the new value has to reach Memo1 before setValue
    // returns.
    lines->setValue(500);
    EXPECT_EQ(child<QPlainTextEdit>("Memo1")->maximumBlockCount(), 500);
    rescan->click();
    EXPECT_EQ(form.directoryList().settings().flag(Setting::AutoRescan), false);
    form.show();
    child<QTabWidget>("PageControl1")->setCurrentIndex(2);
    EXPECT_EQ(child<QTreeWidget>("SharedFolders")->topLevelItem(0)->text(2),
              "found, not followed (automatic rescan is off)");

    // Saved at once, beside the rows, for a list opened by anyone else.
    const Settings saved = storedSettings(folder());
    EXPECT_EQ(saved.value(Setting::LogLinesKept), 500);
    EXPECT_FALSE(saved.flag(Setting::AutoRescan));
    // log_lines_kept and auto_rescan now differ from their defaults, which makes 2; settings left
    // alone get no row.
    EXPECT_EQ(saved.stored().size(), 2u) << "only the changed settings get rows";

    answerDefaults(QMessageBox::No);
    EXPECT_EQ(lines->value(), 500) << "asked, and told no";
    EXPECT_EQ(storedSettings(folder()).value(Setting::LogLinesKept), 500);
    answerDefaults(QMessageBox::Yes);
    EXPECT_EQ(lines->value(), 10000);
    EXPECT_TRUE(rescan->isChecked());
    // Followed again: watched, or polled where the build polls every folder (Windows).
    const QString following = child<QTreeWidget>("SharedFolders")->topLevelItem(0)->text(2);
    EXPECT_TRUE(following == "found, watched" || following.startsWith("found, polled every")) << following.toStdString();
    // Read from the disk while the window is still open, so the defaults were saved at once and
    // not on closing.
    EXPECT_EQ(storedSettings(folder()).value(Setting::LogLinesKept), 10000);
    stop();

    // And read again on the next start.
    start();
    child<QCheckBox>("serve_upnp")->click();
    stop();
    MainWindow& again = start();
    EXPECT_FALSE(child<QCheckBox>("serve_upnp")->isChecked());
    EXPECT_FALSE(again.directoryList().settings().flag(Setting::ServeUpnp));
}

// The limits of the abuse defences reach the running server and the scan.
TEST_F(ExtraOptions, OutsideLinksApplyToTheRunningScan) {
#ifdef _WIN32
    GTEST_SKIP() << "the Windows folder search does not tell links apart yet: every match is listed";
#endif
    TempDir outside;
    writeFile(outside.path() / "secret.avi", "secret");
    // The link itself lies in the shared folder and its name matches *.avi; just its target is
    // elsewhere. A listing that went by names alone would count 2 here.
    fs::create_symlink(outside.path() / "secret.avi", folder() / "out.avi");
    writeFile(folder() / "film.avi", "film");
    writeStoreFile(folder(), {{folder().string() + "/", "*.avi"}});
    MainWindow& form = start();
    EXPECT_EQ(form.catalogue().snapshot()->size(), 1u) << "the outside link is not listed";
    form.changeSetting(Setting::ListOutsideLinks, 1);
    // Read right after the call without waiting, so changeSetting has to finish the rescan before
    // it returns.
    EXPECT_EQ(form.catalogue().snapshot()->size(), 2u);
}

TEST_F(ExtraOptions, GreetingDeadlineAppliesToTheRunningServer) {
    MainWindow& form = start();
    form.changeSetting(Setting::GreetingDeadlineSeconds, 1);
    TestClient silent(form.serverPort());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(silent.waitClosed());
    // 4 s leaves room for a slow machine, yet lies below the 10 s in force by default, so a server
    // still using the old deadline fails.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST_F(ExtraOptions, ConnectionsPerClientAddressApplyToTheRunningServer) {
    MainWindow& form = start();
    form.changeSetting(Setting::ConnectionsPerAddress, 2);
    TestClient first(form.serverPort()), second(form.serverPort());
    // Both are greeted first, so that they hold the two places before the third connects.
    first.handshake();
    second.handshake();
    TestClient third(form.serverPort());
    // The third may still connect at TCP level; the limit shows in a greeting that gets no answer
    // and in the connection being closed.
    EXPECT_FALSE(third.tryGreet("hello")) << "a third connection from 127.0.0.1 was greeted";
    EXPECT_TRUE(third.waitClosed());
}

} // namespace

// "Listen on" is a line applied on Enter: a malformed list is refused with
// the reason below it; one taken re-binds port 1400, which the status line
// names; an entry that matches nothing shows in Shared Files.
TEST_F(ExtraOptions, ListenOnRefusesMalformedListsAndSaysWhereItListens) {
    MainWindow& form = start();
    form.show();
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    child<QTabWidget>("PageControl1")->setCurrentWidget(child<QWidget>("TabSheet4"));
    auto* line = child<QLineEdit>("listen_on");
    auto* reason = child<QLabel>("listen_on_reason");
    auto* status = child<QLabel>("lblStatus");
    auto* problems = child<QLabel>("ListenOnProblems");
    // Read once, before the list changes: re-binding must keep the port, as the later status texts
    // are checked against this number.
    const QString port = QString::number(form.serverPort());
    // The status line joins its parts with a separator; the first part is the one about listening.
    auto listening = [&] { return status->text().split(StatusLine::kSeparator).first().toStdString(); };
    EXPECT_EQ(listening(), "Listening on port " + port.toStdString());
    auto type = [&](const char* text) {
        line->setFocus();
        QTest::keyClick(line, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(line, Qt::Key_Backspace);
        QTest::keyClicks(line, text);
        QTest::keyClick(line, Qt::Key_Return);
    };

    type("eth0;");
    EXPECT_EQ(reason->text(), "Not changed: \"eth0;\" is not an IPv4 address or an interface name.");
    EXPECT_EQ(line->text(), "eth0;") << "the refused text is kept to be corrected";
    EXPECT_EQ(form.directoryList().settings().text(Setting::ListenOn), "");

    type("127.0.0.1  127.0.0.1");
    EXPECT_EQ(reason->text(), "");
    // Repeats and extra spaces are dropped from a list that is taken, and the line shows the
    // result: the same address twice, two spaces apart, becomes one.
    EXPECT_EQ(line->text(), "127.0.0.1");
    EXPECT_EQ(storedSettings(folder()).text(Setting::ListenOn), "127.0.0.1");
#ifdef _WIN32
    // Windows takes addresses as given, not knowing their interfaces.
    const std::string where = "127.0.0.1";
    const char* unknownName = "Listen on \"rh-none-here\": interface names are not known here; give its IPv4 address";
#else
    const std::string where = "127.0.0.1 (lo)";
    const char* unknownName = "Listen on \"rh-none-here\": no such interface";
#endif
    EXPECT_EQ(listening(), "Listening on port " + port.toStdString() + " at " + where);
    // isHidden() asks for the label's own state, which works while another page is in front;
    // isVisible() below also needs its page shown, hence the switch to TabSheet3.
    EXPECT_TRUE(problems->isHidden());
    EXPECT_TRUE(TestClient(form.serverPort()).tryGreet("hello")) << "port 1400 is not served on 127.0.0.1";

    // The name is well formed, so it is taken although no interface has it. With no other entry
    // there is nothing to bind, and the port is served on no address; the status line and Shared
    // Files report that, where a malformed list would have been refused.
    type("rh-none-here");
    EXPECT_EQ(listening(), "Port " + port.toStdString() + ": listening on no address");
    child<QTabWidget>("PageControl1")->setCurrentWidget(child<QWidget>("TabSheet3"));
    EXPECT_TRUE(problems->isVisible());
    EXPECT_EQ(problems->text(), unknownName);
}
