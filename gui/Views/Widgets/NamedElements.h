#pragma once
// Finding a window's named elements: each window looks its layout's elements up by name and type
// once, when it is built, and refuses to be built when one is missing.

#include <QObject>
#include <QString>
#include <string>

#include "core/Common/Base/Errors.h"

namespace kavel::gui {

// The descendant of root named name with type T; throws InvalidOperationError
// "<name> not found (x:Name mismatch)." when there is none.
template <typename T>
T* FindNamedElement(const QObject* root, const char* name) {
    T* found = root->findChild<T*>(QLatin1String(name));
    if (found == nullptr) throw InvalidOperationError(std::string(name) + " not found (x:Name mismatch).");
    return found;
}

} // namespace kavel::gui
