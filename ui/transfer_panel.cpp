// The transfer status panel.
#include "ui/transfer_panel.h"

#include <QLabel>
#include <QProgressBar>

#include <algorithm>

namespace {
// The bar's own range; the percentage text is computed from the true values.
constexpr int kBarScale = 10000;

// Design-time geometry of the 422-wide panel.
constexpr int kLabelTop = 4;
constexpr int kLabelHeight = 13;
constexpr int kFilenameLeft = 8;
constexpr int kRemoteRightGap = TransferPanel::kWidth - (357 + 57); // 8
constexpr int kRemoteMinWidth = 57;
constexpr int kBarLeft = 8;
constexpr int kBarTop = 20;
constexpr int kBarRightGap = TransferPanel::kWidth - (8 + 407); // 7
constexpr int kBarHeight = 21;

__extension__ typedef __int128 Wide; // 64-bit products need 128 bits

// part * scale / whole without overflow for any non-negative 64-bit inputs.
std::int64_t scaled(std::int64_t part, std::int64_t whole, std::int64_t scale) {
    if (whole <= 0) return 0;
    part = std::clamp<std::int64_t>(part, 0, whole);
    return static_cast<std::int64_t>(static_cast<Wide>(part) * scale / whole);
}
} // namespace

TransferPanel::TransferPanel(QWidget* parent) : QFrame(parent) {
    setObjectName("dlstatus");
    setFixedHeight(kHeight);
    setMinimumWidth(kBarLeft + kBarRightGap + 40);
    resize(kWidth, kHeight);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Button);

    fileName_ = new QLabel("lblFilename", this);
    fileName_->setObjectName("lblFilename");

    remoteAddress_ = new QLabel("lblRemoteIP", this);
    remoteAddress_->setObjectName("lblRemoteIP");
    remoteAddress_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    position_ = new QProgressBar(this);
    position_->setObjectName("PbarPosition");
    position_->setRange(0, kBarScale);
    position_->setTextVisible(true);
    position_->setAlignment(Qt::AlignCenter);
    showProgress();
    layOut();
}

void TransferPanel::setFileName(const QString& name) {
    fileName_->setText(name);
    layOut();
}

void TransferPanel::setRemoteAddress(const QString& address) {
    remoteAddress_->setText(address);
    layOut();
}

void TransferPanel::setMaximum(std::int64_t maximum) {
    maximum_ = maximum;
    showProgress();
}

void TransferPanel::setMinimum(std::int64_t minimum) {
    minimum_ = minimum;
    showProgress();
}

void TransferPanel::setProgress(std::int64_t progress) {
    progress_ = progress;
    showProgress();
}

int TransferPanel::percent() const {
    return static_cast<int>(scaled(progress_ - minimum_, maximum_ - minimum_, 100));
}

void TransferPanel::showProgress() {
    position_->setValue(static_cast<int>(scaled(progress_ - minimum_, maximum_ - minimum_, kBarScale)));
    position_->setFormat(QString::number(percent()) + '%');
}

void TransferPanel::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    layOut();
}

void TransferPanel::layOut() {
    // Labels grow with their text (the design's 13 px may be less than the font needs).
    const int labelHeight = std::max(kLabelHeight, fileName_->sizeHint().height());
    fileName_->setGeometry(kFilenameLeft, kLabelTop, fileName_->sizeHint().width(), labelHeight);

    const int remoteWidth = std::max(kRemoteMinWidth, remoteAddress_->sizeHint().width());
    remoteAddress_->setGeometry(width() - kRemoteRightGap - remoteWidth, kLabelTop, remoteWidth, labelHeight);

    position_->setGeometry(kBarLeft, kBarTop, std::max(0, width() - kBarLeft - kBarRightGap), kBarHeight);
}
