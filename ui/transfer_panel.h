// The transfer status panel: one opened file, its client, how far it has been read, how fast and where.
#pragma once

#include <QFrame>

#include <cstdint>
#include <deque>
#include <utility>

#include "ui/transfer_seek_map.h"

class QLabel;
class QProgressBar;

// A panel 422 wide: lblFilename top left, lblRemoteIP top right (it keeps its
// distance from the right edge), PbarPosition below them, stretching with the
// panel. The gauge takes 64-bit sizes and positions; QProgressBar holds only
// int, so the true values are kept here and the bar shows them on a fixed
// scale. Its text is the whole percentage done: (progress - minimum) * 100 /
// (maximum - minimum), 0 when maximum equals minimum, never above 100.
//
// Below the bar, as wide as it: the seek map ("SeekMap"), a thin bar on which
// every byte range the client was sent is drawn at its place in the file (a
// range too short for a pixel still gets one), and lblRate, the bytes sent per
// second over the last kRateWindowMs, in the human form ("1.4 MiB/s").
// lblRemoteIP names the protocol and the client's address and port.
class TransferPanel : public QFrame {
    Q_OBJECT
public:
    static constexpr int kWidth = 422;
    static constexpr int kHeight = 72;
    static constexpr int kRateWindowMs = 2000;

    explicit TransferPanel(QWidget* parent = nullptr);

    void setFileName(const QString& name);
    void setRemoteAddress(const QString& address);
    void setMaximum(std::int64_t maximum);
    void setMinimum(std::int64_t minimum);
    void setProgress(std::int64_t progress);
    // What the transfer reported since the last update: its position, and the
    // bytes and ranges sent (counted towards the rate at the next sample).
    void addProgress(const TransferProgress& progress);
    // The rate as of `nowMs` (any steady clock in milliseconds; the first
    // sample starts the panel's clock).
    void sampleRate(std::int64_t nowMs);

    std::int64_t maximum() const { return maximum_; }
    std::int64_t minimum() const { return minimum_; }
    std::int64_t progress() const { return progress_; }
    int percent() const;
    // Bytes per second over the last kRateWindowMs (or since the first sample).
    std::int64_t rate() const { return rate_; }
    const TransferSeekMap& seekMap() const { return seekMap_; }

    QLabel* fileNameLabel() const { return fileName_; }      // object name lblFilename
    QLabel* remoteAddressLabel() const { return remoteAddress_; } // lblRemoteIP
    QProgressBar* positionBar() const { return position_; }  // PbarPosition
    QWidget* seekMapBar() const { return seekBar_; }          // SeekMap
    QLabel* rateLabel() const { return rateLabel_; }          // lblRate

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void layOut();
    void showProgress();

    QLabel* fileName_;
    QLabel* remoteAddress_;
    QProgressBar* position_;
    QWidget* seekBar_;
    QLabel* rateLabel_;
    std::int64_t minimum_ = 0;
    std::int64_t maximum_ = 100;
    std::int64_t progress_ = 0;
    TransferSeekMap seekMap_;
    std::int64_t bytesSent_ = 0;
    std::int64_t rate_ = 0;
    std::deque<std::pair<std::int64_t, std::int64_t>> samples_; // (ms, bytes sent by then), oldest first
};
