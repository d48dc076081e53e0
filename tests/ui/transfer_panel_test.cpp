// Tests of the transfer status panel: its 64-bit gauge, seek map, rate and geometry.
#include "ui/transfer_panel.h"

#include <QLabel>
#include <QProgressBar>

#include <gtest/gtest.h>

#include <random>
#include <vector>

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

// --- the seek map ------------------------------------------------------------

using Range = TransferSeekMap::Range;

struct ReadPattern {
    const char* name;
    std::vector<Range> reads; // in the order the client made them
    std::vector<Range> held;
};

void PrintTo(const ReadPattern& c, std::ostream* out) { *out << c.name; }

class SeekMapPatterns : public ::testing::TestWithParam<ReadPattern> {};

TEST_P(SeekMapPatterns, HoldsMergedRangesOfWhatWasRead) {
    const ReadPattern& c = GetParam();
    TransferSeekMap map;
    for (const Range& read : c.reads) map.add(read.first, read.end);
    EXPECT_EQ(map.ranges(), c.held);
}

std::vector<Range> sequential(std::int64_t from, std::int64_t to, std::int64_t step) {
    std::vector<Range> reads;
    for (std::int64_t at = from; at < to; at += step) reads.push_back({at, std::min(at + step, to)});
    return reads;
}

std::vector<Range> concat(std::vector<Range> a, const std::vector<Range>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    , SeekMapPatterns,
    ::testing::Values(
        ReadPattern{"Sequential", sequential(0, 10 * GiB, 600000), {{0, 10 * GiB}}},
        ReadPattern{"IndexAtTheEndThenFromTheStart",
                    concat({{1000000 - 4096, 1000000}}, sequential(0, 300000, 65536)),
                    {{0, 300000}, {1000000 - 4096, 1000000}}},
        ReadPattern{"SeekToTheEndAndBack", concat(concat(sequential(0, 5000, 1000), {{90000, 100000}}),
                                                  sequential(5000, 8000, 1000)),
                    {{0, 8000}, {90000, 100000}}},
        ReadPattern{"RewindOverWhatWasRead", concat(sequential(0, 50000, 10000), sequential(20000, 30000, 5000)),
                    {{0, 50000}}},
        ReadPattern{"OverlapJoinsSeveralRanges", {{0, 10}, {20, 30}, {40, 50}, {5, 45}}, {{0, 50}}},
        ReadPattern{"RangesThatOnlyMeetJoin", {{10, 20}, {0, 10}, {20, 30}}, {{0, 30}}},
        ReadPattern{"EmptyReadsAddNothing", {{100, 100}, {50, 40}}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SeekMap, RandomReadsStayBoundedAndKeepTheirSpan) {
    std::mt19937_64 random(7);
    constexpr std::int64_t kSize = 4 * GiB;
    TransferSeekMap map;
    std::int64_t lowest = kSize, highest = 0, bytes = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::int64_t first = static_cast<std::int64_t>(random() % (kSize - 65536));
        map.add(first, first + 65536);
        lowest = std::min(lowest, first);
        highest = std::max(highest, first + 65536);
        bytes += 65536;
        ASSERT_LE(map.ranges().size(), TransferSeekMap::kMaxRanges);
    }
    EXPECT_EQ(map.ranges().size(), TransferSeekMap::kMaxRanges);
    EXPECT_EQ(map.ranges().front().first, lowest);
    EXPECT_EQ(map.ranges().back().end, highest);
    for (std::size_t i = 0; i + 1 < map.ranges().size(); ++i)
        ASSERT_LT(map.ranges()[i].end, map.ranges()[i + 1].first) << "sorted, disjoint, not touching";
}

TEST(SeekMap, WhenFullTheNearestNeighboursJoin) {
    TransferSeekMap map;
    // Ranges 1000 apart, but one gap of 10 bytes: that gap is the one filled.
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(TransferSeekMap::kMaxRanges); ++i)
        map.add(i * 1000, i * 1000 + 100);
    map.add(110, 200);
    ASSERT_EQ(map.ranges().size(), TransferSeekMap::kMaxRanges);
    EXPECT_EQ(map.ranges()[0], (Range{0, 200}));
    EXPECT_EQ(map.ranges()[1], (Range{1000, 1100}));
}

// --- the rate and the panel's map ----------------------------------------------

TransferProgress sentBytes(std::int64_t first, std::int64_t count) {
    TransferProgress progress;
    progress.position = first + count;
    progress.bytesSent = count;
    progress.read.add(first, first + count);
    return progress;
}

TEST(TransferPanel, RateCountsTheBytesOfTheLastTwoSeconds) {
    TransferPanel panel;
    panel.setMaximum(100 * GiB);
    panel.sampleRate(0);
    EXPECT_EQ(panel.rateLabel()->text(), "0 bytes/s");
    // 1 MiB every 40 ms for 3 s: 25 MiB/s, whatever the window holds.
    std::int64_t at = 0;
    for (std::int64_t ms = 40; ms <= 3000; ms += 40) {
        panel.addProgress(sentBytes(at, 1 << 20));
        at += 1 << 20;
        panel.sampleRate(ms);
    }
    EXPECT_EQ(panel.rate(), 25 << 20);
    EXPECT_EQ(panel.rateLabel()->text(), "25.0 MiB/s");
    // Silence: the rate falls as the window moves past the last bytes, to 0.
    panel.sampleRate(4000);
    EXPECT_EQ(panel.rate(), (25 << 20) / 2);
    panel.sampleRate(5040);
    EXPECT_EQ(panel.rate(), 0);
    EXPECT_EQ(panel.seekMap().ranges(), (std::vector<Range>{{0, at}}));
    EXPECT_EQ(panel.progress(), at);
}

TEST(TransferPanel, SeekMapDrawsEachRangeAtItsPlaceInTheFile) {
    TransferPanel panel;
    panel.setMaximum(1000);
    panel.show();
    panel.addProgress(sentBytes(0, 250));
    panel.addProgress(sentBytes(999, 1)); // one byte still gets a pixel
    QWidget* bar = panel.seekMapBar();
    EXPECT_EQ(bar->geometry().left(), panel.positionBar()->geometry().left());
    EXPECT_EQ(bar->width(), panel.positionBar()->width());
    EXPECT_GT(bar->geometry().top(), panel.positionBar()->geometry().bottom());
    EXPECT_GT(panel.rateLabel()->geometry().top(), bar->geometry().bottom());
    EXPECT_TRUE(panel.rect().contains(panel.rateLabel()->geometry()));

    const QImage image = bar->grab().toImage();
    const int y = image.height() / 2;
    const QColor read = bar->palette().color(QPalette::Highlight);
    const QColor unread = bar->palette().color(QPalette::Base);
    const int w = image.width();
    EXPECT_EQ(image.pixelColor(w / 8, y), read) << "inside the first quarter";
    EXPECT_EQ(image.pixelColor(w / 2, y), unread) << "never read";
    EXPECT_EQ(image.pixelColor(w - 1, y), read) << "the last byte";
}
} // namespace
