#pragma once
// The desktop program's version, as the build stamps it (major.minor.build).

#include <QString>

namespace kavel::gui {

QString DesktopVersion();

} // namespace kavel::gui
