// Whether the program runs where no operator can see a window.
#include "ui/headless.h"

#include <QGuiApplication>
#include <QString>

bool headless() {
    const QString platform = QGuiApplication::platformName();
    return platform == "offscreen" || platform == "minimal";
}
