// The status bar's one line.
#include "ui/status_line.h"

#include <QStringList>

#include <algorithm>

StatusLine::StatusLine(QWidget* parent) : QLabel(parent) {
    setObjectName("lblStatus");
    setTextFormat(Qt::PlainText);
}

void StatusLine::setPart(const QString& key, const QString& text) {
    auto found = std::find_if(parts_.begin(), parts_.end(), [&](const auto& part) { return part.first == key; });
    if (found == parts_.end())
        parts_.emplace_back(key, text);
    else
        found->second = text;
    QStringList shown;
    for (const auto& [name, part] : parts_)
        if (!part.isEmpty()) shown << part;
    setText(shown.join(QString::fromUtf8(kSeparator)));
}
