/*
 * Builds the folder tree one garbage collection run spills into, names the bucket files in it and
 * takes it all down again. Create estimates the room needed and passes a scratch folder to the
 * constructor, which opens the run folder and its subfolders below that descriptor. During the run
 * the discard methods feed the background remover; the destructor queues what is left, drains the
 * remover and only then removes the tree.
 */
#include "core/Features/Gc/GcSpillRun.h"

#include <algorithm>
#include <cstdio>

#include "core/Common/Text/CivilCalendar.h"
#include "core/Common/Text/RandomHex.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Gc/GcSpillFormat.h"

namespace kavel {

namespace {

std::string UtcRunStamp() {
    const CivilDateTime t = CivilCalendar::FromTicks(posix::UtcNowTicks());
    char text[32];
    // Fixed widths make names sort by time: 5 March 2024, 07:08:09 gives "20240305_070809".
    std::snprintf(text, sizeof text, "%04lld%02u%02u_%02u%02u%02u", static_cast<long long>(t.Year), t.Month, t.Day,
                  t.Hour, t.Minute, t.Second);
    return text;
}

} // namespace

std::unique_ptr<GcSpillRun> GcSpillRun::Create(const std::string& workspaceRoot, std::int32_t prefixLength,
                                               std::int32_t removers, ScratchFolder::Place place) {
    // The id sets grow with the rows of the manifest: a few times its size covers them.
    std::uint64_t room = kRoomAtLeast;
    try {
        if (const auto manifest = posix::Lstat(KavelPaths::GetManifestDbPath(workspaceRoot))) {
            // A 10 MiB manifest asks for 40 MiB; a 1 MiB one would ask for only 4 MiB, so the 16
            // MiB floor holds.
            room = std::max(room, manifest->size * kRoomPerManifestByte);
        }
    } catch (const std::exception&) {
        // the marking reports what keeps the manifest from being read
    }
    ScratchFolder folder(workspaceRoot, KavelPaths::kTempGcFolder,
                         [] { return UtcRunStamp() + "_" + RandomHex::Create32(); }, 0755, room, place);
    // The constructor is private, so std::make_unique could not reach it.
    return std::unique_ptr<GcSpillRun>(new GcSpillRun(std::move(folder), prefixLength, removers));
}

GcSpillRun::GcSpillRun(ScratchFolder folder, std::int32_t prefixLength, std::int32_t removers)
    : m_folder(std::move(folder)), m_prefixLength(prefixLength), m_remover(removers) {
    try {
        m_run = GcSpillFolder::Reopen(m_folder.Fd(), m_folder.Path());
        constexpr auto kMake = GcSpillFolder::Create::IfMissing;
        m_reachable = m_run.Child("reachable", kMake);
        m_treeReachable = m_run.Child("tree_reachable", kMake);
        m_content = m_run.Child("content", kMake);
        m_cas = m_run.Child("cas", kMake);
        m_garbage = m_run.Child("garbage", kMake);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the run folder is
        // removed here before the error goes on.
        m_folder.Remove();
        throw;
    }
}

GcSpillRun::~GcSpillRun() {
    // The thousands of bucket files go with the remover threads; the recursive removal then takes
    // the folders and whatever stayed (all of it where no memory was left to queue the files).
    for (const GcSpillFolder* folder : {&m_reachable, &m_treeReachable, &m_content, &m_cas, &m_garbage, &m_run}) {
        m_remover.RemoveFilesOf(folder->Shared());
    }
    // Waits for the remover threads, so that the recursive removal below does not work on the same
    // files at the same time as they do.
    m_remover.Drain();
    // Gives up this object's hold on the folders before the tree itself is removed.
    for (GcSpillFolder* folder : {&m_reachable, &m_treeReachable, &m_content, &m_cas, &m_garbage, &m_run}) {
        *folder = GcSpillFolder();
    }
    m_folder.Remove();
}

void GcSpillRun::Discard(const GcSpillFolder& folder, std::string name) noexcept {
    m_remover.RemoveFile(folder.Shared(), std::move(name));
}

void GcSpillRun::DiscardFilesOf(const GcSpillFolder& folder) noexcept { m_remover.RemoveFilesOf(folder.Shared()); }

std::string GcSpillRun::ReachableName(std::int32_t bucket) const {
    return "reachable_" + GcFormatBucket(bucket, m_prefixLength) + ".txt";
}
std::string GcSpillRun::CasName(std::int32_t bucket) const {
    return "cas_" + GcFormatBucket(bucket, m_prefixLength) + ".bin";
}
std::string GcSpillRun::GarbageName(std::int32_t bucket) const {
    return "garbage_" + GcFormatBucket(bucket, m_prefixLength) + ".bin";
}

void GcSpillRun::AddChunkBucket(std::int32_t bucket) {
    // insert reports true only for a new bucket, so 7, 3, 7 is kept as 7, 3.
    if (m_chunkBucketSet.insert(bucket).second) m_chunkBuckets.push_back(bucket);
}

void GcSpillRun::AddGarbageBucket(std::int32_t bucket) {
    if (m_garbageBucketSet.insert(bucket).second) m_garbageBuckets.push_back(bucket);
}

} // namespace kavel
