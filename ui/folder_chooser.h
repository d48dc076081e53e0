// The browse button's dialog: the folder to share, chosen as itself or as any file in it.
#pragma once

#include <QFileDialog>

#include <optional>
#include <string>

// A file dialog (Qt's own, object name "OpenDialog1") titled for what it does,
// that opens in a given folder and accepts either kind of answer: a file,
// whose folder the row takes, or a folder, selected in the list or typed, or
// the folder shown when nothing is selected. Double-clicking a folder still
// opens it. chosen() is the file's path, or the folder's with a trailing '/'.
class FolderChooser : public QFileDialog {
    Q_OBJECT
public:
    static constexpr const char* kTitle = "Choose the folder to share";

    FolderChooser(QWidget* parent, const QString& startFolder);
    const QString& chosen() const { return chosen_; }

    // Where the dialog opens for a row whose folder is `rowDirectory`: that
    // folder when it exists, else the user's home folder.
    static QString startFolderFor(const std::string& rowDirectory);
    // Runs the dialog; nullopt when cancelled.
    static std::optional<QString> ask(QWidget* parent, const QString& startFolder);

public slots:
    void accept() override;

private:
    QString chosen_;
};
