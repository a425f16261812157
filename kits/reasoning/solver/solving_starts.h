// Forward starts (goal_solving_starts.cpp): a rule run from a statement that reaches the solver.
// A start that waits on a sub-query may be kept as a small entry instead of its record (a fast
// path, mCompactStarts), and answered from that entry.
#pragma once

#include <cstdint>

#include "reasoning/solver/goal_solving.h"

namespace duv_solving {

class Withdrawal;

// What a reply does to a compact start: not for it, taken from the entry, or it wakes the start.
enum class WaitReply : uint8_t { NotTaken, Taken, Wake };

// Makes a waiting forward start compact: the record leaves the records' table and an entry takes
// its place. Only where nothing else holds the record (`holds`: the references the caller knows
// of, the records' table's among them when the record is filed there) and its goal allows it.
// False when it stays a record.
bool compactStart(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, uint32_t holds);

// Wakes the compact start of that GUID: its record made again and filed in the records' table in
// place of the entry. Nothing when there is none or memory runs out (the entry stays).
DUVCBFSolverQuery* wakeStart(DUVTBFSolverPrivate* record, const uint8_t* bytes);

// Files the sub-query a compact start waits on, to be withdrawn: the premise's label and a context
// made again from the GUID and the goal's position, as the record's would be.
void fileWait(DUVTBFSolverPrivate* record, Withdrawal& withdrawal, DUVTForwardWait* wait);

// A reply to a compact start, taken from its entry where the woken record would only take the
// answer into its goal and conclude: one statement that holds, for the rule's last premise. The
// goal's bindings are made again in a table of the entry's pinning, the answer is unified into
// them, and the conclusion is made, sent and published as the goal would; the start takes one
// more (empty) position, as its record would. A reply to a position the start has not is not
// taken; an empty one changes nothing. Anything else (several statements, a premise before the
// last, a failing answer, whose failed conclusion the record must hold) wakes the start.
WaitReply answerWait(DUVTBFSolverPrivate* record, DUVTForwardWait* wait, uint64_t index, BUXCObjectArray* statements);

}  // namespace duv_solving
