// Brings the folder watcher's rebuild requests to the thread of a Qt event loop.
#include "app/rescan_trigger.h"

#include "server/debug_log.h"

RescanTrigger::RescanTrigger(QObject* parent) : RescanTrigger(FolderWatcher::Options{}, parent) {}

namespace {
FolderWatcher::Options loggedTo(std::shared_ptr<DebugLog> log) {
    FolderWatcher::Options options;
    if (log) options.log = [log = std::move(log)](const std::string& line) { log->append(line); };
    return options;
}
} // namespace

RescanTrigger::RescanTrigger(std::shared_ptr<DebugLog> log, QObject* parent)
    : RescanTrigger(loggedTo(std::move(log)), parent) {}

RescanTrigger::RescanTrigger(FolderWatcher::Options options, QObject* parent) : QObject(parent) {
    // Queued with this object as the context: Qt drops the call if the
    // object is gone by the time the event loop gets to it.
    watcher_ = std::make_unique<FolderWatcher>(
        [this] { QMetaObject::invokeMethod(this, [this] { emit rescanDue(); }, Qt::QueuedConnection); },
        std::move(options));
}

// The watcher's thread stops before the QObject goes.
RescanTrigger::~RescanTrigger() = default;
