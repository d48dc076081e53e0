// The navigator bar over the directory list.
#include "ui/directory_navigator.h"

#include <QToolButton>

#include "ui/directory_grid_model.h"

namespace {
struct ButtonInfo {
    const char* name;
    const char* text;
    const char* tip;
};

constexpr std::array<ButtonInfo, DirectoryNavigator::ButtonCount> kButtons = {{
    {"nbFirst", "|<", "First record"},
    {"nbPrior", "<", "Prior record"},
    {"nbNext", ">", "Next record"},
    {"nbLast", ">|", "Last record"},
    {"nbInsert", "+", "Insert record"},
    {"nbDelete", "-", "Delete record"},
    {"nbEdit", "^", "Edit record"},
    {"nbPost", "\u2713", "Post edit"},
    {"nbCancel", "x", "Cancel edit"},
    {"nbRefresh", "\u21bb", "Refresh data"},
}};

constexpr int kButtonWidth = 24;
constexpr int kButtonHeight = 25;
} // namespace

DirectoryNavigator::DirectoryNavigator(DirectoryGridModel* model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName("DBNavigator1");
    for (int i = 0; i < ButtonCount; ++i) {
        auto* b = new QToolButton(this);
        b->setObjectName(kButtons[i].name);
        b->setText(QString::fromUtf8(kButtons[i].text));
        b->setToolTip(kButtons[i].tip);
        b->setGeometry(i * kButtonWidth, 0, kButtonWidth, kButtonHeight);
        // Taking focus on a click makes an open grid editor commit first.
        b->setFocusPolicy(Qt::StrongFocus);
        connect(b, &QToolButton::clicked, this, [this, i] { run(static_cast<Button>(i)); });
        buttons_[i] = b;
    }
    setFixedSize(ButtonCount * kButtonWidth, kButtonHeight);
    connect(model_, &DirectoryGridModel::listChanged, this, &DirectoryNavigator::updateButtons);
    updateButtons();
}

void DirectoryNavigator::run(Button which) {
    switch (which) {
    case First: model_->perform([](DirectoryList& l) { l.first(); }, DirectoryGridModel::Shape::Kept); break;
    case Prior: model_->perform([](DirectoryList& l) { l.prior(); }, DirectoryGridModel::Shape::Kept); break;
    case Next: model_->perform([](DirectoryList& l) { l.next(); }, DirectoryGridModel::Shape::Kept); break;
    case Last: model_->perform([](DirectoryList& l) { l.last(); }, DirectoryGridModel::Shape::Kept); break;
    case Insert: model_->perform([](DirectoryList& l) { l.insert(); }); break;
    case Delete: model_->perform([](DirectoryList& l) { l.remove(); }); break;
    case Edit: model_->perform([](DirectoryList& l) { l.edit(); }, DirectoryGridModel::Shape::Kept); break;
    case Post: model_->perform([](DirectoryList& l) { l.post(); }); break;
    case Cancel: model_->perform([](DirectoryList& l) { l.cancel(); }); break;
    case Refresh: model_->perform([](DirectoryList& l) { l.refresh(); }); break;
    case ButtonCount: break;
    }
}

void DirectoryNavigator::updateButtons() {
    const auto& list = model_->list();
    const int rows = list.rowCount();
    const int current = list.currentIndex();
    const bool browsing = list.state() == DirectoryList::State::Browse;
    const bool hasRow = rows > 0 && current >= 0;
    const bool up = hasRow && current > 0;
    const bool down = hasRow && current < rows - 1;

    buttons_[First]->setEnabled(up);
    buttons_[Prior]->setEnabled(up);
    buttons_[Next]->setEnabled(down);
    buttons_[Last]->setEnabled(down);
    buttons_[Insert]->setEnabled(true);
    buttons_[Delete]->setEnabled(hasRow);
    buttons_[Edit]->setEnabled(hasRow && browsing);
    buttons_[Post]->setEnabled(!browsing);
    buttons_[Cancel]->setEnabled(!browsing);
    buttons_[Refresh]->setEnabled(true);
}
