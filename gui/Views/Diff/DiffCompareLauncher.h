#pragma once
// Opens one path of a diff result for comparison: in the side-by-side text diff window or in the
// compare export window. A workspace side is used in place; a snapshot side is extracted with
// kavel extract (a runner of its own per run) into "left" or "right" of a private temporary root
// <tmp>/kavel-gui-diff-compare-<uid>/<32 hex>, which goes when the window closes or the launch
// fails. UI thread; stateless.

#include <QFuture>
#include <QString>
#include <cstdint>
#include <optional>

#include "gui/Actions/ActionSeams.h"
#include "gui/Views/Compare/SnapshotMaterializeHelper.h"
#include "gui/Views/CompareExport/CompareExportRequest.h"
#include "gui/Views/Diff/DiffResultModel.h"
#include "gui/Views/TextDiff/TextDiffRequest.h"

class QWidget;

namespace kavel::gui {

class DiffCompareLauncher {
public:
    DiffCompareLauncher() = delete;

    static constexpr int kRunnerTail = 4000;
    static constexpr int kBufferedItems = 10000;
    static constexpr int kOutputCharacters = 12000;

    // owner: the window the request came from; path: the path as the result lists it; textDiff:
    // the text diff window (else the compare export window). Reports its own failures; completes
    // when the window it opened has closed.
    static QFuture<void> OpenCoreAsync(QWidget* owner, DiffResultWindowRequest request, DiffPathSection section,
                                       QString path, bool textDiff);
    // The same with the seams (messages, pickers, shell) of the windows it opens and of its boxes.
    static QFuture<void> OpenWithSeamsAsync(QWidget* owner, DiffResultWindowRequest request, DiffPathSection section,
                                            QString path, bool textDiff, std::optional<ActionSeams> seams);

    struct MaterializedSide {
        QString Path;  // where the item is (or would be)
        bool IsDirectory = false;
        bool operator==(const MaterializedSide&) const = default;
    };

    // The listed path below the result's prefix ('/'-separated, no leading '/').
    static QString ResolveEffectiveRelativePath(const QString& listedPath, const std::optional<QString>& prefix);
    // Throws InvalidOperationError "Invalid relative path (outside workspace)." outside the root.
    static QString ResolveWorkspacePathOrThrow(const QString& root, const QString& relativePath);
    // Blank: ""; otherwise the path as listed without its leading '/' ('\' is a name character).
    static QString NormalizeRelPathForCli(const QString& text);
    // A file's length; none for a folder flag, a blank path, no file or a failure.
    static std::optional<std::int64_t> TryGetFileSizeBytes(const QString& path, bool isDirectory);
    // First and last max / 2 (at least 16) characters around "\r\n...(truncated)...\r\n".
    static QString TruncateMiddle(const QString& text, int max);

    // The window's request; reads the sides' sizes from the disk (a worker thread's work).
    static TextDiffRequest BuildTextDiffRequest(const DiffResultWindowRequest& request, const QString& relativePath,
                                                const MaterializedSide& left, const MaterializedSide& right);
    static CompareExportRequest BuildCompareExportRequest(const DiffResultWindowRequest& request,
                                                          const QString& relativePath, bool isDirectory,
                                                          const MaterializedSide& left, const MaterializedSide& right);

private:
    static QFuture<MaterializedSide> MaterializeSideAsync(QString root, DiffLaunchSide side, QString relativePath,
                                                          bool mayBeMissing, QString targetFolder);
    static QFuture<CollectedRunResult> TryExtractAsync(QString root, QString space, QString token, QString outputFolder,
                                                       QString relativePath, bool asFolder);
};

} // namespace kavel::gui
