#pragma once
// The rows of the text diff window: one DiffRow per aligned line pair, built once per load on a
// worker (TextDiffLoader) and only painted afterwards (TextDiffRowsView). Line texts are views into
// the load's two decoded texts (kept alive by the result); a cut line owns its shortened copy.

#include <QColor>
#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

#include "gui/Services/SideBySideLineDiff.h"

namespace kavel::gui {

// Background and text colour of one line, fixed when the row is built. A background with alpha 0
// is transparent (Unchanged and Imaginary lines).
struct LineStyle {
    QRgb Background = 0;
    QRgb Foreground = 0;
    bool operator==(const LineStyle&) const = default;
};

class TextDiffColors {
public:
    TextDiffColors() = delete;
    // The light table exactly when the theme is light (Theme::isDark() is false).
    static bool IsLightTheme();
    static QRgb BgInserted(bool light) { return light ? 0xFFD7E9DD : 0xFF1D3B25; }
    static QRgb BgDeleted(bool light) { return light ? 0xFFE9D4D7 : 0xFF3B1D22; }
    static QRgb BgModified(bool light) { return light ? 0xFFE8E0C2 : 0xFF3A331B; }
    static QRgb FgChanged(bool light) { return light ? 0xFF1F2329 : 0xFFE7E9F0; }
    static QRgb FgNormal(bool light) { return light ? 0xFF4E5661 : 0xFF8D949E; }
    static QRgb FgDim(bool light) { return light ? 0xFF66707C : 0xFF8892A6; }
    static LineStyle StyleFor(LineChangeKind kind, bool light);
};

struct DiffRow {
    std::int32_t LeftNumber = 0;   // 1-based line number; 0 for an Imaginary line (shown empty)
    std::int32_t RightNumber = 0;
    QString LeftText;              // the line as displayed (cut lines end with the truncation suffix)
    QString RightText;
    LineStyle Left;
    LineStyle Right;

    static QString NumberText(std::int32_t number) { return number > 0 ? QString::number(number) : QString(); }
};

// The outcome of one load.
struct TextDiffBuildResult {
    std::vector<DiffRow> Rows;
    // One per row: 1 the right line is Inserted, 2 the left line is Deleted, 4 either is Modified.
    std::vector<std::uint8_t> RowKinds;
    std::int64_t InsertedCount = 0;
    std::int64_t DeletedCount = 0;
    std::int64_t ModifiedCount = 0;
    std::int64_t RowCount = 0;
    std::int64_t TruncatedLineCount = 0;  // cut line texts (a row may count twice)
    std::int64_t MaxLineLength = 0;       // longest displayed text, in UTF-16 units, after cutting
    std::int64_t MaxLineColumns = 0;      // widest displayed text on the rows' column grid
    // The decoded texts the row texts point into.
    std::shared_ptr<const QString> LeftSource;
    std::shared_ptr<const QString> RightSource;
};

} // namespace kavel::gui
