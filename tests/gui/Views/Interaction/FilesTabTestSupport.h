/*
 * Lets a test drive a real FilesTabPresenter over live widgets without building the main view.
 * FilesTabHarness creates the tabs and controls, gives the presenter raw pointers to them along
 * with the caller's manifest store, and shows the window. The presenter gets three separate
 * recorders, so a test can tell which compare route was taken. Their calls finish at once and
 * leave text behind: a test acts on a control, pumps events with WaitForCondition and then reads
 * the records.
 */
#pragma once
// The Files tab's controls as the main view lays them out (named as there), a presenter over them,
// and a launcher that records what it is asked to show.

#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QTabWidget>
#include <QTest>
#include <QTreeView>
#include <QVBoxLayout>
#include <functional>
#include <memory>

#include "gui/Views/Interaction/FilesTabPresenter.h"
#include "gui/Views/Main/FilesTabDelegates.h"
#include "gui/Views/Main/FilesTreeView.h"
#include "gui/Views/Widgets/ElidedLabel.h"

namespace kavel::gui::test {

// Runs the event loop until condition holds or the timeout passed; gives the condition.
inline bool WaitForCondition(const std::function<bool()>& condition, int timeoutMs = 20000) {
    // The condition is tested before the clock, so one that already holds returns true without
    // running the event loop, even with a timeout of 0.
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

class RecordingLauncher : public ISnapshotCompareLauncher {
public:
    QStringList Messages;  // "title|message"
    QStringList Launches;  // "space|id|path|isDirectory"

    // The parent, the label and the callback are dropped. The future is already finished, so code
    // waiting on it goes on without a compare window.
    QFuture<void> CompareSnapshotVsWorkingCopyAsync(QWidget*, const QString&, const QString& space,
                                                    const QString& snapshotId, const QString& relativePath,
                                                    bool isDirectory, std::function<void(const QString&)>) override {
        Launches << space + "|" + snapshotId + "|" + relativePath + "|" + (isDirectory ? "dir" : "file");
        return QtFuture::makeReadyFuture();
    }
    QFuture<void> ShowMessageAsync(QWidget*, const std::optional<QString>& title, const std::optional<QString>& message,
                                   const std::optional<QString>&, MessageWindowIcon icon) override {
        // A message with another icon fails the running test from here, but it is still recorded.
        EXPECT_EQ(icon, MessageWindowIcon::Info);
        // An absent title or message is recorded as empty text, so a message alone reads
        // "|message".
        Messages << title.value_or("") + "|" + message.value_or("");
        return QtFuture::makeReadyFuture();
    }
};

// A window with the detail tabs "Overview", "Files" and "Notes"; the Files page holds the named
// controls of the Files tab.
class FilesTabHarness {
public:
    // The store is not owned: the caller keeps it alive for as long as the presenter may use it.
    explicit FilesTabHarness(const IGuiManifestStore* store) {
        window.resize(760, 520);
        auto* layout = new QVBoxLayout(&window);
        tabs = new QTabWidget();
        tabs->setObjectName("DetailTabs");
        layout->addWidget(tabs);
        tabs->addTab(new QWidget(), "Overview");
        filesTab = new QWidget();
        filesTab->setObjectName("FilesTab");
        auto* files = new QVBoxLayout(filesTab);
        search = new QLineEdit();
        search->setObjectName("FilesSearchBox");
        tree = new FilesTreeView();
        tree->setObjectName("FilesTree");
        list = new QListView();
        list->setObjectName("FilesList");
        auto* panes = new QHBoxLayout();
        panes->addWidget(tree, 2);
        panes->addWidget(list, 3);
        status = new ElidedLabel();
        status->setObjectName("FilesStatus");
        listStatus = new QLabel();
        listStatus->setObjectName("FilesListStatus");
        auto* statusRow = new QHBoxLayout();
        statusRow->addWidget(status, 1);
        statusRow->addWidget(listStatus);
        files->addWidget(search);
        files->addLayout(panes, 1);
        files->addLayout(statusRow);
        tabs->addTab(filesTab, "Files");
        notesTab = new QWidget();
        notesTab->setObjectName("NotesTab");
        tabs->addTab(notesTab, "Notes");
        tabs->setCurrentWidget(filesTab);
        ApplyFilesTabItemDelegates(tree, list);
        diff = std::make_shared<RecordingLauncher>();
        textDiff = std::make_shared<RecordingLauncher>();
        compareExport = std::make_shared<RecordingLauncher>();
        // Built last, since it takes the raw pointers that the lines above fill in.
        presenter = std::make_unique<FilesTabPresenter>(tabs, filesTab, tree, search, list, status, listStatus, store,
                                                        &paths, SnapshotCompareLaunchers{diff, textDiff, compareExport});
        window.show();
    }

    template <typename T>
    T* Find(const char* name) const { return window.findChild<T*>(name); }

    // Members are destroyed from the bottom up: the presenter goes first, then the recorders, then
    // the window with its child widgets, then the paths. Keep the presenter last, or it would be
    // destroyed after the controls it points to.
    KavelGuiPathService paths;
    QWidget window;
    QTabWidget* tabs;
    QWidget* filesTab;
    QWidget* notesTab;
    QLineEdit* search;
    QTreeView* tree;
    QListView* list;
    QLabel* status;
    QLabel* listStatus;
    std::shared_ptr<RecordingLauncher> diff;
    std::shared_ptr<RecordingLauncher> textDiff;
    std::shared_ptr<RecordingLauncher> compareExport;
    std::unique_ptr<FilesTabPresenter> presenter;
};

} // namespace kavel::gui::test
