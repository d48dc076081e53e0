// The navigator bar over the directory list.
#include "ui/directory_navigator.h"

#include <QToolButton>

#include "ui/directory_grid_model.h"

namespace {
// Where the list stands, as the enabled rules read it.
struct Position {
    bool up;       // a row above the current one
    bool down;     // a row below the current one
    bool hasRow;
    bool browsing;
};

// The button number indexes kButtons, buttons_ and actions_ alike, so reordering rows here without
// reordering DirectoryNavigator::Button would give a button another one's operation. `run` is a
// member pointer that the constructor binds to its model; `enabled` is a captureless lambda, which
// converts to a plain function pointer.
struct ButtonRow {
    const char* name;
    const char* text;
    const char* tip;
    void (DirectoryGridModel::*run)();
    bool (*enabled)(const Position&);
};

// In button order, left to right (the order of DirectoryNavigator::Button).
constexpr std::array<ButtonRow, DirectoryNavigator::ButtonCount> kButtons = {{
    {"nbFirst", "|<", "First record", &DirectoryGridModel::first, [](const Position& p) { return p.up; }},
    {"nbPrior", "<", "Prior record", &DirectoryGridModel::prior, [](const Position& p) { return p.up; }},
    {"nbNext", ">", "Next record", &DirectoryGridModel::next, [](const Position& p) { return p.down; }},
    {"nbLast", ">|", "Last record", &DirectoryGridModel::last, [](const Position& p) { return p.down; }},
    {"nbInsert", "+", "Insert record (Insert)", &DirectoryGridModel::insert, [](const Position&) { return true; }},
    {"nbDelete", "-", "Delete record (Ctrl+Delete)", &DirectoryGridModel::remove, [](const Position& p) { return p.hasRow; }},
    {"nbEdit", "\u270e", "Edit record (F2)", &DirectoryGridModel::edit,
     [](const Position& p) { return p.hasRow && p.browsing; }},
    {"nbPost", "\u2713", "Post edit (Enter)", &DirectoryGridModel::post, [](const Position& p) { return !p.browsing; }},
    {"nbCancel", "x", "Cancel edit (Escape)", &DirectoryGridModel::cancel, [](const Position& p) { return !p.browsing; }},
    {"nbRefresh", "\u21bb", "Refresh data and rescan the folders", &DirectoryGridModel::refresh, [](const Position&) { return true; }},
}};

// Buttons sit edge to edge: Insert, index 4, starts at x = 96, and all ten make the bar 240 wide.
constexpr int kButtonWidth = 24;
constexpr int kButtonHeight = 25;
} // namespace

DirectoryNavigator::DirectoryNavigator(DirectoryGridModel* model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName("DBNavigator1");
    for (int i = 0; i < ButtonCount; ++i) {
        const ButtonRow& row = kButtons[i];
        auto* b = new QToolButton(this);
        b->setObjectName(row.name);
        b->setText(QString::fromUtf8(row.text));
        b->setToolTip(row.tip);
        b->setAccessibleName(row.tip);
        b->setGeometry(i * kButtonWidth, 0, kButtonWidth, kButtonHeight);
        // Taking focus on a click makes an open grid editor commit first.
        b->setFocusPolicy(Qt::StrongFocus);
        // The default action copies the model pointer and the table's operation, so it does not go
        // through the navigator when it runs.
        actions_[i] = [model = model_, run = row.run] { (model->*run)(); };
        // The click looks up actions_[i] when it happens, so an action set later through
        // setAction() takes effect without reconnecting. The before-step runs first, for a
        // replaced action too.
        connect(b, &QToolButton::clicked, this, [this, i] {
            if (beforeAction_) beforeAction_(static_cast<Button>(i));
            actions_[i]();
        });
        buttons_[i] = b;
    }
    setFixedSize(ButtonCount * kButtonWidth, kButtonHeight);
    connect(model_, &DirectoryGridModel::listChanged, this, &DirectoryNavigator::updateButtons);
    // listChanged() only follows a change, so the first enabled states are set by hand.
    updateButtons();
}

// Replaces the whole click action but leaves the button's enabled rule in kButtons in force.
// `action` must hold a callable, because an empty std::function throws when the click calls it.
void DirectoryNavigator::setAction(Button which, std::function<void()> action) {
    actions_[which] = std::move(action);
}

// An empty `step` is allowed and means that nothing runs before the actions.
void DirectoryNavigator::setBeforeAction(std::function<void(Button)> step) {
    beforeAction_ = std::move(step);
}

void DirectoryNavigator::updateButtons() {
    const DirectoryList& list = model_->list();
    const int rows = list.rowCount();
    const int current = list.currentIndex();
    Position at{};
    // Both tests are needed for an empty list or one without a current row; `up` and `down` then
    // turn false as well. With 3 rows and current 0, `up` is false and `down` is true, since 0 <
    // 2.
    at.hasRow = rows > 0 && current >= 0;
    at.up = at.hasRow && current > 0;
    at.down = at.hasRow && current < rows - 1;
    at.browsing = list.state() == DirectoryList::State::Browse;
    for (int i = 0; i < ButtonCount; ++i) buttons_[i]->setEnabled(kButtons[i].enabled(at));
}
