// The directory list as a Qt table model.
#include "ui/directory_grid_model.h"

#include <exception>

DirectoryGridModel::DirectoryGridModel(DirectoryList& list, QObject* parent)
    : QAbstractTableModel(parent), list_(list) {
    setObjectName("DataSource1");
}

int DirectoryGridModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : list_.rowCount();
}

int DirectoryGridModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : 2;
}

QVariant DirectoryGridModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::EditRole)) return {};
    const DirectoryRow row = index.row() == list_.currentIndex() ? list_.currentValues() : list_.row(index.row());
    const std::string& value = index.column() == DirectoryColumn ? row.directory : row.fileMask;
    return QString::fromLocal8Bit(value.data(), static_cast<qsizetype>(value.size()));
}

bool DirectoryGridModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || role != Qt::EditRole) return false;
    const QString before = data(index, Qt::EditRole).toString();
    const QString text = value.toString();
    if (text == before && index.row() == list_.currentIndex()) return true; // leaving a cell untouched edits nothing
    const auto field = index.column() == DirectoryColumn ? DirectoryField::Directory : DirectoryField::FileMask;
    return perform(
        [&](DirectoryList& list) {
        // Moving posts a pending edit of another row, and the rebuild run from
        // the after-post hook moves to the last row, hence the second move.
        for (int attempt = 0; attempt < 2 && list.currentIndex() != index.row(); ++attempt) list.moveTo(index.row());
        list.setField(field, text.toLocal8Bit().toStdString());
        },
        Shape::Kept);
}

QVariant DirectoryGridModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole) return {};
    if (orientation == Qt::Horizontal) {
        if (section == DirectoryColumn) return QStringLiteral("Directory");
        if (section == FileMaskColumn) return QStringLiteral("filemask");
        return {};
    }
    if (section != list_.currentIndex()) return QString();
    switch (list_.state()) {
    case DirectoryList::State::Browse: return QStringLiteral(">");
    case DirectoryList::State::Edit: return QStringLiteral("I");
    case DirectoryList::State::Insert: return QStringLiteral("*");
    }
    return {};
}

Qt::ItemFlags DirectoryGridModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsEditable;
}

bool DirectoryGridModel::perform(const std::function<void(DirectoryList&)>& operation, Shape shape) {
    QString error;
    const int rowsBefore = list_.rowCount();
    if (shape == Shape::MayChange) beginResetModel();
    try {
        operation(list_);
    } catch (const std::exception& e) {
        error = QString::fromLocal8Bit(e.what());
    }
    if (shape == Shape::MayChange) {
        endResetModel();
    } else {
        if (list_.rowCount() != rowsBefore) {
            // Not expected for a kept shape; a late reset is still better than stale rows.
            beginResetModel();
            endResetModel();
        } else if (rowsBefore > 0) {
            emit dataChanged(index(0, 0), index(rowsBefore - 1, columnCount() - 1));
            emit headerDataChanged(Qt::Vertical, 0, rowsBefore - 1);
        }
    }
    emit listChanged();
    if (!error.isEmpty()) emit failed(error);
    return error.isEmpty();
}

void DirectoryGridModel::moveTo(int row) {
    if (row < 0 || row >= list_.rowCount() || row == list_.currentIndex()) return;
    perform([row](DirectoryList& list) { list.moveTo(row); }, Shape::Kept);
}
