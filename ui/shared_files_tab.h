// The "Shared Files" tab: what each directory row shares and why, a path's verdict, and the refused requests.
#pragma once

#include <QDateTime>
#include <QWidget>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/share_explainer.h"

class FolderWatcher;
class QLabel;
class QLineEdit;
class QTimer;
class QTreeWidget;
class RefusalRecord;

// How a row's folder is followed between rebuilds, as the window shows it:
// "watched", "polled: <why>", "waiting for /srv", or why it is not followed.
struct FolderFollowing {
    std::string folder;
    QString how;
};

// How the rows' folders are followed: with automatic rescan off, each folder
// the rows search is "not followed"; else one line per folder `watcher`
// follows, a polled one with `pollSeconds`. Without a watcher (the window
// shutting down), none.
std::vector<FolderFollowing> describeFollowing(const std::vector<ShareRowText>& rows, const FolderWatcher* watcher,
                                               bool autoRescan, long long pollSeconds);

// Above them, only while there is one, "ListenOnProblems": the "Listen on"
// entries that match no interface or address, one line each. Then three
// parts, top to bottom:
//   - "SharedFolders": one line per directory row, in list order: the folder
//     searched, the name pattern, the folder's state and how it is followed,
//     the entries it lists, the time of the last scan, and the row's outcome
//     in words (the explainer's; for a folder the server's user cannot list,
//     "not readable" and which folder it lacks which right on);
//   - "PathEdit" and "PathVerdict": the operator types or drops a path and
//     reads at once whether it is listed, by which rows, or why not;
//   - "RefusedRequests": refused OPENs and connections closed at the
//     per-client cap, newest first, as the server's RefusalRecord keeps them.
// Used on the user interface thread only.
class SharedFilesTab : public QWidget {
    Q_OBJECT
public:
    explicit SharedFilesTab(QWidget* parent = nullptr);

    // After each rebuild: the rows in list order, how their folders are
    // followed, when the scan ran, whether links outside the shares are
    // listed and whether subfolders are searched (the counts and the verdict
    // depend on them), and for each row why the server's user cannot list its
    // folder (Service::rowAccess(); empty, or shorter than `rows`, where it
    // can). The table is drawn now when the tab is visible, else when it is
    // next shown.
    void showFolders(std::vector<ShareRowText> rows, const std::vector<FolderFollowing>& following,
                     const QDateTime& scannedAt, bool listOutsideLinks, bool includeSubfolders = false,
                     std::vector<std::string> access = {});

    // Shows `record` and follows it while the tab is visible (a look every
    // second; nothing is redrawn when nothing new came).
    void followRefusals(std::shared_ptr<const RefusalRecord> record);
    // Redraws the refusal list now.
    void refreshRefusals();

    // The "Listen on" entries that match nothing, one per line; empty hides the note.
    void showListenProblems(const QString& text);

    // "media details: 3,200 of 10,000 files" below the folders while the
    // players' side probes the listed files, "media details: 10,000 files"
    // once it is done.
    void showMediaDetailsProgress(std::size_t done, std::size_t total);
    QString mediaDetailsText() const;

    // Puts `path` in the field and explains it.
    void explain(const QString& path);
    QString verdict() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void drawFolders();
    void updateVerdict();

    std::vector<ShareRowText> rows_;
    std::vector<std::string> access_;
    std::vector<FolderFollowing> following_;
    QDateTime scannedAt_;
    bool listOutsideLinks_ = false;
    bool includeSubfolders_ = false;
    bool foldersStale_ = false;
    std::shared_ptr<const RefusalRecord> refusals_;
    std::uint64_t refusalsShown_ = 0;

    QLabel* listenProblems_ = nullptr;
    QTreeWidget* folders_ = nullptr;
    QLineEdit* pathEdit_ = nullptr;
    QLabel* verdict_ = nullptr;
    QLabel* mediaDetails_ = nullptr;
    QTreeWidget* refused_ = nullptr;
    QTimer* refusalTimer_ = nullptr;
};
