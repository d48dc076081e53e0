// The browse button's dialog.
#include "ui/folder_chooser.h"

#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>

#include "ui/text.h"

FolderChooser::FolderChooser(QWidget* parent, const QString& startFolder) : QFileDialog(parent, kTitle, startFolder) {
    setObjectName("OpenDialog1");
    // The platform's dialog cannot take a folder and a file alike.
    setOption(QFileDialog::DontUseNativeDialog);
    setFileMode(QFileDialog::ExistingFile);
    setAcceptMode(QFileDialog::AcceptOpen);
    setLabelText(QFileDialog::Accept, "Choose");
    setLabelText(QFileDialog::FileName, "Folder or file:");
    // The dialog calls its button "Open" while a folder is named, as if the
    // button went into it; here it chooses that folder.
    const auto keepChoose = [this] {
        if (auto* buttons = findChild<QDialogButtonBox*>("buttonBox"))
            for (QAbstractButton* button : buttons->buttons())
                if (buttons->buttonRole(button) == QDialogButtonBox::AcceptRole) button->setText("Choose");
    };
    if (auto* typed = findChild<QLineEdit*>("fileNameEdit")) connect(typed, &QLineEdit::textChanged, this, keepChoose);
    connect(this, &QFileDialog::currentChanged, this, keepChoose);
}

QString FolderChooser::startFolderFor(const std::string& rowDirectory) {
    const QString folder = fromBytes(rowDirectory);
    if (!folder.isEmpty() && QFileInfo(folder).isDir()) return QDir(folder).absolutePath();
    return QDir::homePath();
}

void FolderChooser::accept() {
    // The name field holds what a click in the list or the keyboard named,
    // relative to the folder shown or absolute; nothing named is that folder.
    const QLineEdit* typed = findChild<QLineEdit*>("fileNameEdit");
    const QString named = typed ? typed->text().trimmed() : QString();
    const QFileInfo chosen(named.isEmpty() ? directory().absolutePath() : directory().absoluteFilePath(named));
    if (!chosen.exists()) {
        QFileDialog::accept(); // says the name is not there
        return;
    }
    chosen_ = chosen.absoluteFilePath();
    if (chosen.isDir() && !chosen_.endsWith('/')) chosen_ += '/';
    done(QDialog::Accepted);
}

std::optional<QString> FolderChooser::ask(QWidget* parent, const QString& startFolder) {
    FolderChooser dialog(parent, startFolder);
    if (dialog.exec() != QDialog::Accepted || dialog.chosen().isEmpty()) return std::nullopt;
    return dialog.chosen();
}
