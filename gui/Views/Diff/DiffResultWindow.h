#pragma once
// The diff result window: one finished 'kavel diff' result. The header shows the four summary
// counts, the two sides, the prefix and truncation notes, the command (behind a toggle) and the
// filter row; below it one list (PathList) holds the three sections Changed, RightOnly and LeftOnly
// with their headers, paths and "(none)" rows (DiffResultListModel). A keystroke in the filter box
// or the match-case button re-filters the model; Ctrl+F focuses the filter; Esc clears a non-blank
// filter and never closes the window. A right-click on a path offers "Compare Text..." (not for a
// folder, whose path ends with '/' or '\') and "Compare Export...", which go to the compare
// launcher. Everything shown comes from the request; the window never runs kavel. UI thread only.

#include <QDialog>
#include <QFuture>
#include <QString>
#include <functional>
#include <memory>

#include "gui/Views/Diff/DiffResultModel.h"

namespace Ui {
class DiffResultWindow;
}
class QMenu;
class QModelIndex;

namespace kavel::gui {

class DiffResultListModel;

// Opens one listed path for comparison (DiffCompareLauncher::OpenCoreAsync by default).
using DiffCompareOpener = std::function<QFuture<void>(QWidget* owner, const DiffResultWindowRequest& request,
                                                      DiffPathSection section, const QString& path, bool textDiff)>;

class DiffResultWindow : public QDialog {
    Q_OBJECT
public:
    static constexpr int kWidth = 990;
    static constexpr int kHeight = 690;
    static constexpr int kRowHeight = 30;

    // Throws InvalidOperationError "MatchCaseButton not found." (then MatchCaseBorder,
    // MatchCaseText) when the layout lacks them.
    explicit DiffResultWindow(DiffResultWindowRequest request, QWidget* parent = nullptr, DiffCompareOpener opener = {});
    ~DiffResultWindow() override;

    // Fills every control from request.
    void ApplyRequest(DiffResultWindowRequest request);
    const DiffResultWindowRequest& Request() const { return m_request; }
    DiffResultListModel* Model() const { return m_model; }

    bool IsMatchCase() const { return m_matchCase; }
    bool IsCommandPanelShown() const { return m_commandShown; }
    // The context menu of a path row (null for other rows); owned by the caller.
    QMenu* CreatePathMenu(const QModelIndex& index);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void ToggleCommandPanel();
    void UpdateCommandToggle();
    void ToggleMatchCase();
    void UpdateMatchCaseLook();
    void Render();
    void FitCommandBox();
    // Handles the window's keys; true when one was handled.
    bool HandleKey(QKeyEvent* event);

    std::unique_ptr<Ui::DiffResultWindow> m_ui;
    DiffResultWindowRequest m_request;
    DiffResultListModel* m_model = nullptr;
    DiffCompareOpener m_opener;
    QString m_filterText;
    bool m_matchCase = true;
    bool m_commandShown = false;
    bool m_applied = false;
};

} // namespace kavel::gui
