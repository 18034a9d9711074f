#pragma once
// A pull-driven, single-consumer stream of rows, as handed out by the manifest reader's walks and
// enumerations. Nothing runs before the first Next(); the source releases what it holds (its
// connection, statements, open tree objects) as soon as it reports the end or fails, and when the
// stream is destroyed early.

#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>

namespace kavel {

template <typename T>
class ManifestRowStream {
public:
    // The producer behind a stream. Next() gives the next row or nothing at the end.
    class Source {
    public:
        virtual ~Source() = default;
        virtual std::optional<T> Next() = 0;
    };

    ManifestRowStream() = default;
    explicit ManifestRowStream(std::unique_ptr<Source> source) : m_source(std::move(source)) {}
    ManifestRowStream(ManifestRowStream&&) noexcept = default;
    ManifestRowStream& operator=(ManifestRowStream&&) noexcept = default;
    ManifestRowStream(const ManifestRowStream&) = delete;
    ManifestRowStream& operator=(const ManifestRowStream&) = delete;

    // The next row, or nothing once the stream has ended. An error ends the stream (its resources
    // are released before the error reaches the caller); later calls give nothing.
    std::optional<T> Next() {
        if (!m_source) return std::nullopt;
        std::optional<T> row;
        try {
            row = m_source->Next();
        } catch (...) {
            m_source.reset();
            throw;
        }
        if (!row) m_source.reset();
        return row;
    }

    // Input iteration for range-for: for (const auto& row : stream) { ... }
    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = const T*;
        using reference = const T&;

        Iterator() = default;
        explicit Iterator(ManifestRowStream* stream) : m_stream(stream) { Advance(); }
        reference operator*() const { return *m_current; }
        pointer operator->() const { return &*m_current; }
        Iterator& operator++() {
            Advance();
            return *this;
        }
        void operator++(int) { Advance(); }
        bool operator==(const Iterator& other) const { return m_stream == other.m_stream; }

    private:
        void Advance() {
            m_current = m_stream->Next();
            if (!m_current) m_stream = nullptr;
        }
        ManifestRowStream* m_stream = nullptr;
        std::optional<T> m_current;
    };

    Iterator begin() { return Iterator(this); }
    Iterator end() { return Iterator(); }

private:
    std::unique_ptr<Source> m_source;
};

namespace detail {
template <typename T, typename Fn>
class FunctionRowSource final : public ManifestRowStream<T>::Source {
public:
    explicit FunctionRowSource(Fn fn) : m_fn(std::move(fn)) {}
    std::optional<T> Next() override { return m_fn(); }

private:
    Fn m_fn;
};
} // namespace detail

// A stream over a callable that gives std::optional<T> per call (nothing at the end). The callable
// is destroyed, with everything it captured, when the stream ends, fails or is destroyed.
template <typename T, typename Fn>
ManifestRowStream<T> MakeManifestRowStream(Fn fn) {
    return ManifestRowStream<T>(std::make_unique<detail::FunctionRowSource<T, Fn>>(std::move(fn)));
}

} // namespace kavel
