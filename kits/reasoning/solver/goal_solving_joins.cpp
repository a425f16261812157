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
    if (frame.mCompactShape < 0) frame.mCompactShape = compactShape(record, goal) ? 1 : 0;
    if (!frame.mCompactShape) return false;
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

// A match of truth 0 for a join's run (takeJoinRun): its failed conclusion published as the goal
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

// A join's run answer whose key the holder does not answer at once, its position taken: its
// sub-query gathered with the others of its label as branchWaitingAs gathers it.
[[gnu::noinline]] static void joinRunGathered(DUVTBFSolverPrivate* record, DUVTBFSolverInquiries* inquiries,
                                              DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                                              DUVCStatement* answer, BUXBObject* keeper, float left,
                                              DUVTBFSolverInquiries::Placed& placed) {
    DUVCPredicate* last = goal->premiseAt(1);
    DUVCList* terms = answer->terms();
    uint64_t index = placed.mIndex;
    placed.mAnswer = BUXTRef<DUVCStatement>::retain(answer);
    DUVTQueriesEntry entry = partsEntry(query, index, nullptr, left);
    entry.mShape = last;
    entry.mTerms = terms;
    entry.mKeeper = keeper;
    entry.takeItems(terms);
    if (gatherEntry(record, inquiries, nullptr, std::move(entry), nullptr, &placed)) return;
    branchGoalAt(record, query, goal, goal->premiseAt(0), answer, index);
}

// Takes the answers of a join's run frame (joinRunShape, the frame at `position`) from its next
// one on, each as runFrames, branchWaitingAs and branchAnsweredHere take it: the branch's
// position taken, its key (the answer's own terms) asked of the holder by a call, the branch
// placed as its answer alone and the matches concluded on the answer's list. What those judge per
// answer is judged here per answer too (the record, the goal, the gathering, the time left, the
// holder's answer); what the rule told for the frame is not judged again, and the goal does not
// stand in for the branch (no answer lent, no bindings made) unless a match fails. How many
// answers it took: it stops at the first one that would go another way (a term that is not a
// number, symbol or string, one term twice, a truth outside (0, 1], a record or goal that changed,
// something gathered), which runFrames then takes as ever.
uint64_t takeJoinRun(DUVTBFSolverPrivate* record, size_t position) {
    // The frame holds the record, the goal and the answers while it is on the stack; the stack
    // may move while answers are concluded.
    DUVTBFSolverFrame& frame = record->stack.at(position);
    DUVCBFSolverQuery* query = frame.mRecord.get();
    DUVCBFSolverGoal* goal = frame.mGoal.get();
    DUVCStatement* const* run = frame.mRun;
    BUXBObject* keeper = frame.mKeeper.get();
    uint64_t count = frame.mCount;
    uint64_t next = frame.mNext;
    DUVCPredicate* last = goal->premiseAt(1);
    BUXCString* label = last->label();
    bool negated = last->isNegated();
    DUVCList* asked = goal->premiseAt(0)->terms();
    uint64_t n = asked->count();
    // Each answer binds the premise's variables to its terms in order.
    DUVTBFSolverGoalList::Bound bound;
    bound.mCount = static_cast<uint32_t>(n);
    for (uint64_t i = 0; i < n; ++i) {
        bound.mKeys[i] = static_cast<DUVCVariable*>(asked->fetchAtIndex(i))->label();
        bound.mFrom[i] = static_cast<uint8_t>(i);
    }
    DUVTBFSolverInquiries::Placed placed{0, query, goal, nullptr, 0, bound};
    DUVTBFSolverHost* host = record->owner;
    // The label's entry among the gathered ones, as togetherInquiries found it last: while the
    // gathering holds that entry at that place, it is what togetherInquiries would find again.
    size_t at = SIZE_MAX;
    uint64_t taken = 0;
    while (next < count) {
        DUVCStatement* answer = run[next];
        if (next + 1 < count) {
            prefetchAnswer(run[next + 1]);
            if (next + 2 < count) prefetchAnswer(run[next + 2]);
            DUVCList* nextTerms = run[next + 1] ? run[next + 1]->terms() : nullptr;
            if (nextTerms && nextTerms->count() != 0) __builtin_prefetch(nextTerms->fetchAtIndex(0));
        }
        if (!answer) {
            record->stack.at(position).mNext = ++next;
            ++taken;
            continue;
        }
        if (goal == record->wokenGoal || !query->isFiled() || query->discarded() || goal->breaks() || goal->isCut() ||
            goal->hushed())
            break;
        DUVCList* terms = answer->terms();
        if (!terms || terms->count() != n) break;
        float value = answer->value();
        if (!(0.0f < value && value <= 1.0f)) break;
        uint64_t i = 0;
        for (; i < n; ++i) {
            DUVBTerm* term = terms->fetchAtIndex(i);
            uint32_t kind = term ? term->ttid() : 0;
            if (kind != kDUVTtidSymbol && kind != kDUVTtidString && kind != kDUVTtidNumber) break;
            uint64_t j = 0;
            while (j < i && terms->fetchAtIndex(j) != term) ++j;
            if (j != i) break;
        }
        if (i != n || !terms->isFinal()) break;
        DUVTBFSolverInquiries* inquiries = nullptr;
        if (record->demands.underWay() && !record->lone.mSet && at < record->inquiries.size() &&
            record->inquiries[at].mLabel.get() == label) {
            inquiries = record->inquiries[at].mTogether ? &record->inquiries[at] : nullptr;
        } else {
            inquiries = togetherInquiries(record, label);
            at = inquiries ? static_cast<size_t>(inquiries - record->inquiries.data()) : SIZE_MAX;
        }
        if (!inquiries) break;
        float left = timeLeft(query);
        uint64_t index = query->goalCount();
        if (!(left > 0.0f) || index >= UINT32_MAX || !query->appendEmptyGoal()) break;
        record->stack.at(position).mNext = ++next;
        ++taken;
        placed.mEntry = 0;
        placed.mIndex = index;
        placed.mCut = false;
        DUVCStatement* found[kDUVBFSolverHereRoom];
        uint64_t matches = 0;
        uint64_t joins = 0;
        DUVTGoalTerms key = DUVTGoalTerms::of(terms);
        key.mFinal = true;
        // Once anything is gathered, every later key of the demand is gathered too, so that no
        // answer overtakes one asked before it.
        if (query->waitDue() || !nothingGathered(record) ||
            !host->bfAnswerHere(label, last, key, found, kDUVBFSolverHereRoom, &matches, &joins)) {
            joinRunGathered(record, inquiries, query, goal, answer, keeper, left, placed);
            continue;
        }
        // The position was taken just now and is empty still: the branch is put there as its
        // answer alone where its page takes it, else as placeWaiting puts it.
        answer->retain();
        if (!query->placeAnswerAtPageEnd(index, goal, answer, joins, bound) &&
            !query->placeAnswerAtIndex(index, goal, answer, joins, bound, true)) {
            placed.mAnswer = BUXTRef<DUVCStatement>::adopt(answer);
            placeWaiting(placed, joins);
        }
        // Answers for a question given up are dropped unread, as they would be when taken.
        if (matches == 0 || givenUp(record, query)) continue;
        // Each match unifies with the last premise without a binding; the conclusion's truth is
        // the least of the answer's and the match's, on the answer's list.
        for (uint64_t m = 0; m < matches; ++m) {
            if (!query->appendEmptyGoal()) continue;
            DUVCStatement* match = found[m];
            float x = match->value();
            float truth = negated ? 1.0f - x : x;
            if (truth > 0.0f) {
                float least = truth <= 1.0f ? (truth < value ? truth : value) : 0.0f;
                if (!goal->hushed() && (m == 0 || !givenUp(record, query)))
                    concludeOnList(record, query, terms, least);
            } else if (!goal->hushed()) {
                joinRunFailed(record, query, goal, answer, match, bound);
            }
        }
    }
    return taken;
}

}  // namespace duv_solving
