// The transfer status panel: one opened file, its client and how far it has been read.
#pragma once

#include <QFrame>

#include <cstdint>

class QLabel;
class QProgressBar;

// A 422 x 44 panel: lblFilename top left, lblRemoteIP top right (it keeps its
// distance from the right edge), PbarPosition below them, stretching with the
// panel. The gauge takes 64-bit sizes and positions; QProgressBar holds only
// int, so the true values are kept here and the bar shows them on a fixed
// scale. Its text is the whole percentage done: (progress - minimum) * 100 /
// (maximum - minimum), 0 when maximum equals minimum, never above 100.
class TransferPanel : public QFrame {
    Q_OBJECT
public:
    static constexpr int kWidth = 422;
    static constexpr int kHeight = 44;

    explicit TransferPanel(QWidget* parent = nullptr);

    void setFileName(const QString& name);
    void setRemoteAddress(const QString& address);
    void setMaximum(std::int64_t maximum);
    void setMinimum(std::int64_t minimum);
    void setProgress(std::int64_t progress);

    std::int64_t maximum() const { return maximum_; }
    std::int64_t minimum() const { return minimum_; }
    std::int64_t progress() const { return progress_; }
    int percent() const;

    QLabel* fileNameLabel() const { return fileName_; }      // object name lblFilename
    QLabel* remoteAddressLabel() const { return remoteAddress_; } // lblRemoteIP
    QProgressBar* positionBar() const { return position_; }  // PbarPosition

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void layOut();
    void showProgress();

    QLabel* fileName_;
    QLabel* remoteAddress_;
    QProgressBar* position_;
    std::int64_t minimum_ = 0;
    std::int64_t maximum_ = 100;
    std::int64_t progress_ = 0;
};
