// Notices when the store file changes on disk.
#include "app/store_watcher.h"

#include <QFile>
#include <QFileSystemWatcher>
#include <QTimer>

#include <chrono>
#include <optional>

#include "catalogue/file_identity.h"

namespace {
QString toQt(const std::filesystem::path& path) {
    return QFile::decodeName(QByteArray::fromStdString(path.string()));
}
} // namespace

StoreWatcher::StoreWatcher(std::filesystem::path storePath, std::function<void()> changed, QObject* parent)
    : QObject(parent), path_(std::move(storePath)), changed_(std::move(changed)) {
    watcher_ = new QFileSystemWatcher(this);
    settle_ = new QTimer(this);
    settle_->setSingleShot(true);
    settle_->setInterval(kSettleMs);
    connect(settle_, &QTimer::timeout, this, &StoreWatcher::check);
    connect(watcher_, &QFileSystemWatcher::fileChanged, this, &StoreWatcher::settle);
    connect(watcher_, &QFileSystemWatcher::directoryChanged, this, &StoreWatcher::settle);

    std::filesystem::path folder = path_.parent_path();
    if (folder.empty()) folder = ".";
    watcher_->addPath(toQt(folder));
    seen_ = look();
    if (seen_.exists) watcher_->addPath(toQt(path_));
}

StoreWatcher::Seen StoreWatcher::look() const {
    // The identity tells a save (a new file renamed over the old one) apart
    // even within one tick of the clock and at the same size.
    const std::optional<FileStatus> status = StatusOf(path_.string());
    if (!status) return {};
    std::error_code ec;
    const auto modified = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::filesystem::last_write_time(path_, ec).time_since_epoch());
    return Seen{true, status->identity.device, status->identity.inode, status->size,
                ec ? 0 : static_cast<std::int64_t>(modified.count())};
}

void StoreWatcher::acknowledge() {
    seen_ = look();
}

void StoreWatcher::settle() {
    settle_->start();
}

void StoreWatcher::check() {
    const Seen now = look();
    // A rename over the file ends the watch on the old one; watch the new one.
    if (now.exists && !watcher_->files().contains(toQt(path_))) watcher_->addPath(toQt(path_));
    if (now == seen_) return;
    seen_ = now;
    if (changed_) changed_();
}
