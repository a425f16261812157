// Forward starts (goal_solving_starts.cpp): a rule run from a statement that reaches the solver.
// A start that waits on a sub-query may be kept as a small entry instead of its record (a fast
// path, mCompactStarts), and answered from that entry.
#pragma once

#include <cstdint>

#include "reasoning/solver/goal_solving.h"

namespace duv_solving {

class Withdrawal;

// What a reply does to a compact forward start.
enum class WaitReply : uint8_t { NotTaken, Taken, Wake };

// Keeps a waiting forward start in its compact form instead of its record, when nothing else
// holds the record (`holds`: the references the caller knows of, the records' table's among
// them when the record is filed there) and its goal allows it; the record leaves the records'
// table. False when it stays as it is.
bool compactStart(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, uint32_t holds);

// The record of a compact forward start made again, filed in the records' table in place of the
// compact entry; nothing when there is none or memory runs out (the entry stays).
DUVCBFSolverQuery* wakeStart(DUVTBFSolverPrivate* record, const uint8_t* bytes);

// Files the query a compact forward start waits on, to be withdrawn: the premise's label and a
// context made again from the GUID and the goal's position, as a record's would be.
void fileWait(DUVTBFSolverPrivate* record, Withdrawal& withdrawal, DUVTForwardWait* wait);

// A reply to a compact forward start, answered from its entry where the record made again would
// only take the answer into its waiting goal and conclude: one statement for the rule's last
// premise that holds (a reply to a position the start has not is not taken, an empty one changes
// nothing). The goal's bindings are made again in a table of the entry's pinning, the answer
// unified into them and the conclusion made, sent and published as the record's goal would; the
// start takes one more (empty) position, as the goal's record would. Anything else (several
// statements, a premise before the last, a failing answer whose failed conclusion the record must
// hold) wakes the record.
WaitReply answerWait(DUVTBFSolverPrivate* record, DUVTForwardWait* wait, uint64_t index, BUXCObjectArray* statements);

}  // namespace duv_solving
