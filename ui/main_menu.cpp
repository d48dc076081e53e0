// The main window's menu bar (File, Help) and its About box.
#include "ui/main_menu.h"

#include <QGridLayout>
#include <QMainWindow>
#include <QMenuBar>
#include <QMessageBox>

#include "reelhouse/version.h"

// Builds the menu bar as children of the window, so Qt destroys the bar, its menus and its actions
// along with it. The window is also the context of every connection, which ends them when it goes.
// Rescanning is left to the callback passed in. Exit goes through the window's close(), so its
// closeEvent can still refuse, and the About entry calls the second function, which opens a box
// that deletes itself on closing.
void buildMainMenu(QMainWindow* window, std::function<void()> rescan) {
    auto* bar = new QMenuBar(window);
    bar->setObjectName("MainMenu1");
    window->setMenuBar(bar);

    QMenu* file = bar->addMenu("&File");
    file->setObjectName("File1");
    QAction* rescanFolders = file->addAction("&Rescan folders");
    rescanFolders->setObjectName("Rescanfolders1");
    rescanFolders->setShortcut(QKeySequence::Refresh);
    // The shortcut works whichever control has the focus, as long as this window is the active
    // one.
    rescanFolders->setShortcutContext(Qt::WindowShortcut);
    QObject::connect(rescanFolders, &QAction::triggered, window, [rescan = std::move(rescan)] { rescan(); });
    file->addSeparator();
    QAction* exit = file->addAction("E&xit");
    exit->setObjectName("Exit1");
    QObject::connect(exit, &QAction::triggered, window, &QWidget::close);

    QMenu* help = bar->addMenu("&Help");
    help->setObjectName("Help1");
    QAction* about = help->addAction("&About");
    about->setObjectName("About1");
    QObject::connect(about, &QAction::triggered, window, [window] { showAboutBox(window); });
}

void showAboutBox(QWidget* parent) {
    auto* box = new QMessageBox(QMessageBox::Information, "About Reelhouse",
                                QString("Reelhouse\nVersion %1").arg(REELHOUSE_VERSION), QMessageBox::Ok, parent);
    box->setObjectName("AboutBox");
    box->setAttribute(Qt::WA_DeleteOnClose);
    // A message box is as narrow as its text; the title bar would cut "About Reelhouse".
    if (auto* grid = qobject_cast<QGridLayout*>(box->layout())) {
        // Room for the title twice plus 160 pixels: a title 100 pixels wide gives 100 * 2 + 160 =
        // 360. The spacer goes into a new last row across all columns, so it widens the box and
        // has no height of its own.
        const int room = box->fontMetrics().horizontalAdvance(box->windowTitle()) * 2 + 160;
        grid->addItem(new QSpacerItem(room, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
                      grid->columnCount());
    }
    box->open();
}
