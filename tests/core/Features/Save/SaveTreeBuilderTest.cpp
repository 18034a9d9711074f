/*
 * Feeds SaveTreeBuilder hand-written sequences of enter, list, discover, exit and complete events
 * and checks the trees it finalizes. The fixture's handler copies each finalized tree into a map
 * keyed by folder path, and a stored payload can be decoded back into entries for comparison. A
 * folder gets its hash once it has been exited and its files and subfolders are done, so the tests
 * vary which of these comes last. Files may be completed on other threads, so the map is filled
 * under a lock and read after those threads are joined.
 */
#include <gtest/gtest.h>

#include <map>
#include <new>
#include <thread>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Features/Cas/Blake3HashCalculator.h"
#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"
#include "core/Features/Save/SaveTreeBuilder.h"
#include "tests/support/TestSupport.h"

namespace kavel::test {
namespace {

using Entry = TreePayloadCodec::TreeEntry;

// A copy of what one finalize event carried, so that assertions can still look at the payload
// after the spool file is gone.
struct Finalized {
    std::string hash;
    std::int32_t count = 0;
    std::vector<std::uint8_t> payload;  // read back from the spool file when external
    bool external = false;
};

class SaveTreeBuilderTest : public ::testing::Test {
protected:
    std::unique_ptr<SaveTreeBuilder> Make(std::int64_t threshold = 4 * 1024 * 1024) {
        auto builder = std::make_unique<SaveTreeBuilder>(Blake3HashCalculator::Factory(), true, m_tmp.Path(), threshold);
        builder->AddTreeFinalizedHandler([this](const std::string& path, const std::string& hash, std::int32_t count,
                                                SaveTreeBuilder::TreePayloadRef& ref) {
            std::lock_guard lock(m_mutex);
            Finalized f{hash, count, ref.InlinePayload, ref.IsExternal};
            if (ref.IsExternal) {
                // The file is read and deleted inside the handler: the bytes stay available in the
                // map, and the spool directory is empty again for the test that lists it.
                std::string bytes = ReadFile(*ref.SpoolFilePath);
                f.payload.assign(bytes.begin(), bytes.end());
                posix::RemoveFile(*ref.SpoolFilePath);
            }
            // A path may be finalized at most once per test. The assignment below would silently
            // replace the first event, so a duplicate is reported here.
            EXPECT_FALSE(m_events.contains(path)) << "second event for '" << path << "'";
            m_events[path] = f;
        });
        return builder;
    }

    std::vector<Entry> Decode(const std::string& path) {
        std::vector<Entry> entries;
        // A path that was never finalized makes at() throw, so a missing event fails the test
        // instead of decoding as an empty folder.
        EXPECT_TRUE(TreePayloadCodec::TryEnumerateEntries(m_events.at(path).payload, entries));
        return entries;
    }

    TempDir m_tmp;
    std::mutex m_mutex;
    std::map<std::string, Finalized> m_events;
};

TEST_F(SaveTreeBuilderTest, BuildsNestedTreesBottomUpWithFilesFinishingOnWorkers) {
    auto b = Make();
    b->OnDirectoryEnter("");
    b->OnFileDiscovered("b.txt");
    b->OnDirectoryListed("d");
    b->OnSymlinkListed("link", "file", "b.txt");
    b->OnDirectoryListed("e");  // empty folder
    b->OnDirectoryEnter("e");
    b->OnDirectoryExit("e");
    b->OnDirectoryEnter("d");
    b->OnFileDiscovered("d/x");
    b->OnDirectoryExit("d");
    b->OnDirectoryExit("");
    // All three folders are exited by now, but d still waits for d/x, and the root for b.txt and
    // d. Only the empty e has nothing left to wait for.
    EXPECT_FALSE(b->TryGetTreeHash("").has_value());
    EXPECT_FALSE(b->TryGetTreeHash("d").has_value());
    EXPECT_TRUE(b->TryGetTreeHash("e").has_value());

    // The completions race, and the result must not depend on the winner. If b.txt finishes first,
    // the completion of d/x finalizes d and then the root; otherwise it finalizes d alone and
    // b.txt finalizes the root.
    std::thread w1([&] { b->OnFileCompleted("d/x", "HX", 5, 7); });
    std::thread w2([&] { b->OnFileCompleted("b.txt", "HB", 3, 9); });
    w1.join();
    w2.join();

    auto root = b->TryGetTreeHash("");
    ASSERT_TRUE(root.has_value());
    const std::string dHash = *b->TryGetTreeHash("d");
    const std::string eHash = *b->TryGetTreeHash("e");
    EXPECT_EQ(m_events.at("e").payload, std::vector<std::uint8_t>({'K', 'T', 'R', 'E', 'E', 1, 0}));
    // Entries are sorted by name with files, folders and links mixed, although link was listed
    // before e. A directory entry holds the child's hash, so d and e have to be finalized before
    // the root.
    EXPECT_EQ(Decode(""), (std::vector<Entry>{Entry::File("b.txt", "HB", 3, 9), Entry::Directory("d", dHash),
                                              Entry::Directory("e", eHash), Entry::Symlink("link", "file", "b.txt")}));
    EXPECT_EQ(Decode("d"), (std::vector<Entry>{Entry::File("x", "HX", 5, 7)}));
    for (const auto& [path, f] : m_events) EXPECT_EQ(f.hash, Blake3HashCalculator::HashHex(std::span(f.payload)));
    // The count covers direct entries: b.txt, d, e and link, but not d/x.
    EXPECT_EQ(m_events.at("").count, 4);

    b->OnDirectoryExit("");  // closing the root again changes nothing and raises nothing
    EXPECT_EQ(*b->TryGetTreeHash(""), *root);
    EXPECT_EQ(m_events.size(), 3u);
}

// A worker's failure to finish a folder leaves the folder without a hash; the first such failure is
// kept, named with its file, for the save to report instead of a root without a hash.
TEST_F(SaveTreeBuilderTest, AFolderAWorkerCouldNotFinishKeepsTheCause) {
    auto b = Make();
    int calls = 0;
    b->AddTreeFinalizedHandler([&calls](const std::string&, const std::string&, std::int32_t,
                                        SaveTreeBuilder::TreePayloadRef&) {
        // The first event is the one for d, since the root cannot be finalized before its child.
        // Throwing here leaves d, and so the root, without a hash.
        if (++calls == 1) throw std::bad_alloc();
    });
    b->OnDirectoryEnter("");
    b->OnDirectoryListed("d");
    b->OnDirectoryEnter("d");
    b->OnFileDiscovered("d/x");
    b->OnDirectoryExit("d");
    b->OnDirectoryExit("");
    EXPECT_EQ(b->FirstFileCompletedFailure(), nullptr);
    // The caller sees the original exception, while the builder keeps a reworded one that names
    // the file.
    EXPECT_THROW(b->OnFileCompleted("d/x", "HX", 5, 7), std::bad_alloc);
    EXPECT_FALSE(b->TryGetTreeHash("").has_value());
    const auto failure = b->FirstFileCompletedFailure();
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(MessageOf(failure), "Out of memory while saving 'd/x'.");
}

TEST_F(SaveTreeBuilderTest, OrdersNamesByUtf16OrdinalAndKeepsBackslashInNames) {
    auto b = Make();
    b->OnDirectoryEnter("");
    for (std::string name : {"b", "a\\b", "B", "a", "A", "\xEF\xBC\xA1" /* U+FF21 */, "\xF0\x9F\x98\x80" /* U+1F600 */})
        b->OnFileDiscovered(name);
    b->OnDirectoryExit("");
    for (std::string name : {"b", "a\\b", "B", "a", "A", "\xEF\xBC\xA1", "\xF0\x9F\x98\x80"})
        b->OnFileCompleted(name, "H", 0, 0);
    // Upper case comes before lower case, and a prefix before the longer name: A (0x41), B (0x42),
    // a (0x61), then a\b, then b (0x62).
    std::vector<std::string> names;
    for (const auto& e : Decode("")) names.push_back(e.Name);
    // A surrogate pair (first unit 0xD83D) sorts before U+FF21, unlike a byte comparison.
    EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "a", "a\\b", "b", "\xF0\x9F\x98\x80", "\xEF\xBC\xA1"}));
    // A single event shows that a\b stayed a file name in the root and did not create a folder a.
    EXPECT_EQ(m_events.size(), 1u);
}

TEST_F(SaveTreeBuilderTest, LargePayloadGoesToSpoolFileWithTheSameHash) {
    // Ten entries with 64-character hashes are far above this 64-byte threshold, even if each hash
    // took just 32 bytes.
    auto b = Make(64);
    b->OnDirectoryEnter("");
    for (int i = 0; i < 10; ++i) b->OnFileDiscovered("file" + std::to_string(i));
    b->OnDirectoryExit("");
    for (int i = 0; i < 10; ++i) b->OnFileCompleted("file" + std::to_string(i), std::string(64, 'A'), i, i);
    const Finalized& f = m_events.at("");
    EXPECT_TRUE(f.external);
    EXPECT_EQ(f.hash, Blake3HashCalculator::HashHex(std::span(f.payload)));
    EXPECT_EQ(Decode("").size(), 10u);
    EXPECT_TRUE(posix::ListDirectory(m_tmp / "tree_payload_spool").empty());
}

TEST_F(SaveTreeBuilderTest, DeepEventBeforeAncestorsLinksTheChain) {
    auto b = Make();
    // No event is sent for the root, a or a/b, so the builder has to accept a folder whose parents
    // it has not seen.
    b->OnDirectoryEnter("a/b/c");
    b->OnFileDiscovered("a/b/c/f");
    b->OnDirectoryExit("a/b/c");
    b->OnFileCompleted("a/b/c/f", "H", 1, 1);
    ASSERT_TRUE(b->TryGetTreeHash("a/b/c").has_value());
    EXPECT_FALSE(b->TryGetTreeHash("a/b").has_value());  // never closed
    EXPECT_FALSE(b->TryGetTreeHash("").has_value());
}

TEST_F(SaveTreeBuilderTest, ChainToTheDepthLimitReachesTheRootAndADeeperFolderIsRefused) {
    // Every folder is left before the deepest file finishes: one cascade climbs the whole chain.
    auto b = Make();
    // chain[0] is the root and chain[i] has i path components, so the vector ends up one longer
    // than the depth limit.
    std::vector<std::string> chain{""};
    b->OnDirectoryEnter("");
    for (int i = 0; i < ManifestDbReader::kMaxTreeDepth; ++i) {
        chain.push_back(chain.back().empty() ? "d" : chain.back() + "/d");
        b->OnDirectoryListed(chain.back());
        b->OnDirectoryEnter(chain.back());
    }
    b->OnFileDiscovered(chain.back() + "/f");
    try {
        // One level too deep is refused at the listing already. The refusal must leave the builder
        // usable, because the same one finishes the chain below.
        b->OnDirectoryListed(chain.back() + "/d");
        ADD_FAILURE() << "a folder below the depth limit was accepted";
    } catch (const InvalidDataError& e) {
        EXPECT_STREQ(e.what(), "Tree depth exceeded safety limit (4096).");
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) b->OnDirectoryExit(*it);
    EXPECT_FALSE(b->TryGetTreeHash("").has_value());
    // This single completion finalizes every folder from the deepest up to the root, one event
    // each: 4097 for a limit of 4096.
    b->OnFileCompleted(chain.back() + "/f", "H", 1, 1);
    ASSERT_TRUE(b->TryGetTreeHash("").has_value());
    EXPECT_EQ(m_events.size(), chain.size());
    EXPECT_EQ(Decode(""), (std::vector<Entry>{Entry::Directory("d", *b->TryGetTreeHash("d"))}));
}

TEST(SaveTreeBuilderArgs, RejectsMissingCollaborators) {
    // An empty factory and a blank path are both treated as missing arguments.
    EXPECT_THROW(SaveTreeBuilder(HasherFactory(), true, "/tmp", 10), ArgumentNullError);
    EXPECT_THROW(SaveTreeBuilder(Blake3HashCalculator::Factory(), true, " ", 10), ArgumentNullError);
}

} // namespace
} // namespace kavel::test
