// The contents of the Connections tab: one transfer panel per open file, stacked from the top.
#pragma once

#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "server/transfer_display.h"

class QTimer;
class QVBoxLayout;
class TransferPanel;

// Panels stack from the top at the full width of the stack, each below the one
// shown before it, and the stack grows downwards (its scroll area scrolls).
// The stack owns its panels and names them by the handle they were shown with;
// calls naming an unknown handle do nothing. GUI thread only.
//
// Progress is shown at a steady pace, whatever the request rate: while any
// panel is shown, a 40 ms timer calls the progress pump, which applies the
// latest positions (see WindowAdapter).
class TransferPanelStack : public QWidget {
    Q_OBJECT
public:
    static constexpr int kProgressIntervalMs = 40;

    explicit TransferPanelStack(QWidget* parent = nullptr);

    void showPanel(TransferHandle handle, const std::string& fileName, const std::string& clientAddress,
                   std::int64_t size);
    void setPanelProgress(TransferHandle handle, std::int64_t position);
    void removePanel(TransferHandle handle);
    void setProgressPump(std::function<void()> pump);

private:
    QVBoxLayout* layout_;
    QTimer* progressTimer_;
    std::function<void()> pump_;
    std::unordered_map<TransferHandle, TransferPanel*> panels_;
};
