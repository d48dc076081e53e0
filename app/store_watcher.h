// Notices when the store file changes on disk, whoever changed it.
#pragma once

#include <QObject>

#include <cstdint>
#include <filesystem>
#include <functional>

class QFileSystemWatcher;
class QTimer;

// Watches the store file and the folder that holds it, so that a file
// replaced by a rename (as every save does), made or removed is noticed as
// well as one written in place. A burst of events (the temporary file, the
// rename) settles for kSettle before the file is looked at; `changed` then
// runs on the thread that made the watcher, once, when the file's identity,
// size or modification time differ from what was last seen. Other files in
// the folder do not count. Works with QCoreApplication alone.
class StoreWatcher : public QObject {
    Q_OBJECT
public:
    static constexpr int kSettleMs = 50;

    StoreWatcher(std::filesystem::path storePath, std::function<void()> changed, QObject* parent = nullptr);

    // Takes the file as it is now as seen: the owner saved it itself, and its
    // own save is no change to report.
    void acknowledge();

private:
    struct Seen {
        bool exists = false;
        std::uintmax_t device = 0;
        std::uintmax_t inode = 0;
        std::intmax_t size = 0;
        std::int64_t modifiedNs = 0;
        bool operator==(const Seen&) const = default;
    };
    Seen look() const;
    void settle();
    void check();

    std::filesystem::path path_;
    std::function<void()> changed_;
    QFileSystemWatcher* watcher_ = nullptr;
    QTimer* settle_ = nullptr;
    Seen seen_;
};
