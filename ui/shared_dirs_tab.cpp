// The "Shared Dirs" tab: the directory grid with its model, navigator and browse button.
#include "ui/shared_dirs_tab.h"

#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include "catalogue/directory_list.h"
#include "ui/directory_grid.h"
#include "ui/directory_grid_model.h"
#include "ui/directory_navigator.h"
#include "ui/text.h"

namespace {
// A field as a question shows it: an empty one says so.
QString shownField(const std::string& field) {
    return field.empty() ? QStringLiteral("(empty)") : fromBytes(field);
}
} // namespace

SharedDirsTab::SharedDirsTab(DirectoryList& directories, QWidget* parent) : QWidget(parent), directories_(directories) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    model_ = new DirectoryGridModel(directories_, this); // goes with the tab, before the list

    grid_ = new DirectoryGrid(model_);
    // The folder and the outcome share the width the window gives; the mask keeps its own.
    QHeaderView* columns = grid_->horizontalHeader();
    columns->setStretchLastSection(false);
    columns->setSectionResizeMode(DirectoryGridModel::DirectoryColumn, QHeaderView::Stretch);
    columns->setSectionResizeMode(DirectoryGridModel::OutcomeColumn, QHeaderView::Stretch);
    // At least as wide as its header, whose width depends on the platform's font.
    grid_->setColumnWidth(DirectoryGridModel::FileMaskColumn,
                          std::max(90, columns->sectionSizeHint(DirectoryGridModel::FileMaskColumn)));
    grid_->verticalHeader()->setDefaultSectionSize(grid_->fontMetrics().height() + 6);
    grid_->verticalHeader()->setMinimumWidth(14);
    layout->addWidget(grid_, 1);

    // The grid and the list follow each other's current row; a move to the row
    // already current does nothing, so neither echoes the other.
    connect(grid_->selectionModel(), &QItemSelectionModel::currentRowChanged, model_,
            [this](const QModelIndex& current) {
                if (current.isValid()) model_->moveTo(current.row());
            });
    connect(model_, &DirectoryGridModel::listChanged, this, &SharedDirsTab::followCurrentRow);
    connect(grid_, &DirectoryGrid::insertRequested, this, &SharedDirsTab::insertRow);
    connect(grid_, &DirectoryGrid::deleteRequested, this, &SharedDirsTab::askToDeleteRow);

    // What the cell editor has to say (a key refused, a '~' that stays as
    // typed), between the grid and the buttons while there is something.
    auto* hint = new QLabel;
    hint->setObjectName("lblEditHint");
    hint->setWordWrap(true);
    hint->setContentsMargins(4, 2, 4, 2);
    hint->setTextFormat(Qt::PlainText);
    hint->hide();
    layout->addWidget(hint);
    connect(grid_, &DirectoryGrid::editHint, hint, [hint](const QString& text) {
        hint->setText(text);
        hint->setVisible(!text.isEmpty());
    });

    auto* panel = new QWidget;
    panel->setObjectName("Panel1");
    panel->setFixedHeight(32);
    layout->addWidget(panel);

    auto* navigator = new DirectoryNavigator(model_, panel);
    navigator->move(0, 8);
    // A click takes the focus from an open cell editor, which keeps its text;
    // a click that does not (a keyboard press, a test) gets the same.
    navigator->setBeforeAction([this](DirectoryNavigator::Button button) {
        if (button == DirectoryNavigator::Cancel || button == DirectoryNavigator::Refresh)
            grid_->discardOpenEditor();
        else
            grid_->commitOpenEditor();
    });
    navigator->setAction(DirectoryNavigator::Insert, [this] { insertRow(); });
    navigator->setAction(DirectoryNavigator::Edit, [this] { editRow(); });
    navigator->setAction(DirectoryNavigator::Delete, [this] { askToDeleteRow(); });
    // The dataset meaning first (drop a pending edit, show the list), then the folders again.
    navigator->setAction(DirectoryNavigator::Refresh, [this] {
        model_->refresh();
        emit rescanRequested();
    });

    auto* browseButton = new QToolButton(panel);
    browseButton->setObjectName("SpeedButton1");
    browseButton->setGeometry(248, 8, 23, 22);
    browseButton->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon)); // normal and disabled images
    const QString browseTip = "Set this row's folder: choose the folder, or any file in it";
    browseButton->setToolTip(browseTip);
    browseButton->setAccessibleName(browseTip);
    browseButton->setFocusPolicy(Qt::StrongFocus);
    browseButton->setAutoRaise(true);
    connect(browseButton, &QToolButton::clicked, this, &SharedDirsTab::browseClicked);
}

void SharedDirsTab::post() {
    grid_->commitOpenEditor();
    model_->post();
}

void SharedDirsTab::insertRow() {
    model_->insert();
    if (directories_.state() != DirectoryList::State::Insert) return;
    grid_->editCell(directories_.currentIndex(), DirectoryGridModel::DirectoryColumn);
}

void SharedDirsTab::editRow() {
    model_->edit();
    if (directories_.currentIndex() < 0) return;
    const int column = std::clamp(grid_->currentIndex().column(), 0, int(DirectoryGridModel::FileMaskColumn));
    grid_->editCell(directories_.currentIndex(), column);
}

void SharedDirsTab::askToDeleteRow() {
    const int row = directories_.currentIndex();
    if (row < 0) return;
    // A row not posted yet is only dropped: nothing is saved or rebuilt.
    if (directories_.state() == DirectoryList::State::Insert) {
        model_->remove();
        return;
    }
    QWidget* owner = window();
    if (owner->findChild<QMessageBox*>("DeleteBox")) return;
    const DirectoryRow shown = directories_.row(row);
    auto* box = new QMessageBox(QMessageBox::Question, "Delete share",
                                QString("Delete the share %1 with mask %2?\nThe list is saved and Shared Media "
                                        "is rebuilt at once.")
                                    .arg(shownField(shown.directory), shownField(shown.fileMask)),
                                QMessageBox::Yes | QMessageBox::No, owner);
    box->setObjectName("DeleteBox");
    box->setDefaultButton(QMessageBox::No);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::finished, this, [this, box, row, shown] {
        // The box is window-modal, but the list may still have moved under it.
        const bool yes = box->clickedButton() == box->button(QMessageBox::Yes);
        if (yes && directories_.currentIndex() == row && directories_.row(row) == shown) model_->remove();
    });
    box->open();
}

void SharedDirsTab::followCurrentRow() {
    const int row = directories_.currentIndex();
    if (row < 0) {
        grid_->selectionModel()->clear();
        return;
    }
    if (grid_->currentIndex().row() == row) return;
    const int column = std::max(0, grid_->currentIndex().column());
    grid_->selectionModel()->setCurrentIndex(model_->index(row, column),
                                             QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}
