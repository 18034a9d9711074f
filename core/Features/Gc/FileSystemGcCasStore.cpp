#include "core/Features/Gc/FileSystemGcCasStore.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/PosixDirectory.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Threads/WorkerThreads.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Cas/ZstdCasChunkStore.h"

namespace kavel {

namespace {
constexpr std::string_view kChunkSuffix = ".zst";
constexpr std::string_view kDamagedSuffix = ".zst.bad";
} // namespace

bool FileSystemGcCasStore::EndsWith(std::string_view name, std::string_view suffix, bool ignoreCase) {
    if (name.size() < suffix.size()) return false;
    const std::string_view tail = name.substr(name.size() - suffix.size());
    return ignoreCase ? TextUtil::EqualsOrdinalIgnoreCase(tail, suffix) : tail == suffix;
}

namespace {

// One file met by a walk.
struct WalkedFile {
    std::string name;
    std::int64_t size = 0;
};

// The folders still to list and the walkers busy listing one; a walker that finds the list empty
// waits while another may still add to it.
class WalkQueue {
public:
    explicit WalkQueue(std::string root) { m_folders.push_back(std::move(root)); }

    // The next folder, or nothing when the walk is over or stopped.
    std::optional<std::string> Take() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_stopped || !m_folders.empty() || m_busy == 0; });
        if (m_stopped || m_folders.empty()) return std::nullopt;
        std::string folder = std::move(m_folders.back());
        m_folders.pop_back();
        ++m_busy;
        return folder;
    }
    // Ends the listing of a taken folder, queueing the subfolders it found.
    void Done(std::vector<std::string>& subfolders) {
        {
            std::lock_guard lock(m_mutex);
            for (auto& folder : subfolders) m_folders.push_back(std::move(folder));
            --m_busy;
        }
        subfolders.clear();
        m_changed.notify_all();
    }
    // Stops every walker, keeping the first error.
    void Stop(std::exception_ptr error) {
        {
            std::lock_guard lock(m_mutex);
            if (!m_error) m_error = std::move(error);
            m_stopped = true;
        }
        m_changed.notify_all();
    }
    std::exception_ptr Error() {
        std::lock_guard lock(m_mutex);
        return m_error;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_folders;
    std::size_t m_busy = 0;
    bool m_stopped = false;
    std::exception_ptr m_error;
};

constexpr std::size_t kWalkBatch = 1024;

// Lists one folder without following links: subfolders go to subfolders, wanted regular files
// to deliver in batches. A listing that fails part-way keeps what was read; an error of deliver
// or a cancellation ends the walk.
void ListFolder(const std::string& folder, const std::function<bool(std::string_view)>& wants,
                const std::function<void(const std::string&, std::vector<WalkedFile>&)>& deliver,
                std::vector<std::string>& subfolders, const CancellationToken& token) {
    token.ThrowIfCancellationRequested();
    posix::DirectoryStream listing;
    try {
        listing = posix::DirectoryStream::Open(folder, posix::FollowLinks::No);
    } catch (const IoError&) {
        return;  // gone, denied or turned into a link: skipped
    }
    std::vector<WalkedFile> files;
    std::uint64_t seen = 0;
    for (;;) {
        std::optional<posix::DirEntry> entry;
        try {
            entry = listing.Next();
        } catch (const IoError&) {
            break;  // a listing that fails part-way: what was read is kept, the rest skipped
        }
        if (!entry) break;
        if ((++seen & 1023) == 0) token.ThrowIfCancellationRequested();
        const posix::FileKind kind = entry->kind;
        if (kind == posix::FileKind::Directory) {
            subfolders.push_back(folder + "/" + entry->name);
            continue;
        }
        if (kind != posix::FileKind::None && kind != posix::FileKind::Regular) continue;
        if (kind == posix::FileKind::Regular && !wants(entry->name)) continue;
        std::optional<posix::FileStatus> status;
        try {
            status = posix::LstatAt(listing.Fd(), entry->name, folder + "/" + entry->name);
        } catch (const IoError&) {
            continue;
        }
        if (!status) continue;
        if (status->kind == posix::FileKind::Directory) {
            subfolders.push_back(folder + "/" + entry->name);
            continue;
        }
        if (status->kind != posix::FileKind::Regular || !wants(entry->name)) continue;
        files.push_back(WalkedFile{std::move(entry->name), static_cast<std::int64_t>(status->size)});
        if (files.size() == kWalkBatch) deliver(folder, files);  // its errors end the walk
    }
    if (!files.empty()) deliver(folder, files);
}

} // namespace

void FileSystemGcCasStore::WalkFiles(const std::string& root, const std::function<bool(std::string_view)>& wants,
                                     const std::function<void(const std::string&, const std::string&, std::int64_t)>& onFile,
                                     const CancellationToken& token, std::int32_t walkers) {
    const auto rootStatus = posix::Lstat(root);
    if (!rootStatus || rootStatus->kind != posix::FileKind::Directory) return;
    WalkQueue queue(root);
    std::mutex deliverMutex;  // onFile runs for one batch at a time
    auto deliver = [&](const std::string& folder, std::vector<WalkedFile>& files) {
        {
            std::lock_guard lock(deliverMutex);
            for (const auto& file : files) onFile(folder, file.name, file.size);
        }
        files.clear();
    };
    auto walk = [&] {
        std::vector<std::string> subfolders;
        try {
            while (auto folder = queue.Take()) {
                ListFolder(*folder, wants, deliver, subfolders, token);
                queue.Done(subfolders);
            }
        } catch (...) {
            queue.Stop(std::current_exception());
        }
    };
    if (walkers <= 1) {
        walk();
    } else {
        // Made before the walkers start: stopping them must not need memory.
        const auto cancelled = std::make_exception_ptr(OperationCanceledError());
        WorkerGroup threads([&] { queue.Stop(cancelled); });
        // Fewer when the system refuses more threads; none: this one walks alone.
        if (threads.TryStartUpTo(static_cast<std::size_t>(walkers), walk) == 0) walk();
        threads.Join();
    }
    if (auto error = queue.Error()) std::rethrow_exception(error);
}

void FileSystemGcCasStore::EnumerateAll(const std::string& workspaceRoot, std::int32_t walkers,
                                        const std::function<void(const GcCasEntry&)>& onEntry,
                                        const std::function<void(const GcCasEntry&)>& onDamaged,
                                        const std::function<void(const GcCasEntry&)>& onLeftover,
                                        const CancellationToken& token) {
    if (TextUtil::IsBlank(workspaceRoot)) throw ArgumentError("workspaceRoot is required.", "workspaceRoot");
    token.ThrowIfCancellationRequested();
    GcCasEntry entry;
    WalkFiles(
        KavelPaths::GetCasStoreRoot(workspaceRoot),
        [](std::string_view name) {
            return EndsWith(name, kChunkSuffix, false) || EndsWith(name, kDamagedSuffix, false) ||
                   ZstdCasChunkStore::IsTemporaryName(name);
        },
        [&](const std::string& folder, const std::string& name, std::int64_t size) {
            if (ZstdCasChunkStore::IsTemporaryName(name)) {
                if (onLeftover) onLeftover(GcCasEntry{{}, folder + "/" + name, size});
                return;
            }
            const bool damaged = EndsWith(name, kDamagedSuffix, false);
            const std::size_t suffix = damaged ? kDamagedSuffix.size() : kChunkSuffix.size();
            if (name.size() <= suffix && !damaged) return;  // ".zst": no id
            entry.ObjectId.assign(name, 0, name.size() - suffix);
            entry.FilePath = folder + "/" + name;
            entry.SizeBytes = size;
            if (damaged) {
                if (onDamaged) onDamaged(entry);
            } else {
                onEntry(entry);
            }
        },
        token, walkers);
}

GcDeleteOutcome FileSystemGcCasStore::Delete(const std::string&, const GcCasEntry& entry, const CancellationToken& token) {
    token.ThrowIfCancellationRequested();
    try {
        return posix::RemoveFile(entry.FilePath) ? GcDeleteOutcome{GcDeleteOutcome::Kind::Deleted, {}}
                                                 : GcDeleteOutcome{GcDeleteOutcome::Kind::Missing, {}};
    } catch (const IoError& error) {
        return GcDeleteOutcome{GcDeleteOutcome::Kind::Failed, error.Reason()};
    }
}

} // namespace kavel
