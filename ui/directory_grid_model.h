// The directory list as a Qt table model: the data source the grid and the navigator share.
#pragma once

#include <QAbstractTableModel>

#include <functional>

#include "catalogue/directory_list.h"

// Two columns, "Directory" and "filemask". The current row shows its unposted
// edit; the vertical header marks the current row ('>' browsing, 'I' editing,
// '*' inserting). A cell edit puts the row into edit (DirectoryList::setField).
//
// Every other change of the list goes through perform(), which resets the
// model around it (or announces changed data when no row can come or go) and
// then emits listChanged(), so views and the navigator
// follow whatever the list did (including the current-row move of a
// catalogue rebuild run from the after-post hook). An exception thrown by an
// operation is caught and reported through failed().
class DirectoryGridModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { DirectoryColumn = 0, FileMaskColumn = 1 };

    explicit DirectoryGridModel(DirectoryList& list, QObject* parent = nullptr);

    DirectoryList& list() { return list_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // Whether an operation may add or remove rows. Kept changes are announced
    // as data changes, so an open cell editor survives them.
    enum class Shape { MayChange, Kept };
    // Runs `operation` on the list; returns false when it threw.
    bool perform(const std::function<void(DirectoryList&)>& operation, Shape shape = Shape::MayChange);
    // Makes `row` current (posting a pending edit of another row first).
    void moveTo(int row);

signals:
    void listChanged();
    void failed(const QString& message);

private:
    DirectoryList& list_;
};
