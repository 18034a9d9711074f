#pragma once
// The Geist and Geist Mono fonts embedded at build time (see cmake/GeistFonts.cmake) under
// :/Assets/Fonts/Geist/ and :/Assets/Fonts/Geist_Mono/. A build without them has none; callers
// then keep the system sans and mono fonts.

#include <QStringList>

namespace kavel::gui {

// Makes the embedded font files reachable through the resource system; false when the build has
// none. Safe to call more than once.
bool EnsureEmbeddedFontResources();

// Adds every embedded font file to the application's font database (needs a QGuiApplication) and
// gives the families found ("Geist", "Geist Mono"); empty without embedded fonts.
QStringList RegisterEmbeddedFonts();

} // namespace kavel::gui
