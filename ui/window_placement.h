// Where the main window opens: its designed place where it fits, else on the screen it opens on.
#pragma once

#include <QMargins>
#include <QRect>

class QWidget;

// The outer rectangle to open at, given the designed outer rectangle `frame`
// (title bar and borders included) and the `available` area of the screen:
// `frame` itself when it lies inside; otherwise moved by the least amount
// that brings it inside, and shrunk to the available size first where it is
// larger. The window's own minimum size is not known here: see placeWindow().
QRect placeOnScreen(const QRect& frame, const QRect& available);

// Moves (and if need be resizes) `window`, not yet shown, so that it opens
// wholly on the screen under its designed top-left corner (the primary screen
// when none is there), at the size it will take when shown (its own size, or
// more where its controls need more). It is never made smaller than its
// minimum size, so a window that needs more than the screen has starts at the
// screen's top left corner. The frame the window manager will add is not known
// before the window is shown; `frameMargins` stands in for it.
void placeWindow(QWidget* window, const QMargins& frameMargins);
