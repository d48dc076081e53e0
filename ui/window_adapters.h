// DebugLog and TransferDisplay for the window: calls from any thread become queued GUI work.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "server/debug_log.h"
#include "server/transfer_display.h"

class QObject;

// What the window does with posted work, always on the GUI thread.
class WindowSink {
public:
    virtual ~WindowSink() = default;
    virtual void appendLogLine(const std::string& line) = 0;
    virtual void showPanel(TransferHandle handle, const std::string& fileName,
                           const std::string& clientAddress, std::int64_t size) = 0;
    virtual void setPanelProgress(TransferHandle handle, std::int64_t position) = 0;
    virtual void removePanel(TransferHandle handle) = 0;
};

// The one road from any thread to the window. post() queues `work` as an event
// of the target object, so work from all threads runs on the GUI thread in
// posting order. Once detach() has returned nothing more is queued, and work
// already queued is discarded with the target object, so a call that comes
// after the window is gone reaches nothing.
class WindowBridge {
public:
    WindowBridge(QObject* target, WindowSink* sink);
    void post(std::function<void(WindowSink&)> work);
    void detach(); // GUI thread, before the target goes away

private:
    std::mutex mutex_;
    QObject* target_;
    WindowSink* sink_;
};

// Each line goes to standard error at once, on the calling thread, and is
// then posted to the window.
class WindowLog final : public DebugLog {
public:
    explicit WindowLog(std::shared_ptr<WindowBridge> bridge);
    void append(std::string line) override;

private:
    std::shared_ptr<WindowBridge> bridge_;
};

// Handles are allocated on the calling thread, so Show() returns at once;
// creating the panel and every later call are posted in calling order.
class WindowTransferDisplay final : public TransferDisplay {
public:
    explicit WindowTransferDisplay(std::shared_ptr<WindowBridge> bridge);
    TransferHandle Show(std::string fileName, std::string clientAddress, std::int64_t size) override;
    void SetProgress(TransferHandle handle, std::int64_t position) override;
    void Remove(TransferHandle handle) override;

private:
    std::shared_ptr<WindowBridge> bridge_;
    std::atomic<TransferHandle> nextHandle_{1};
};

// Writes one line (bytes as they are) to standard error.
void WriteLogLineToStderr(const std::string& line);
