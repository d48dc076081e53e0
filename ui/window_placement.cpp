// Where the main window opens.
#include "ui/window_placement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>

QRect placeOnScreen(const QRect& frame, const QRect& available) {
    if (available.isEmpty() || available.contains(frame)) return frame;
    const int width = std::min(frame.width(), available.width());
    const int height = std::min(frame.height(), available.height());
    const int left = std::clamp(frame.left(), available.left(), available.left() + available.width() - width);
    const int top = std::clamp(frame.top(), available.top(), available.top() + available.height() - height);
    return QRect(left, top, width, height);
}

void placeWindow(QWidget* window, const QMargins& frameMargins) {
    // The window takes at least the room its controls need when it is shown
    // (more than designed with a large font): place that.
    const QRect designed(window->pos(), window->size().expandedTo(window->minimumSizeHint()));
    QScreen* screen = QGuiApplication::screenAt(designed.topLeft());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect frame = placeOnScreen(designed + frameMargins, screen->availableGeometry());
    const QRect inner = frame - frameMargins;
    window->setGeometry(QRect(inner.topLeft(), inner.size().expandedTo(window->minimumSize())));
}
