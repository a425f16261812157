// Compact branches (goal_solving_branches.cpp), a fast path: a branch that waits on a sub-query is
// kept as a small entry in its record instead of a goal object, and made a goal again when its
// answers come. gDUVBFSolverFastPaths.mCompactBranches turns it off.
#pragma once

#include <cstdint>

#include "reasoning/solver/goal_solving.h"

namespace duv_solving {

// Whether the bindings [from, to) of `variables` each bind a variable to one of the answer's own
// terms (the very object), and where: what a branch kept as its answer makes them again from.
bool answerBound(DUVCVariables* variables, uint64_t from, uint64_t to, DUVCStatement* answer,
                 DUVTBFSolverGoalList::Bound* bound);

// Keeps a waiting branch in its compact form, in place of the goal at its position
// (DUVTWaitingBranch), when nothing but the record and the caller hold it (`holds`) and it is
// exactly its parent as it waits (a premise before, bindings, answers) plus the answers it took
// from the parent's premise on (at most DUVTWaitingBranch::kTakenMax) and the bindings those
// added. Only where the query is made again rather than kept (another label's, not a forward
// start's). `from`: the position of the compact branch the goal was made from, where it may be
// kept as its last answer after that one (UINT64_MAX: none). False when it stays as it is.
bool compactBranch(DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal, DUVCBFSolverGoal* parent, uint32_t holds,
                   uint64_t from = UINT64_MAX);

// An entry for a compact branch of `taken` answers whose bindings come from them as `wanted` says
// (the record's own layout like it), the answers not yet kept; nothing when memory runs out.
DUVTWaitingBranch* laidOutBranch(DUVCBFSolverQuery* query, const DUVTBranchLayout& wanted, uint32_t taken);

// Binds into `variables` (the parent's as they are, or a copy of them) what the compact branch's
// answers added to them: the bindings it kept, or, for a branch kept as its answer alone, the
// answer's terms at the places its page notes (for one kept after another branch, that branch's
// first, then its own answer's). False when one cannot be stored. With
// `lendAnswer`, the caller holds the branch's answer until it takes the bindings back: the
// answer's terms are lent to the table, uncounted.
bool branchBindings(const DUVTBFSolverGoalList::Waiting& branch, DUVCVariables* variables, bool lendAnswer = false);

// Makes the compact branch at the position a goal again, in its place, as it was when it went
// compact (the parent's copy, the answers and their bindings, waiting on the premise after them);
// its parent comes back in `parent` so that it may go compact again. Nothing when there is no
// compact branch there or memory runs out.
DUVCBFSolverGoal* wakeBranch(DUVCBFSolverQuery* query, uint64_t index, BUXTRef<DUVCBFSolverGoal>* parent);

// Whether a branch of the goal (walking forward from the premise it waits on) may wait compact on
// the premise after it, last or not (a sub-query made again, not kept), as far as the goal tells
// it (its direction, position and next premise, the same for every answer it branches over): in
// a record with an asker (not forwardStart).
bool compactShape(DUVTBFSolverPrivate* record, DUVCBFSolverGoal* goal);

// Notes a branch that waits on a premise after its first walk, to go compact when the outermost
// demand ends (its sub-query may still wait to go out with others meanwhile). `parent` is the
// goal it branched from, or a goal that one was made again from (the branch then keeps the
// answers taken since that goal, `from` the position of the one made again, else UINT64_MAX).
void noteBranching(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                   DUVCBFSolverGoal* parent, uint64_t from);

// The branches noted during the demand go compact where they may.
void compactBranches(DUVTBFSolverPrivate* record);

}  // namespace duv_solving
