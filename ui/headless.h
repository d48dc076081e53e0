// Whether the program runs where no operator can see a window.
#pragma once

// True on Qt's offscreen and minimal platforms: there is no screen to show a
// box on, so nothing may wait for an operator to close one.
bool headless();
