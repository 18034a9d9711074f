#pragma once
// An event whose one subscriber answers with an asynchronous operation that the raiser waits for.
// Subscribing again replaces the subscriber. UI thread only.

#include <QFuture>
#include <functional>

namespace kavel::gui {

template <typename Payload>
class AsyncRequestEvent {
public:
    using Handler = std::function<QFuture<void>(const Payload&)>;

    void Subscribe(Handler handler) { m_handler = std::move(handler); }
    void Unsubscribe() { m_handler = nullptr; }
    bool HasSubscriber() const { return static_cast<bool>(m_handler); }
    // The subscriber's operation; a completed one without a subscriber. What the subscriber throws
    // reaches the caller.
    QFuture<void> Raise(const Payload& payload) const {
        return m_handler ? m_handler(payload) : QtFuture::makeReadyFuture();
    }

private:
    Handler m_handler;
};

} // namespace kavel::gui
