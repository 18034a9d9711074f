#pragma once
// The generated comparison of two snapshots of a space (secondary -> primary), written as one block
// (AutonoteBlock) into the primary snapshot's note. It prints nothing; errors propagate, and a
// failed or cancelled write leaves the note as it was.

#include "core/Common/Base/Cancellation.h"
#include "core/Features/Notes/AutonoteComparison.h"
#include "core/Features/Notes/AutonoteRequest.h"

namespace kavel {

class AutonoteService {
public:
    // What the block of request says: both snapshots' counts and paths from the fast snapshot
    // comparison (the older state left), with the files' sizes in the detail format. Errors:
    // FileNotFoundError "manifest.db not found: <path>", InvalidOperationError "Snapshot '<id>' not
    // found in space '<space>'." and the reader's and the comparison's errors.
    static AutonoteComparison Compare(const AutonoteRequest& request, const CancellationToken& token);

    // Compares (as Compare) and writes the block into the primary snapshot's note by request.Mode,
    // making the note first when it is missing. The user's text keeps its bytes: only the block is
    // written, in the line ends the note already uses. Errors: Compare's and NoteService's.
    static void Write(const AutonoteRequest& request, const CancellationToken& token);
};

} // namespace kavel
