// ManifestDbReader: external tree objects (payloads above 4 MiB kept in the tree object store
// next to the database instead of in the `trees` table).

#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"

#include "core/Common/Errors.h"

namespace kavel {

std::shared_ptr<ZstdTreeObjectStore> ManifestDbReader::GetTreeStoreOrThrow() {
    throw NotSupportedError("External tree objects are not available yet.");
}

std::unique_ptr<IReadStream> ManifestDbReader::OpenExternalTreeStream(const std::string&) {
    throw NotSupportedError("External tree objects are not available yet.");
}

std::vector<std::uint8_t> ManifestDbReader::LoadExternalTree(const std::string&, const CancellationToken&) {
    throw NotSupportedError("External tree objects are not available yet.");
}

} // namespace kavel
