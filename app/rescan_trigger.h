// Brings the folder watcher's rebuild requests to the thread of a Qt event loop.
#pragma once

#include <QObject>

#include <memory>

#include "catalogue/folder_watcher.h"

class DebugLog;

// Owns a FolderWatcher and turns each of its rebuild requests into rescanDue()
// on this object's thread (the user interface thread of the window, or the
// main thread of a QCoreApplication without one). Needs only Qt Core.
//
// The receiver of rescanDue() arms the watches for the rows as they are now
// (watcher().watch(FoldersToWatch(...))) and then rebuilds the catalogue, in
// that order. Requests still queued when this object goes are dropped.
class RescanTrigger : public QObject {
    Q_OBJECT
public:
    explicit RescanTrigger(QObject* parent = nullptr);
    // The watcher tells `log` when folders fall back to polling (and when
    // they are watched again).
    explicit RescanTrigger(std::shared_ptr<DebugLog> log, QObject* parent = nullptr);
    RescanTrigger(FolderWatcher::Options options, QObject* parent = nullptr);
    ~RescanTrigger() override;

    FolderWatcher& watcher() { return *watcher_; }

signals:
    void rescanDue();

private:
    std::unique_ptr<FolderWatcher> watcher_;
};
