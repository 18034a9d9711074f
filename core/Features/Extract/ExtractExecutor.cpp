#include "core/Features/Extract/ExtractExecutor.h"

#include "core/Common/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/TextUtil.h"

namespace kavel {

namespace {

// root + "/" + the segments (no separator doubled after a root ending in '/').
std::string JoinBelow(const std::string& root, const std::vector<std::string>& segments) {
    std::string path = root;
    for (const auto& segment : segments) {
        if (path.empty() || path.back() != '/') path += '/';
        path += segment;
    }
    return path;
}

// The full path of a file or link: the relative path is checked, and the folders above it are
// created (see EnsureFolders). emptyMessage is the error for an empty relative path.
std::string PrepareLeafPath(const std::string& outputRoot, std::string_view relativePath, const char* emptyMessage) {
    auto segments = ExtractExecutor::SplitRelativePath(relativePath);
    if (segments.empty()) throw InvalidDataError(emptyMessage);
    ExtractExecutor::EnsureFolders(outputRoot, segments, segments.size() - 1);
    return JoinBelow(outputRoot, segments);
}

} // namespace

ExtractExecutor::ExtractExecutor(std::shared_ptr<IChunkStore> chunkStore, bool caseSensitive)
    : m_chunkStore(std::move(chunkStore)), m_caseSensitive(caseSensitive) {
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
        if (segment.empty() || segment == "." || segment == ".." || segment.find('\0') != std::string_view::npos) {
            throw InvalidDataError("Invalid relative path (bad segment): '" + std::string(relativePath) + "'.");
        }
        segments.emplace_back(segment);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return segments;
}

std::string ExtractExecutor::BuildTargetPath(const std::string& root, std::string_view relativePath) {
    return JoinBelow(root, SplitRelativePath(relativePath));
}

void ExtractExecutor::EnsureFolders(const std::string& root, const std::vector<std::string>& segments,
                                    std::size_t count) {
    std::string path = root;
    for (std::size_t i = 0; i < count && i < segments.size(); ++i) {
        if (path.empty() || path.back() != '/') path += '/';
        path += segments[i];
        auto status = posix::Lstat(path);
        // Another worker may create the same folder at the same moment: then look once more.
        if (!status && !posix::MakeDirectory(path)) status = posix::Lstat(path);
        else if (!status) continue;
        if (!status || status->kind != posix::FileKind::Directory) {
            throw IoError("Cannot create folder '" + path +
                          "' because a link or file stands where a folder is expected.");
        }
    }
}

void ExtractExecutor::ExecuteOneDirectory(std::string_view relativePath, const std::string& outputRoot) const {
    if (outputRoot.empty()) throw ArgumentNullError("outputRoot");
    auto segments = SplitRelativePath(relativePath);
    EnsureFolders(outputRoot, segments, segments.size());
}

// The open target file of one write.
class ExtractExecutor::FileSink {
public:
    FileSink(const std::string& outputRoot, std::string_view relativePath, bool createNew) {
        if (outputRoot.empty()) throw ArgumentNullError("outputRoot");
        m_path = PrepareLeafPath(outputRoot, relativePath, "Invalid relative path (empty) for a file.");
        m_fd = posix::OpenFile(m_path, createNew ? posix::OpenMode::CreateNew : posix::OpenMode::CreateOrTruncate,
                               0644, posix::FollowLinks::No);
    }
    void Append(const std::vector<std::uint8_t>& bytes) {
        if (!bytes.empty()) posix::WriteAll(m_fd.Get(), bytes.data(), bytes.size(), m_path);
    }

private:
    std::string m_path;
    posix::UniqueFd m_fd;
};

void ExtractExecutor::ExecuteOneFile(const CompactManifestFile& file, const std::string& outputRoot,
                                     const CancellationToken& token) const {
    if (!file.ChunkHashes) {
        throw InvalidDataError("Invalid manifest DB state: ChunkHashes is null. RelativePath='" + file.RelativePath +
                               "'.");
    }
    token.ThrowIfCancellationRequested();
    FileSink sink(outputRoot, file.RelativePath, m_caseSensitive);
    for (const auto& chunkId : *file.ChunkHashes) {
        token.ThrowIfCancellationRequested();
        if (TextUtil::IsBlank(chunkId)) {
            throw InvalidDataError("Invalid manifest DB state: chunk_id is null/empty. RelativePath='" +
                                   file.RelativePath + "'.");
        }
        sink.Append(m_chunkStore->LoadChunk(chunkId, token));
    }
}

void ExtractExecutor::ExecuteOneHugeFile(const std::string& relativePath, BoundedQueue<std::string>& chunkIds,
                                         const std::string& outputRoot, const CancellationToken& token) const {
    token.ThrowIfCancellationRequested();
    FileSink sink(outputRoot, relativePath, m_caseSensitive);
    while (auto chunkId = chunkIds.Pop(token)) {
        if (TextUtil::IsBlank(*chunkId)) {
            throw InvalidDataError("Invalid manifest DB state: chunk_id is null/empty. RelativePath='" + relativePath +
                                   "'.");
        }
        sink.Append(m_chunkStore->LoadChunk(*chunkId, token));
    }
    if (auto error = chunkIds.Error()) std::rethrow_exception(error);
}

bool ExtractExecutor::PathLexistsBestEffort(const std::string& path) noexcept {
    try {
        return posix::Lstat(path).has_value();
    } catch (...) {
        return false;
    }
}

void ExtractExecutor::ExecuteOneSymlink(const ManifestSymlink& link, const std::string& outputRoot,
                                        const CancellationToken& token) const {
    if (outputRoot.empty()) throw ArgumentNullError("outputRoot");
    token.ThrowIfCancellationRequested();
    const std::string path =
        PrepareLeafPath(outputRoot, link.RelativePath, "Invalid relative path (empty) for a symbolic link.");
    if (PathLexistsBestEffort(path)) {
        throw IoError("Cannot create symlink because the path already exists: '" + path + "'");
    }
    const std::string kind = link.Kind.empty() ? "unknown" : link.Kind;
    try {
        // The target text goes to the system unchanged; a POSIX link has no file/folder kind.
        posix::CreateSymlink(link.Target, path);
    } catch (const IoError&) {
        throw IoError("Failed to create symlink '" + path + "' -> '" + link.Target + "'. Kind='" + kind + "'.");
    } catch (const NotSupportedError&) {
        throw IoError("Failed to create symlink '" + path + "' -> '" + link.Target + "'. Kind='" + kind + "'.");
    }
}

} // namespace kavel
