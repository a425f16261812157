// Concluding: a goal's conclusion made, held once per record (a record never sends the same
// conclusion twice), gathered into one reply per record and one squib for the forward ones, and
// handed to the record's asker and followers. goal_solving_answers.cpp holds it; the walk of
// goals (goal_solving.cpp) and the fast paths call it.
#pragma once

#include <cstdint>

#include "reasoning/solver/goal_solving.h"

namespace duv_solving {

// What the look-up of a plain conclusion's terms in the record's set told (holdsTerms): the
// conclusion's hash there, and the free slot it goes to where no value of it is held.
struct LookedUp {
    uint32_t mHash = 0;
    uint32_t mAbsentAt = DUVTConclusionSet::kNoSlot;
};

// Holds the conclusion in the record's set unless it was sent already, and then gathers it for
// the record's asker, publishes it and hands it to the followers. `given`: the caller hands its
// reference over. `looked`: the look-up of its terms the caller made just before.
void concludeWith(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCStatement* conclusion,
                  bool given = false, const LookedUp* looked = nullptr);
// The same for a conclusion known to be new to the record's set (its reference handed over).
void concludeNew(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCStatement* conclusion);
// A conclusion of plain terms (numbers, symbols, strings) and truth `value`, looked up in the
// record's set before it is made; false where it cannot be made so.
bool concludePlainTerms(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVBTerm** terms, uint32_t count,
                        float value);
// A goal's conclusion of truth `value` (the least of its answers' truths), for a question not
// given up.
void concludeValued(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal, float value);

// A goal that holds concludes with the least truth of its answers, unless it is hushed or its
// question was given up.
[[gnu::always_inline]] inline void conclude(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal) {
    if (goal->iHush) return;
    // A question given up concludes nothing more: a recursion that feeds on its own conclusions
    // stops as one that asks stops.
    if (query->iRoot && record->owner->bfAbandoned(query->iRoot.get())) return;
    concludeValued(record, query, goal, DUVFBFSolverComputeFuzzyValueForStatements(goal));
}

}  // namespace duv_solving
