// End-to-end tests of tree payloads that are not the trees their hashes name: a tree object file
// that holds another snapshot's object, and a row of `trees` that holds another root's payload.
// Every command that reads such a tree refuses it and names it: restore (exit 1, the working folder
// as it was), extract (exit 1 and no output folder, as for a damaged chunk), verify and validate
// (exit 6), diff, diff-file and autonote (exit 1). A save that writes the tree again puts the
// damaged object or row right. A tree that cannot be read (a tree object file cut off or with bytes
// appended, a row whose payload is malformed) is named by every reader's error, with its object
// file when it has one, and the error keeps saying what is wrong.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/Features/Cas/Blake3HashCalculator.h"
#include "tests/support/WorkspaceFixture.h"

namespace kavel::test {
namespace {

class DamagedTreePayloadsEndToEndTest : public WorkspaceFixture {
protected:
    // A command run on the damaged workspace, and the exit code it owes.
    struct Command {
        std::vector<std::string> args;
        int exitCode;
    };

    // big/ holds 1,000 links of long names and targets, the fewest entries that take its tree above
    // the 4 MiB a row of `trees` holds (so it is kept in a tree object file), and three small files
    // held still long before the saves.
    void MakeBig() const {
        const std::string target(4000, 't');
        const std::string prefix(240, 'l');
        std::filesystem::create_directories(m_ws / "big");
        for (int i = 0; i < 1000; ++i) {
            std::filesystem::create_symlink(target, m_ws / ("big/" + prefix + std::to_string(10000 + i)));
        }
        for (const char* name : {"a", "b", "c"}) WriteFile(m_ws / ("big/" + std::string(name)), name);
        Shell("touch -h -d '2020-01-01 00:00' big/a big/b big/c");
    }
    // Every path of the working folder but .kavel with its kind (and a file's size), then digests of
    // the links' targets and of the files' contents.
    std::string Listing() const {
        return Shell("find . -path ./.kavel -prune -o -mindepth 1 -type d -printf '%y %p\\n' -o ! -type l "
                     "-printf '%y %s %p\\n' | sort && "
                     "find . -path ./.kavel -prune -o -type l -printf '%p %l\\n' | sort | sha256sum && "
                     "find . -path ./.kavel -prune -o -type f -print0 | sort -z | xargs -0 -r sha256sum | sha256sum");
    }
    std::string ObjectOf(const std::string& treeHash) const {
        const std::string object = Shell("find .kavel/store/trees -name " + Quote(treeHash + ".ktree.zst"));
        EXPECT_FALSE(object.empty()) << treeHash;
        return object;
    }
    // The tree object of big first stored by snapshot seq.
    std::string BigOf(int seq) const {
        return Sql("SELECT tree_hash FROM trees WHERE length(payload) = 0 AND first_seen_seq = " + std::to_string(seq) +
                   ";");
    }
    std::string RootOf(int seq) const {
        return Sql("SELECT root_tree_hash FROM snapshots WHERE seq = " + std::to_string(seq) + ";");
    }
};

// Snapshots s1 (@2), s2 = s1 with big/a's time changed (@1), s3 = s1 plus big/extra (@0).
TEST_F(DamagedTreePayloadsEndToEndTest, ATreeThatIsNotItsHashIsRefusedByEveryReaderAndNamed) {
    MakeBig();
    SaveOk();
    Shell("touch -d '2021-01-01 00:00' big/a");
    SaveOk();
    Shell("touch -d '2020-01-01 00:00' big/a");
    WriteFile(m_ws / "big/extra", "extra");
    Shell("touch -d '2020-01-01 00:00' big/extra");
    SaveOk();
    ASSERT_EQ(Sql("SELECT count(*) FROM trees WHERE length(payload) = 0;"), "3");  // big is a tree object each time
    const std::string big1 = BigOf(1);
    const std::string object1 = ObjectOf(big1);
    const std::string good = ReadFile(m_ws / object1);
    const std::string root1 = RootOf(1);
    TempDir keep;
    const std::string pristine = keep / "pristine";
    Sql("PRAGMA wal_checkpoint(TRUNCATE);");
    Shell("cp -a .kavel " + Quote(pristine));

    // The working folder holds an edit the snapshots do not have, and lacks big/extra.
    auto edit = [&] {
        WriteFile(m_ws / "big/a", "local edit");
        RemoveTree(m_ws / "big/extra");
    };
    edit();
    const std::string before = Listing();
    const std::string note = ReadFile(m_ws / (".kavel/snapshots/main/" + Sql("SELECT snapshot_id FROM snapshots WHERE "
                                                                            "seq = 3;") + "/note.md"));

    struct Damage {
        std::string name;
        std::function<void()> apply;
        std::string tree;  // the damaged tree's hash, which every refusal names
    };
    auto holdObjectOf = [&](int seq) {
        return [&, seq] { Shell("chmod u+w " + Quote(object1) + " && cp " + Quote(ObjectOf(BigOf(seq))) + " " + Quote(object1)); };
    };
    const std::vector<Damage> damages = {
        {"s1's object file holds s3's object", holdObjectOf(3), big1},
        {"s1's object file holds s2's object (only a time differs)", holdObjectOf(2), big1},
        {"s1's root row holds s3's root payload",
         [&] {
             Sql("UPDATE trees SET payload = (SELECT payload FROM trees WHERE tree_hash = '" + RootOf(3) +
                 "') WHERE tree_hash = '" + root1 + "';");
         },
         root1},
    };
    const std::string out = keep / "out";
    const std::vector<Command> commands = {
        {{"restore", "@2"}, 1},
        {{"restore", "--path", "big", "@2"}, 1},
        {{"extract", "--output", out, "@2"}, 1},
        {{"verify", "@2"}, 6},
        {{"validate", "@2"}, 6},
        {{"diff", "@2", "@0"}, 1},
        {{"diff-file", "@2", "@0", "big/extra"}, 1},
        {{"autonote", "--primary", "@0", "--secondary", "@2", "--append"}, 1},
    };
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.name);
        Shell("chmod -R u+w .kavel && rm -rf .kavel && cp -a " + Quote(pristine) + " .kavel");
        damage.apply();
        for (const auto& command : commands) {
            SCOPED_TRACE(command.args.front() + " " + command.args[1]);
            const auto run = Kavel(command.args);
            EXPECT_EQ(run.exitCode, command.exitCode) << run.out << run.err;
            EXPECT_NE((run.out + run.err).find(damage.tree), std::string::npos) << run.out << run.err;
            EXPECT_EQ(Listing(), before);
            EXPECT_FALSE(Exists(out));
            EXPECT_EQ(Shell("find .kavel/tmp -mindepth 1 -path '*restore*'"), "");
        }
        EXPECT_EQ(Sql("SELECT count(*) FROM snapshots;"), "3");
        EXPECT_EQ(ReadFile(m_ws / (".kavel/snapshots/main/" + Sql("SELECT snapshot_id FROM snapshots WHERE seq = 3;") +
                                   "/note.md")),
                  note);

        // A save of s1's folder writes its trees again: a damaged tree object or row is put right,
        // so s1 and the new snapshot, which shares its trees, verify and extract again.
        WriteFile(m_ws / "big/a", "a");
        Shell("touch -d '2020-01-01 00:00' big/a");
        const auto save = Save();
        EXPECT_EQ(save.exitCode, 0) << save.err;
        EXPECT_EQ(RootOf(4), root1);
        EXPECT_TRUE(ReadFile(m_ws / object1) == good);
        for (const char* selector : {"@3", "@0"}) {
            const auto verify = Kavel({"verify", selector});
            EXPECT_EQ(verify.exitCode, 0) << selector << verify.out << verify.err;
            const auto extract = Kavel({"extract", "--output", out, selector});
            EXPECT_EQ(extract.exitCode, 0) << selector << extract.err;
            EXPECT_FALSE(Exists(out + "/big/extra"));
            RemoveTree(out);
        }
        edit();
    }

    // The newest snapshot's trees damaged: what the previous snapshot holds is only a shortcut, so a
    // save of the same folder goes on as before (and puts the tree object right).
    Shell("chmod -R u+w .kavel && rm -rf .kavel && cp -a " + Quote(pristine) + " .kavel");
    WriteFile(m_ws / "big/a", "a");
    WriteFile(m_ws / "big/extra", "extra");
    Shell("touch -d '2020-01-01 00:00' big/a big/extra");
    const std::string object3 = ObjectOf(BigOf(3));
    const std::string good3 = ReadFile(m_ws / object3);
    Shell("chmod u+w " + Quote(object3) + " && cp " + Quote(object1) + " " + Quote(object3));
    Sql("UPDATE trees SET payload = (SELECT payload FROM trees WHERE tree_hash = '" + root1 + "') WHERE tree_hash = '" +
        RootOf(3) + "';");
    const auto save = Save();
    EXPECT_EQ(save.exitCode, 0) << save.err;
    EXPECT_TRUE(ReadFile(m_ws / object3) == good3);
    EXPECT_EQ(RootOf(4), RootOf(3));
    const auto verify = Kavel({"verify", "@1"});
    EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;
}

// Snapshots s1 (@2) and s3 = s1 plus big/extra (@0); big is a tree object file in both. Every
// reader of s1's big (or of s1's root) fails naming that tree, and its file when it has one.
TEST_F(DamagedTreePayloadsEndToEndTest, AnUnreadableTreeIsNamedWithItsObjectFileByEveryReader) {
    MakeBig();
    SaveOk();
    WriteFile(m_ws / "big/extra", "extra");
    Shell("touch -d '2020-01-01 00:00' big/extra");
    SaveOk();
    const std::string big1 = BigOf(1);
    const std::string object1 = ObjectOf(big1);
    const std::string good = ReadFile(m_ws / object1);
    // The container: 13 header bytes, then records of 8 header bytes and a frame of the length in
    // the header's last 4 bytes.
    const auto recordEnd = [&](std::size_t start) {
        std::uint32_t length = 0;
        for (int i = 3; i >= 0; --i) length = length << 8 | static_cast<unsigned char>(good[start + 4 + i]);
        return start + 8 + length;
    };
    ASSERT_EQ(good.substr(0, 8), "KTREECH1");
    const std::size_t second = recordEnd(13);
    ASSERT_LT(recordEnd(second), good.size());
    // A row whose payload (named by its own hash, so that the hash check passes it) is cut inside
    // its header, made s1's root.
    const std::string shortPayload = "KTR";
    const std::string shortRoot = Blake3HashCalculator::HashHex(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(shortPayload.data()), shortPayload.size()));
    TempDir keep;
    const std::string pristine = keep / "pristine";
    Sql("PRAGMA wal_checkpoint(TRUNCATE);");
    Shell("cp -a .kavel " + Quote(pristine));
    const std::string before = Listing();

    const std::string out = keep / "out";
    const std::vector<Command> commands = {
        {{"restore", "@1"}, 1},
        {{"extract", "--output", out, "@1"}, 1},
        {{"verify", "@1"}, 6},
        {{"validate", "@1"}, 6},
        {{"diff", "@1", "@0"}, 1},
        {{"autonote", "--primary", "@0", "--secondary", "@1", "--append"}, 1},
        {{"fuse", "@1", "@0"}, 1},
    };
    auto writeObject = [&](const std::string& bytes) {
        Shell("chmod u+w " + Quote(object1));
        WriteFile(m_ws / object1, bytes);
    };
    struct Damage {
        std::string name;
        std::function<void()> apply;
        std::string tree;              // the tree every error names
        bool inFile;                   // and its object file
        std::vector<std::string> texts;  // what each command's error says is wrong, in command order
    };
    const std::string walkText = "Invalid KTREE payload for tree_hash='" + big1 + "'.";
    // The walks (restore, extract, verify, validate) say first that the tree's payload is invalid.
    const auto walksLead = [&](const std::string& text) {
        std::vector<std::string> texts(commands.size(), text);
        for (std::size_t i = 0; i < 4; ++i) texts[i] = walkText + " " + text;
        return texts;
    };
    const std::string notItsTree = "Tree object file is corrupt: '";
    std::vector<std::string> shortRootTexts(4, "Invalid KTREE payload for tree_hash='" + shortRoot + "'.");
    shortRootTexts.insert(shortRootTexts.end(), {"Invalid KTREE payload (left).", "Invalid KTREE payload (left).",
                                                 "Invalid KTREE payload (cannot read entry_count)."});
    const std::vector<Damage> damages = {
        {"a record cut off", [&] { writeObject(good.substr(0, second + 20)); }, big1, true,
         walksLead("Unable to read beyond the end of the stream.")},
        {"bytes appended", [&] { writeObject(good + std::string("\xff\xff\xff\xff\x01\x00\x00\x00", 8)); }, big1, true,
         walksLead("Invalid rawLen in chunked KTREE container.")},
        // The payload goes on past its last entry: the decoders stop there, a whole load finds that
        // the payload is not its tree's.
        {"its first record appended again", [&] { writeObject(good + good.substr(13, second - 13)); }, big1, true,
         {walkText, walkText, walkText, walkText, "Invalid KTREE payload (left).", "Invalid KTREE payload (left).",
          notItsTree}},
        {"a malformed root row",
         [&] {
             Sql("INSERT INTO trees(tree_hash, entry_count, payload) VALUES('" + shortRoot + "', 0, CAST('" +
                 shortPayload + "' AS BLOB)); UPDATE snapshots SET root_tree_hash = '" + shortRoot +
                 "' WHERE seq = 1;");
         },
         shortRoot, false, shortRootTexts},
    };
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.name);
        Shell("chmod -R u+w .kavel && rm -rf .kavel && cp -a " + Quote(pristine) + " .kavel");
        damage.apply();
        for (std::size_t i = 0; i < commands.size(); ++i) {
            const auto& command = commands[i];
            SCOPED_TRACE(command.args.front());
            const auto run = Kavel(command.args);
            const std::string said = run.out + run.err;
            EXPECT_EQ(run.exitCode, command.exitCode) << said;
            EXPECT_NE(said.find(damage.texts[i]), std::string::npos) << said;
            EXPECT_NE(said.find(damage.tree), std::string::npos) << said;
            if (damage.inFile) {
                EXPECT_NE(said.find(object1.substr(object1.find(".kavel/"))), std::string::npos) << said;
            }
            EXPECT_EQ(Listing(), before);
            EXPECT_FALSE(Exists(out));
        }
        EXPECT_EQ(Sql("SELECT count(*) FROM snapshots;"), "2");
    }
}

} // namespace
} // namespace kavel::test
