// The "Shared Dirs" tab: the directory grid with its model, navigator and browse button.
#pragma once

#include <QWidget>

class DirectoryGrid;
class DirectoryGridModel;
class DirectoryList;

// Shows and edits one DirectoryList, which must outlive the tab: the grid's
// model is the tab's child and goes with it. Controls carry their design names
// (DBGrid1, Panel1, DBNavigator1, SpeedButton1); the grid's edit hints show in
// lblEditHint, below the grid, only while there is one.
//
// The grid and the list follow each other's current row. An insert (navigator,
// Insert key) opens the new row's Directory editor; an edit opens the framed
// cell; a delete of a posted row asks first in a window-modal box named
// DeleteBox, and one not posted yet is only dropped.
class SharedDirsTab : public QWidget {
    Q_OBJECT
public:
    explicit SharedDirsTab(DirectoryList& directories, QWidget* parent = nullptr);

    DirectoryGrid* grid() const { return grid_; }
    DirectoryGridModel* model() const { return model_; }

    // Keeps what an open cell editor holds, and posts the row (leaving the tab).
    void post();

signals:
    // The browse button (the design's SpeedButton1) was pressed.
    void browseClicked();
    // The navigator's refresh, once the model has dropped a pending edit.
    void rescanRequested();

private:
    void insertRow();
    void editRow();
    void askToDeleteRow();
    void followCurrentRow();

    DirectoryList& directories_;
    DirectoryGridModel* model_ = nullptr;
    DirectoryGrid* grid_ = nullptr;
};
