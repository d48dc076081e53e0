// DebugLog and TransferDisplay for the window.
#include "ui/window_adapters.h"

#include <QMetaObject>
#include <QObject>
#include <QPlainTextEdit>

#include <cstdio>

#include "ui/text.h"
#include "ui/transfer_panel_stack.h"

WindowBridge::WindowBridge(QObject* target, WindowSink* sink) : target_(target), sink_(sink) {}

void WindowBridge::post(std::function<void(WindowSink&)> work) {
    std::lock_guard lock(mutex_);
    if (!target_) return;
    queued_.push_back(std::move(work));
    schedule();
}

void WindowBridge::postProgress(TransferHandle handle, std::int64_t position) {
    std::lock_guard lock(mutex_);
    if (target_) pendingProgress_[handle] = position;
}

void WindowBridge::flushProgress() {
    runQueued();
    std::unordered_map<TransferHandle, std::int64_t> latest;
    WindowSink* sink;
    {
        std::lock_guard lock(mutex_);
        latest.swap(pendingProgress_);
        sink = sink_;
    }
    if (!sink) return;
    for (const auto& [handle, position] : latest) sink->setPanelProgress(handle, position);
}

void WindowBridge::postLogLine(std::string line) {
    std::lock_guard lock(mutex_);
    if (!target_) return;
    if (linesQueued_) {
        pendingLines_ += '\n';
        pendingLines_ += line;
        return;
    }
    pendingLines_ = std::move(line);
    linesQueued_ = true;
    queued_.push_back([this](WindowSink& sink) {
        std::string lines;
        {
            std::lock_guard lock(mutex_);
            lines.swap(pendingLines_);
            linesQueued_ = false;
        }
        sink.appendLogLines(lines);
    });
    schedule();
}

void WindowBridge::schedule() {
    if (scheduled_) return;
    scheduled_ = true;
    // The event dies with the target if it is never delivered.
    QMetaObject::invokeMethod(
        target_, [self = shared_from_this()] { self->runQueued(); }, Qt::QueuedConnection);
}

void WindowBridge::runQueued() {
    std::vector<std::function<void(WindowSink&)>> batch;
    WindowSink* sink;
    {
        std::lock_guard lock(mutex_);
        batch.swap(queued_);
        scheduled_ = false;
        sink = sink_;
    }
    for (auto& work : batch) {
        if (!sink) return;
        work(*sink);
        // Work may detach the bridge (the window closing): nothing runs after.
        std::lock_guard lock(mutex_);
        sink = sink_;
    }
}

void WindowBridge::detach() {
    std::lock_guard lock(mutex_);
    target_ = nullptr;
    sink_ = nullptr;
    queued_.clear();
    pendingProgress_.clear();
    pendingLines_.clear();
    linesQueued_ = false;
}

void writeLogLineToStderr(const std::string& line) {
    std::string out = line;
    out += '\n';
    // One call per line: stdio locks the stream, so lines of different threads never mix.
    std::fwrite(out.data(), 1, out.size(), stderr);
}

WindowAdapter::WindowAdapter(QPlainTextEdit* logView, TransferPanelStack* panels)
    : logView_(logView), panels_(panels), bridge_(std::make_shared<WindowBridge>(panels, static_cast<WindowSink*>(this))) {
    // The pump holds the bridge, not the adapter: the stack may outlive neither.
    panels_->setProgressPump([bridge = bridge_] { bridge->flushProgress(); });
}

WindowAdapter::~WindowAdapter() {
    bridge_->detach();
}

void WindowAdapter::detach() {
    bridge_->detach();
}

void WindowAdapter::append(std::string line) {
    writeLogLineToStderr(line);
    bridge_->postLogLine(std::move(line));
}

TransferHandle WindowAdapter::show(std::string fileName, std::string clientAddress, std::int64_t size) {
    const TransferHandle handle = nextHandle_.fetch_add(1, std::memory_order_relaxed);
    bridge_->post([=, fileName = std::move(fileName), clientAddress = std::move(clientAddress)](WindowSink& sink) {
        sink.showPanel(handle, fileName, clientAddress, size);
    });
    return handle;
}

void WindowAdapter::setProgress(TransferHandle handle, std::int64_t position) {
    if (handle == 0) return;
    bridge_->postProgress(handle, position);
}

void WindowAdapter::remove(TransferHandle handle) {
    if (handle == 0) return;
    bridge_->post([=](WindowSink& sink) { sink.removePanel(handle); });
}

void WindowAdapter::appendLogLines(const std::string& lines) {
    logView_->appendPlainText(fromBytes(lines));
}

void WindowAdapter::showPanel(TransferHandle handle, const std::string& fileName, const std::string& clientAddress,
                              std::int64_t size) {
    panels_->showPanel(handle, fileName, clientAddress, size);
}

void WindowAdapter::setPanelProgress(TransferHandle handle, std::int64_t position) {
    panels_->setPanelProgress(handle, position);
}

void WindowAdapter::removePanel(TransferHandle handle) {
    panels_->removePanel(handle);
}
