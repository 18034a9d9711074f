#pragma once
// Where the desktop program finds the kavel program it runs. "kavel" always resolves to an
// absolute path, never through the working folder: a relative or empty entry of PATH would
// otherwise start a kavel planted in the workspace.
//
// Search order: the override (tests), <program folder>/cli/kavel, <program folder>/kavel,
// <program folder>/../cli/kavel (the build tree), then every absolute PATH entry that holds an
// executable regular file named kavel. When nothing is found the first candidate is returned, so
// the failed start names the path it tried.

#include <QString>

namespace kavel::gui {

class KavelProgram {
public:
    KavelProgram() = delete;

    // True for "kavel" and "kavel.exe", ignoring ASCII letter case.
    static bool IsKavelName(const QString& name);
    // The absolute path of the kavel program to start.
    static QString Resolve();
    // Makes Resolve give path (an empty path restores the search). For tests; not thread-safe
    // against concurrent Resolve calls.
    static void SetOverride(const QString& path);
    static QString Override();
};

} // namespace kavel::gui
