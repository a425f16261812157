// Small questions the goal solving asks of its records and goals, inline: whether a record is a
// forward start, whether and where a goal waits, a follower by context, the time left.
#pragma once

#include <cstdint>
#include <cstddef>

#include "active/scheduler.h"
#include "reasoning/solver/goal_solving.h"

namespace duv_solving {

using Turn = DUVTBFSolverDemand;

// Whether the record started from a statement (no asker): its goals' pending queries are not
// kept but made again when needed (DUVCBFSolverGoal::asksUnkept).
[[gnu::always_inline]] inline bool forwardStart(DUVCBFSolverQuery* query) {
    return !query->context() && !query->incomingQuery();
}

// The time left of a record stamped at `stamp` with the time to live `ttl`, on the turn's clock;
// 0 when none is left.
[[gnu::always_inline]] inline float timeLeft(float ttl, double stamp) {
    double left = static_cast<double>(ttl) - (TUJFTurnNowInS() - stamp);
    return left > 0.0 ? static_cast<float>(left) : 0.0f;
}

// The time left of the record on the turn's clock; 0 when none is left.
[[gnu::always_inline]] inline float timeLeft(const DUVCBFSolverQuery* query) {
    return timeLeft(query->ttl(), query->stamp());
}

// Whether the record works for a question that was given up (revoked, or abandoned by its asker):
// it asks nothing more, concludes nothing more, and drops the answers that still come for it.
[[gnu::always_inline]] inline bool givenUp(DUVTBFSolverPrivate* record, const DUVCBFSolverQuery* query) {
    return query->root() && record->owner->bfAbandoned(query->root());
}

// The label of the goal's pending query (the kept query's, or the premise's it was made from);
// nothing when there is none.
[[gnu::always_inline]] inline BUXCString* pendingLabel(DUVCBFSolverGoal* goal) {
    if (goal->keptQuery()) return goal->keptQuery()->label();
    if (!goal->asksUnkept() || goal->offset() >= goal->premiseCount()) return nullptr;
    return goal->premiseAt(goal->offset())->label();
}

// The label a compact branch's sub-query asks (read from the rule of a parent kept as its rule,
// which waits on its first premise); nothing where the branch has no parent.
[[gnu::always_inline]] inline BUXCString* branchLabel(const DUVTBFSolverGoalList::Waiting& branch) {
    if (DUVCBFSolverGoal* parent = branch.mParent) return parent->premiseAt(parent->offset() + branch.taken())->label();
    return branch.mFirst ? branch.mFirst->mRule->predicates()->fetchAtIndex(branch.taken())->label() : nullptr;
}

}  // namespace duv_solving
