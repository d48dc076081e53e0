// The navigator bar over the directory list: move, insert, delete, edit, post, cancel, refresh.
#pragma once

#include <QWidget>

#include <array>
#include <functional>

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
// Enabled states follow the list after every change. Every button takes
// focus and has its tip as its accessible name; setAction() lets the window
// run its own step in place of a button's model operation (a delete that asks
// first, an insert that opens the new cell's editor), and setBeforeAction()
// gives it a step before every button's action (settling an open cell editor).
class DirectoryNavigator : public QWidget {
    Q_OBJECT
public:
    enum Button { First, Prior, Next, Last, Insert, Delete, Edit, Post, Cancel, Refresh, ButtonCount };

    explicit DirectoryNavigator(DirectoryGridModel* model, QWidget* parent = nullptr);

    QToolButton* button(Button which) const { return buttons_[which]; }
    void setAction(Button which, std::function<void()> action);
    void setBeforeAction(std::function<void(Button)> step);
    void updateButtons();

private:
    DirectoryGridModel* model_;
    std::array<QToolButton*, ButtonCount> buttons_{};
    std::array<std::function<void()>, ButtonCount> actions_{};
    std::function<void(Button)> beforeAction_;
};
