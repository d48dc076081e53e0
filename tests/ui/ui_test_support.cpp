// Helpers for the window tests.
#include "ui_test_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QStringList>
#include <QTest>

#include <SQLiteCpp/SQLiteCpp.h>

#include <fstream>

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

void writeStoreFile(const std::filesystem::path& folder, const std::vector<DirectoryRow>& rows) {
    SQLite::Database db((folder / DirectoryList::kStoreName).string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE DirectoryList(Directory TEXT, filemask TEXT)");
    for (const DirectoryRow& row : rows) {
        SQLite::Statement insert(db, "INSERT INTO DirectoryList(Directory, filemask) VALUES(?, ?)");
        insert.bind(1, row.Directory);
        insert.bind(2, row.filemask);
        insert.exec();
    }
    db.exec("PRAGMA user_version = 1");
}

void writeFile(const std::filesystem::path& path, std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>('a' + i % 26));
}

std::vector<std::string> memoLines(const QString& text) {
    std::vector<std::string> lines;
    for (const QString& line : text.split('\n')) lines.push_back(line.toStdString());
    return lines;
}
