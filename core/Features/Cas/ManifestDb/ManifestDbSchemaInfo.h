#pragma once
// Which optional tables and columns a manifest database has, as probed by the reader. Older
// databases lack some columns of the current schema or still hold the per-snapshot tables
// (files, file_chunks, dirs, symlinks); each reading operation consults the flags it needs.
// A table that does not exist yields false for all of its flags.

#include <string>
#include <utility>

namespace kavel {

struct ManifestDbSchemaInfo {
    bool FilesHasPathKey = false;              // files.path_key
    bool FilesHasFileId = false;               // files.file_id
    bool FileChunksHasPathKey = false;         // file_chunks.path_key
    bool FileChunksHasFileId = false;          // file_chunks.file_id
    bool DirsHasPathKey = false;               // dirs.path_key
    bool SymlinksHasPathKey = false;           // symlinks.path_key
    bool SnapshotsHasIsWindows = false;        // snapshots.is_windows
    bool SnapshotsHasCaseSensitive = false;    // snapshots.case_sensitive
    bool SnapshotsHasStatus = false;           // snapshots.status
    bool SnapshotsHasVersion = false;          // snapshots.version
    bool SnapshotsHasSnapshotRootRel = false;  // snapshots.snapshot_root_rel
    bool SnapshotsHasCreatedUtcTicks = false;  // snapshots.created_utc_ticks
    bool SnapshotsHasRootTreeHash = false;     // snapshots.root_tree_hash
    bool SnapshotsHasFileCount = false;        // snapshots.file_count
    bool SnapshotsHasDirCount = false;         // snapshots.dir_count
    bool SnapshotsHasSymlinkCount = false;     // snapshots.symlink_count
    bool SnapshotsHasTotalBytes = false;       // snapshots.total_bytes
    bool TreesHasEntryCount = false;           // trees.entry_count
    bool TreesHasPayload = false;              // trees.payload
    bool ContentsHasBytes = false;             // contents.bytes
    bool ContentChunksHasChunkId = false;      // content_chunks.chunk_id
    bool ContentChunksHasChunkLen = false;     // content_chunks.chunk_len

    bool operator==(const ManifestDbSchemaInfo&) const = default;

    // "ManifestDbSchemaInfo { FilesHasPathKey = False, ... }"
    std::string ToString() const;
};

} // namespace kavel
