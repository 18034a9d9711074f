#pragma once
// A workspace with a manifest database and a chunk store for the single-file comparison tests:
// contents are stored as real chunks, snapshots point at one-level trees of files.

#include <string>
#include <vector>

#include "core/Common/Posix/Posix.h"
#include "core/Features/Cas/Blake3HashCalculator.h"
#include "core/Features/Cas/ZstdCasChunkStore.h"
#include "tests/core/Features/Cas/ManifestDb/ManifestDbReaderFixture.h"

namespace kavel::test {

class DiffWorkspace {
public:
    DiffWorkspace() { posix::MakeDirectories(Root() + "/.kavel/tmp"); }

    const std::string& Root() const { return m_manifest.Root(); }
    ManifestFixture& Manifest() { return m_manifest; }
    std::string Path(const std::string& relative) const { return Root() + "/" + relative; }

    // Stores bytes as chunks of at most chunkSize bytes and gives the content hash.
    std::string AddContent(const std::string& bytes, std::size_t chunkSize = 3) {
        ZstdCasChunkStore store(Root() + "/.kavel/store/cas", 4);
        const std::string hash = Blake3HashCalculator::HashHex(bytes);
        int ord = 0;
        for (std::size_t at = 0; at < bytes.size(); at += chunkSize) {
            const std::string piece = bytes.substr(at, chunkSize);
            auto stored = store.StoreChunk(
                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
            m_manifest.AddChunk(hash, ord++, stored.Ref.ChunkId, static_cast<int>(piece.size()));
        }
        return hash;
    }

    // A completed snapshot of "main" whose root tree holds the given entries.
    void AddSnapshot(const std::string& id, const std::vector<TreePayloadCodec::TreeEntry>& entries) {
        const std::string tree = "TREE_" + id;
        m_manifest.AddTree(tree, entries);
        m_manifest.AddSnapshot("main", id, 1, tree);
    }

    // A snapshot holding one file name with the given text (stored in chunks).
    void AddTextSnapshot(const std::string& id, const std::string& name, const std::string& text) {
        AddSnapshot(id, {FileEntry(name, AddContent(text), static_cast<std::int64_t>(text.size()))});
    }

    // Names left in .kavel/tmp/diff-text (the folder itself may exist and be empty).
    std::vector<std::string> DiffTextLeftovers() const {
        const std::string folder = Root() + "/.kavel/tmp/diff-text";
        std::vector<std::string> names;
        if (!posix::Stat(folder)) return names;
        for (const auto& entry : posix::ListDirectory(folder)) names.push_back(entry.name);
        return names;
    }

private:
    ManifestFixture m_manifest;
};

} // namespace kavel::test
