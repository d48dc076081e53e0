// The contents of the Connections tab: one transfer panel per open file, stacked from the top.
#pragma once

#include <QElapsedTimer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "server/transfer_display.h"
#include "ui/transfer_seek_map.h"

class QTimer;
class QVBoxLayout;
class TransferPanel;

// Panels stack from the top at the full width of the stack, each below the one
// shown before it, and the stack grows downwards (its scroll area scrolls).
// The stack owns its panels and names them by the handle they were shown with;
// calls naming an unknown handle do nothing. GUI thread only.
//
// Progress is shown at a steady pace, whatever the request rate: while any
// panel is shown, a 40 ms timer calls the progress pump, which applies what
// each transfer reported since (see WindowAdapter), and then gives every
// panel its rate sample. A panel's address label reads "HTTP ·
// 10.0.0.2:40312": the protocol, then the client's address and port.
//
// With no panel at all, the stack draws a one-line hint for the operator in
// its empty area (it is no widget, and goes with the first panel).
class TransferPanelStack : public QWidget {
    Q_OBJECT
public:
    static constexpr int kProgressIntervalMs = 40;
    static constexpr const char* kPlaceholder = "No transfers. Clients connect to port 1400.";

    explicit TransferPanelStack(QWidget* parent = nullptr);

    void showPanel(TransferHandle handle, const std::string& fileName, const TransferClient& client,
                   std::int64_t size);
    void setPanelProgress(TransferHandle handle, const TransferProgress& progress);
    // The panel shown with `handle`, or nullptr.
    TransferPanel* panel(TransferHandle handle) const;
    void removePanel(TransferHandle handle);
    void setProgressPump(std::function<void()> pump);
    // The number of panels shown.
    int count() const { return static_cast<int>(panels_.size()); }

signals:
    void countChanged(int count);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QVBoxLayout* layout_;
    QTimer* progressTimer_;
    std::function<void()> pump_;
    QElapsedTimer clock_; // the panels' rate samples
    std::unordered_map<TransferHandle, TransferPanel*> panels_;
};
