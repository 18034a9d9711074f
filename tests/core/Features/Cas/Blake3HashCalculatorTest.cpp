/*
 * Checks BLAKE3 digests, written as upper-case hex, through the one-shot call, the stream call and
 * the incremental hasher, which must agree for the same bytes. An incremental hasher gathers
 * appended pieces, and finalizing it also resets it, so one object can serve several inputs until
 * it is disposed. Fixed digests cover short inputs, and a large random file is compared with the
 * output of an external program.
 */
#include "core/Features/Cas/Blake3HashCalculator.h"

#include <gtest/gtest.h>

#include "core/Common/Base/Errors.h"
#include "core/Features/Cas/FileReadStream.h"
#include "core/Features/Cas/MemoryReadStream.h"
#include "tests/support/TestSupport.h"

namespace kavel {
namespace {

// Published BLAKE3 digests.
constexpr const char* kEmptyHash = "AF1349B9F5F9A1A6A0404DEA36DCC9499BCB25C9ADC112B7CC9A93CAE41F3262";
constexpr const char* kAbcHash = "6437B3AC38465133FFB63B75273A8DB548C558465D79DB03FD359C6CD5BD9D85";

TEST(Blake3HashCalculatorTest, KnownDigestsThroughEveryEntryPoint) {
    Blake3HashCalculator calculator;
    EXPECT_EQ(Blake3HashCalculator::HashHex(std::string_view{}), kEmptyHash);
    EXPECT_EQ(Blake3HashCalculator::HashHex("abc"), kAbcHash);

    MemoryReadStream empty(std::string_view{});
    EXPECT_EQ(calculator.ComputeHash(empty), kEmptyHash);
    // The stream hands out one byte per read, so the digest must not depend on how the input is
    // split.
    MemoryReadStream abcInPieces("abc", 1);
    EXPECT_EQ(calculator.ComputeHash(abcInPieces), kAbcHash);

    auto hasher = calculator.CreateIncrementalHasher();
    EXPECT_EQ(hasher->FinalizeHexAndReset(), kEmptyHash);  // never appended to
    hasher->Append("a");
    // An empty piece between two others must leave the state unchanged.
    hasher->Append(std::string_view{});
    hasher->Append("bc");
    EXPECT_EQ(hasher->FinalizeHexAndReset(), kAbcHash);
    EXPECT_EQ(hasher->FinalizeHexAndReset(), kEmptyHash);  // just reset
    hasher->Append("abc");
    HashBytes raw = hasher->FinalizeAndReset();
    EXPECT_EQ(Blake3HashCalculator::ToHex(raw), kAbcHash);
}

TEST(Blake3HashCalculatorTest, FactoryGivesIndependentHashers) {
    HasherFactory factory = Blake3HashCalculator::Factory();
    auto first = factory();
    auto second = factory();
    // The appends are interleaved on purpose: state shared between the two hashers would mix "ab",
    // "xyz" and "c" and spoil both digests.
    first->Append("ab");
    second->Append("xyz");
    first->Append("c");
    EXPECT_EQ(first->FinalizeHexAndReset(), kAbcHash);
    EXPECT_EQ(second->FinalizeHexAndReset(), Blake3HashCalculator::HashHex("xyz"));
}

TEST(Blake3HashCalculatorTest, DisposedHasherRefusesWork) {
    Blake3HashCalculator calculator;
    auto hasher = calculator.CreateIncrementalHasher();
    hasher->Dispose();
    // Disposing a second time must be harmless.
    hasher->Dispose();
    try {
        hasher->Append("a");
        FAIL() << "expected ObjectDisposedError";
    } catch (const ObjectDisposedError& e) {
        EXPECT_NE(std::string(e.what()).find("Blake3IncrementalHasher"), std::string::npos);
    }
    EXPECT_THROW(hasher->FinalizeHexAndReset(), ObjectDisposedError);
}

TEST(Blake3HashCalculatorTest, CancelledStreamHashThrows) {
    CancellationSource source;
    // Cancelled before hashing starts, so even a three-byte stream has to notice the token.
    source.Cancel();
    MemoryReadStream stream("abc");
    EXPECT_THROW(Blake3HashCalculator().ComputeHash(stream, source.Token()), OperationCanceledError);
}

// A large file (several SIMD batches, a partial last chunk) against the independent b3sum tool.
TEST(Blake3HashCalculatorTest, LargeFileMatchesB3sum) {
    test::TempDir dir;
    std::string path = dir / "large.bin";
    // The extra 12345 bytes are 12 BLAKE3 chunks of 1024 bytes plus 57, which leaves the last
    // chunk partly filled.
    test::WriteFile(path, test::RandomBytes(9 * 1024 * 1024 + 12345, 7));

    auto stream = FileReadStream::Open(path);
    std::string ours = Blake3HashCalculator().ComputeHash(stream);
    EXPECT_EQ(ours.size(), 64u);
    EXPECT_EQ(ours.find_first_of("abcdef"), std::string::npos);

    auto result = test::RunProgram("/usr/bin/b3sum", {"--no-names", path});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::string expected = result.out.substr(0, 64);
    // b3sum prints lower-case hex. The cast to unsigned char is needed because std::toupper is
    // undefined for negative values other than EOF.
    for (char& c : expected) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(ours, expected);
}

} // namespace
} // namespace kavel
