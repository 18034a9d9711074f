#pragma once
// TEMPORARY: minimal stand-ins for the comparison windows' shared rules until they are merged from
// the diff window's branch; this file is deleted then (the same class names make a merge that keeps
// it fail to build).

#include <QComboBox>
#include <QFileInfo>
#include <QLocale>
#include <QString>
#include <cstdint>
#include <optional>

namespace kavel::gui {

class ComparePathRules {
public:
    static QString NormalizeRelForDisplay(const std::optional<QString>& path) {
        QString text = path.value_or(QString());
        qsizetype start = 0;
        while (start < text.size() && text[start] == QLatin1Char('/')) ++start;
        return text.mid(start);
    }
    static QString GetDisplayFileName(const std::optional<QString>& path) {
        const QString text = path.value_or(QString());
        return text.mid(text.lastIndexOf(QLatin1Char('/')) + 1);
    }
    static QString FormatBytes(std::int64_t bytes) { return QString::number(bytes) + QStringLiteral(" B"); }
};

class SnapshotSelectorText {
public:
    static QString NormalizeForDisplay(const std::optional<QString>& text) {
        const QString t = text.value_or(QString());
        if (t.trimmed().isEmpty()) return QString();
        return t.startsWith(QLatin1Char('@')) ? t.mid(1) : t;
    }
    static QString NormalizeForCli(const std::optional<QString>& text) { return text.value_or(QString()).trimmed(); }
};

class CompareTargetUiHelper {
public:
    static void SetDropdownsToWorkspace(QComboBox* space, QComboBox* snapshot) {
        for (QComboBox* combo : {space, snapshot}) {
            combo->clear();
            combo->addItem(QStringLiteral("-"));
        }
    }
    static bool ComboItemsContain(const QComboBox* combo, const QString& text) { return combo->findText(text) >= 0; }
};

} // namespace kavel::gui
