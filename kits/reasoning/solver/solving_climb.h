// Two fast paths for answers (goal_solving_climb.cpp). Climbing: where levels of a recursive rule
// only pass answers on, an answer goes up past them in one step (mClimbing turns it off). Passed-on
// answers: where each answer gives its goal's conclusion as it stands, it is taken in one step
// without bindings or substitution (mPassedOn turns it off).
#pragma once

#include <cstdint>
#include <vector>

#include "reasoning/solver/goal_solving.h"

namespace duv_solving {

// What of a record's answers for its asker climbs (see goal_solving_climb.cpp).
struct Climbing {
    DUVTBFSolverClimbed mClimbed;            // the answers that climb and their conclusions
    BUXTRef<BUXCObjectArray> mRest;          // the others, for the asker; nothing when all climb
    std::vector<uint32_t> mLevels;           // per answer: the levels it climbs past (0: none)...
    uint32_t mAllLevels = 0;                 // ...or, when all climb, those of every answer
    uint32_t levelsAt(uint64_t i) const { return mLevels.empty() ? mAllLevels : mLevels[i]; }
};

// Answers passed on as they stand (README.md, "Terms"). A goal passes its answers on where it
// waits on its one premise with nothing bound yet; the premise is asked of a label (not built in,
// not negated, not cutting, under the shared limit, without a frame) by terms that are distinct
// unconstrained variables, symbols or strings; and the conclusion's terms are some of those
// variables (a question `#r(:x)`, `#anc(p0, :y)`). At most kPassedOnTermsMax terms each.
// For an answer of plain terms with those very symbols and strings in their places, binding it,
// taking its truth and substituting the conclusion give the answer's terms at the variables'
// places and the answer's truth: passAnswerOn makes that conclusion directly, without a frame,
// bindings or substitution.
constexpr uint32_t kPassedOnTermsMax = 8;

// How a goal passes its answers on (passesAnswersOnAsTheyStand).
struct PassedOnShape {
    uint32_t mAsked = 0;                           // the premise's terms (an answer's)
    uint32_t mCount = 0;                           // the conclusion's terms
    bool mSame = false;                            // the conclusion's terms are the answer's, in order
    uint8_t mAt[kPassedOnTermsMax];                // per conclusion term, its place in the answer
    DUVBTerm* mAtom[kPassedOnTermsMax];            // per place in the answer, the atom asked, or nothing
};

// Whether the goal passes its answers on, and how (`shape`).
bool passesAnswersOnAsTheyStand(DUVCBFSolverGoal* goal, PassedOnShape* shape);

// The first thing passesAnswersOnAsTheyStand asks, inline: a goal of one premise waiting on it
// with nothing bound. Most goals that take answers fail it at once (a rule's goal has its head
// bound by the query).
[[gnu::always_inline]] inline bool mayPassAnswersOn(const DUVCBFSolverGoal* goal) {
    if (!gDUVBFSolverFastPaths.mPassedOn) return false;
    const DUVCVariables* table = goal->bindings();
    return table && table->count() == 0 && goal->offset() == 0 && goal->premiseCount() == 1;
}

// What came of one answer for a goal that passes its answers on. An answer of plain terms
// (numbers, symbols, strings) with the asked atoms in their places and a truth in (0, 1] takes
// its position, and its conclusion is worked out as branchLast and conclude would (Made, or
// Terms); Nothing where the goal is hushed, the question given up or memory ran out. Any other
// answer (a failing one, one with variables, one where another atom stands in an asked place)
// goes the general way, with nothing done (General).
enum class PassedOn : uint8_t { General, Nothing, Made, Terms };

// Where the conclusion's terms are the answer's (`count` of them, the shape's mSame): the
// conclusion is made sharing the answer's term list (Made, in `*made`); `*textual` tells that its
// terms are symbols and strings only.
PassedOn passAnswerOn(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                      DUVCStatement* answer, uint32_t count, DUVCStatement** made, bool* textual);

// Otherwise: the conclusion's terms are written to `terms` (the shape's mCount of them) for the
// caller to conclude as plain terms (Terms).
PassedOn passAnswerTermsOn(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                           DUVCStatement* answer, const PassedOnShape& shape, DUVBTerm** terms);

// Whether some of a record's answers for its asker (the statements, or the one statement) climb:
// `out` then holds those that climb, their conclusions for the target, and the rest. False where
// none climbs (they go to the asker as ever).
bool climbAnswers(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, BUXCObjectArray* statements,
                  DUVCStatement* one, Climbing* out);

// Before a follower joins the record `leader`, takes into its history what climbed past it from
// the records below it, as the conclusions it would have made of them. The records below are
// found parents first and merged children first, each child into its asker, so that what climbed
// past several levels reaches each of them (one walk, no recursion). With a `budget`, each
// conclusion taken in spends one of it: false where the levels the conclusions climbed tell that
// it would run out (nothing is merged then), or, with the merge left part done, where it ran out
// all the same.
bool mergeClimbed(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* leader, uint64_t* budget = nullptr);

// Whether the rule's head is its last premise's terms, term for term (the same objects, or
// unconstrained variables of one name and pinning, which substitution gives the same value),
// worked out and noted on the rule (DUVCPrototype::headShape).
[[gnu::noinline]] bool noteHeadOfRule(DUVCBFSolverGoal* goal);

// Whether the rule's head is its last premise's terms, term for term (noteHeadOfRule): then,
// where that premise is asked by an answer's own terms, the conclusion has those very terms.
[[gnu::always_inline]] inline bool headIsLastPremise(DUVCBFSolverGoal* goal) {
    uint8_t shape = goal->rule()->headShape();
    if (shape != DUVCPrototype::kDUVHeadShapeUnknown) return shape == DUVCPrototype::kDUVHeadShapeLastGoal;
    return noteHeadOfRule(goal);
}

// The epoch of climbs: it moves with every change that may stop a climb (the solver's count of
// changes, and the records that left the table of shared solvings).
[[gnu::always_inline]] inline uint64_t climbEpoch(const DUVTBFSolverPrivate* record) {
    return record->changes + record->shared.changes();
}

// Whether a climb worked out earlier still holds. A follower joining a record changes only the
// climbs that pass it: those of one step (to the asker) hold.
[[gnu::always_inline]] inline bool climbHolds(const DUVTBFSolverPrivate* record, uint64_t epoch, uint64_t joins,
                                              uint32_t levels) {
    return epoch == climbEpoch(record) && (levels == 0 || joins == record->joins);
}

// Whether the climb was worked out and still holds.
[[gnu::always_inline]] inline bool fresh(const DUVTBFSolverPrivate* record, const DUVTBFSolverClimb* climb) {
    return climb && climbHolds(record, climb->mEpoch, climb->mJoins, climb->mNone ? 0 : climb->mLevels);
}

}  // namespace duv_solving
