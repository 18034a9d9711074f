#pragma once
// The one place that talks to the BLAKE3 library (plain hashing mode, 32-byte output). Every name in
// the content store is the digest of this file's hasher as 64 upper-case hexadecimal characters.

#include <span>
#include <string>
#include <string_view>

#include <blake3.h>

#include "core/Features/Cas/IHashCalculator.h"

namespace kavel {

// Stateless; one instance may be shared by all threads.
class Blake3HashCalculator final : public IHashCalculator {
public:
    // Incremental BLAKE3 hasher. One caller at a time.
    class Blake3IncrementalHasher final : public IIncrementalHasher {
    public:
        Blake3IncrementalHasher();
        void Append(std::span<const std::uint8_t> bytes) override;
        using IIncrementalHasher::Append;
        std::string FinalizeHexAndReset() override;
        HashBytes FinalizeAndReset() override;
        void Dispose() override;

    private:
        void ThrowIfDisposed() const;

        blake3_hasher m_state;
        bool m_disposed = false;
    };

    // Reads the stream in 64 KiB pieces through one hasher.
    std::string ComputeHash(IReadStream& stream, const CancellationToken& token = {}) const override;
    std::unique_ptr<IIncrementalHasher> CreateIncrementalHasher() const override;

    // A factory of new hashers (each call gives an independent one).
    static HasherFactory Factory();

    // The hash text of one buffer.
    static std::string HashHex(std::span<const std::uint8_t> bytes);
    static std::string HashHex(std::string_view bytes);
    static HashBytes Hash(std::span<const std::uint8_t> bytes);

    // 64 upper-case hexadecimal characters, most significant nibble of each byte first.
    static std::string ToHex(const HashBytes& digest);
};

} // namespace kavel
