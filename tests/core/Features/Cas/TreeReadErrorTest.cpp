/*
 * Checks how errors met while reading a tree object get the tree hash and file path added to their
 * message. Named builds the text and leaves out what the message already says; the two rethrow
 * calls work on the exception being handled and throw it again with the same type. The walk
 * variant also puts a sentence in front of an error about bad content. Cancellation, argument,
 * database and memory errors keep their message unchanged.
 */
#include "core/Features/Cas/TreeReadError.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/Common/Base/Errors.h"

namespace kavel {
namespace {

constexpr const char* kHash = "AB12";
// The file name contains the hash, so a message that quotes this path names the hash as well.
constexpr const char* kPath = "/ws/.kavel/store/trees/AB/12/AB12.ktree.zst";

TEST(TreeReadErrorTest, NamesWhatTheTextLacks) {
    struct Case {
        std::string text;
        std::string path;
        std::string named;
    };
    // The suffix holds only what is missing: both names for a plain message, the hash alone when
    // no path is given, the file alone when the text quotes the hash, and nothing when the path in
    // the text covers both.
    const std::vector<Case> cases = {
        {"Unable to read beyond the end of the stream.", kPath,
         std::string("Unable to read beyond the end of the stream. (tree_hash='AB12', file='") + kPath + "')"},
        {"Invalid KTREE payload (left).", "", "Invalid KTREE payload (left). (tree_hash='AB12')"},
        {"Invalid KTREE payload for tree_hash='AB12'.", kPath,
         std::string("Invalid KTREE payload for tree_hash='AB12'. (file='") + kPath + "')"},
        {"Invalid KTREE payload for tree_hash='AB12'.", "", "Invalid KTREE payload for tree_hash='AB12'."},
        {std::string("Tree object file is corrupt: '") + kPath + "' (content does not match the tree hash)", kPath,
         std::string("Tree object file is corrupt: '") + kPath + "' (content does not match the tree hash)"},
    };
    for (const auto& c : cases) EXPECT_EQ(TreeReadError::Named(c.text, kHash, c.path), c.named) << c.text;
}

// The error being handled, thrown again named: its kind, and what it carries, stay.
TEST(TreeReadErrorTest, RethrowKeepsTheKindAndNamesOnce) {
    // The rethrow calls take no exception argument, so they run inside the inner handler, where
    // one is in flight; the outer handler captures what they throw. A null result means that
    // nothing was thrown.
    const auto rethrown = [](const std::function<void()>& fail, bool inWalk) -> std::exception_ptr {
        try {
            try {
                fail();
            } catch (...) {
                if (inWalk) TreeReadError::RethrowNamedInWalk(kHash, kPath, "Invalid KTREE payload for tree_hash='AB12'.");
                TreeReadError::RethrowNamed(kHash, kPath);
            }
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    };
    const std::string names = std::string(" (tree_hash='AB12', file='") + kPath + "')";

    auto end = rethrown([] { throw EndOfStreamError(); }, false);
    EXPECT_THROW(std::rethrow_exception(end), EndOfStreamError);
    EXPECT_EQ(MessageOf(end), "Unable to read beyond the end of the stream." + names);
    // Named again (as a walk does with the store's error): named once.
    EXPECT_EQ(MessageOf(rethrown([&] { std::rethrow_exception(end); }, false)), MessageOf(end));
    // The input already ends with both names. The walk takes that ending off, puts its own
    // sentence in front and, as the sentence quotes the hash, appends just the file.
    auto walk = rethrown([&] { std::rethrow_exception(end); }, true);
    EXPECT_THROW(std::rethrow_exception(walk), EndOfStreamError);
    EXPECT_EQ(MessageOf(walk), std::string("Invalid KTREE payload for tree_hash='AB12'. Unable to read beyond the end "
                                           "of the stream. (file='") + kPath + "')");

    auto data = rethrown([] { throw InvalidDataError("Invalid rawLen in chunked KTREE container."); }, false);
    EXPECT_THROW(std::rethrow_exception(data), InvalidDataError);
    EXPECT_EQ(MessageOf(data), "Invalid rawLen in chunked KTREE container." + names);

    auto missing = rethrown([] { throw FileNotFoundError("Could not find the file.", 2, "gone"); }, true);
    try {
        std::rethrow_exception(missing);
    } catch (const FileNotFoundError& error) {
        // A missing file is no invalid payload, and stays a missing file (exit code 4).
        EXPECT_EQ(std::string(error.what()), "Could not find the file." + names);
        EXPECT_EQ(error.FileName(), "gone");
        EXPECT_EQ(error.ErrorNumber(), 2);
    }

    for (const auto& fail : std::vector<std::function<void()>>{
             [] { throw OperationCanceledError(); }, [] { throw ArgumentError("Invalid tree hash.", "treeHash"); },
             [] { throw SqliteError(11, "database disk image is malformed", "/ws/manifest.db"); },
             [] { throw std::bad_alloc(); }}) {
        // Each kind is first thrown on its own to learn its plain message, which must come back
        // from the walk variant without prefix or suffix.
        std::string before;
        try {
            fail();
        } catch (const std::exception& error) {
            before = error.what();
        }
        EXPECT_EQ(MessageOf(rethrown(fail, true)), before);
    }
    EXPECT_THROW(std::rethrow_exception(rethrown([] { throw OperationCanceledError(); }, false)), OperationCanceledError);
}

} // namespace
} // namespace kavel
