// DebugLog and TransferDisplay for the window.
#include "ui/window_adapters.h"

#include <QMetaObject>
#include <QObject>

#include <cstdio>

WindowBridge::WindowBridge(QObject* target, WindowSink* sink) : target_(target), sink_(sink) {}

void WindowBridge::post(std::function<void(WindowSink&)> work) {
    // Holding the lock while posting means detach() cannot slip in between the
    // check and the post; the event itself dies with the target if undelivered.
    std::lock_guard lock(mutex_);
    if (!target_) return;
    WindowSink* sink = sink_;
    QMetaObject::invokeMethod(
        target_, [sink, work = std::move(work)] { work(*sink); }, Qt::QueuedConnection);
}

void WindowBridge::detach() {
    std::lock_guard lock(mutex_);
    target_ = nullptr;
    sink_ = nullptr;
}

void WriteLogLineToStderr(const std::string& line) {
    std::string out = line;
    out += '\n';
    // One call per line: stdio locks the stream, so lines of different threads never mix.
    std::fwrite(out.data(), 1, out.size(), stderr);
}

WindowLog::WindowLog(std::shared_ptr<WindowBridge> bridge) : bridge_(std::move(bridge)) {}

void WindowLog::append(std::string line) {
    WriteLogLineToStderr(line);
    bridge_->post([line = std::move(line)](WindowSink& sink) { sink.appendLogLine(line); });
}

WindowTransferDisplay::WindowTransferDisplay(std::shared_ptr<WindowBridge> bridge) : bridge_(std::move(bridge)) {}

TransferHandle WindowTransferDisplay::Show(std::string fileName, std::string clientAddress, std::int64_t size) {
    const TransferHandle handle = nextHandle_.fetch_add(1, std::memory_order_relaxed);
    bridge_->post([=, fileName = std::move(fileName), clientAddress = std::move(clientAddress)](WindowSink& sink) {
        sink.showPanel(handle, fileName, clientAddress, size);
    });
    return handle;
}

void WindowTransferDisplay::SetProgress(TransferHandle handle, std::int64_t position) {
    if (handle == 0) return;
    bridge_->post([=](WindowSink& sink) { sink.setPanelProgress(handle, position); });
}

void WindowTransferDisplay::Remove(TransferHandle handle) {
    if (handle == 0) return;
    bridge_->post([=](WindowSink& sink) { sink.removePanel(handle); });
}
