#pragma once
// One side of a tree diff: a pull-driven stream of DiffFile rows. Nothing runs before the first
// Next(); destroying the stream early releases everything its source holds.

#include "core/Features/Cas/ManifestDb/ManifestRowStream.h"
#include "core/Features/Diff/DiffFile.h"

namespace kavel {

using DiffFileStream = ManifestRowStream<DiffFile>;

} // namespace kavel
