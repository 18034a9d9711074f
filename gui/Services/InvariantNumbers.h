#pragma once
// Whole numbers as the desktop program shows them: invariant culture, a comma between groups of
// three digits ("1,023", "-5").

#include <QString>
#include <cstdint>

namespace kavel::gui {

// Written by hand: lists format hundreds of thousands of numbers and QLocale is several times
// slower. Any thread.
QString FormatCount(std::int64_t value);

} // namespace kavel::gui
