// The transfer status panel.
#include "ui/transfer_panel.h"

#include <QLabel>
#include <QPainter>
#include <QProgressBar>

#include <algorithm>

#include "ui/text.h"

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
constexpr int kMapGap = 3;
constexpr int kMapHeight = 6;
constexpr int kRateGap = 2;

__extension__ typedef __int128 Wide; // 64-bit products need 128 bits

// part * scale / whole without overflow for any non-negative 64-bit inputs.
std::int64_t scaled(std::int64_t part, std::int64_t whole, std::int64_t scale) {
    if (whole <= 0) return 0;
    part = std::clamp<std::int64_t>(part, 0, whole);
    return static_cast<std::int64_t>(static_cast<Wide>(part) * scale / whole);
}

// The seek map: the file's length across the bar, what was sent drawn over it.
class SeekMapBar : public QWidget {
public:
    SeekMapBar(const TransferSeekMap& map, const std::int64_t& size, QWidget* parent)
        : QWidget(parent), map_(map), size_(size) {
        setObjectName("SeekMap");
        setToolTip("What the client has read of the file, and where");
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), palette().color(QPalette::Base));
        const int span = width();
        for (const TransferSeekMap::Range& range : map_.ranges()) {
            const int left = static_cast<int>(scaled(range.first, size_, span));
            const int right = static_cast<int>(scaled(range.end, size_, span));
            painter.fillRect(left, 0, std::max(1, right - left), height(), palette().color(QPalette::Highlight));
        }
    }

private:
    const TransferSeekMap& map_;
    const std::int64_t& size_;
};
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

    seekBar_ = new SeekMapBar(seekMap_, maximum_, this);

    rateLabel_ = new QLabel(this);
    rateLabel_->setObjectName("lblRate");
    rateLabel_->setText(humanSize(0) + "/s");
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

void TransferPanel::addProgress(const TransferProgress& progress) {
    seekMap_.add(progress.read);
    bytesSent_ += progress.bytesSent;
    setProgress(progress.position);
    seekBar_->update();
}

void TransferPanel::sampleRate(std::int64_t nowMs) {
    samples_.emplace_back(nowMs, bytesSent_);
    // The oldest sample kept is the last one at least a window old, so the
    // rate always spans the whole window once there is one.
    while (samples_.size() > 2 && samples_[1].first <= nowMs - kRateWindowMs) samples_.pop_front();
    const auto& [since, bytesThen] = samples_.front();
    const std::int64_t rate = nowMs > since ? (bytesSent_ - bytesThen) * 1000 / (nowMs - since) : 0;
    if (rate == rate_) return;
    rate_ = rate;
    const QString shown = humanSize(rate_) + "/s";
    if (shown == rateLabel_->text()) return; // the same to one decimal: nothing to lay out
    rateLabel_->setText(shown);
    layOut();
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

    const int barWidth = std::max(0, width() - kBarLeft - kBarRightGap);
    position_->setGeometry(kBarLeft, kBarTop, barWidth, kBarHeight);
    const int mapTop = kBarTop + kBarHeight + kMapGap;
    seekBar_->setGeometry(kBarLeft, mapTop, barWidth, kMapHeight);
    rateLabel_->setGeometry(kBarLeft, mapTop + kMapHeight + kRateGap, std::max(barWidth, 0),
                            std::max(kLabelHeight, rateLabel_->sizeHint().height()));
}
