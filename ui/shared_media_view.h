// The "Shared Media" list: the catalogue as the operator reads it.
#pragma once

#include <QTreeWidget>

#include <memory>

#include "catalogue/share_catalogue.h"

// The catalogue in report view (object name "ListView1"): "filename", "path"
// and "size" in decimal bytes, the path column taking the width the window
// gives. A cut name or path shows in full in its tooltip (the name with its
// folder); a size's tooltip adds the human form ("1468006400 bytes, 1.4 GiB").
//
// A click on a header sorts the view by that column, a second click reverses
// it and a third returns to the catalogue's own order; only the view is
// sorted, never the catalogue that clients are sent. With no entry the empty
// area shows a one-line hint, which is drawn, not listed.
class SharedMediaView : public QTreeWidget {
    Q_OBJECT
public:
    static constexpr const char* kPlaceholder = "Nothing shared yet: add a folder on Shared Dirs.";
    enum Column { NameColumn = 0, PathColumn = 1, SizeColumn = 2 };

    explicit SharedMediaView(QWidget* parent = nullptr);

    // Shows `entries` in their order, then sorted as the header says. Entries
    // selected before, and the current one, stay so if they are still listed
    // (by catalogue path); the scroll position stays as it was.
    void showEntries(const ShareList& entries);
    // The column the view is sorted by, or -1 for the catalogue's order.
    int sortedColumn() const { return sortColumn_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void onHeaderClicked(int column);
    void applySort();

    int sortColumn_ = -1;
    Qt::SortOrder sortOrder_ = Qt::AscendingOrder;
};
