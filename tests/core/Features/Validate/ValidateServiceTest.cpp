/*
 * Runs ValidateService over a small snapshot in a real manifest database and chunk store, then
 * damages one or the other and checks what is reported. The fixture builds both stores from
 * scratch, can swap the snapshot's trees, and collects the progress reports of each run. The tests
 * keep apart a clean result, failures tied to single files, a fatal error that still returns a
 * result, and exceptions for bad arguments, cancellation or exhausted resources. Tree entries,
 * chunk rows and the snapshot's totals refer to each other, so a test that changes one must keep
 * the others in step unless the mismatch is its subject.
 */
#include "core/Features/Validate/ValidateService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <new>
#include <system_error>

#include "core/Common/Base/Errors.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Cas/Blake3HashCalculator.h"
#include "core/Features/Cas/ZstdCasChunkStore.h"
#include "core/Features/Cas/ZstdCodec.h"
#include "tests/core/Features/Cas/ManifestDb/ManifestDbReaderFixture.h"
#include "tests/support/CancelAtEachCheck.h"

namespace kavel {
namespace {

using test::DirEntry;
using test::FileEntry;

// The span borrows the string's memory. A temporary passed as the argument lives until the end of
// the full expression, so the result must not be stored beyond it.
std::span<const std::uint8_t> AsBytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A frame whose header declares 1 GiB of content but that holds one raw byte.
std::string FrameDeclaringOneGiB() {
    std::string frame("\x28\xB5\x2F\xFD", 4);
    frame += '\xE0';  // single segment, 8-byte content size
    // The claim is far above the six bytes that the chunk's row allows, so a reader that believed
    // the header would ask for 1 GiB of memory.
    const std::uint64_t size = 1ull << 30;
    // Writes the size with the least significant byte first, as zstd stores it: 00 00 00 40 00 00
    // 00 00.
    for (int i = 0; i < 8; ++i) frame += static_cast<char>(size >> (8 * i));
    // The length 3 is needed because the literal contains zero bytes, at which a plain C string
    // would end. The value 9 is 1 (last block) plus 1 << 3 (size one), with the type bits left at
    // 0 for raw.
    frame += std::string("\x09\x00\x00", 3);  // last raw block of one byte
    frame += 'x';
    return frame;
}

// A snapshot of d/f ("hello world!", two chunks), d/g (same content), e (empty) and top ("top file").
class ValidateServiceTest : public ::testing::Test {
protected:
    static constexpr const char* kHello = "hello world!";

    void SetUp() override { Reset(); }
    void Reset() {
        m_fx = std::make_unique<test::ManifestFixture>();
        // The store lives under the fixture's root, so it has to be replaced whenever the fixture
        // is.
        m_store = std::make_shared<ZstdCasChunkStore>(KavelPaths::GetCasStoreRoot(m_fx->Root()), 4);
        m_helloHash = Blake3HashCalculator::HashHex(std::string_view(kHello));
        m_topHash = Blake3HashCalculator::HashHex(std::string_view("top file"));
        m_emptyHash = Blake3HashCalculator::HashHex(std::string_view());
        // The store assigns the ids, so the rows added below point to chunk files that exist. The
        // first two chunks are 6 bytes each and together make up the 12 bytes of kHello.
        m_c0 = Put("hello ");
        m_c1 = Put("world!");
        m_ct = Put("top file");
        // Rows belong to a content hash and not to a path, so one pair serves both d/f and d/g.
        // The empty file gets no rows.
        m_fx->AddChunk(m_helloHash, 0, m_c0, 6);
        m_fx->AddChunk(m_helloHash, 1, m_c1, 6);
        m_fx->AddChunk(m_topHash, 0, m_ct, 8);
        // The trees come before the snapshot that names T1 as its root. On this first call the
        // UPDATE in SetRoot finds no snapshot row and changes nothing.
        SetTree(m_helloHash, m_emptyHash);
        m_seq = m_fx->AddSnapshot("main", "S1", 1, std::string("T1"));
        // Four files of 12 + 12 + 0 + 8 bytes. The service compares these totals with what it
        // processed, so a test that changes the number or size of files has to update them too.
        m_fx->Db().Execute("UPDATE snapshots SET file_count=4, total_bytes=32;");
    }
    // Replaces the snapshot's trees (the snapshot, once there, gets the new root).
    void SetTree(const std::string& fHash, const std::string& eHash, std::int64_t fLength = 12) {
        m_fx->Db().Execute("DELETE FROM trees;");
        m_fx->AddTree("T2", {FileEntry("f", fHash, fLength), FileEntry("g", m_helloHash, 12)});
        SetRoot({DirEntry("d", "T2"), FileEntry("e", eHash, 0), FileEntry("top", m_topHash, 8)});
    }
    void SetRoot(const std::vector<TreePayloadCodec::TreeEntry>& entries) {
        // T1 is a label that the fixture maps to a tree hash, so the value stored is what AddTree
        // returns. Without a WHERE clause this updates every snapshot row, which is fine while the
        // fixture holds one.
        m_fx->Db().Execute("UPDATE snapshots SET root_tree_hash='" + m_fx->AddTree("T1", entries) + "';");
    }
    std::string Put(const std::string& raw) { return m_store->StoreChunk(AsBytes(raw)).Ref.ChunkId; }
    std::string ChunkPath(const std::string& id) const { return m_store->GetChunkPath(id); }
    void Sql(const std::string& sql) { m_fx->Db().Execute(sql); }

    ValidateServiceResult Validate(std::vector<std::string> paths = {}, std::vector<std::string> dirs = {},
                                   const CancellationToken& token = {}) {
        ValidateDbServiceRequest request{m_fx->DbPath(), m_seq, std::move(paths), std::move(dirs), 4};
        // Reports must describe the latest run only, since a test may validate several times.
        m_reports.clear();
        ValidateService service(m_store);
        return service.ValidateLogicalDb(
            request,
            [this](const ValidateProgress& p) {
                // The lock allows the callback to be called from more than one thread.
                std::lock_guard lock(m_mutex);
                m_reports.push_back(p);
            },
            token);
    }
    // Files are checked in parallel and may fail in any order, so failures are put in path order
    // before a test compares them by position.
    static std::vector<ValidateFailure> Sorted(std::vector<ValidateFailure> failures) {
        std::sort(failures.begin(), failures.end(),
                  [](const auto& a, const auto& b) { return a.RelativePath < b.RelativePath; });
        return failures;
    }

    std::unique_ptr<test::ManifestFixture> m_fx;
    std::shared_ptr<ZstdCasChunkStore> m_store;
    std::string m_helloHash, m_topHash, m_emptyHash, m_c0, m_c1, m_ct;
    std::int64_t m_seq = 0;
    std::mutex m_mutex;
    std::vector<ValidateProgress> m_reports;
};

TEST_F(ValidateServiceTest, CleanSnapshotPassesWithFirstAndLastReports) {
    const auto result = Validate();
    EXPECT_TRUE(result.IsOk) << (result.FatalError ? *result.FatalError : "");
    EXPECT_FALSE(result.FatalError);
    EXPECT_EQ(result.TotalFilesInScope, 4);
    EXPECT_EQ(result.TotalBytesInScope, 32);
    EXPECT_EQ(result.CheckedBytes, 32);
    EXPECT_EQ(result.TotalSymlinksInScope, 0);
    ASSERT_EQ(m_reports.size(), 6u);  // first, one per file, last
    // The first report already carries the full totals of 32 bytes and 4 files with nothing
    // checked yet. The last one has both counts at their totals and the phase Done.
    EXPECT_EQ(m_reports.front(), (ValidateProgress{std::nullopt, 0, 32, 0, 4, 0, 4, 0, 0, ValidatePhase::Hashing}));
    EXPECT_EQ(m_reports.back(), (ValidateProgress{std::nullopt, 32, 32, 4, 4, 4, 4, 0, 0, ValidatePhase::Done}));
}

TEST_F(ValidateServiceTest, FileProblemsBecomeFailuresAndTheOthersAreStillChecked) {
    struct Case {
        const char* name;
        std::function<void()> damage;
        ValidateFailureKind kind;
        std::string message;  // a prefix of the failure's message
    };
    // The messages can be built once, ahead of the loop, because this hash depends on kHello
    // alone. Where the second chunk's row is altered, the numbers follow from it: ord values 0 and
    // 3 leave a gap, and lengths 6 + 7 give 13 instead of 12.
    const std::string h = Blake3HashCalculator::HashHex(std::string_view(kHello));
    // The lambdas read m_c1, m_ct and the store when they are called, after Reset, so they act on
    // the fixture of their own case and not on the one present here.
    const std::vector<Case> cases = {
        {"ord gap", [this] { Sql("UPDATE content_chunks SET ord=3 WHERE ord=1 AND chunk_len=6 AND chunk_id='" + m_c1 + "';"); },
         ValidateFailureKind::ReadError,
         "Manifest DB state error: non-contiguous content_chunks ord. content_hash='" + h + "'."},
        {"length sum", [this] { Sql("UPDATE content_chunks SET chunk_len=7 WHERE chunk_id='" + m_c1 + "';"); },
         ValidateFailureKind::ReadError,
         "Manifest DB state error: SUM(chunk_len) mismatch. content_hash='" + h + "', expectedBytes=12, sum=13."},
        {"empty chunk id", [this] { Sql("UPDATE content_chunks SET chunk_id=' ' WHERE chunk_id='" + m_c1 + "';"); },
         ValidateFailureKind::ReadError, "Manifest DB state error: empty chunk_id. content_hash='" + h + "'."},
        {"zero chunk_len", [this] { Sql("UPDATE content_chunks SET chunk_len=0 WHERE chunk_id='" + m_c1 + "';"); },
         ValidateFailureKind::ReadError, "Manifest DB state error: invalid chunk_len (<=0). content_hash='" + h + "'."},
        {"no chunk rows", [this] { Sql("DELETE FROM content_chunks WHERE chunk_id<>'" + m_ct + "';"); },
         ValidateFailureKind::ReadError,
         "Manifest DB state error: missing content_chunks rows for non-empty file. content_hash='" + h + "'."},
        {"missing chunk file", [this] { test::RemoveTree(ChunkPath(m_c1)); }, ValidateFailureKind::ReadError,
         ""},
        {"other frame within the length",
         [this] {
             // The replacement text also has 6 bytes, so the frame decodes and passes the length
             // check. The hash of the whole content has to reveal the change.
             std::vector<std::uint8_t> frame;
             ZstdCodec::CompressFrame(AsBytes("WORLD!"), 4, frame);
             test::WriteFile(ChunkPath(m_c1), std::string(frame.begin(), frame.end()));
         },
         ValidateFailureKind::ContentHashMismatch, "ContentHash mismatch."},
        {"frame declaring 1 GiB", [this] { test::WriteFile(ChunkPath(m_c1), FrameDeclaringOneGiB()); },
         ValidateFailureKind::ReadError, "Chunk file is corrupt: '"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The damage deletes or overwrites rows and chunk files, so each case needs a fresh
        // fixture.
        Reset();
        c.damage();
        const auto result = Validate();
        EXPECT_FALSE(result.IsOk);
        EXPECT_FALSE(result.FatalError);
        const auto failures = Sorted(result.Failures);
        ASSERT_EQ(failures.size(), 2u);  // d/f and d/g share the content; e and top pass
        EXPECT_EQ(failures[0].RelativePath, "d/f");
        EXPECT_EQ(failures[1].RelativePath, "d/g");
        for (const auto& failure : failures) {
            EXPECT_EQ(failure.Kind, c.kind);
            EXPECT_TRUE(failure.Message.starts_with(c.message)) << failure.Message;
        }
        // Files that fail still count in full, so the checked bytes reach the total of 32 in each
        // case.
        EXPECT_EQ(result.CheckedBytes, 32);
    }
}

TEST_F(ValidateServiceTest, StoredHashFormsOfSingleFiles) {
    struct Case {
        const char* name;
        std::string fHash;
        std::string eHash;
        std::vector<std::pair<std::string, ValidateFailureKind>> failures;
    };
    std::string lower = m_helloHash;
    // Taking the character as unsigned char keeps the argument of tolower within the range it is
    // defined for.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // An empty file is compared with the hash of no bytes, so the hello hash on e is a mismatch
    // although chunk rows exist for it. A missing hash has a failure kind of its own.
    const std::vector<Case> cases = {
        {"lower case with spaces", "  " + lower + " ", m_emptyHash, {}},
        {"empty file with another hash", m_helloHash, m_helloHash, {{"e", ValidateFailureKind::ContentHashMismatch}}},
        {"file without a hash", "", m_emptyHash, {{"d/f", ValidateFailureKind::ManifestMissingContentHash}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The lengths stay 12, 12, 0 and 8, so the snapshot's totals remain right and the fixture
        // need not be rebuilt between cases.
        SetTree(c.fHash, c.eHash);
        // A stored hash with spaces has its own chunk rows.
        if (c.fHash != m_helloHash && !c.fHash.empty()) {
            // The rows are stored under the same text as the tree entry, padding and lower case
            // included. The case expects no failure, so neither may matter when the stored hash is
            // compared with the computed one.
            m_fx->AddChunk(c.fHash, 0, m_c0, 6);
            m_fx->AddChunk(c.fHash, 1, m_c1, 6);
        }
        const auto result = Validate();
        std::vector<std::pair<std::string, ValidateFailureKind>> got;
        for (const auto& f : Sorted(result.Failures)) got.emplace_back(f.RelativePath, f.Kind);
        EXPECT_EQ(got, c.failures);
        EXPECT_EQ(result.IsOk, c.failures.empty());
    }
}

TEST_F(ValidateServiceTest, SnapshotProblemsAreFatal) {
    struct Case {
        const char* name;
        std::string sql;
        std::string fatal;
    };
    // An empty fatal text marks a run that must pass, as with 'CAS:1', because the version is
    // compared without regard to case. In the last case T2's row holds T1's payload, which is
    // readable as a tree and is caught because it does not match the hash it is stored under.
    const std::vector<Case> cases = {
        {"not a chunk-store snapshot", "UPDATE snapshots SET version='legacy';",
         "Snapshot seq=1 is not a CAS snapshot (Version='legacy')."},
        {"version in capitals passes", "UPDATE snapshots SET version='CAS:1';", ""},
        {"not committed", "UPDATE snapshots SET status=0;", "Snapshot seq=1 is not committed (status=0)."},
        {"empty root", "UPDATE snapshots SET root_tree_hash='';", "Snapshot seq=1 does not have a root tree hash."},
        {"null root", "UPDATE snapshots SET root_tree_hash=NULL;",
         "Failed to read manifest DB: Snapshot does not have root_tree_hash."},
        {"aggregate differs", "UPDATE snapshots SET file_count=5;",
         "Internal error: processed counts mismatch (files 4/5, bytes 32/32)."},
        {"missing tree", "DELETE FROM trees WHERE tree_hash='" + m_fx->Id("T2") + "';",
         "Failed to read manifest DB: Tree payload not found for tree_hash='" + m_fx->Id("T2") + "'."},
        {"tree row holding another tree's payload",
         "UPDATE trees SET payload = (SELECT payload FROM trees WHERE tree_hash='" + m_fx->Id("T1") +
             "') WHERE tree_hash='" + m_fx->Id("T2") + "';",
         "Failed to read manifest DB: Tree payload does not match tree_hash='" + m_fx->Id("T2") + "'."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes what the previous case did to the snapshot row, and SetTree then restores the
        // trees and the root. No case touches total_bytes, so it is left out. The case's own
        // statement must come last, or SetTree would overwrite a changed root.
        Sql("UPDATE snapshots SET version='cas:1', status=1, file_count=4;");
        SetTree(m_helloHash, m_emptyHash);
        Sql(c.sql);
        const auto result = Validate();
        EXPECT_EQ(result.FatalError.value_or(""), c.fatal);
        EXPECT_EQ(result.IsOk, c.fatal.empty());
        if (!c.fatal.empty()) {
            // A fatal result carries no partial findings. The scope is zero even when the totals
            // differ, although all four files were processed by then.
            EXPECT_TRUE(result.Failures.empty());
            EXPECT_EQ(result.TotalFilesInScope, 0);
        }
    }
    ValidateService service(m_store);
    // The fixture's snapshot has seq 1, so 99 does not exist. That, like the missing database file
    // below, comes back as a fatal result and not as an exception.
    const auto missing = service.ValidateLogicalDb({m_fx->DbPath(), 99, {}, {}, 1}, {}, {});
    EXPECT_EQ(missing.FatalError.value_or(""), "Failed to read manifest DB: Snapshot seq=99 not found.");
    const auto noDb = service.ValidateLogicalDb({m_fx->Root() + "/none.db", 1, {}, {}, 1}, {}, {});
    EXPECT_EQ(noDb.FatalError.value_or(""), "Manifest DB not found.");
}

TEST_F(ValidateServiceTest, SelectionsChooseFilesAndFolders) {
    struct Case {
        std::vector<std::string> paths;
        std::vector<std::string> dirs;
        int files;
        std::int64_t bytes;
        std::vector<std::string> missing;
    };
    // Backslashes are read as slashes, and d/f, ./d/f and d/f/ are one file, counted once as 12
    // bytes. The folder d brings in d/f and d/g, 12 + 12 = 24.
    const std::vector<Case> cases = {
        {{"d\\f"}, {}, 1, 12, {}},
        {{"d/f", "./d/f", "d/f/"}, {}, 1, 12, {}},
        {{}, {"d"}, 2, 24, {}},
        {{"top "}, {}, 0, 0, {"top "}},  // names are not trimmed
        // A folder is no file (a folder selection takes the file of its name).
        {{" ", "d"}, {"top", "nodir"}, 1, 8, {" ", "d", "nodir"}},
    };
    for (const auto& c : cases) {
        const auto result = Validate(c.paths, c.dirs);
        // A path that is not found does not fail the run; it is listed in MissingPaths. The
        // snapshot's totals of 4 files and 32 bytes are not held against a selection either, since
        // it covers fewer.
        EXPECT_TRUE(result.IsOk);
        EXPECT_EQ(result.TotalFilesInScope, c.files) << testing::PrintToString(c.paths) << testing::PrintToString(c.dirs);
        EXPECT_EQ(result.TotalBytesInScope, c.bytes);
        EXPECT_EQ(result.MissingPaths, c.missing);
    }
    // The folders "." and "/" choose the whole snapshot, whatever else is chosen.
    const int wholeSnapshot = Validate({}, {}).TotalFilesInScope;
    for (const char* root : {".", "/"}) {
        const auto result = Validate({"top"}, {"d", root});
        EXPECT_TRUE(result.IsOk);
        EXPECT_EQ(result.TotalFilesInScope, wholeSnapshot) << root;
    }
    // Any other path or folder that names only the root is refused, never read as the whole snapshot.
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> refused = {
        {{"top"}, {"./"}}, {{" ", ""}, {}}, {{}, {"//"}}, {{"."}, {}}, {{"\\"}, {}}};
    // The refusal is an exception, so the caller gets no result that could pass for a check of
    // what was asked. In the pair " " and "" it is the empty string that is refused, since a
    // single space was accepted as a name above.
    for (const auto& [paths, dirs] : refused) {
        try {
            Validate(paths, dirs);
            ADD_FAILURE() << testing::PrintToString(paths) << testing::PrintToString(dirs);
        } catch (const InvalidOperationError& error) {
            EXPECT_TRUE(std::string(error.what()).starts_with("Path must not be empty: ")) << error.what();
        }
    }
}

TEST_F(ValidateServiceTest, BuildSelectionAndDegrees) {
    // An empty optional stands for the whole snapshot. The folder "." leads to it even with the
    // file a listed beside it.
    EXPECT_FALSE(ValidateService::BuildSelection({}, {}));
    EXPECT_FALSE(ValidateService::BuildSelection({"a"}, {"."}));
    const auto selection = ValidateService::BuildSelection({"a\\b", "a/b", " x"}, {"d/", "d"});
    ASSERT_TRUE(selection);
    // a\b turns into a/b and merges with the second spelling, while " x" keeps its leading space.
    // The folders d/ and d merge in the same way.
    EXPECT_EQ(selection->Files(), (std::vector<std::string>{"a/b", " x"}));
    EXPECT_EQ(selection->Dirs(), (std::vector<std::string>{"d"}));
    // These values fit four slots per worker, held between 64 and 1024: 1 gives 4 and is raised to
    // 64, 100 gives 400, and 1000 gives 4000 and is cut to 1024.
    EXPECT_EQ(ValidateService::ChannelCapacity(1), 64u);
    EXPECT_EQ(ValidateService::ChannelCapacity(100), 400u);
    EXPECT_EQ(ValidateService::ChannelCapacity(1000), 1024u);
    // Two huge degrees that give the same result show an upper bound without fixing its value,
    // which may depend on the machine. Zero is raised to at least 1.
    EXPECT_EQ(ValidateService::ClampDegree(100000), ValidateService::ClampDegree(1000000));
    EXPECT_GE(ValidateService::ClampDegree(0), 1);
}

TEST_F(ValidateServiceTest, FailingWorkerEndsTheRunAsFatalWithoutHanging) {
    // Many files, so that the producer fills the channel while the workers are gone.
    std::vector<TreePayloadCodec::TreeEntry> entries;
    // 3000 files are more than even the 1024 slots given for a thousand workers, so a producer
    // that nobody reads from would block. Starting at 100000 gives names of equal length, which
    // are therefore already in sorted order.
    for (int i = 0; i < 3000; ++i) entries.push_back(FileEntry("f" + std::to_string(100000 + i), m_topHash, 8));
    Sql("DELETE FROM trees;");
    SetRoot(entries);
    // 3000 files of 8 bytes make 24000. With matching totals the count check cannot be the source
    // of the fatal error expected below.
    Sql("UPDATE snapshots SET file_count=3000, total_bytes=24000;");
    // Both methods throw, so the run fails whichever of them the service uses. The factory itself
    // succeeds, which puts the error at the first use of the hasher.
    struct Broken final : IHashCalculator {
        std::string ComputeHash(IReadStream&, const CancellationToken&) const override { throw IoError("no hasher"); }
        std::unique_ptr<IIncrementalHasher> CreateIncrementalHasher() const override { throw IoError("no hasher"); }
    };
    ValidateService service(m_store, [] { return std::make_unique<Broken>(); });
    const auto result = service.ValidateLogicalDb({m_fx->DbPath(), m_seq, {}, {}, 2}, {}, {});
    // The hasher's IoError gets the same prefix as a failed database read, and the text after the
    // colon tells the real cause.
    EXPECT_EQ(result.FatalError.value_or(""), "Failed to read manifest DB: no hasher");
}

TEST_F(ValidateServiceTest, ArgumentsAndCancellation) {
    ValidateService service(m_store);
    // Bad arguments raise an exception, unlike the missing database file, which gives a fatal
    // result. A blank path and a null store count as missing, while a negative seq and a zero in
    // the last field are out of range.
    EXPECT_THROW(service.ValidateLogicalDb({" ", 1, {}, {}, 1}, {}, {}), ArgumentNullError);
    EXPECT_THROW(service.ValidateLogicalDb({m_fx->DbPath(), -1, {}, {}, 1}, {}, {}), ArgumentOutOfRangeError);
    EXPECT_THROW(service.ValidateLogicalDb({m_fx->DbPath(), 1, {}, {}, 0}, {}, {}), ArgumentOutOfRangeError);
    EXPECT_THROW(ValidateService(nullptr), ArgumentNullError);
    CancellationSource source;
    // The token is cancelled before the run starts, so this covers a cancel that is already there
    // at the first check.
    source.Cancel();
    EXPECT_THROW(Validate({}, {}, source.Token()), OperationCanceledError);
}

// A chunk store that raises what raise throws when the chunk id is asked for, and reads the others
// from the real store.
class FailingChunkStore final : public IChunkStore {
public:
    FailingChunkStore(std::shared_ptr<IChunkStore> inner, std::string chunkId, std::function<void()> raise)
        : m_inner(std::move(inner)), m_chunkId(std::move(chunkId)), m_raise(std::move(raise)) {}
    StoreChunkResult StoreChunk(std::span<const std::uint8_t> bytes, const CancellationToken& token) override {
        return m_inner->StoreChunk(bytes, token);
    }
    void RepairChunk(const std::string& chunkId, std::span<const std::uint8_t> bytes,
                     const CancellationToken& token) override {
        m_inner->RepairChunk(chunkId, bytes, token);
    }
    std::vector<std::uint8_t> LoadChunk(const std::string& chunkId, std::uint64_t maxLength, ChunkCheck check,
                                        const CancellationToken& token) override {
        // m_raise is expected to throw. If it returned, the chunk would be read from the inner
        // store as usual.
        if (chunkId == m_chunkId) m_raise();
        return m_inner->LoadChunk(chunkId, maxLength, check, token);
    }

private:
    std::shared_ptr<IChunkStore> m_inner;
    std::string m_chunkId;
    // Runs on whichever thread loads the chunk, so it must not touch unguarded state. The lambdas
    // in the test below capture nothing.
    std::function<void()> m_raise;
};

// A chunk that cannot be read back is a failure of its file; memory, open files or threads that run
// out while it is read are no finding about it: the run ends with that cause and no result.
TEST_F(ValidateServiceTest, OnlyAChunkThatCannotBeReadBackFailsItsFile) {
    struct Case {
        const char* name;
        std::function<void()> raise;
        std::string failure;  // the ReadError's message, or empty when the run must end instead
        std::string error;    // the ResourceExhaustedError's text then
    };
    // Errors of one type can fall on either side: the IoError made without an errno becomes a
    // failure of top, while those with EMFILE or EACCES end the run. The texts for memory and open
    // files name the file being hashed; the other two do not.
    const std::vector<Case> cases = {
        {"corrupt chunk", [] { throw IoError("Chunk file is corrupt: 'c'"); }, "Chunk file is corrupt: 'c'", ""},
        {"missing chunk", [] { throw FileNotFoundError("Could not find file 'c'.", ENOENT); },
         "Could not find file 'c'.", ""},
        {"out of memory", [] { throw std::bad_alloc(); }, "", "Out of memory while hashing 'top'."},
        {"too many open files", [] { throw IoError("Too many open files : 'c'", EMFILE); }, "",
         "Too many open files while hashing 'top' ('c')."},
        {"a read that permissions refuse", [] { throw IoError("Access to the path 'c' is denied.", EACCES); }, "",
         "Access to the path 'c' is denied."},
        {"a thread that cannot start",
         [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); }, "",
         "Could not start a worker thread (Resource temporarily unavailable)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // m_ct belongs to top alone, so the other three files still validate and exactly one
        // failure can appear.
        ValidateService service(std::make_shared<FailingChunkStore>(m_store, m_ct, c.raise));
        const ValidateDbServiceRequest request{m_fx->DbPath(), m_seq, {}, {}, 2};
        if (c.failure.empty()) {
            try {
                (void)service.ValidateLogicalDb(request, {}, {});
                ADD_FAILURE() << "a result";
            } catch (const ResourceExhaustedError& error) {
                EXPECT_EQ(std::string(error.what()), c.error);
            }
            continue;
        }
        const auto result = service.ValidateLogicalDb(request, {}, {});
        EXPECT_FALSE(result.IsOk);
        EXPECT_EQ(result.FatalError, std::nullopt);
        ASSERT_EQ(result.Failures.size(), 1u);
        EXPECT_EQ(result.Failures[0], (ValidateFailure{"top", ValidateFailureKind::ReadError, c.failure, m_topHash,
                                                       std::nullopt}));
    }
}

// A cancel at each check of the run in turn: the run raises the cancel, never returns a result
// once it was cancelled (no fatal "Failed to read manifest DB", no failure), and ends normally only
// when the cancel would come after its last check.
TEST_F(ValidateServiceTest, ACancelAtEachCheckIsRaised) {
    // All runs share one fixture. The lambda's own check is reached only when Validate returns, so
    // a run that turned the cancel into a fatal error or a file failure would be caught there.
    test::ExpectCancelRaisedAtEachCheck([this](const CancellationToken& token) {
        const auto result = Validate({}, {}, token);
        EXPECT_TRUE(result.IsOk) << result.FatalError.value_or("");
    });
}

} // namespace
} // namespace kavel
