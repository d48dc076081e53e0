// Tests of the transfer status panel: its 64-bit gauge and its geometry.
#include "ui/transfer_panel.h"

#include <QLabel>
#include <QProgressBar>

#include <gtest/gtest.h>

namespace {
constexpr std::int64_t GiB = std::int64_t{1} << 30;

struct GaugeCase {
    const char* name;
    std::int64_t size;
    std::int64_t progress;
    int percent;
};

class TransferPanelGauge : public ::testing::TestWithParam<GaugeCase> {};

TEST_P(TransferPanelGauge, ShowsWholePercentOfTrueValues) {
    const GaugeCase& c = GetParam();
    TransferPanel panel;
    // The order a transfer display sets them in.
    panel.setMaximum(c.size);
    panel.setProgress(0);
    panel.setMinimum(0);
    panel.setProgress(c.progress);

    EXPECT_EQ(panel.percent(), c.percent);
    EXPECT_EQ(panel.positionBar()->text(), QString::number(c.percent) + '%');
    EXPECT_EQ(panel.progress(), c.progress);
    // The bar itself agrees with the text (its own range is a fixed scale).
    const QProgressBar* bar = panel.positionBar();
    const double shown = 100.0 * (bar->value() - bar->minimum()) / (bar->maximum() - bar->minimum());
    EXPECT_NEAR(shown, c.percent, 1.0);
}

INSTANTIATE_TEST_SUITE_P(, TransferPanelGauge,
                         ::testing::Values(GaugeCase{"EmptyFile", 0, 0, 0},
                                           GaugeCase{"Start", 1000, 0, 0},
                                           GaugeCase{"RoundsDown", 3, 2, 66},
                                           GaugeCase{"End", 1000, 1000, 100},
                                           GaugeCase{"OverTwoGiBHalf", 5 * GiB, 5 * GiB / 2, 50},
                                           GaugeCase{"OverTwoGiBLastByteMissing", 5 * GiB, 5 * GiB - 1, 99},
                                           GaugeCase{"OverTwoGiBEnd", 5 * GiB, 5 * GiB, 100},
                                           GaugeCase{"HugeSizeNoOverflow", INT64_MAX, INT64_MAX / 4, 24},
                                           GaugeCase{"PastEndStaysAtFull", 100, 150, 100}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TransferPanel, StartsWithDesignTextsAndKeepsControlsAnchoredWhenResized) {
    TransferPanel panel;
    panel.show();
    EXPECT_EQ(panel.size(), QSize(422, 44));
    EXPECT_EQ(panel.fileNameLabel()->text(), "lblFilename");
    EXPECT_EQ(panel.remoteAddressLabel()->text(), "lblRemoteIP");
    EXPECT_EQ(panel.percent(), 0);
    EXPECT_EQ(panel.fileNameLabel()->pos(), QPoint(8, 4));
    EXPECT_EQ(panel.positionBar()->geometry(), QRect(8, 20, 407, 21));
    EXPECT_EQ(panel.remoteAddressLabel()->geometry().right() + 1, 414);
    EXPECT_TRUE(panel.remoteAddressLabel()->alignment() & Qt::AlignRight);

    panel.setRemoteAddress("192.168.100.200");
    panel.resize(700, 44);
    EXPECT_EQ(panel.fileNameLabel()->pos(), QPoint(8, 4));
    EXPECT_EQ(panel.positionBar()->geometry(), QRect(8, 20, 700 - 15, 21));
    EXPECT_EQ(panel.remoteAddressLabel()->geometry().right() + 1, 700 - 8) << "the address keeps its right margin";
    EXPECT_GE(panel.remoteAddressLabel()->width(), panel.remoteAddressLabel()->sizeHint().width()) << "a long address is not cut";
}
} // namespace
