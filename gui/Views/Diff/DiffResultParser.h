#pragma once
// Reads the standard output of 'kavel diff --json' into a DiffResultModel and the request of the
// diff result window. The reading is strict about the document (one JSON object, no comments, no
// trailing commas, at most 64 levels deep) and tolerant about its content: every value but the two
// snapshot tokens is optional, a value of the wrong JSON kind counts as absent, and each count and
// path list also accepts an alternative key ("removed", "added", "modified"). Only number literals
// written as integers count as integers (200.0 and 1e3 do not), so the literals are read as written.
// When a key occurs twice the later value counts. The document is read as a stream of events: no
// tree of it is built, and the path lists are stored compactly (DiffPathList).
// Stateless; any thread.

#include <QByteArrayView>
#include <QString>
#include <optional>

#include "gui/Views/Diff/DiffResultModel.h"

namespace kavel::gui {

// A reading: the model, or none and the reason.
struct DiffParseResult {
    std::optional<DiffResultModel> Model;
    QString Error;
    bool Ok() const { return Model.has_value(); }
};

struct DiffWindowRequestResult {
    std::optional<DiffResultWindowRequest> Request;
    QString Error;
    bool Ok() const { return Request.has_value(); }
};

class DiffResultParser {
public:
    DiffResultParser() = delete;

    // Errors: "Diff JSON is empty." (blank text), "Diff JSON root is not an object.", "Diff JSON does
    // not contain 'left'." (then 'right'; missing, not a string or blank), or the reader's own
    // message for a malformed document.
    static DiffParseResult TryParse(const std::optional<QString>& json);
    // The same over UTF-8 bytes.
    static DiffParseResult TryParseUtf8(QByteArrayView json);

    // The result window's request for a diff run in workspaceRoot: the left side is a snapshot of
    // "leftSpace" (else "space"); the right side is the working folder when the right token is one
    // (IsWorkspaceSelector), else a snapshot of "rightSpace" (else "space"). Errors besides the
    // reading's: "Workspace root is not set.", "Left snapshot space could not be resolved from diff
    // JSON.", "Right snapshot space could not be resolved from diff JSON.".
    static DiffWindowRequestResult TryBuildWindowRequest(const QString& workspaceRoot,
                                                         const std::optional<QString>& commandText,
                                                         const std::optional<QString>& json);
    static DiffWindowRequestResult TryBuildWindowRequestUtf8(const QString& workspaceRoot,
                                                             const std::optional<QString>& commandText,
                                                             QByteArrayView json);

    // True when text, trimmed (absent counts as empty), is ".", "./" or ".\".
    static bool IsWorkspaceSelector(const std::optional<QString>& text);

private:
    static DiffWindowRequestResult BuildWindowRequest(const QString& workspaceRoot,
                                                      const std::optional<QString>& commandText,
                                                      DiffParseResult parsed);
};

} // namespace kavel::gui
