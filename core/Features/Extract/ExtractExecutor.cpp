/*
 * Rebuilds files, folders and symbolic links of a snapshot below an output root. The Execute
 * methods first turn a relative path into checked segments, create the folders above the item, and
 * then write it; the Write methods skip that step and take a target whose folder already exists.
 * File content flows from the chunk store through AppendChunk into a FileSink, while the caller
 * keeps a running byte total that must equal the recorded length before the sink is completed. The
 * calls on one executor share its set of known folders, which is locked so that concurrent workers
 * can use it.
 */
#include "core/Features/Extract/ExtractExecutor.h"

#include <algorithm>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixBeneath.h"
#include "core/Common/Posix/PosixDirectory.h"
#include "core/Common/Posix/PosixHost.h"
#include "core/Common/Posix/PosixSync.h"
#include "core/Common/Text/PathText.h"
#include "core/Common/Text/TextUtil.h"

namespace kavel {

namespace {

// The chunks of a file hold its bytes exactly: a list that does not (rows of another content, or a
// row missing, named by a damaged index) never becomes the file.
[[noreturn]] void ThrowLengthMismatch(const std::string& relativePath, std::uint64_t written, std::int64_t bytes) {
    // With a recorded length of 10, chunks of 6 and 6 bytes give "more than its bytes=10", and a
    // single chunk of 6 gives "6 of its bytes=10". The total is cast to signed so that a negative
    // recorded length also takes the "more than" wording.
    throw InvalidDataError("Invalid manifest DB state: the chunks of the file hold " +
                           (static_cast<std::int64_t>(written) > bytes ? std::string("more than ")
                                                                        : std::to_string(written) + " of ") +
                           "its bytes=" + std::to_string(bytes) + ". RelativePath='" + relativePath + "'.");
}

// Called after each chunk, so an overlong list stops at the chunk that crosses the length instead
// of filling the disk. A negative length passes here, and ThrowIfLengthDiffers refuses it once the
// chunks have ended.
void ThrowIfLongerThan(const std::string& relativePath, std::uint64_t written, std::int64_t bytes) {
    if (bytes >= 0 && written > static_cast<std::uint64_t>(bytes)) ThrowLengthMismatch(relativePath, written, bytes);
}

// The final check, made before the sink is completed. The sign is tested first because a negative
// length cast to unsigned would become a huge valid-looking number.
void ThrowIfLengthDiffers(const std::string& relativePath, std::uint64_t written, std::int64_t bytes) {
    if (bytes < 0 || written != static_cast<std::uint64_t>(bytes)) ThrowLengthMismatch(relativePath, written, bytes);
}


// root + "/" + the segments (no separator doubled after a root ending in '/').
std::string JoinBelow(const std::string& root, const std::vector<std::string>& segments) {
    std::string path = root;
    for (const auto& segment : segments) {
        // The root "/" with segments "a" and "b" gives "/a/b", and "/out" gives "/out/a/b".
        if (path.empty() || path.back() != '/') path += '/';
        path += segment;
    }
    return path;
}

// The full path of a file or link: the relative path is checked, and the folders above it are
// created (see EnsureFolders). emptyMessage is the error for an empty relative path.
std::string PrepareLeafPath(const std::string& outputRoot, std::string_view relativePath, const char* emptyMessage,
                            ExtractExecutor::KnownFolders* known) {
    // The whole path is validated before the first folder is made, so a bad segment anywhere in it
    // leaves nothing behind on disk.
    auto segments = ExtractExecutor::SplitRelativePath(relativePath);
    // Must come before the next line, where size() - 1 of an empty list would wrap around to a
    // huge count.
    if (segments.empty()) throw InvalidDataError(emptyMessage);
    ExtractExecutor::EnsureFolders(outputRoot, segments, segments.size() - 1, known);
    return JoinBelow(outputRoot, segments);
}

} // namespace

ExtractExecutor::ExtractExecutor(std::shared_ptr<IChunkStore> chunkStore, bool caseSensitive)
    : m_chunkStore(std::move(chunkStore)), m_caseSensitive(caseSensitive) {
    // Tests the member, since the parameter was moved from in the initialiser list and is empty by
    // now.
    if (!m_chunkStore) throw ArgumentNullError("chunkStore");
}

std::vector<std::string> ExtractExecutor::SplitRelativePath(std::string_view relativePath) {
    std::vector<std::string> segments;
    if (relativePath.empty()) return segments;
    if (relativePath.front() == '/') {
        throw InvalidDataError("Invalid relative path (rooted): '" + std::string(relativePath) + "'.");
    }
    std::size_t start = 0;
    while (true) {
        std::size_t slash = relativePath.find('/', start);
        std::string_view segment = relativePath.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                                             : slash - start);
        // Since pieces between slashes are taken as they stand, "a//b" and "a/" both yield an
        // empty segment and are refused. For "a/" the search resumes at the end of the text, where
        // substr is still valid and returns an empty view.
        if (segment.empty() || segment == "." || segment == ".." || segment.find('\0') != std::string_view::npos) {
            throw InvalidDataError("Invalid relative path (bad segment): '" + std::string(relativePath) + "'.");
        }
        segments.emplace_back(segment);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return segments;
}

// Pure text work: it validates and joins, but neither looks at the disk nor creates folders,
// unlike PrepareFilePath.
std::string ExtractExecutor::BuildTargetPath(const std::string& root, std::string_view relativePath) {
    return JoinBelow(root, SplitRelativePath(relativePath));
}

// Contains and Add lock separately, so two workers can both miss the same folder and both check
// it. That costs a repeated lstat only, because adding a path twice changes nothing.
bool ExtractExecutor::KnownFolders::Contains(const std::string& path) const {
    std::lock_guard lock(m_mutex);
    return m_paths.count(path) != 0;
}

void ExtractExecutor::KnownFolders::Add(std::string path) {
    std::lock_guard lock(m_mutex);
    m_paths.insert(std::move(path));
}

void ExtractExecutor::EnsureFolders(const std::string& root, const std::vector<std::string>& segments,
                                    std::size_t count, KnownFolders* known) {
    // A count of zero, as for a file directly below the root, returns without touching the disk.
    // The root itself is neither checked nor created here.
    count = std::min(count, segments.size());
    if (count == 0) return;
    std::string path = root;
    std::size_t first = 0;
    if (known) {
        // Folders come parent first: the folder itself or its parent is usually known already.
        std::string parent = root;
        // For root "/out", segments a, b, c and count 2, parent becomes "/out/a" and full becomes
        // "/out/a/b". If full is known there is nothing to do; if only parent is known, the loop
        // below starts at index 1 and checks just "b"; otherwise it walks from "a".
        for (std::size_t i = 0; i + 1 < count; ++i) {
            if (parent.empty() || parent.back() != '/') parent += '/';
            parent += segments[i];
        }
        std::string full = parent;
        if (full.empty() || full.back() != '/') full += '/';
        full += segments[count - 1];
        if (known->Contains(full)) return;
        // With a count of 1 the parent is the root, which this method never adds to the known
        // folders, so the lookup is skipped.
        if (count > 1 && known->Contains(parent)) {
            path = std::move(parent);
            first = count - 1;
        }
    }
    for (std::size_t i = first; i < count; ++i) {
        if (path.empty() || path.back() != '/') path += '/';
        path += segments[i];
        // Lstat describes a link itself and not what it points to, so a link to a folder fails the
        // Directory test below. An entry already there goes straight to that test, a folder made
        // here skips it, and a lost race is looked up again and then tested like an existing
        // entry.
        auto status = posix::Lstat(path);
        // Another worker may create the same folder at the same moment: then look once more.
        if (!status && !posix::MakeDirectory(path)) status = posix::Lstat(path);
        else if (!status) {
            if (known) known->Add(path);
            continue;
        }
        if (!status || status->kind != posix::FileKind::Directory) {
            throw IoError("Cannot create folder '" + path +
                          "' because a link or file stands where a folder is expected.");
        }
        // Reached in order from the top, after the folders above have passed. EnsureFolders relies
        // on this when it starts below a known parent without checking higher up.
        if (known) known->Add(path);
    }
}

void ExtractExecutor::ExecuteOneDirectory(std::string_view relativePath, const std::string& outputRoot) const {
    // An empty root has to be refused here, because joining "a" to it would give "/a" at the top
    // of the file system.
    if (outputRoot.empty()) throw ArgumentNullError("outputRoot");
    auto segments = SplitRelativePath(relativePath);
    EnsureFolders(outputRoot, segments, segments.size(), &m_knownFolders);
}

std::string ExtractExecutor::PrepareFilePath(const std::string& root, std::string_view relativePath,
                                             KnownFolders* known) {
    if (root.empty()) throw ArgumentNullError("outputRoot");
    return PrepareLeafPath(root, relativePath, "Invalid relative path (empty) for a file.", known);
}

// The open file of one write. With a temporary name, the file is moved to its final path by
// Complete; a sink that is not completed removes its temporary file. The temporary file is made
// and moved inside the open folder of both names, so its longer name never makes a path longer
// than the final one.
class ExtractExecutor::FileSink {
public:
    // createNew matters only when writing straight to Path. With a temporary name the file must
    // always be new, and Complete refuses an existing target whatever createNew says. If opening
    // fails, the constructor throws and the destructor does not run, so a file that already held
    // the temporary name is not deleted.
    FileSink(ExtractExecutor::FileTarget target, bool createNew) : m_target(std::move(target)) {
        if (m_target.TempPath.empty()) {
            m_fd = posix::OpenFile(m_target.Path,
                                   createNew ? posix::OpenMode::CreateNew : posix::OpenMode::CreateOrTruncate, 0644,
                                   posix::FollowLinks::No);
        } else {
            // The folder stays open for the sink's whole life, so creating, renaming and removing
            // the temporary file all act on this same folder, even if its path comes to name
            // something else meanwhile.
            m_folder = posix::OpenDirectory(PathText::GetDirectoryName(m_target.Path), posix::FollowLinks::No);
            m_fd = posix::OpenFileAt(m_folder.Get(), NameOf(m_target.TempPath), posix::OpenMode::CreateNew, 0644,
                                     m_target.TempPath);
        }
    }
    ~FileSink() {
        // Only a temporary file is removed. Without a temporary name, an interrupted write leaves
        // at Path the bytes written so far.
        if (!m_completed && !m_target.TempPath.empty()) {
            m_fd = posix::UniqueFd();
            try {
                posix::UnlinkAt(m_folder.Get(), NameOf(m_target.TempPath), false, m_target.TempPath);
            } catch (...) {
                // called from a destructor, maybe while the write's own error unwinds: that one is reported
            }
        }
    }
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    void Append(const std::vector<std::uint8_t>& bytes) {
        if (!bytes.empty()) posix::WriteAll(m_fd.Get(), bytes.data(), bytes.size(), WritingPath());
    }
    void Complete() {
        // The bytes on disk before the file gets its name: a power loss never leaves Path empty or
        // short (a move onto a free name does not flush the file on every file system).
        if (!m_target.TempPath.empty()) posix::FlushFileData(m_fd.Get(), m_target.TempPath);
        m_fd = posix::UniqueFd();
        // Without a temporary name the first operand is false and no rename is tried. When the
        // target exists, the throw leaves m_completed false, so the destructor still removes the
        // temporary file.
        if (!m_target.TempPath.empty() &&
            posix::RenameNoReplaceAt(m_folder.Get(), NameOf(m_target.TempPath), m_folder.Get(), NameOf(m_target.Path),
                                     m_target.Path, m_target.TempPath) == posix::RenameResult::TargetExists) {
            throw IoError("Cannot write '" + m_target.Path + "' because something else appeared there.");
        }
        m_completed = true;
    }

private:
    // "/out/a/f.txt" gives "f.txt". Without a slash, rfind returns npos, and adding 1 wraps to 0,
    // which keeps the whole text.
    static std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }
    const std::string& WritingPath() const { return m_target.TempPath.empty() ? m_target.Path : m_target.TempPath; }

    ExtractExecutor::FileTarget m_target;
    posix::UniqueFd m_folder;  // the folder of Path and TempPath, with a temporary name only
    posix::UniqueFd m_fd;
    // Set as the last step of Complete; until then the destructor treats the temporary file as
    // abandoned.
    bool m_completed = false;
};

std::size_t ExtractExecutor::AppendChunk(FileSink& sink, const std::string& relativePath, const std::string& chunkId,
                                         std::int32_t expectedLength, const CancellationToken& token,
                                         const BytesWritten& onBytes) const {
    token.ThrowIfCancellationRequested();
    if (TextUtil::IsBlank(chunkId)) {
        throw InvalidDataError("Invalid manifest DB state: chunk_id is null/empty. RelativePath='" + relativePath +
                               "'.");
    }
    // A recorded length of 4096 caps the load at 4096 bytes. Zero or less means the length is
    // unknown, and the general cap applies.
    const std::uint64_t cap =
        expectedLength > 0 ? static_cast<std::uint64_t>(expectedLength) : kUnknownChunkLengthCap;
    const auto bytes = m_chunkStore->LoadChunk(chunkId, cap, ChunkCheck::Id, token);
    sink.Append(bytes);
    if (onBytes) onBytes(static_cast<std::int64_t>(bytes.size()));
    // The size actually loaded, not the recorded one, so the callers' totals count real bytes. A
    // chunk shorter than recorded is not refused here but shows up as a file that is too short.
    return bytes.size();
}

void ExtractExecutor::ExecuteOneFile(const CompactManifestFile& file, const std::string& outputRoot,
                                     const CancellationToken& token, const BytesWritten& onBytes) const {
    // Checked before PrepareFilePath so that a broken entry creates no folders. WriteFile repeats
    // the check because it can be called directly.
    if (!file.ChunkHashes) {
        throw InvalidDataError("Invalid manifest DB state: ChunkHashes is null. RelativePath='" + file.RelativePath +
                               "'.");
    }
    token.ThrowIfCancellationRequested();
    // The empty TempPath selects writing straight to the final path, with no flush and no rename.
    WriteFile(file, FileTarget{PrepareFilePath(outputRoot, file.RelativePath, &m_knownFolders), {}}, token, onBytes);
}

void ExtractExecutor::WriteFile(const CompactManifestFile& file, const FileTarget& target,
                                const CancellationToken& token, const BytesWritten& onBytes) const {
    if (!file.ChunkHashes) {
        throw InvalidDataError("Invalid manifest DB state: ChunkHashes is null. RelativePath='" + file.RelativePath +
                               "'.");
    }
    token.ThrowIfCancellationRequested();
    const auto& ids = *file.ChunkHashes;
    // Lengths are used only if they pair up one to one with the ids. With 3 ids and 2 lengths,
    // none is used, and every chunk is loaded under the cap for unknown lengths.
    const auto* lengths = file.ChunkLengths && file.ChunkLengths->size() == ids.size() ? file.ChunkLengths.get()
                                                                                         : nullptr;
    // Opened before the loop, so a file with no chunks and a length of 0 is still created as an
    // empty file.
    FileSink sink(target, m_caseSensitive);
    std::uint64_t written = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        written += AppendChunk(sink, file.RelativePath, ids[i], lengths ? (*lengths)[i] : 0, token, onBytes);
        ThrowIfLongerThan(file.RelativePath, written, file.Bytes);
    }
    // Has to precede Complete, which would otherwise give a short file its final name.
    ThrowIfLengthDiffers(file.RelativePath, written, file.Bytes);
    sink.Complete();
}

void ExtractExecutor::ExecuteOneHugeFile(const std::string& relativePath, std::int64_t bytes,
                                         BoundedQueue<ManifestContentChunkRow>& chunks, const std::string& outputRoot,
                                         const CancellationToken& token, const BytesWritten& onBytes) const {
    token.ThrowIfCancellationRequested();
    WriteHugeFile(relativePath, bytes, chunks,
                  FileTarget{PrepareFilePath(outputRoot, relativePath, &m_knownFolders), {}}, token, onBytes);
}

void ExtractExecutor::WriteHugeFile(const std::string& relativePath, std::int64_t bytes,
                                    BoundedQueue<ManifestContentChunkRow>& chunks, const FileTarget& target,
                                    const CancellationToken& token, const BytesWritten& onBytes) const {
    token.ThrowIfCancellationRequested();
    FileSink sink(target, m_caseSensitive);
    std::uint64_t written = 0;
    // Pop waits for the producer and gives nothing once the queue is closed and drained, which
    // ends the loop for a normal end and for a producer error alike.
    while (auto chunk = chunks.Pop(token)) {
        written += AppendChunk(sink, relativePath, chunk->ChunkId, chunk->ChunkLen, token, onBytes);
        ThrowIfLongerThan(relativePath, written, bytes);
    }
    // Asked before the length check: a producer that failed midway usually leaves too few bytes,
    // and its own error says more than a length mismatch would.
    if (auto error = chunks.Error()) std::rethrow_exception(error);
    ThrowIfLengthDiffers(relativePath, written, bytes);
    sink.Complete();
}

bool ExtractExecutor::PathLexistsBestEffort(const std::string& path) noexcept {
    try {
        return posix::Lstat(path).has_value();
    } catch (...) {
        // A path that cannot be examined counts as free. ExecuteOneSymlink then goes on to create
        // the link, and that call reports the real problem.
        return false;
    }
}

void ExtractExecutor::ExecuteOneSymlink(const ManifestSymlink& link, const std::string& outputRoot,
                                        const CancellationToken& token) const {
    if (outputRoot.empty()) throw ArgumentNullError("outputRoot");
    token.ThrowIfCancellationRequested();
    const std::string path =
        PrepareLeafPath(outputRoot, link.RelativePath, "Invalid relative path (empty) for a symbolic link.",
                        &m_knownFolders);
    // Gives the common case a clear message. An item that appears after this check still makes the
    // creation below fail, since the system does not replace an existing path with a link.
    if (PathLexistsBestEffort(path)) {
        throw IoError("Cannot create symlink because the path already exists: '" + path + "'");
    }
    const std::string kind = link.Kind.empty() ? "unknown" : link.Kind;
    const std::string failed = "Failed to create symlink '" + path + "' -> '" + link.Target + "'. Kind='" + kind + "'.";
    // The cause in the system's own words ("Function not implemented"); the error itself inside.
    auto withReason = [&failed](std::string reason) {
        if (reason.empty() || reason.back() != '.') reason += '.';
        return failed + " Reason: " + reason;
    };
    try {
        // The target text goes to the system unchanged; a POSIX link has no file/folder kind.
        posix::CreateSymlink(link.Target, path);
    } catch (const IoError& error) {
        // Thrown from inside the handler, so the original error is nested in the new one, and its
        // error number is carried over for callers that test it.
        std::throw_with_nested(IoError(withReason(error.Reason()), error.ErrorNumber()));
    } catch (const NotSupportedError& error) {
        std::throw_with_nested(IoError(withReason(error.what())));
    }
}

} // namespace kavel
