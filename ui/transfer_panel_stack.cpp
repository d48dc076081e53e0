// The contents of the Connections tab.
#include "ui/transfer_panel_stack.h"

#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/transfer_panel.h"
#include "ui/text.h"

TransferPanelStack::TransferPanelStack(QWidget* parent)
    : QWidget(parent), layout_(new QVBoxLayout(this)), progressTimer_(new QTimer(this)) {
    setObjectName("ScrollBox1Contents");
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Dark); // the button-shadow colour
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    layout_->addStretch(1);
    progressTimer_->setInterval(kProgressIntervalMs);
    connect(progressTimer_, &QTimer::timeout, this, [this] {
        if (pump_) pump_();
        const qint64 now = clock_.elapsed();
        for (const auto& [handle, panel] : panels_) panel->sampleRate(now);
    });
    clock_.start();
}

void TransferPanelStack::setProgressPump(std::function<void()> pump) {
    pump_ = std::move(pump);
}

void TransferPanelStack::showPanel(TransferHandle handle, const std::string& fileName, const TransferClient& client,
                                   std::int64_t size) {
    auto* panel = new TransferPanel;
    layout_->insertWidget(layout_->count() - 1, panel); // below the others, above the stretch
    panel->setFileName(fromBytes(fileName));
    panel->setMaximum(size);
    panel->setProgress(0);
    panel->setMinimum(0);
    panel->setRemoteAddress(QString("%1 \u00b7 %2:%3")
                                .arg(fromBytes(client.protocol), fromBytes(client.address))
                                .arg(client.port));
    panel->sampleRate(clock_.elapsed());
    panel->show();
    const int before = count();
    if (TransferPanel* replaced = std::exchange(panels_[handle], panel)) delete replaced;
    if (!progressTimer_->isActive()) progressTimer_->start();
    if (count() != before) {
        update(); // the hint goes
        emit countChanged(count());
    }
}

void TransferPanelStack::setPanelProgress(TransferHandle handle, const TransferProgress& progress) {
    if (TransferPanel* shown = panel(handle)) shown->addProgress(progress);
}

TransferPanel* TransferPanelStack::panel(TransferHandle handle) const {
    const auto found = panels_.find(handle);
    return found == panels_.end() ? nullptr : found->second;
}

void TransferPanelStack::removePanel(TransferHandle handle) {
    const auto found = panels_.find(handle);
    if (found == panels_.end()) return;
    delete found->second;
    panels_.erase(found);
    if (panels_.empty()) {
        progressTimer_->stop();
        update(); // the hint comes back
    }
    emit countChanged(count());
}

void TransferPanelStack::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    if (!panels_.empty()) return;
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::Light));
    painter.drawText(rect().adjusted(8, 8, -8, -8), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap,
                     kPlaceholder);
}
