#pragma once
// Stand-ins for the activity stores (a log of any size made up on the fly, settings held in memory)
// and a harness that opens an ActivityWindow over them or over the real stores, with scripted
// dialogs and a recording shell opener.

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <mutex>

#include "gui/Commands/CommandService.h"
#include "gui/GuiCompositionRoot.h"
#include "gui/ServiceFactory.h"
#include "gui/Services/KavelGuiPathService.h"
#include "gui/Views/Activity/ActivityWindow.h"
#include "tests/gui/Actions/ActionTestSupport.h"
#include "tests/gui/Views/Main/MainViewTestSupport.h"

namespace kavel::gui::test {

// A log of Count entries; entry i (0 the newest) has the id IdPrefix + i. Readable from any thread.
class FakeActivityStore final : public IGuiActivityStore {
public:
    void Set(std::int64_t count, GuiActivityReadState state = GuiActivityReadState::Ready,
             std::optional<QString> message = std::nullopt) {
        std::lock_guard lock(m_lock);
        m_count = count;
        m_state = state;
        m_message = std::move(message);
    }
    void SetIdPrefix(const QString& prefix) {
        std::lock_guard lock(m_lock);
        m_idPrefix = prefix;
    }
    void SetPruned(const QString& retainedFromId, std::int64_t prunedUntilTicks) {
        std::lock_guard lock(m_lock);
        m_retainedFromId = retainedFromId;
        m_prunedUntil = prunedUntilTicks;
    }
    int StatusReads() const {
        std::lock_guard lock(m_lock);
        return m_statusReads;
    }

    GuiActivityStatus LoadStatus(const QString& workspace) const override {
        std::lock_guard lock(m_lock);
        ++m_statusReads;
        GuiActivityStatus status;
        status.WorkspaceRoot = workspace.trimmed();
        status.Entries = m_state == GuiActivityReadState::Ready || m_state == GuiActivityReadState::SettingsBroken
                             ? m_count
                             : 0;
        status.DatabaseBytes = 4096 + m_count * 512;
        status.HeadHash = m_count > 0 ? QStringLiteral("9f2c4e1ab07d33e5").repeated(4) : QString(64, QLatin1Char('0'));
        status.RetainedFromId = m_retainedFromId;
        status.PrunedUntilUtcTicks = m_prunedUntil;
        status.State = m_state;
        status.Message = m_message;
        return status;
    }
    QList<GuiActivityEntry> ListEntries(const QString&, int skip, int limit) const override {
        std::lock_guard lock(m_lock);
        QList<GuiActivityEntry> entries;
        for (std::int64_t i = skip; i < std::min<std::int64_t>(m_count, std::int64_t{skip} + limit); ++i) {
            entries.append(Entry(i));
        }
        return entries;
    }

private:
    GuiActivityEntry Entry(std::int64_t i) const {
        static const char* const kCommands[] = {"save -m \"nightly\"", "history list", "verify @0", "diff @1 @0",
                                                "restore @2", "gc --vacuum"};
        static const char* const kResults[] = {"success", "success", "failed", "success", "canceled", "success"};
        static const int kCodes[] = {0, 0, 6, 0, 130, 0};
        const size_t kind = static_cast<size_t>(i % 6);
        GuiActivityEntry entry;
        entry.Id = m_idPrefix + QString::number(i);
        entry.ShortId = entry.Id.left(12);
        entry.DisplayIndex = i;
        // One run every 7 minutes back from 2026-03-01 09:15:02 UTC.
        entry.StartedUtcTicks = 639079533020000000LL - i * 7 * 60 * 10000000LL;
        entry.DurationMs = 180 + (i * 977) % 65000;
        entry.EndedUtcTicks = entry.StartedUtcTicks + entry.DurationMs * 10000;
        entry.CommandLine = QString::fromLatin1(kCommands[kind]);
        entry.Result = QString::fromLatin1(kResults[kind]);
        entry.ExitCode = kCodes[kind];
        if (entry.ExitCode == 6) entry.ErrorMessage = QStringLiteral("Verification failed: 2 chunk files are missing.");
        entry.PrevHash = QStringLiteral("3b7d0a95c1e24f68").repeated(4);
        entry.EntryHash = QStringLiteral("c08e51f2a9d74b36").repeated(4);
        return entry;
    }

    mutable std::mutex m_lock;
    std::int64_t m_count = 0;
    GuiActivityReadState m_state = GuiActivityReadState::Ready;
    std::optional<QString> m_message;
    QString m_idPrefix = QStringLiteral("entry-");
    QString m_retainedFromId;
    std::int64_t m_prunedUntil = 0;
    mutable int m_statusReads = 0;
};

// Settings held in memory: read as a file that exists (Ready).
class FakeActivitySettingsStore final : public IGuiActivitySettingsStore {
public:
    bool Enabled = false;
    GuiActivitySettingsLoadResult Load(const QString& workspace) const override {
        std::lock_guard lock(m_lock);
        GuiActivitySettingsLoadResult result;
        result.SettingsPath = workspace + QStringLiteral("/.kavel/activity/settings.json");
        result.State = GuiActivityReadState::Ready;
        result.Settings.Enabled = Enabled;
        return result;
    }
    GuiActivitySettingsUpdateResult SetEnabled(const QString& workspace, bool enabled) const override {
        std::lock_guard lock(m_lock);
        const_cast<FakeActivitySettingsStore*>(this)->Enabled = enabled;
        GuiActivitySettingsUpdateResult result;
        result.SettingsPath = workspace + QStringLiteral("/.kavel/activity/settings.json");
        result.Succeeded = true;
        result.Settings.Enabled = enabled;
        return result;
    }

private:
    mutable std::mutex m_lock;
};

// An ActivityWindow with scripted dialogs (answering questions with Confirm) and a recording shell.
class ActivityWindowHarness {
public:
    ActivityWindowHarness() {
        Window = new ActivityWindow();
        Window->UseDialogs(Dialogs);
        Dialogs->Owner = Window;
    }
    ~ActivityWindowHarness() {
        // A reload in flight reads the stores on a worker: let it end before they go.
        if (Window) WaitUntil([this] { return !Window->IsReloading(); }, 5000);
        delete Window.data();
        for (const auto& progress : Dialogs->Progress) delete progress.data();
    }
    ActivityWindowHarness(const ActivityWindowHarness&) = delete;
    ActivityWindowHarness& operator=(const ActivityWindowHarness&) = delete;

    // A composition over the fake stores (or the given ones) with a fresh action on its own runner.
    ActivityWindowComposition Composition(IGuiActivityStore* store, IGuiActivitySettingsStore* settings,
                                          bool withAction = true) {
        ActivityWindowComposition composition{{&Paths, store, settings}, {}};
        if (withAction) {
            composition.Actions.WorkspaceActivity =
                std::make_shared<WorkspaceActivityAction>(std::make_shared<CommandService>(2000), &Paths);
            composition.Actions.WorkspaceActivity->UseSeams({Dialogs, nullptr, Shell});
        }
        return composition;
    }
    // The real stores of the program.
    ActivityWindowComposition RealComposition() {
        return Composition(ServiceFactory::ActivityStore(), ServiceFactory::ActivitySettingsStore());
    }
    void Open(const ActivityWindowComposition& composition, const QString& workspace) {
        Window->SetContext(composition, workspace);
        Window->show();
        WaitIdle();
    }
    // Waits until no reload is pending and no operation runs, then lets posted boxes show.
    void WaitIdle() {
        EXPECT_TRUE(WaitUntil([this] { return !Window->IsReloading() && !Window->IsOperationRunning(); }));
        Settle(20);
    }
    void Refresh() {
        Find<QPushButton>(Window, "RefreshButton")->click();
        WaitIdle();
    }
    // The text of a label or of a selectable text.
    QString TextOf(const char* name) const { return Find<QWidget>(Window, name)->property("text").toString(); }
    bool Enabled(const char* name) const { return Find<QWidget>(Window, name)->isEnabled(); }
    // The warning boxes shown so far.
    QStringList Warnings() const {
        QStringList warnings;
        for (const auto& options : Dialogs->Shown) {
            if (options.Title == QStringLiteral("Activity warning")) warnings << options.Message.value_or(QString());
        }
        return warnings;
    }

    KavelGuiPathService Paths;
    std::shared_ptr<ScriptedDialogs> Dialogs = std::make_shared<ScriptedDialogs>();
    std::shared_ptr<RecordingShell> Shell = std::make_shared<RecordingShell>();
    QPointer<ActivityWindow> Window;
};

} // namespace kavel::gui::test
