// Notices when the store file changes on disk.
#include "ui/store_watcher.h"

#include <QFile>
#include <QFileSystemWatcher>
#include <QTimer>

#include <sys/stat.h>

namespace {
QString toQt(const std::filesystem::path& path) {
    return QFile::decodeName(QByteArray::fromStdString(path.native()));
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
    struct stat info {};
    if (::stat(path_.c_str(), &info) != 0) return {};
    return Seen{true, static_cast<std::uintmax_t>(info.st_dev), static_cast<std::uintmax_t>(info.st_ino),
                static_cast<std::intmax_t>(info.st_size),
                static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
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
