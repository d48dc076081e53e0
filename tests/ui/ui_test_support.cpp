// Helpers for the window tests.
#include "ui_test_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QStringList>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#ifdef _WIN32
#include <windows.h>

#include "catalogue/windows_text.h"
#endif

#include "server/framing.h"

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    QDeadlineTimer deadline(timeout.count());
    while (!done()) {
        if (deadline.hasExpired()) return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QTest::qWait(5);
    }
    return true;
}

std::string TestClient::readExact(std::size_t n) {
    return readText(n, "read");
}

void TestClient::handshake() {
    greet("hello");
}

std::string TestClient::request(const std::string& command, const std::string& parameter) {
    if (parameter.empty())
        send(command);
    else
        send(command, parameter);
    return TrimStatus(readText(framing::kStatusWidth, command));
}

std::vector<std::string> memoLines(const QString& text) {
    std::vector<std::string> lines;
    for (const QString& line : text.split('\n')) lines.push_back(line.toStdString());
    return lines;
}

void sendStopSignal(int signal) {
#ifdef _WIN32
    // A console of our own: the one a test runner leaves has no working
    // control events. The standard handles stay where they were.
    static const bool console = [] {
        const HANDLE handles[] = {::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE),
                                  ::GetStdHandle(STD_ERROR_HANDLE)};
        ::FreeConsole();
        const bool made = ::AllocConsole();
        ::SetStdHandle(STD_INPUT_HANDLE, handles[0]);
        ::SetStdHandle(STD_OUTPUT_HANDLE, handles[1]);
        ::SetStdHandle(STD_ERROR_HANDLE, handles[2]);
        return made;
    }();
    ASSERT_TRUE(console) << "no console for control events";
    // Ctrl+Break to every process of a console fails under wine: Ctrl+C
    // stands for both (the closer treats them alike).
    (void)signal;
    ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << windowsErrorText(::GetLastError());
#else
    ::raise(signal);
#endif
}
