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

TEST(TransferPanel, StartsWithDesignTextsAndStretchesWithItsWidth) {
    TransferPanel panel;
    panel.show();
    EXPECT_EQ(panel.fileNameLabel()->text(), "lblFilename");
    EXPECT_EQ(panel.remoteAddressLabel()->text(), "lblRemoteIP");
    EXPECT_EQ(panel.percent(), 0);

    // What an operator sees at any width: the name top left, the address top
    // right at the same margin, the bar below both across the panel, all inside.
    const auto checkLayout = [&](const char* when) {
        SCOPED_TRACE(when);
        const QRect name = panel.fileNameLabel()->geometry();
        const QRect address = panel.remoteAddressLabel()->geometry();
        const QRect bar = panel.positionBar()->geometry();
        EXPECT_TRUE(panel.rect().contains(name) && panel.rect().contains(address) && panel.rect().contains(bar));
        EXPECT_EQ(name.left(), bar.left());
        EXPECT_EQ(panel.width() - (address.right() + 1), panel.width() - (bar.right() + 1) + 1)
            << "the address keeps its right margin, one pixel inside the bar's";
        EXPECT_GE(bar.top(), std::max(name.bottom(), address.bottom()));
        EXPECT_GE(address.width(), panel.remoteAddressLabel()->sizeHint().width()) << "the address is not cut";
        EXPECT_TRUE(panel.remoteAddressLabel()->alignment() & Qt::AlignRight);
        return bar.width();
    };
    const int narrow = checkLayout("as built");
    panel.setRemoteAddress("192.168.100.200");
    panel.resize(panel.width() + 278, panel.height());
    const int wide = checkLayout("wider, with a long address");
    EXPECT_EQ(wide - narrow, 278) << "the bar stretches with the panel";
}
} // namespace
