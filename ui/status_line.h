// The status bar's one line: what the server is doing, built from named parts.
#pragma once

#include <QLabel>
#include <QString>

#include <utility>
#include <vector>

// Plain text of the parts in the order they were first set, joined by " · ":
// "Listening on port 1400 · 4 files shared · 2 transfers". A part is named
// by a key, so each owner sets its own part ("listening", "files",
// "transfers", and later ones such as a second protocol's port) without
// knowing the others; an empty text hides a part. Object name "lblStatus".
class StatusLine : public QLabel {
    Q_OBJECT
public:
    static constexpr const char* kSeparator = " \u00b7 ";

    explicit StatusLine(QWidget* parent = nullptr);
    void setPart(const QString& key, const QString& text);

private:
    std::vector<std::pair<QString, QString>> parts_;
};
