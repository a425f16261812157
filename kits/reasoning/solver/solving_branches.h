// Compact branches (goal_solving_branches.cpp), a fast path: a branch that waits on a sub-query is
// kept as a small entry in its record instead of a goal object, and made a goal again when its
// answers come. gDUVBFSolverFastPaths.mCompactBranches turns it off.
#pragma once

#include <cstdint>

#include "reasoning/solver/goal_solving.h"

namespace duv_solving {

// Whether each of the bindings [from, to) of `variables` binds a variable to one of the answer's
// own terms (the very object); if so, `bound` says which term binds which variable. A branch kept
// as its answer alone makes its bindings again from that.
bool answerBound(DUVCVariables* variables, uint64_t from, uint64_t to, DUVCStatement* answer,
                 DUVTBFSolverGoalList::Bound* bound);

// Makes the waiting goal compact, in place of the goal at its position. It must be held by
// nothing but its record and the caller (`holds` references in all), and be exactly its parent
// plus the answers it took from the parent's premise on (at most DUVTWaitingBranch::kTakenMax)
// and the bindings those added. Its pending sub-query must be one that is made again, not kept
// (another label's; a forward start's goals never go compact). `from`: the position of the
// compact branch the goal was woken from, after which it may be kept as its last answer alone
// (UINT64_MAX: none). False when it stays a goal.
bool compactBranch(DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal, DUVCBFSolverGoal* parent, uint32_t holds,
                   uint64_t from = UINT64_MAX);

// An entry for a compact branch of `taken` answers whose bindings come from those answers as
// `wanted` says (it names the record's own layout like it); the caller fills in the answers.
// Nothing when memory runs out.
DUVTWaitingBranch* laidOutBranch(DUVCBFSolverQuery* query, const DUVTBranchLayout& wanted, uint32_t taken);

// Binds into `variables` (the parent's, or a copy of them) what the compact branch's answers
// added: the bindings it kept, or, for a branch kept as its answer alone, the answer's terms at
// the places its page notes (for one kept after another branch: that branch's bindings, then its
// own answer's). False when one cannot be stored. With `lendAnswer`, the caller holds the
// branch's answer until it takes the bindings back, so the terms are lent to the table without
// counting them.
bool branchBindings(const DUVTBFSolverGoalList::Waiting& branch, DUVCVariables* variables, bool lendAnswer = false);

// Wakes the compact branch at the position: a goal again in its place, as it was when it went
// compact (a copy of the parent with the answers and their bindings, waiting on the premise after
// them). Its parent comes back in `parent`, so that it may go compact again. Nothing when there is
// no compact branch there or memory runs out.
DUVCBFSolverGoal* wakeBranch(DUVCBFSolverQuery* query, uint64_t index, BUXTRef<DUVCBFSolverGoal>* parent);

// Whether a branch of the goal may wait compact on the premise after the goal's: the goal walks
// forward, and that premise is asked of another label (its sub-query made again, not kept). The
// answer is the same for every answer the goal branches over. The caller checks that the record
// is not a forward start.
bool compactShape(DUVTBFSolverPrivate* record, DUVCBFSolverGoal* goal);

// Notes a branch that started waiting on a premise, to go compact when the outermost demand ends
// (its sub-query may wait to go out with others until then). `parent` is the goal it branched
// from; for a branch of a woken goal, the goal that one was woken from (the branch then keeps
// every answer taken since that goal, and `from` is the woken goal's position, else UINT64_MAX).
void noteBranching(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                   DUVCBFSolverGoal* parent, uint64_t from);

// The branches noted during the demand go compact where they may.
void compactBranches(DUVTBFSolverPrivate* record);

}  // namespace duv_solving
