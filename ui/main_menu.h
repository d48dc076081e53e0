// The main window's menu bar (File, Help) and its About box.
#pragma once

#include <functional>

class QMainWindow;
class QWidget;

// Gives `window` its menu bar, MainMenu1: File1 > Rescanfolders1 (F5, runs
// `rescan`), Exit1 (closes the window); Help1 > About1 (shows the About box).
void buildMainMenu(QMainWindow* window, std::function<void()> rescan);

// Opens the About box, AboutBox, on `parent`; it does not block.
void showAboutBox(QWidget* parent);
