// Helpers for the window tests.
#include "ui_test_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QStringList>
#include <QTest>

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
