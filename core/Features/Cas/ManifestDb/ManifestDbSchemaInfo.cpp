/*
 * Turns the probed schema flags into one line of readable text by walking a local table of names
 * and values.
 */
#include "core/Features/Cas/ManifestDb/ManifestDbSchemaInfo.h"

namespace kavel {

std::string ManifestDbSchemaInfo::ToString() const {
    // Listed by hand in declaration order. The defaulted operator== picks up a new flag by itself,
    // but this table does not: a flag left out here would let two unequal values print the same
    // text.
    const std::pair<const char*, bool> members[] = {
        {"FilesHasPathKey", FilesHasPathKey},
        {"FilesHasFileId", FilesHasFileId},
        {"FileChunksHasPathKey", FileChunksHasPathKey},
        {"FileChunksHasFileId", FileChunksHasFileId},
        {"DirsHasPathKey", DirsHasPathKey},
        {"SymlinksHasPathKey", SymlinksHasPathKey},
        {"SnapshotsHasIsWindows", SnapshotsHasIsWindows},
        {"SnapshotsHasCaseSensitive", SnapshotsHasCaseSensitive},
        {"SnapshotsHasStatus", SnapshotsHasStatus},
        {"SnapshotsHasVersion", SnapshotsHasVersion},
        {"SnapshotsHasSnapshotRootRel", SnapshotsHasSnapshotRootRel},
        {"SnapshotsHasCreatedUtcTicks", SnapshotsHasCreatedUtcTicks},
        {"SnapshotsHasRootTreeHash", SnapshotsHasRootTreeHash},
        {"SnapshotsHasFileCount", SnapshotsHasFileCount},
        {"SnapshotsHasDirCount", SnapshotsHasDirCount},
        {"SnapshotsHasSymlinkCount", SnapshotsHasSymlinkCount},
        {"SnapshotsHasTotalBytes", SnapshotsHasTotalBytes},
        {"TreesHasEntryCount", TreesHasEntryCount},
        {"TreesHasPayload", TreesHasPayload},
        {"ContentsHasBytes", ContentsHasBytes},
        {"ContentChunksHasChunkId", ContentChunksHasChunkId},
        {"ContentChunksHasChunkLen", ContentChunksHasChunkLen},
    };
    std::string text = "ManifestDbSchemaInfo { ";
    bool first = true;
    for (const auto& [name, value] : members) {
        // The separator goes before each member except the first, so none trails: "FilesHasPathKey
        // = False, FilesHasFileId = True".
        if (!first) text += ", ";
        first = false;
        text += name;
        text += " = ";
        // Spelled out as words, since appending the bool itself would add a character with code 0
        // or 1.
        text += value ? "True" : "False";
    }
    text += " }";
    return text;
}

} // namespace kavel
