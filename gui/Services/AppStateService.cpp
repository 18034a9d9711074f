/*
 * Keeps two strings, the open workspace path and the selected space name, and signals when one of
 * them changes. Both setters first turn an absent or blank input into its stored form and then go
 * through SetCore, which writes the field, the history and the signal in that order. The text
 * helpers turn the caller's source location into the short label stored with a history item.
 */
#include "gui/Services/AppStateService.h"

#include <string_view>

namespace kavel::gui {

namespace {

// Strips the last top-level bracketed group ending at end (parameter list or template arguments).
std::size_t SkipGroupBackward(std::string_view text, std::size_t end, char open, char close) {
    // Counting closers keeps nested groups whole: for "f(g(int))" with round brackets the result
    // is 1, the index of the outer opener. Without a matching opener it is 0, so a caller that
    // cuts there is left with empty text.
    int depth = 0;
    for (std::size_t i = end; i-- > 0;) {
        if (text[i] == close) ++depth;
        else if (text[i] == open && --depth == 0) return i;
    }
    return 0;
}

// The function name without return type, scope and parameters: GCC gives signatures such as
// "void kavel::gui::MainView::Open(const QString&)", and "...::Open(...)::<lambda()>" inside a
// lambda, where the enclosing function is meant.
QString UnqualifiedFunctionName(std::string_view signature) {
    // Each pass takes one suffix off the end: "void A::Open(int)::<lambda()>" loses the lambda
    // part, then "(int)", and leaves "void A::Open".
    for (;;) {
        while (!signature.empty() && signature.back() == ' ') signature.remove_suffix(1);
        // Trailing qualifiers such as const or noexcept are not part of GCC's output after ')'.
        if (!signature.empty() && signature.back() == '>') {
            const std::size_t open = SkipGroupBackward(signature, signature.size(), '<', '>');
            if (signature.substr(open).rfind("<lambda", 0) == 0 && open >= 2 && signature.substr(open - 2, 2) == "::") {
                signature = signature.substr(0, open - 2);
                continue;
            }
        }
        if (!signature.empty() && signature.back() == ')') {
            signature = signature.substr(0, SkipGroupBackward(signature, signature.size(), '(', ')'));
            continue;
        }
        break;
    }
    // Scope marks and spaces inside template arguments must not end the name: "void A::Pick<b::C>"
    // gives "Pick<b::C>".
    int angle = 0;
    for (std::size_t i = signature.size(); i-- > 0;) {
        const char c = signature[i];
        if (c == '>') ++angle;
        else if (c == '<') --angle;
        else if (angle == 0 && (c == ' ' || c == ':')) return QString::fromUtf8(signature.substr(i + 1));
    }
    return QString::fromUtf8(signature);
}

} // namespace

AppStateService::AppStateService(QObject* parent) : QObject(parent) {}

QString AppStateService::FormatCaller(const std::source_location& caller) {
    std::string_view file = caller.file_name();
    if (const auto slash = file.find_last_of("/\\"); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    return QString::fromUtf8(file) + QLatin1Char(':') + QString::number(caller.line()) + QLatin1Char(' ') +
           UnqualifiedFunctionName(caller.function_name());
}

void AppStateService::SetWorkspacePath(const std::optional<QString>& path, bool record, std::source_location caller) {
    SetCore(m_workspacePath, path.value_or(QString()), "WorkspacePath = ", record, caller);
}

void AppStateService::SetSpaceName(const std::optional<QString>& name, bool record, std::source_location caller) {
    const bool blank = !name || name->trimmed().isEmpty();
    SetCore(m_spaceName, blank ? QStringLiteral("main") : *name, "SpaceName = ", record, caller);
}

void AppStateService::SetCore(QString& field, const QString& value, const char* label, bool record,
                              const std::source_location& caller) {
    // Setting the value already held leaves no history item and sends no signal.
    if (field == value) return;
    field = value;
    if (record) {
        m_history.append({QDateTime::currentDateTime(), HistoryKind::Info, FormatCaller(caller),
                          QString::fromLatin1(label) + value});
        while (m_history.size() > kHistoryCapacity) m_history.removeFirst();
    }
    // Emitted after the field is written, so a directly connected slot reads the new value. It
    // does not depend on record, which only governs the history.
    emit Changed();
}

} // namespace kavel::gui
