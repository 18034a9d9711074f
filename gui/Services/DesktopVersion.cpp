/*
 * Hands out the KAVEL_VERSION string literal of the build as a QString.
 */
#include "gui/Services/DesktopVersion.h"

namespace kavel::gui {

QString DesktopVersion() {
    return QStringLiteral(KAVEL_VERSION);
}

} // namespace kavel::gui
