// Brings the folder watcher's rebuild requests to the thread of a Qt event loop.
#include "app/rescan_trigger.h"

RescanTrigger::RescanTrigger(QObject* parent) : RescanTrigger(FolderWatcher::Options{}, parent) {}

RescanTrigger::RescanTrigger(FolderWatcher::Options options, QObject* parent) : QObject(parent) {
    // Queued with this object as the context: Qt drops the call if the
    // object is gone by the time the event loop gets to it.
    watcher_ = std::make_unique<FolderWatcher>(
        [this] { QMetaObject::invokeMethod(this, [this] { emit rescanDue(); }, Qt::QueuedConnection); },
        std::move(options));
}

// The watcher's thread stops before the QObject goes.
RescanTrigger::~RescanTrigger() = default;
