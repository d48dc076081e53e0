// The transfer status panel.
#include "ui/downloadframe.h"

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
// At the full width of 422 the label spans x = 357 to 414, which leaves 8 pixels on its right.
// layOut() keeps that gap at every panel width.
constexpr int kRemoteRightGap = Tdlstatus::kWidth - (357 + 57); // 8
constexpr int kRemoteMinWidth = 57;
constexpr int kBarLeft = 8;
constexpr int kBarTop = 20;
constexpr int kBarRightGap = Tdlstatus::kWidth - (8 + 407); // 7
constexpr int kBarHeight = 21;

// __int128 is a GCC and Clang extension; __extension__ keeps their pedantic mode from complaining
// about it.
__extension__ typedef __int128 Wide; // 64-bit products need 128 bits

// part * scale / whole without overflow for any non-negative 64-bit inputs.
std::int64_t scaled(std::int64_t part, std::int64_t whole, std::int64_t scale) {
    // An empty or reversed range counts as no progress, which also rules out a division by zero.
    if (whole <= 0) return 0;
    part = std::clamp<std::int64_t>(part, 0, whole);
    // The division truncates: 999 of 1000 at scale 100 gives 99, so 100 appears only once part has
    // reached whole.
    return static_cast<std::int64_t>(static_cast<Wide>(part) * scale / whole);
}
} // namespace

Tdlstatus::Tdlstatus(QWidget* parent) : QFrame(parent) {
    setObjectName("dlstatus");
    setFixedHeight(kHeight);
    setMinimumWidth(kBarLeft + kBarRightGap + 40);
    resize(kWidth, kHeight);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Button);

    lblFilename = new QLabel("lblFilename", this);
    lblFilename->setObjectName("lblFilename");

    lblRemoteIP = new QLabel("lblRemoteIP", this);
    lblRemoteIP->setObjectName("lblRemoteIP");
    lblRemoteIP->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    PbarPosition = new QProgressBar(this);
    PbarPosition->setObjectName("PbarPosition");
    PbarPosition->setRange(0, kBarScale);
    PbarPosition->setTextVisible(true);
    PbarPosition->setAlignment(Qt::AlignCenter);
    showProgress();
    layOut();
}

void Tdlstatus::setFileName(const QString& name) {
    lblFilename->setText(name);
    layOut();
}

void Tdlstatus::setRemoteAddress(const QString& address) {
    lblRemoteIP->setText(address);
    layOut();
}

// This setter and the next two each redraw at once from all three stored values, so they may be
// called in any order and the last call leaves the right picture.
void Tdlstatus::setMaximum(std::int64_t maximum) {
    maximum_ = maximum;
    showProgress();
}

void Tdlstatus::setMinimum(std::int64_t minimum) {
    minimum_ = minimum;
    showProgress();
}

void Tdlstatus::setProgress(std::int64_t progress) {
    progress_ = progress;
    showProgress();
}

int Tdlstatus::percent() const {
    return static_cast<int>(scaled(progress_ - minimum_, maximum_ - minimum_, 100));
}

void Tdlstatus::showProgress() {
    // The bar moves in steps of a hundredth of a percent while the text shows whole percents: 1 of
    // 3 sets the bar to 3333 and the text to 33%.
    PbarPosition->setValue(static_cast<int>(scaled(progress_ - minimum_, maximum_ - minimum_, kBarScale)));
    PbarPosition->setFormat(QString::number(percent()) + '%');
}

void Tdlstatus::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    layOut();
}

void Tdlstatus::layOut() {
    // Labels grow with their text (the design's 13 px may be less than the font needs).
    const int labelHeight = std::max(kLabelHeight, lblFilename->sizeHint().height());
    lblFilename->setGeometry(kFilenameLeft, kLabelTop, lblFilename->sizeHint().width(), labelHeight);

    const int remoteWidth = std::max(kRemoteMinWidth, lblRemoteIP->sizeHint().width());
    // The right edge stays put and the label grows to the left: in a 422-wide panel a text 80 wide
    // starts at x = 422 - 8 - 80 = 334.
    lblRemoteIP->setGeometry(width() - kRemoteRightGap - remoteWidth, kLabelTop, remoteWidth, labelHeight);

    // The width is held at zero or more, so a very narrow panel never yields a negative one.
    PbarPosition->setGeometry(kBarLeft, kBarTop, std::max(0, width() - kBarLeft - kBarRightGap), kBarHeight);
}
