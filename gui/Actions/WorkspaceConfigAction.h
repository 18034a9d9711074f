#pragma once
// The two workspace settings that the configuration dialog changes: the zstd level of new chunk
// files and the default worker count. Reading gives the values in effect exactly as kavel works
// them out from .kavel/config.json (the engine's own reading, off the UI thread); writing always
// goes through `kavel config set`, and only with the values the user changed, so an untouched
// setting is never rewritten or pinned. Called on the UI thread; never throws.

#include <QFuture>
#include <QString>
#include <QStringList>
#include <optional>

#include "gui/Actions/CommandAction.h"

class QWidget;

namespace kavel::gui {

class WorkspaceConfigAction : public CommandAction {
public:
    using CommandAction::CommandAction;

    struct ConfigValues {
        int ZstdLevel = 0;  // 1..22
        int Parallel = 0;   // at least 1
        bool operator==(const ConfigValues&) const = default;
        QString ToString() const;
    };

    // The values in effect, or none when the workspace is not usable or kavel's reading rejects
    // the file ("Config read failed" with its message has been shown).
    virtual QFuture<std::optional<ConfigValues>> TryReadEffectiveAsync(QWidget* control, QString workingFolder);
    // True when nothing was given (nothing runs) or `kavel config set` exited with 0.
    QFuture<bool> TrySetAsync(QWidget* control, QString workingFolder, std::optional<int> parallel,
                              std::optional<int> zstdLevel);

    // "config", "set", then "--parallel" max(1, p) when given, then "--zstd" the level clamped to 1..22.
    static QStringList BuildConfigSetArgList(std::optional<int> parallel, std::optional<int> zstdLevel);
    static QString GetConfigPath(const QString& workingFolder);
    // The values kavel uses for the workspace (defaults when the file is missing). Throws with
    // kavel's message when the file is unreadable, blank or not a JSON object. Blocks: not for the
    // UI thread.
    static ConfigValues ReadEffective(const QString& workingFolder);

private:
    // The tail of this action's failure message: the last maxLines non-empty lines, each ended by
    // CR LF, cut to maxChars characters.
    static QString FormatTail(const CommandResult& result, int maxLines, int maxChars);
};

} // namespace kavel::gui
