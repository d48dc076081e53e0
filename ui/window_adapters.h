// DebugLog and TransferDisplay for the window: calls from any thread become queued GUI work.
#pragma once

#include <QElapsedTimer>
#include <QMetaObject>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/debug_log.h"
#include "server/transfer_display.h"
#include "ui/transfer_seek_map.h"

class LogWriter;
class QObject;
class QPlainTextEdit;
class QTimer;
class TransferPanelStack;

// What the window does with posted work, always on the GUI thread.
class WindowSink {
public:
    virtual ~WindowSink() = default;
    // Log lines wait in the bridge (WindowBridge::takeLogLines). Called once
    // after they have all been taken and a new one comes.
    virtual void logLinesWaiting() = 0;
    virtual void showPanel(TransferHandle handle, const std::string& fileName, const TransferClient& client,
                           std::int64_t size) = 0;
    virtual void setPanelProgress(TransferHandle handle, const TransferProgress& progress) = 0;
    virtual void removePanel(TransferHandle handle) = 0;
};

// The one road from any thread to the window. post() queues `work`, and the
// GUI thread runs everything queued, from all threads, in posting order. One
// queued event carries every item posted until it runs, so a burst of log
// lines or progress updates costs the GUI thread one wake-up, not one each.
// Log lines wait in the bridge until the window takes them, so lines for a
// log view that is not shown cost the GUI thread nothing. Progress never
// wakes the GUI thread: postProgress() and postSent() keep each panel's
// latest position, with the bytes and ranges sent since the last flush (in a
// bounded TransferSeekMap), and the window shows them all at its own pace
// with flushProgress(), so a stream of small reads costs no cross-thread
// wake-up per request.
//
// Once detach() has returned nothing more is queued and nothing queued runs,
// so a call that comes after the window is gone reaches nothing.
class WindowBridge : public std::enable_shared_from_this<WindowBridge> {
public:
    WindowBridge(QObject* target, WindowSink* sink);
    void post(std::function<void(WindowSink&)> work);
    // A panel shown and removed before the GUI thread gets to either is never
    // built: postRemove() then drops the queued show and queues nothing.
    void postShow(TransferHandle handle, std::function<void(WindowSink&)> work);
    void postRemove(TransferHandle handle, std::function<void(WindowSink&)> work);
    void postProgress(TransferHandle handle, std::int64_t position);
    void postSent(TransferHandle handle, std::int64_t first, std::int64_t count);
    // GUI thread: runs what is queued (so every shown panel exists), then
    // hands each panel what its transfer reported since the last flush.
    void flushProgress();
    // At most `linesKept` log lines wait: a view that keeps no more would
    // drop the older ones anyway, so while the window does not take them the
    // oldest waiting lines go, and a line "[N log lines not shown]" takes
    // their place. The first line to wait tells the sink, once.
    void postLogLine(std::string line);
    // Each of `lines`, in order (taken from them), under one lock.
    void postLogLines(std::span<std::string> lines);
    // GUI thread: the lines waiting, joined by line feeds; none if none wait.
    std::optional<std::string> takeLogLines();
    void setLogLinesKept(std::size_t linesKept);
    void detach(); // GUI thread, before the target goes away

private:
    void schedule(); // with mutex_ held
    void runQueued(); // GUI thread

    std::mutex mutex_;
    QObject* target_;
    WindowSink* sink_;
    std::vector<std::function<void(WindowSink&)>> queued_;
    std::unordered_map<TransferHandle, TransferProgress> pendingProgress_;
    std::unordered_map<TransferHandle, std::size_t> queuedShows_; // handle -> its place in queued_
    std::deque<std::string> pendingLines_;
    std::size_t pendingLimit_ = 10000;
    std::uint64_t linesNotShown_ = 0;
    bool linesAnnounced_ = false; // the sink was told and has not taken them yet
    bool scheduled_ = false;
};

// The server's DebugLog and TransferDisplay, shown in the window's log view and
// panel stack. Any thread may call it. Each log line is made showable (control
// bytes escaped, cut at log_text::kLineLimit bytes) and then costs two queue
// pushes on the calling thread: one to the standard error mirror, if there is
// one, and one to the log view. Handles are allocated on the calling thread,
// so show() returns at once; creating the panel and every later call are
// posted in calling order; progress is shown at the panel stack's pace.
//
// The log view gets each batch of lines as one block of text, at most one
// batch per kLogIntervalMs, and only while it is shown (its tab is the current
// one): until then the latest lines wait, as many as the view keeps, and go in
// as one block when it is shown. It follows new
// lines while it is scrolled to the bottom (or was, when last shown) and stays
// on the lines the operator is reading once scrolled up, also while old lines
// drop off its top.
//
// The window calls detach() on the GUI thread before its controls go; from then
// on lines still reach standard error and everything else is dropped.
class WindowAdapter final : public DebugLog, public TransferDisplay, private WindowSink {
public:
    static constexpr int kLogIntervalMs = 100;

    WindowAdapter(QPlainTextEdit* logView, TransferPanelStack* panels, std::shared_ptr<LogWriter> stderrMirror);
    ~WindowAdapter() override;
    WindowAdapter(const WindowAdapter&) = delete;
    WindowAdapter& operator=(const WindowAdapter&) = delete;

    void append(std::string line) override;
    void appendLines(std::span<std::string> lines) override;
    TransferHandle show(std::string fileName, TransferClient client, std::int64_t size) override;
    void setProgress(TransferHandle handle, std::int64_t position) override;
    void sent(TransferHandle handle, std::int64_t first, std::int64_t count) override;
    void remove(TransferHandle handle) override;

    void detach();
    // GUI thread: lines the view keeps, and no more lines wait for it.
    void setLogLinesKept(int lines);

private:
    void logLinesWaiting() override;
    bool logViewShown() const;
    void takeLogLines(); // into the view, now
    void appendLogLines(const std::string& lines);
    void showPanel(TransferHandle handle, const std::string& fileName, const TransferClient& client,
                   std::int64_t size) override;
    void setPanelProgress(TransferHandle handle, const TransferProgress& progress) override;
    void removePanel(TransferHandle handle) override;

    QPlainTextEdit* logView_;
    bool followLog_ = true; // GUI thread: the view shows, or showed when last seen, its last line
    QTimer* logTimer_;      // GUI thread: the next batch, when the last was too recent
    QElapsedTimer lastBatch_;
    QMetaObject::Connection tabChanged_;
    TransferPanelStack* panels_;
    std::shared_ptr<LogWriter> stderrMirror_;
    std::shared_ptr<WindowBridge> bridge_;
    std::atomic<TransferHandle> nextHandle_{1};
};


