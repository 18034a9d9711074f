#pragma once
// The run folder of one garbage collection run and its bucket sets (the files: GcSpillFormat.h).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/Common/Fs/ScratchFolder.h"
#include "core/Features/Gc/GcSpillFolder.h"
#include "core/Features/Gc/GcSpillRemover.h"

namespace kavel {

// The run folder and the bucket sets of one run.
class GcSpillRun {
public:
    // Creates <temp root>/gc/<UTC time>_<32 hex> with reachable/, tree_reachable/, content/, cas/,
    // garbage/: under .kavel/tmp, or where the workspace cannot be written under a private folder
    // of the system temporary folder (ScratchFolder.h). Each is made and opened below the run
    // folder's descriptor, which the scratch folder keeps. removers: threads that unlink spill
    // files (see Discard and the destructor).
    // The folder goes to the system temporary folder at once with ScratchFolder::Place::System, and
    // where .kavel/tmp has less room than the run may need (kRoomPerManifestByte times the size of
    // manifest.db, and kRoomAtLeast).
    static std::unique_ptr<GcSpillRun> Create(const std::string& workspaceRoot, std::int32_t prefixLength,
                                              std::int32_t removers = 1,
                                              ScratchFolder::Place place = ScratchFolder::Place::Workspace);
    static constexpr std::uint64_t kRoomPerManifestByte = 4;
    static constexpr std::uint64_t kRoomAtLeast = 16 * 1024 * 1024;
    // Files of the run folder itself.
    static constexpr std::string_view kDeletedIdsName = "deleted_ids.txt";
    static constexpr std::string_view kDeletedSnapshotStatsName = "deleted_snapshot_stats.txt";
    GcSpillRun(const GcSpillRun&) = delete;
    GcSpillRun& operator=(const GcSpillRun&) = delete;
    // Removes the run folder through its descriptor (best effort, never following links; the files
    // of its folders by the remover threads), an emptied gc folder and a private temp root.
    ~GcSpillRun();

    // A spill file (name in folder), or the files of a spill folder, that nothing later in the run
    // reads: removed in the background while the run goes on, below the folder's descriptor. One
    // caller at a time.
    void Discard(const GcSpillFolder& folder, std::string name) noexcept;
    void DiscardFilesOf(const GcSpillFolder& folder) noexcept;

    const GcSpillFolder& RunFolder() const noexcept { return m_run; }
    // Whether the run folder lies in the workspace's .kavel/tmp.
    bool InWorkspace() const noexcept { return m_folder.InWorkspace(); }
    std::int32_t PrefixLength() const noexcept { return m_prefixLength; }
    const GcSpillFolder& ReachableFolder() const noexcept { return m_reachable; }
    const GcSpillFolder& TreeReachableFolder() const noexcept { return m_treeReachable; }
    const GcSpillFolder& ContentFolder() const noexcept { return m_content; }
    const GcSpillFolder& CasFolder() const noexcept { return m_cas; }
    const GcSpillFolder& GarbageFolder() const noexcept { return m_garbage; }
    // The name of bucket's file in the folder of reachable ids, tree hashes or contents
    // ("reachable_<B>.txt"), of chunk files ("cas_<B>.bin") or of garbage ("garbage_<B>.bin").
    std::string ReachableName(std::int32_t bucket) const;
    std::string CasName(std::int32_t bucket) const;
    std::string GarbageName(std::int32_t bucket) const;

    // Buckets in the order they were first met.
    void AddChunkBucket(std::int32_t bucket);
    void AddGarbageBucket(std::int32_t bucket);
    const std::vector<std::int32_t>& ChunkBuckets() const noexcept { return m_chunkBuckets; }
    const std::vector<std::int32_t>& GarbageBuckets() const noexcept { return m_garbageBuckets; }

private:
    GcSpillRun(ScratchFolder folder, std::int32_t prefixLength, std::int32_t removers);

    ScratchFolder m_folder;  // destroyed last: a private temp root goes after the run folder
    GcSpillFolder m_run;     // the run folder, and below it:
    GcSpillFolder m_reachable;
    GcSpillFolder m_treeReachable;
    GcSpillFolder m_content;
    GcSpillFolder m_cas;
    GcSpillFolder m_garbage;
    std::int32_t m_prefixLength;
    std::vector<std::int32_t> m_chunkBuckets;
    std::unordered_set<std::int32_t> m_chunkBucketSet;
    std::vector<std::int32_t> m_garbageBuckets;
    std::unordered_set<std::int32_t> m_garbageBucketSet;
    GcSpillRemover m_remover;
};

} // namespace kavel
