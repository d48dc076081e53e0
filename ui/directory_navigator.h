// The navigator bar over the directory list: move, insert, delete, edit, post, cancel, refresh.
#pragma once

#include <QWidget>

#include <array>

class DirectoryGridModel;
class QToolButton;

// Ten buttons side by side, each named after its action (nbFirst, nbPrior,
// nbNext, nbLast, nbInsert, nbDelete, nbEdit, nbPost, nbCancel, nbRefresh).
// Each row of the button table in the .cpp gives a button's name, face, tip,
// the model operation it runs and when it is enabled:
//   first, prior   - not on the first row (and the list not empty)
//   next, last     - not on the last row (and the list not empty)
//   insert         - always
//   delete         - the list has a row
//   edit           - browsing a row
//   post, cancel   - editing or inserting
//   refresh        - always
// Enabled states follow the list after every change.
class DirectoryNavigator : public QWidget {
    Q_OBJECT
public:
    enum Button { First, Prior, Next, Last, Insert, Delete, Edit, Post, Cancel, Refresh, ButtonCount };

    explicit DirectoryNavigator(DirectoryGridModel* model, QWidget* parent = nullptr);

    QToolButton* button(Button which) const { return buttons_[which]; }
    void updateButtons();

private:
    DirectoryGridModel* model_;
    std::array<QToolButton*, ButtonCount> buttons_{};
};
