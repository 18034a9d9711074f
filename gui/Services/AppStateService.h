#pragma once
// The one place that holds which workspace is open and which space is selected, with a change
// signal and the last ten recorded changes for diagnosis. Used on the UI thread; no lock.

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <optional>
#include <source_location>

namespace kavel::gui {

enum class HistoryKind { Info = 0, Busy = 1, Warn = 2, Error = 3 };

struct StateHistoryItem {
    QDateTime At;      // local time of the change
    HistoryKind Kind = HistoryKind::Info;
    QString Caller;    // "<file name>:<line> <function>"
    QString Message;   // "WorkspacePath = ..." or "SpaceName = ..."

    bool operator==(const StateHistoryItem&) const = default;
};

class AppStateService : public QObject {
    Q_OBJECT

public:
    static constexpr int kHistoryCapacity = 10;

    explicit AppStateService(QObject* parent = nullptr);

    const QString& WorkspacePath() const { return m_workspacePath; }
    const QString& SpaceName() const { return m_spaceName; }
    QList<StateHistoryItem> History() const { return m_history; }

    // An absent path becomes empty; otherwise the path is kept as given (not trimmed).
    void SetWorkspacePath(const std::optional<QString>& path, bool record,
                          std::source_location caller = std::source_location::current());
    // A blank name becomes "main"; otherwise the name is kept as given (not trimmed).
    void SetSpaceName(const std::optional<QString>& name, bool record,
                      std::source_location caller = std::source_location::current());

    // "<bare file name>:<line> <unqualified function name>".
    static QString FormatCaller(const std::source_location& caller);

signals:
    void Changed();

private:
    void SetCore(QString& field, const QString& value, const char* label, bool record,
                 const std::source_location& caller);

    QString m_workspacePath;
    QString m_spaceName = QStringLiteral("main");
    QList<StateHistoryItem> m_history;
};

} // namespace kavel::gui
