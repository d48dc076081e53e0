// The "Shared Media" list.
#include "ui/shared_media_view.h"

#include <QHeaderView>
#include <QHelpEvent>
#include <QLocale>
#include <QPainter>
#include <QSet>
#include <QStyledItemDelegate>
#include <QToolTip>

#include <algorithm>

#include "ui/text.h"

namespace {
// One catalogue entry; remembers its place in the catalogue, and sorts sizes as numbers.
class MediaItem : public QTreeWidgetItem {
public:
    MediaItem(const ShareEntry& entry, int position)
        : QTreeWidgetItem({fromBytes(entry.fileName), fromBytes(entry.directory), QString::number(entry.size)}),
          size_(entry.size), position_(position) {
        setTextAlignment(SharedMediaView::SizeColumn, Qt::AlignRight | Qt::AlignVCenter);
    }

    int position() const { return position_; }
    // The entry's catalogue path: what names it from one rebuild to the next.
    QString key() const { return text(SharedMediaView::PathColumn) + text(SharedMediaView::NameColumn); }

    QVariant data(int column, int role) const override {
        if (role != Qt::ToolTipRole) return QTreeWidgetItem::data(column, role);
        switch (column) {
        case SharedMediaView::NameColumn: return text(SharedMediaView::PathColumn) + text(SharedMediaView::NameColumn);
        case SharedMediaView::PathColumn: return text(SharedMediaView::PathColumn);
        case SharedMediaView::SizeColumn:
            if (size_ < 1024) return humanSize(size_);
            return QStringLiteral("%1 bytes, %2").arg(text(SharedMediaView::SizeColumn), humanSize(size_));
        }
        return {};
    }

    bool operator<(const QTreeWidgetItem& other) const override {
        const auto& that = static_cast<const MediaItem&>(other);
        const int column = treeWidget() ? treeWidget()->sortColumn() : 0;
        if (column == SharedMediaView::SizeColumn) {
            if (size_ != that.size_) return size_ < that.size_;
        } else if (const int c = text(column).compare(that.text(column), Qt::CaseInsensitive); c != 0) {
            return c < 0;
        }
        return position_ < that.position_;
    }

private:
    std::int64_t size_;
    int position_;
};

// Shows a name's or path's tooltip only when the cell cuts its text; a size's always.
class MediaDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override {
        if (event->type() == QEvent::ToolTip && index.column() != SharedMediaView::SizeColumn) {
            QStyleOptionViewItem cell = option;
            initStyleOption(&cell, index);
            const int room = cell.rect.width() - 2 * (view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 1);
            if (cell.fontMetrics.horizontalAdvance(cell.text) <= room) {
                QToolTip::hideText();
                return true;
            }
        }
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    }
};
} // namespace

SharedMediaView::SharedMediaView(QWidget* parent) : QTreeWidget(parent) {
    setObjectName("ListView1");
    setRootIsDecorated(false);
    setUniformRowHeights(true);
    setItemDelegate(new MediaDelegate(this));
    setHeaderLabels({"filename", "path", "size"});
    headerItem()->setTextAlignment(SizeColumn, Qt::AlignRight | Qt::AlignVCenter);
    QHeaderView* head = header();
    head->setStretchLastSection(false);
    head->setSectionResizeMode(PathColumn, QHeaderView::Stretch);
    head->setSectionsClickable(true);
    head->setSortIndicatorShown(false);
    setColumnWidth(NameColumn, 200);
    setColumnWidth(SizeColumn, 100);
    connect(head, &QHeaderView::sectionClicked, this, &SharedMediaView::onHeaderClicked);
}

void SharedMediaView::showEntries(const ShareList& entries) {
    QSet<QString> selected;
    for (const QTreeWidgetItem* item : selectedItems()) selected.insert(static_cast<const MediaItem*>(item)->key());
    const auto* current = static_cast<const MediaItem*>(currentItem());
    const QString currentKey = current ? current->key() : QString();

    QList<QTreeWidgetItem*> items;
    items.reserve(static_cast<qsizetype>(entries.size()));
    int position = 0;
    for (const ShareEntry& entry : entries) items.append(new MediaItem(entry, position++));
    clear();
    addTopLevelItems(items);
    if (sortColumn_ >= 0) applySort();

    // The entries still listed keep their selection, and the current one its place.
    for (QTreeWidgetItem* item : items) {
        const QString key = static_cast<const MediaItem*>(item)->key();
        if (!currentKey.isEmpty() && key == currentKey) setCurrentItem(item, 0, QItemSelectionModel::NoUpdate);
        if (selected.contains(key)) item->setSelected(true);
    }
    viewport()->update(); // the hint comes or goes
}

void SharedMediaView::onHeaderClicked(int column) {
    if (column != sortColumn_) {
        sortColumn_ = column;
        sortOrder_ = Qt::AscendingOrder;
    } else if (sortOrder_ == Qt::AscendingOrder) {
        sortOrder_ = Qt::DescendingOrder;
    } else {
        sortColumn_ = -1;
    }
    applySort();
}

void SharedMediaView::applySort() {
    if (sortColumn_ >= 0) {
        header()->setSortIndicatorShown(true);
        sortItems(sortColumn_, sortOrder_);
        return;
    }
    header()->setSortIndicatorShown(false);
    QList<QTreeWidgetItem*> items = invisibleRootItem()->takeChildren();
    std::sort(items.begin(), items.end(), [](const QTreeWidgetItem* a, const QTreeWidgetItem* b) {
        return static_cast<const MediaItem*>(a)->position() < static_cast<const MediaItem*>(b)->position();
    });
    addTopLevelItems(items);
}

void SharedMediaView::paintEvent(QPaintEvent* event) {
    QTreeWidget::paintEvent(event);
    if (topLevelItemCount() > 0) return;
    QPainter painter(viewport());
    painter.setPen(palette().color(QPalette::PlaceholderText));
    painter.drawText(viewport()->rect().adjusted(8, 8, -8, -8), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap,
                     kPlaceholder);
}
