/*
 * Computes BLAKE3 digests, either in one call over bytes in memory or piece by piece through an
 * incremental hasher. ComputeHash feeds such a hasher from a stream through a pooled buffer, and
 * every hexadecimal result here is made by ToHex. The hasher returns to its initial state after
 * each digest, so one object can serve several inputs in turn until it is disposed.
 */
#include "core/Features/Cas/Blake3HashCalculator.h"

#include <vector>

#include "core/Common/Base/Errors.h"
#include "core/Common/Threads/ObjectPool.h"

namespace kavel {

namespace {
constexpr std::size_t kStreamBufferSize = 65536;
// Upper case, so comparing the text with lower-case hashes needs a change of case first.
constexpr char kHexDigits[] = "0123456789ABCDEF";

// The read buffers of ComputeHash, reused across calls and threads: hashing a large file allocates
// nothing per read, and a run of small files nothing per file. Never destroyed: a worker still
// hashing while the process ends has its buffer to hand back.
ObjectPool<std::vector<std::uint8_t>>& StreamBuffers() {
    static auto* const buffers = new ObjectPool<std::vector<std::uint8_t>>;
    return *buffers;
}
} // namespace

Blake3HashCalculator::Blake3IncrementalHasher::Blake3IncrementalHasher() {
    blake3_hasher_init(&m_state);
}

void Blake3HashCalculator::Blake3IncrementalHasher::ThrowIfDisposed() const {
    if (m_disposed) throw ObjectDisposedError("Blake3IncrementalHasher");
}

void Blake3HashCalculator::Blake3IncrementalHasher::Append(std::span<const std::uint8_t> bytes) {
    ThrowIfDisposed();
    // An empty span may carry a null pointer, and adding no bytes leaves the digest unchanged.
    if (!bytes.empty()) blake3_hasher_update(&m_state, bytes.data(), bytes.size());
}

HashBytes Blake3HashCalculator::Blake3IncrementalHasher::FinalizeAndReset() {
    ThrowIfDisposed();
    HashBytes digest;
    blake3_hasher_finalize(&m_state, digest.data(), digest.size());
    // Finalising leaves the state as it was, so without this the next digest would also cover the
    // bytes of this one.
    blake3_hasher_init(&m_state);
    return digest;
}

std::string Blake3HashCalculator::Blake3IncrementalHasher::FinalizeHexAndReset() {
    return ToHex(FinalizeAndReset());
}

void Blake3HashCalculator::Blake3IncrementalHasher::Dispose() {
    // Only sets the flag: later appends and finalising throw, while disposing again does no harm.
    m_disposed = true;
}

std::string Blake3HashCalculator::ComputeHash(IReadStream& stream, const CancellationToken& token) const {
    Blake3IncrementalHasher hasher;
    // The lease must outlive the loop, since the buffer below is only a reference into it.
    const auto lease = StreamBuffers().Acquire();
    std::vector<std::uint8_t>& buffer = *lease;
    // Grows a buffer on its first use; one that comes back from the pool large enough is taken as
    // it is.
    if (buffer.size() < kStreamBufferSize) buffer.resize(kStreamBufferSize);
    for (;;) {
        std::size_t read = stream.Read(std::span<std::uint8_t>(buffer.data(), buffer.size()), token);
        // Zero bytes mean the end of the stream; a short read is simply hashed at its own length.
        if (read == 0) break;
        hasher.Append(std::span<const std::uint8_t>(buffer.data(), read));
    }
    return hasher.FinalizeHexAndReset();
}

std::unique_ptr<IIncrementalHasher> Blake3HashCalculator::CreateIncrementalHasher() const {
    return std::make_unique<Blake3IncrementalHasher>();
}

HasherFactory Blake3HashCalculator::Factory() {
    return [] { return std::unique_ptr<IIncrementalHasher>(std::make_unique<Blake3IncrementalHasher>()); };
}

HashBytes Blake3HashCalculator::Hash(std::span<const std::uint8_t> bytes) {
    blake3_hasher state;
    blake3_hasher_init(&state);
    if (!bytes.empty()) blake3_hasher_update(&state, bytes.data(), bytes.size());
    HashBytes digest;
    blake3_hasher_finalize(&state, digest.data(), digest.size());
    return digest;
}

std::string Blake3HashCalculator::HashHex(std::span<const std::uint8_t> bytes) {
    return ToHex(Hash(bytes));
}

std::string Blake3HashCalculator::HashHex(std::string_view bytes) {
    return HashHex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string Blake3HashCalculator::ToHex(const HashBytes& digest) {
    std::string text(digest.size() * 2, '0');
    for (std::size_t i = 0; i < digest.size(); ++i) {
        // High half of the byte first: 0xA7 becomes "A7".
        text[2 * i] = kHexDigits[digest[i] >> 4];
        text[2 * i + 1] = kHexDigits[digest[i] & 0x0F];
    }
    return text;
}

} // namespace kavel
