// A join's run of answers: the answers of a reply to the first of a two-premise rule's premises
// (#r(:x) :- #a(:x), #b(:x)), taken in one loop that does per answer only what differs between
// answers, where goal_solving.cpp's branch frame would take each the same way
// (branchWaitingAs, branchAnsweredHere). Both entry points are never inlined into the frame loop
// (solving_joins.h says so), wherever they sit.

#include "reasoning/solver/goal_solving.h"

#include "bux/array.h"
#include "reasoning/knowledge/goal_terms.h"
#include "reasoning/terms/globals.h"
#include "reasoning/terms/variables.h"
#include "reasoning/solver/solving_records.h"
#include "reasoning/solver/solving_frames.h"
#include "reasoning/solver/solving_answers.h"
#include "reasoning/solver/solving_inquiries.h"
#include "reasoning/solver/solving_branches.h"
#include "reasoning/solver/solving_climb.h"
#include "reasoning/solver/solving_joins.h"

namespace duv_solving {

// Whether a branch frame's answers may be taken as a join's run (takeJoinRun): a run of two or
// more answers for a goal of a record with an asker, on the first of its rule's two premises,
// which asks by distinct free variables, the last asking by the same ones term for term
// (noteLastOfRuleAsBefore), neither cutting, the first neither negated nor with a frame, both
// under the shared limit, those variables unbound in the goal's table, and the rule's head the
// last premise's terms (a join's #r(:x) :- #a(:x), #b(:x)). Told once per frame: the goal, its
// rule and its bindings are the same for every answer it branches over.
bool joinRunShape(DUVTBFSolverPrivate* record, DUVTBFSolverFrame& frame) {
    DUVCBFSolverQuery* query = frame.mRecord.get();
    DUVCBFSolverGoal* goal = frame.mGoal.get();
    // A rule noted otherwise (a recursion's) is told by one load.
    if (!gDUVBFSolverFastPaths.mJoinRuns || !frame.mRun || frame.mCount < 2 ||
        goal->rule()->lastShape() == DUVCPrototype::kDUVLastShapeOther || goal->offset() != 0 ||
        goal->premiseCount() != 2 || forwardStart(query))
        return false;
    if (frame.mCompactShape < 0) frame.mCompactShape = compactShape(record, goal);
    if (frame.mCompactShape != kDUVCompactMadeAgain) return false;
    DUVCVariables* variables = goal->bindings();
    DUVCPredicate* premise = goal->premiseAt(0);
    DUVCPredicate* last = goal->premiseAt(1);
    DUVBTerm* plain = DUVFPredicateDefaultLimit();
    if (!variables || premise->isCutting() || last->isCutting() || premise->isNegated() || premise->limit() != plain ||
        last->limit() != plain)
        return false;
    DUVCFrame* ancillary = premise->ancillary();
    if (ancillary && ancillary->count() > 0) return false;
    uint8_t shape = goal->rule()->lastShape();
    if (shape == DUVCPrototype::kDUVLastShapeUnknown)
        shape = noteLastOfRuleAsBefore(goal) ? DUVCPrototype::kDUVLastShapeAsBefore : DUVCPrototype::kDUVLastShapeOther;
    if (shape != DUVCPrototype::kDUVLastShapeAsBefore || !headIsLastPremise(goal)) return false;
    // The note tells the first premise's terms distinct unconstrained variables, none pinned: each
    // is bound under its label.
    DUVCList* asked = premise->terms();
    uint64_t n = asked->count();
    if (n == 0 || n > DUVTBFSolverGoalList::kBoundMax) return false;
    for (uint64_t i = 0; i < n; ++i) {
        DUVCVariable* variable = asked->fetchAtIndex(i)->asVariable();
        if (!variable || variable->pinning() != 0 || variables->fetchForLabel(variable->label())) return false;
    }
    return true;
}

// What a join's run told once for all its answers: the record, the goal, the answers and their
// keeper (from the frame), the last premise and its label, how many terms each answer binds, and
// where the label's entry lies among the gathered ones. Kept to plain values, so that the compiler
// keeps them in registers across the loop.
struct JoinRun {
    DUVCBFSolverQuery* mQuery;
    DUVCBFSolverGoal* mGoal;
    DUVCStatement* const* mAnswers;
    BUXBObject* mKeeper;
    uint64_t mCount;
    uint64_t mNext;
    DUVCPredicate* mLast;
    BUXCString* mLabel;
    bool mNegated;
    uint64_t mTerms;  // the first premise's terms, as many as each answer has
    // The label's entry among the gathered ones, as togetherInquiries found it last: while the
    // gathering holds that entry at that place, it is what togetherInquiries would find again.
    size_t mGatheredAt = SIZE_MAX;

    explicit JoinRun(const DUVTBFSolverFrame& frame)
        : mQuery(frame.mRecord.get()), mGoal(frame.mGoal.get()), mAnswers(frame.mRun), mKeeper(frame.mKeeper.get()),
          mCount(frame.mCount), mNext(frame.mNext), mLast(mGoal->premiseAt(1)), mLabel(mLast->label()),
          mNegated(mLast->isNegated()), mTerms(mGoal->premiseAt(0)->terms()->count()) {}
};

// The bindings each answer of the run makes: the first premise's variables (distinct and free,
// joinRunShape told) to the answer's terms, in order.
static DUVTBFSolverGoalList::Bound runBound(DUVCBFSolverGoal* goal) {
    DUVCList* asked = goal->premiseAt(0)->terms();
    DUVTBFSolverGoalList::Bound bound;
    bound.mCount = static_cast<uint32_t>(asked->count());
    for (uint32_t i = 0; i < bound.mCount; ++i) {
        bound.mKeys[i] = static_cast<DUVCVariable*>(asked->fetchAtIndex(i))->label();
        bound.mFrom[i] = static_cast<uint8_t>(i);
    }
    return bound;
}

// The answers are a reply's, made on another worker: the next two are fetched while this one is
// worked on, and the first term of the next one with it.
[[gnu::always_inline]] static inline void prefetchRunAfter(const JoinRun& run, uint64_t index) {
    if (index + 1 >= run.mCount) return;
    DUVCStatement* next = run.mAnswers[index + 1];
    prefetchAnswer(next);
    if (index + 2 < run.mCount) prefetchAnswer(run.mAnswers[index + 2]);
    DUVCList* nextTerms = next ? next->terms() : nullptr;
    if (nextTerms && nextTerms->count() != 0) __builtin_prefetch(nextTerms->fetchAtIndex(0));
}

// Whether the answer's terms are as many as the first premise's, each a number, symbol or string,
// none twice: each binds one of the premise's distinct variables with no check.
[[gnu::always_inline]] static inline bool distinctAtoms(DUVCList* terms, uint64_t count) {
    if (!terms || terms->count() != count) return false;
    for (uint64_t i = 0; i < count; ++i) {
        DUVBTerm* term = terms->fetchAtIndex(i);
        uint32_t kind = term ? term->ttid() : 0;
        if (kind != kDUVTtidSymbol && kind != kDUVTtidString && kind != kDUVTtidNumber) return false;
        for (uint64_t j = 0; j < i; ++j)
            if (terms->fetchAtIndex(j) == term) return false;
    }
    return terms->isFinal();
}

// The label's gathered sub-queries its branches go with (togetherInquiries), looked for only
// when the gathering changed since it was found; nothing when they go alone.
[[gnu::always_inline]] static inline DUVTBFSolverInquiries* gatheredFor(DUVTBFSolverPrivate* record, JoinRun& run) {
    size_t at = run.mGatheredAt;
    if (record->demands.underWay() && !record->lone.isSet() && at < record->inquiries.size() &&
        record->inquiries[at].label() == run.mLabel)
        return record->inquiries[at].together() ? &record->inquiries[at] : nullptr;
    DUVTBFSolverInquiries* inquiries = togetherInquiries(record, run.mLabel);
    run.mGatheredAt = inquiries ? static_cast<size_t>(inquiries - record->inquiries.data()) : SIZE_MAX;
    return inquiries;
}

// An answer of the run admitted to go the way every one of them goes: its branch's position, its
// label's gathered sub-queries, and its record's time left.
struct Admitted {
    uint64_t mIndex = 0;
    DUVTBFSolverInquiries* mInquiries = nullptr;
    float mLeft = 0.0f;
};

// Whether the answer goes the way the run's answers go, as runFrames, branchWaitingAs and
// branchAnsweredHere would judge it: the record and goal as the frame found them (not woken,
// filed, not discarded, not stopped, cut or hushed), the answer of distinct atoms with a truth in
// (0, 1], its label's sub-queries gathered, time left and a position to take. Where it does,
// its branch's position is taken.
[[gnu::always_inline]] static inline bool admitToRun(DUVTBFSolverPrivate* record, JoinRun& run,
                                                     DUVCStatement* answer, Admitted* out) {
    DUVCBFSolverQuery* query = run.mQuery;
    DUVCBFSolverGoal* goal = run.mGoal;
    if (goal == record->wokenGoal || !query->isFiled() || query->discarded() || goal->breaks() || goal->isCut() ||
        goal->hushed())
        return false;
    if (!distinctAtoms(answer->terms(), run.mTerms)) return false;
    float value = answer->value();
    if (!(0.0f < value && value <= 1.0f)) return false;
    out->mInquiries = gatheredFor(record, run);
    if (!out->mInquiries) return false;
    out->mLeft = timeLeft(query);
    out->mIndex = query->goalCount();
    return out->mLeft > 0.0f && out->mIndex < UINT32_MAX && query->appendEmptyGoal();
}

// A match of truth 0 for a join's run: its failed conclusion published as the goal
// standing in for the branch publishes it, the answer and the match in their slots and the
// answer's bindings made, all of it given back afterwards.
[[gnu::noinline]] static void joinRunFailed(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query,
                                            DUVCBFSolverGoal* goal, DUVCStatement* answer, DUVCStatement* match,
                                            const DUVTBFSolverGoalList::Bound& bound) {
    DUVCVariables* variables = goal->bindings();
    uint64_t before = variables->count();
    DUVCStatement* first = goal->lendAnswerAt(answer, 0);
    // As the plain unifier binds them: each variable, free until now, lent its own term.
    DUVCList* terms = answer->terms();
    for (uint32_t i = 0; i < bound.mCount; ++i)
        if (variables->lend_forLabel(terms->fetchAtIndex(i), bound.mKeys[i], true) != kBUXStatusOK) break;
    goal->setOffset(1);
    DUVCStatement* second = goal->lendAnswerAt(match, 1);
    DUVFBFSolverDiscardInferrencing(record, query, goal);
    goal->lendAnswerAt(second, 1);
    goal->setOffset(0);
    variables->truncateToCount(before);
    goal->lendAnswerAt(first, 0);
}

// A run's answer whose key the holder does not answer at once: its sub-query gathered with the
// others of its label as branchWaitingAs gathers it (its position taken already).
[[gnu::noinline]] static void joinRunGathered(DUVTBFSolverPrivate* record, const JoinRun run,
                                              DUVTBFSolverInquiries::Placed& placed, DUVCStatement* answer,
                                              const Admitted admitted) {
    placed.mAnswer = BUXTRef<DUVCStatement>::retain(answer);
    DUVTQueriesEntry entry = partsEntry(run.mQuery, admitted.mIndex, nullptr, admitted.mLeft);
    DUVCList* terms = answer->terms();
    entry.mShape = run.mLast;
    entry.mTerms = terms;
    entry.mKeeper = run.mKeeper;
    entry.takeItems(terms);
    if (gatherEntry(record, admitted.mInquiries, nullptr, std::move(entry), nullptr, &placed)) return;
    branchGoalAt(record, run.mQuery, run.mGoal, run.mGoal->premiseAt(0), answer, admitted.mIndex);
}

// The branch of an answer the holder answered by a call, at the position taken for it (empty
// still): placed as its answer alone where its page takes it, else as placeWaiting puts it.
[[gnu::always_inline]] static inline void placeRunBranch(const JoinRun& run, DUVTBFSolverInquiries::Placed& placed,
                                                         const DUVTBFSolverGoalList::Bound& bound,
                                                         DUVCStatement* answer, uint64_t index, uint64_t joins) {
    answer->retain();
    if (run.mQuery->placeAnswerAtPageEnd(index, run.mGoal, answer, joins, bound) ||
        run.mQuery->placeAnswerAtIndex(index, run.mGoal, answer, joins, bound, true))
        return;
    placed.mAnswer = BUXTRef<DUVCStatement>::adopt(answer);
    placeWaiting(placed, joins);
}

// The holder's matches for an answer's key, each taken as the branch would take it at the last
// premise: each unifies with that premise without a binding, and the conclusion's truth is the
// least of the answer's and the match's, on the answer's list; a match of truth 0 publishes the
// failed conclusion. Each match takes a position, as its branch's copy would.
[[gnu::always_inline]] static inline void concludeRunMatches(DUVTBFSolverPrivate* record, const JoinRun& run,
                                                             const DUVTBFSolverGoalList::Bound& bound,
                                                             DUVCStatement* answer, DUVCStatement* const* found,
                                                             uint64_t matches) {
    DUVCBFSolverQuery* query = run.mQuery;
    DUVCBFSolverGoal* goal = run.mGoal;
    DUVCList* terms = answer->terms();
    float value = answer->value();
    for (uint64_t m = 0; m < matches; ++m) {
        if (!query->appendEmptyGoal()) continue;
        float x = found[m]->value();
        float truth = run.mNegated ? 1.0f - x : x;
        if (truth > 0.0f) {
            float least = truth <= 1.0f ? (truth < value ? truth : value) : 0.0f;
            // The question was found not given up just before the first.
            if (!goal->hushed() && (m == 0 || !givenUp(record, query))) concludeOnList(record, query, terms, least);
        } else if (!goal->hushed()) {
            joinRunFailed(record, query, goal, answer, found[m], bound);
        }
    }
}

// An answer admitted to the run, its position taken: its key (its own terms) asked of the holder
// by a call, its branch placed as its answer alone and the matches concluded; or, where the
// holder does not answer it at once, its sub-query gathered. Once anything is gathered, every
// later key of the demand is gathered too, so that no answer overtakes one asked before it.
[[gnu::always_inline]] static inline void takeRunAnswer(DUVTBFSolverPrivate* record, const JoinRun& run,
                                                        DUVTBFSolverInquiries::Placed& placed,
                                                        const DUVTBFSolverGoalList::Bound& bound,
                                                        DUVCStatement* answer, const Admitted& admitted) {
    placed.mEntry = 0;
    placed.mIndex = admitted.mIndex;
    placed.mCut = false;
    DUVCStatement* found[kDUVBFSolverHereRoom];
    uint64_t matches = 0;
    uint64_t joins = 0;
    DUVTGoalTerms key = DUVTGoalTerms::of(answer->terms());
    key.mFinal = true;
    if (run.mQuery->waitDue() || !nothingGathered(record) ||
        !record->owner->bfAnswerHere(run.mLabel, run.mLast, key, found, kDUVBFSolverHereRoom, &matches, &joins)) {
        joinRunGathered(record, run, placed, answer, admitted);
        return;
    }
    placeRunBranch(run, placed, bound, answer, admitted.mIndex, joins);
    // Answers for a question given up are dropped unread, as they would be when taken.
    if (matches == 0 || givenUp(record, run.mQuery)) return;
    concludeRunMatches(record, run, bound, answer, found, matches);
}

// Takes the answers of a join's run frame (joinRunShape, the frame at `position`) from its next
// one on, each as runFrames, branchWaitingAs and branchAnsweredHere take it: the branch's
// position taken, its key (the answer's own terms) asked of the holder by a call, the branch
// placed as its answer alone and the matches concluded on the answer's list. What those judge per
// answer is judged here per answer too (admitToRun); what the rule told for the frame is not
// judged again, and the goal does not stand in for the branch (no answer lent, no bindings made)
// unless a match fails. How many answers it took: it stops at the first one that would go
// another way, which runFrames then takes as ever.
uint64_t takeJoinRun(DUVTBFSolverPrivate* record, size_t position) {
    // The frame holds the record, the goal and the answers while it is on the stack; the stack
    // may move while answers are concluded.
    JoinRun run(record->stack.at(position));
    const DUVTBFSolverGoalList::Bound bound = runBound(run.mGoal);
    // The branch each answer makes, as it is placed (kept across answers, as the gathering and
    // placeWaiting leave it).
    DUVTBFSolverInquiries::Placed placed{0, run.mQuery, run.mGoal, nullptr, 0, bound};
    uint64_t taken = 0;
    for (; run.mNext < run.mCount; ++taken) {
        DUVCStatement* answer = run.mAnswers[run.mNext];
        prefetchRunAfter(run, run.mNext);
        Admitted admitted;
        if (answer && !admitToRun(record, run, answer, &admitted)) break;
        record->stack.at(position).mNext = ++run.mNext;
        if (answer) takeRunAnswer(record, run, placed, bound, answer, admitted);
    }
    return taken;
}

}  // namespace duv_solving
