#pragma once
// Helpers of the compare export tests: requests for a snapshot item against the working copy, a
// window over scripted seams (dialogs, picker, shell), and running an export to its end.

#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <memory>

#include "gui/Views/Compare/SnapshotPickerUiHelper.h"
#include "gui/Views/CompareExport/CompareExportCoordinator.h"
#include "gui/Views/CompareExport/CompareExportWindow.h"
#include "gui/Views/Widgets/ProgressWindow.h"
#include "tests/gui/Actions/ActionTestSupport.h"
#include "tests/gui/Views/TextDiff/TextDiffWindowTestSupport.h"
#include "tests/support/TestSupport.h"

namespace kavel::gui::test {

// A snapshot item (only named: "(cas)") against the working item at the same path.
inline CompareExportRequest ExportRequest(const QString& root, const QString& relative, bool isDirectory = false,
                                          const QString& snapshotId = "@0", const QString& space = "main") {
    CompareExportRequest request;
    request.WorkspaceRoot = root;
    request.IsDirectory = isDirectory;
    request.Left.FilePath = "(cas)";
    request.Left.RelativePath = relative;
    request.Left.Space = space;
    request.Left.SnapshotId = snapshotId;
    request.Right.FilePath = relative.isEmpty() ? root : root + "/" + relative;
    request.Right.RelativePath = relative;
    return request;
}

inline QStringList FolderEntries(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
}

inline QByteArray FileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Scripted seams, kept progress windows (their logs stay readable after they close) and a folder
// for destinations.
struct ExportSeams {
    std::shared_ptr<ScriptedDialogs> Dialogs = std::make_shared<ScriptedDialogs>();
    std::shared_ptr<ScriptedPicker> Picker = std::make_shared<ScriptedPicker>();
    std::shared_ptr<RecordingShell> Shell = std::make_shared<RecordingShell>();
    kavel::test::TempDir Out;

    ExportSeams() {
        Dialogs->OnProgress = [](ProgressWindow* window) { window->setAttribute(Qt::WA_DeleteOnClose, false); };
    }
    ~ExportSeams() {
        for (const QPointer<ProgressWindow>& window : Dialogs->Progress) delete window.data();
    }
    ActionSeams Seams() const { return {Dialogs, Picker, Shell}; }
    // A new empty folder below Out.
    QString Destination(const QString& name = "dest") const {
        const QString path = QString::fromStdString(Out.Path()) + "/" + name;
        QDir().mkpath(path);
        return path;
    }
    std::unique_ptr<CompareExportWindow> Open(const CompareExportRequest& request) {
        auto window = std::make_unique<CompareExportWindow>(request, CompareExportCoordinator::CreateComposition(Seams()));
        Dialogs->Owner = window.get();
        window->show();
        return window;
    }
    // The whole log of the index-th progress window.
    QString Log(std::size_t index) const {
        ProgressWindow* window = index < Dialogs->Progress.size() ? Dialogs->Progress[index].data() : nullptr;
        if (!window) return "<no window>";
        window->FlushPendingToUi(true);
        return window->LogTextForTesting();
    }
    QString Heading(std::size_t index) const {
        ProgressWindow* window = index < Dialogs->Progress.size() ? Dialogs->Progress[index].data() : nullptr;
        return window ? window->TitleText()->text() : "<no window>";
    }
};

// Types destination, clicks Export and waits for the run (or its refusal) to end.
inline bool RunExport(CompareExportWindow* window, const QString& destination, int timeoutMs = 60000) {
    QSignalSpy finished(window, &CompareExportWindow::ExportFinished);
    Find<QLineEdit>(window, "DestinationPathBox")->setText(destination);
    auto* button = Find<QAbstractButton>(window, "ExportButton");
    if (!button->isEnabled()) return false;
    QTest::mouseClick(button, Qt::LeftButton);
    return QTest::qWaitFor([&] { return finished.count() > 0; }, timeoutMs);
}

} // namespace kavel::gui::test
