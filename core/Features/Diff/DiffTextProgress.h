#pragma once
// Progress of the text diff: one immutable value per report, the phase enumeration, and the sink
// type that every stage (service, line index, line diff, renderer, copy of a snapshot file) reports to.

#include <cstdint>
#include <functional>
#include <string>

namespace kavel {

enum class DiffTextProgressPhase : std::int32_t {
    Resolving = 0,
    MaterializingLeft = 1,
    MaterializingRight = 2,
    IndexingLeft = 3,
    IndexingRight = 4,
    Diffing = 5,
    Rendering = 6,
    Done = 7,
};

// The member name of a phase ("Resolving", ...); the decimal value for an unknown one.
std::string ToString(DiffTextProgressPhase phase);

struct DiffTextProgress {
    DiffTextProgressPhase Phase = DiffTextProgressPhase::Resolving;
    std::int64_t CurrentBytes = 0;   // bytes written (materializing) or scanned (indexing)
    std::int64_t TotalBytes = 0;     // size of the file being copied or indexed
    std::int64_t Lines = 0;          // complete lines indexed so far
    std::int32_t Ranges = 0;         // line ranges the engine has entered
    std::int32_t Anchors = 0;        // unique-line anchors found by the engine
    std::int32_t Hunks = 0;          // hunks counted by the renderer
    std::int32_t OutputLines = 0;    // lines held by the renderer's output
    bool TimedOut = false;           // the line diff ran out of time
    bool OutputTruncated = false;    // the rendered output was cut short

    bool operator==(const DiffTextProgress&) const = default;
    std::string ToString() const;
};

// Receives progress values. An empty function means "no sink". May be called from whichever
// thread runs the stage; a sink that draws on a console serialises itself.
using DiffTextProgressSink = std::function<void(const DiffTextProgress&)>;

} // namespace kavel
