// Tests of where the main window opens: its designed place where it fits, else on the screen.
#include "ui/window_placement.h"

#include <QGuiApplication>
#include <QScreen>

#include <gtest/gtest.h>

#include <cstdlib>

#include "window_fixture.h"

namespace {

TEST(WindowPlacement, DesignedPlaceIsKeptOnlyWhereTheWindowFits) {
    // The designed window (584 x 396 at 362, 287) with a frame around it.
    const QRect designed(358, 262, 592, 429);
    const struct {
        const char* name;
        QRect available;
        QRect placed;
    } cases[] = {
        {"fits: kept", {0, 0, 1920, 1040}, designed},
        {"too far right and down: moved in", {0, 0, 800, 600}, {208, 171, 592, 429}},
        {"a screen at twice the scale: moved and shrunk", {0, 0, 800, 500}, {208, 71, 592, 429}},
        {"higher than the screen: shrunk to it, at its top", {0, 0, 1024, 400}, {358, 0, 592, 400}},
        {"wider and higher: the whole screen", {0, 0, 500, 300}, {0, 0, 500, 300}},
        {"a second screen to the right with a panel on top", {1600, 30, 1280, 994}, {1600, 262, 592, 429}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(placeOnScreen(designed, c.available), c.placed);
        EXPECT_TRUE(c.available.contains(placeOnScreen(designed, c.available)));
    }
}

using WindowOnScreen = WindowTest;

// The offscreen platform's one screen is smaller than the designed place needs.
TEST_F(WindowOnScreen, TheWindowOpensWhollyOnItsScreenAtItsDesignedSize) {
    MainWindow& form = start();
    form.show();
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    ASSERT_FALSE(screen.contains(QRect(362, 287, 584, 396))) << "the case needs a screen the design does not fit";
    // The designed size, or what the controls need where the platform's font is larger.
    const QSize needed = QSize(584, 396).expandedTo(form.minimumSizeHint());
    EXPECT_EQ(form.size(), needed);
    // Each way the window fits, it lies inside; where it cannot, it starts at
    // the screen's edge (within the frame the placement could only guess).
    const QRect frame = form.frameGeometry();
    if (frame.width() <= screen.width())
        EXPECT_TRUE(frame.left() >= screen.left() && frame.right() <= screen.right()) << frame.x();
    else
        EXPECT_LE(std::abs(frame.left() - screen.left()), 8) << frame.x();
    if (frame.height() <= screen.height())
        EXPECT_TRUE(frame.top() >= screen.top() && frame.bottom() <= screen.bottom()) << frame.y();
    else
        EXPECT_LE(std::abs(frame.top() - screen.top()), 40) << frame.y();
}
} // namespace
