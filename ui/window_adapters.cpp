// DebugLog and TransferDisplay for the window.
#include "ui/window_adapters.h"

#include <QMetaObject>
#include <QObject>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTabWidget>
#include <QTextBlock>
#include <QTimer>

#include <algorithm>
#include <optional>
#include <utility>

#include "server/log_writer.h"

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
    if (target_) pendingProgress_[handle].position = position;
}

void WindowBridge::postSent(TransferHandle handle, std::int64_t first, std::int64_t count) {
    std::lock_guard lock(mutex_);
    if (!target_) return;
    TransferProgress& pending = pendingProgress_[handle];
    pending.position = first + count;
    pending.bytesSent += count;
    pending.read.add(first, first + count);
}

void WindowBridge::flushProgress() {
    runQueued();
    std::unordered_map<TransferHandle, TransferProgress> latest;
    WindowSink* sink;
    {
        std::lock_guard lock(mutex_);
        latest.swap(pendingProgress_);
        sink = sink_;
    }
    if (!sink) return;
    for (const auto& [handle, progress] : latest) sink->setPanelProgress(handle, progress);
}

void WindowBridge::setLogLinesKept(std::size_t linesKept) {
    std::lock_guard lock(mutex_);
    // One place is left for the line that says how many were not shown.
    pendingLimit_ = std::max<std::size_t>(1, linesKept - std::min<std::size_t>(linesKept, 1));
}

void WindowBridge::postShow(TransferHandle handle, std::function<void(WindowSink&)> work) {
    std::lock_guard lock(mutex_);
    if (!target_) return;
    queuedShows_[handle] = queued_.size();
    queued_.push_back(std::move(work));
    schedule();
}

void WindowBridge::postRemove(TransferHandle handle, std::function<void(WindowSink&)> work) {
    std::function<void(WindowSink&)> dropped; // freed after the lock is released
    std::lock_guard lock(mutex_);
    if (!target_) return;
    const auto shown = queuedShows_.find(handle);
    if (shown != queuedShows_.end()) {
        dropped = std::exchange(queued_[shown->second], nullptr);
        queuedShows_.erase(shown);
        pendingProgress_.erase(handle);
        return;
    }
    queued_.push_back(std::move(work));
    schedule();
}

void WindowBridge::postLogLine(std::string line) {
    postLogLines(std::span<std::string>(&line, 1));
}

void WindowBridge::postLogLines(std::span<std::string> lines) {
    std::deque<std::string> dropped; // freed after the lock is released
    std::lock_guard lock(mutex_);
    if (!target_) return;
    for (std::string& line : lines) {
        if (pendingLines_.size() >= pendingLimit_) {
            dropped.push_back(std::move(pendingLines_.front()));
            pendingLines_.pop_front();
            ++linesNotShown_;
        }
        pendingLines_.push_back(std::move(line));
    }
    if (linesAnnounced_) return;
    linesAnnounced_ = true;
    queued_.push_back([](WindowSink& sink) { sink.logLinesWaiting(); });
    schedule();
}

std::optional<std::string> WindowBridge::takeLogLines() {
    std::deque<std::string> waiting;
    std::uint64_t notShown;
    {
        std::lock_guard lock(mutex_);
        waiting.swap(pendingLines_);
        notShown = std::exchange(linesNotShown_, 0);
        linesAnnounced_ = false;
    }
    if (waiting.empty() && notShown == 0) return std::nullopt;
    std::string lines;
    bool first = true;
    if (notShown > 0) {
        lines = "[" + std::to_string(notShown) + " log lines not shown]";
        first = false;
    }
    for (const std::string& waitingLine : waiting) {
        if (!first) lines += '\n';
        first = false;
        lines += waitingLine;
    }
    return lines;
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
        queuedShows_.clear();
        scheduled_ = false;
        sink = sink_;
    }
    for (auto& work : batch) {
        if (!sink) return;
        if (!work) continue; // a panel removed before it was shown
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
    queuedShows_.clear();
    pendingProgress_.clear();
    pendingLines_.clear();
    linesNotShown_ = 0;
    linesAnnounced_ = false;
}

WindowAdapter::WindowAdapter(QPlainTextEdit* logView, TransferPanelStack* panels,
                             std::shared_ptr<LogWriter> stderrMirror)
    : logView_(logView), logTimer_(new QTimer(logView)), panels_(panels), stderrMirror_(std::move(stderrMirror)),
      bridge_(std::make_shared<WindowBridge>(panels, static_cast<WindowSink*>(this))) {
    // The pump holds the bridge, not the adapter: the stack may outlive neither.
    panels_->setProgressPump([bridge = bridge_] { bridge->flushProgress(); });
    // Whether the view follows is the operator's choice, made by scrolling;
    // new lines growing the range below do not change it.
    QScrollBar* bar = logView_->verticalScrollBar();
    QObject::connect(bar, &QScrollBar::valueChanged, logView_,
                     [this, bar](int value) { followLog_ = value >= bar->maximum(); });
    // A view that follows stays at the bottom when it is first shown or resized.
    QObject::connect(bar, &QScrollBar::rangeChanged, logView_, [this, bar](int, int maximum) {
        if (followLog_) bar->setValue(maximum);
    });
    logTimer_->setSingleShot(true);
    QObject::connect(logTimer_, &QTimer::timeout, logView_, [this] {
        if (logViewShown()) takeLogLines();
    });
    // The lines that waited while the view's tab was not shown go in when it is.
    for (QWidget* up = logView_->parentWidget(); up; up = up->parentWidget()) {
        if (auto* tabs = qobject_cast<QTabWidget*>(up)) {
            tabChanged_ = QObject::connect(tabs, &QTabWidget::currentChanged, logView_, [this] {
                if (logViewShown()) takeLogLines();
            });
            break;
        }
    }
}

WindowAdapter::~WindowAdapter() {
    bridge_->detach();
}

void WindowAdapter::detach() {
    bridge_->detach();
    logTimer_->stop();
    QObject::disconnect(logTimer_, nullptr, logView_, nullptr);
    QObject::disconnect(tabChanged_);
}

void WindowAdapter::setLogLinesKept(int lines) {
    logView_->setMaximumBlockCount(std::max(1, lines));
    bridge_->setLogLinesKept(static_cast<std::size_t>(std::max(1, lines)));
}

void WindowAdapter::append(std::string line) {
    std::string shown = log_text::Showable(line);
    if (stderrMirror_) stderrMirror_->push(shown);
    bridge_->postLogLine(std::move(shown));
}

void WindowAdapter::appendLines(std::span<std::string> lines) {
    for (std::string& line : lines) line = log_text::Showable(line);
    if (stderrMirror_) stderrMirror_->push(std::span<const std::string>(lines));
    bridge_->postLogLines(lines);
}

TransferHandle WindowAdapter::show(std::string fileName, TransferClient client, std::int64_t size) {
    const TransferHandle handle = nextHandle_.fetch_add(1, std::memory_order_relaxed);
    bridge_->postShow(handle, [=, fileName = std::move(fileName), client = std::move(client)](WindowSink& sink) {
        sink.showPanel(handle, fileName, client, size);
    });
    return handle;
}

void WindowAdapter::setProgress(TransferHandle handle, std::int64_t position) {
    if (handle == 0) return;
    bridge_->postProgress(handle, position);
}

void WindowAdapter::sent(TransferHandle handle, std::int64_t first, std::int64_t count) {
    if (handle == 0) return;
    bridge_->postSent(handle, first, count);
}

void WindowAdapter::remove(TransferHandle handle) {
    if (handle == 0) return;
    bridge_->postRemove(handle, [=](WindowSink& sink) { sink.removePanel(handle); });
}

bool WindowAdapter::logViewShown() const {
    // Shown, or would be with its window: its tab is the current one.
    return logView_->isVisibleTo(logView_->window());
}

void WindowAdapter::logLinesWaiting() {
    // Not shown: the lines wait in the bridge, which tells no more until taken.
    if (!logViewShown() || logTimer_->isActive()) return;
    const qint64 since = lastBatch_.isValid() ? lastBatch_.elapsed() : kLogIntervalMs;
    if (since >= kLogIntervalMs) {
        takeLogLines();
        return;
    }
    logTimer_->start(static_cast<int>(kLogIntervalMs - since));
}

void WindowAdapter::takeLogLines() {
    logTimer_->stop();
    const std::optional<std::string> lines = bridge_->takeLogLines();
    if (!lines) return;
    appendLogLines(*lines);
    lastBatch_.start();
}

void WindowAdapter::appendLogLines(const std::string& lines) {
    QScrollBar* bar = logView_->verticalScrollBar();
    QTextDocument* document = logView_->document();
    const bool follow = followLog_;
    // The scroll value counts lines; the line at the top belongs to a block
    // that keeps its place among the others unless it drops off the top.
    const QTextBlock top = document->findBlockByLineNumber(bar->value());
    const int topBlock = top.blockNumber();
    const int lineInTop = bar->value() - top.firstLineNumber();
    const int blocksBefore = document->blockCount();
    const int added = 1 + static_cast<int>(std::count(lines.begin(), lines.end(), '\n'));

    logView_->appendPlainText(fromBytes(lines)); // one block of text, one layout

    if (follow) {
        // The text cursor goes along, unless the operator is selecting: a
        // view shown for the first time scrolls to its cursor.
        if (!logView_->textCursor().hasSelection()) logView_->moveCursor(QTextCursor::End);
        bar->setValue(bar->maximum());
        followLog_ = true;
        return;
    }
    const int dropped = blocksBefore + added - document->blockCount();
    const QTextBlock kept = document->findBlockByNumber(std::max(0, topBlock - dropped));
    bar->setValue(kept.firstLineNumber() + (topBlock >= dropped ? lineInTop : 0));
    followLog_ = false;
}

void WindowAdapter::showPanel(TransferHandle handle, const std::string& fileName, const TransferClient& client,
                              std::int64_t size) {
    panels_->showPanel(handle, fileName, client, size);
}

void WindowAdapter::setPanelProgress(TransferHandle handle, const TransferProgress& progress) {
    panels_->setPanelProgress(handle, progress);
}

void WindowAdapter::removePanel(TransferHandle handle) {
    panels_->removePanel(handle);
}
