#pragma once
// A cancellation token that is cancelled when either of two tokens is, for a load that ends both
// when a newer load takes over and when everything of the shown snapshot is cancelled.

#include <memory>

#include "core/Common/Base/Cancellation.h"

namespace kavel::gui {

// Alive as long as the value (and its copies): the registration on the second token goes with it.
struct LinkedToken {
    std::shared_ptr<CancellationSource> Source;
    std::shared_ptr<CancellationRegistration> Second;
    CancellationToken Token() const { return Source->Token(); }
};

// The token cancelled when a or b is.
LinkedToken Link(const CancellationToken& a, const CancellationToken& b);

} // namespace kavel::gui
