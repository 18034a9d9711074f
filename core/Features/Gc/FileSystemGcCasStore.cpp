#include "core/Features/Gc/FileSystemGcCasStore.h"

#include <cstring>
#include <vector>

#include "core/Common/Errors.h"
#include "core/Common/KavelPaths.h"
#include "core/Common/Posix/PosixDirectory.h"
#include "core/Common/TextUtil.h"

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

void FileSystemGcCasStore::WalkFiles(const std::string& root, const std::function<bool(std::string_view)>& wants,
                                     const std::function<void(const std::string&, const std::string&, std::int64_t)>& onFile,
                                     const CancellationToken& token) {
    const auto rootStatus = posix::Lstat(root);
    if (!rootStatus || rootStatus->kind != posix::FileKind::Directory) return;
    std::vector<std::string> stack;
    stack.reserve(256);
    stack.push_back(root);
    std::uint64_t seen = 0;
    while (!stack.empty()) {
        const std::string folder = std::move(stack.back());
        stack.pop_back();
        token.ThrowIfCancellationRequested();
        posix::DirectoryStream listing;
        try {
            listing = posix::DirectoryStream::Open(folder, posix::FollowLinks::No);
        } catch (const IoError&) {
            continue;  // gone, denied or turned into a link: skipped
        }
        try {
            while (auto entry = listing.Next()) {
                if ((++seen & 1023) == 0) token.ThrowIfCancellationRequested();
                posix::FileKind kind = entry->kind;
                const bool wanted = kind != posix::FileKind::Directory && wants(entry->name);
                if (kind == posix::FileKind::Directory) {
                    stack.push_back(folder + "/" + entry->name);
                    continue;
                }
                if (kind != posix::FileKind::None && kind != posix::FileKind::Regular) continue;
                if (kind == posix::FileKind::None || wanted) {
                    std::optional<posix::FileStatus> status;
                    try {
                        status = posix::LstatAt(listing.Fd(), entry->name, folder + "/" + entry->name);
                    } catch (const IoError&) {
                        continue;
                    }
                    if (!status) continue;
                    if (status->kind == posix::FileKind::Directory) {
                        stack.push_back(folder + "/" + entry->name);
                        continue;
                    }
                    if (status->kind != posix::FileKind::Regular || !wants(entry->name)) continue;
                    onFile(folder, entry->name, static_cast<std::int64_t>(status->size));
                }
            }
        } catch (const OperationCanceledError&) {
            throw;
        } catch (const IoError&) {
            // A listing that fails part-way: what was read is kept, the rest skipped.
        }
    }
}

void FileSystemGcCasStore::EnumerateAll(const std::string& workspaceRoot,
                                        const std::function<void(const GcCasEntry&)>& onEntry,
                                        const std::function<void(const GcCasEntry&)>& onDamaged,
                                        const CancellationToken& token) {
    if (TextUtil::IsBlank(workspaceRoot)) throw ArgumentError("workspaceRoot is required.", "workspaceRoot");
    token.ThrowIfCancellationRequested();
    GcCasEntry entry;
    WalkFiles(
        KavelPaths::GetCasStoreRoot(workspaceRoot),
        [](std::string_view name) { return EndsWith(name, kChunkSuffix, false) || EndsWith(name, kDamagedSuffix, false); },
        [&](const std::string& folder, const std::string& name, std::int64_t size) {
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
        token);
}

GcDeleteOutcome FileSystemGcCasStore::Delete(const std::string&, const GcCasEntry& entry, const CancellationToken& token) {
    token.ThrowIfCancellationRequested();
    try {
        return posix::RemoveFile(entry.FilePath) ? GcDeleteOutcome{GcDeleteOutcome::Kind::Deleted, {}}
                                                 : GcDeleteOutcome{GcDeleteOutcome::Kind::Missing, {}};
    } catch (const IoError& error) {
        std::string reason = error.ErrorNumber() != 0 ? std::string(std::strerror(error.ErrorNumber())) : error.what();
        return GcDeleteOutcome{GcDeleteOutcome::Kind::Failed, std::move(reason)};
    }
}

} // namespace kavel
