// Deleting the newest snapshots of a space from the delete-snapshots window, with the real kavel:
// the wall time from the confirmed Delete until the run has ended (one `kavel delete` per snapshot
// in the progress window), and how many snapshots the space has left. The message boxes answer at
// once (Yes, OK); the progress window is the real one.
// Usage: gui_bulk_delete <workspace> <count> [space]
#include <QApplication>
#include <QElapsedTimer>
#include <QItemSelection>
#include <QListView>
#include <cstdio>

#include "gui/Actions/ActionSeams.h"
#include "gui/App.h"
#include "gui/GuiCompositionRoot.h"
#include "gui/Styles/AppThemeService.h"
#include "gui/Views/Maintenance/DeleteSnapshotsWindow.h"
#include "gui/Views/Widgets/ProgressWindow.h"

using namespace kavel::gui;

namespace {

template <typename T>
void Pump(QApplication& app, const QFuture<T>& future) {
    while (!future.isFinished()) app.processEvents(QEventLoop::AllEvents, 5);
}

// Answers every question Yes and every message OK at once; shows real progress windows.
class AnsweringDialogs final : public IActionDialogs {
public:
    QWidget* GetOwnerWindow(QWidget* control) override { return control != nullptr ? control->window() : nullptr; }
    QFuture<MessageWindowResult> ShowAsync(QWidget*, MessageWindowOptions options) override {
        Last = options.Title.value_or(QString());
        const bool question = options.Buttons == MessageWindowButtons::YesNo;
        return QtFuture::makeReadyFuture(question ? MessageWindowResult::Yes : MessageWindowResult::OK);
    }
    ProgressWindow* ShowProgress(QWidget* owner, const QString& title) override {
        return ActionSeams::Default().Dialogs->ShowProgress(owner, title);
    }
    QString Last;
};

} // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: gui_bulk_delete <workspace> <count> [space]\n");
        return 2;
    }
    App::LoadFonts();
    AppThemeService::ApplyTheme(&app, AppThemeMode::Dark);
    const int count = QString::fromLocal8Bit(argv[2]).toInt();
    const QString space = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QStringLiteral("main");
    const MainViewComposition composition = GuiCompositionRoot::CreateMainViewComposition();
    const MainViewServices& s = composition.Services;
    DeleteSnapshotsWindow window(s.State, s.Paths, s.IndexService, s.Commands, QString::fromLocal8Bit(argv[1]), space);
    auto dialogs = std::make_shared<AnsweringDialogs>();
    window.UseSeams({dialogs, nullptr, nullptr});
    window.show();
    Pump(app, window.OpenedAsync());
    const qsizetype before = window.VisibleSnapshots()->size();
    if (before < count) {
        std::fprintf(stderr, "the space has %lld snapshots, fewer than %d\n", static_cast<long long>(before), count);
        return 1;
    }
    auto* list = window.findChild<QListView*>(QStringLiteral("SnapshotList"));
    list->selectionModel()->select(QItemSelection(list->model()->index(0, 0), list->model()->index(count - 1, 0)),
                                   QItemSelectionModel::ClearAndSelect);

    QElapsedTimer timer;
    timer.start();
    Pump(app, window.OnDeleteClick());
    const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    const qsizetype after = window.VisibleSnapshots()->size();
    std::printf("deleted=%lld window_s=%.3f summary=%s\n", static_cast<long long>(before - after), seconds,
                dialogs->Last.toUtf8().constData());
    return before - after == count ? 0 : 1;
}
