/*
 * Joins two cancellation tokens into one source.
 */
#include "gui/Views/Interaction/LinkedToken.h"

namespace kavel::gui {

LinkedToken Link(const CancellationToken& a, const CancellationToken& b) {
    LinkedToken linked{CancellationSource::CreateLinked(a), nullptr};
    // A weak reference, so the callback registered on b does not itself keep the source alive.
    std::weak_ptr<CancellationSource> weak = linked.Source;
    linked.Second = std::make_shared<CancellationRegistration>(b.Register([weak] {
        if (auto source = weak.lock()) source->Cancel();
    }));
    return linked;
}

} // namespace kavel::gui
