// Compact branches: a branch that waits on one of its rule's premises, kept as its parent plus the
// answers it took (DUVTWaitingBranch, or the answer alone on the goal list's page), and woken (made
// a goal again) when something reaches it. A goal waiting on its first premise whose answers all
// came at once, kept as its rule alone (DUVTWaitingFirst); it is woken in goal_solving_demands.cpp,
// where such goals are made. A goal that parents compact branches, kept as its rule too while its
// branches name its position, and made a goal again when one of them needs it.

#include "reasoning/solver/goal_solving.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "active/scheduler.h"
#include "bux/array.h"
#include "bux/console.h"
#include "bux/toolbox.h"
#include "reasoning/primitives/knowledge.h"
#include "reasoning/terms/builders.h"
#include "reasoning/terms/conversions.h"
#include "reasoning/terms/globals.h"
#include "reasoning/unify/substitute.h"
#include "reasoning/unify/unify.h"
#include "reasoning/solver/solving_records.h"
#include "reasoning/solver/solving_frames.h"
#include "reasoning/solver/solving_inquiries.h"
#include "reasoning/solver/solving_branches.h"

using namespace duv_solving;

namespace duv_solving {
// --- compact branches ---

bool answerBound(DUVCVariables* variables, uint64_t from, uint64_t to, DUVCStatement* answer,
                 DUVTBFSolverGoalList::Bound* bound) {
    if (to - from > DUVTBFSolverGoalList::kBoundMax) return false;
    DUVCList* terms = answer->terms();
    uint64_t places = terms ? terms->count() : 0;
    if (places > UINT8_MAX) return false;
    bound->mCount = 0;
    for (uint64_t i = from; i < to; ++i) {
        BUXCString* key = nullptr;
        DUVBTerm* term = variables->fetchAtIndex_label(i, &key);
        if (!term || !key) return false;
        uint64_t at = 0;
        while (at < places && terms->fetchAtIndex(at) != term) ++at;
        if (at == places) return false;
        bound->mKeys[bound->mCount] = key;
        bound->mFrom[bound->mCount] = static_cast<uint8_t>(at);
        ++bound->mCount;
    }
    return true;
}

// The most bindings a compact branch keeps beyond its parent's.
constexpr uint32_t kDUVBranchBindingsMax = 32;
// The position from which a compact branch that keeps its query looks for a layout its record
// shares: before it, the record is mostly a level of a recursion, with a branch or two.
constexpr uint64_t kDUVBranchLayoutFrom = 16;

// Where the bindings [from, to) of `variables` come from when each is one of the answers' own
// terms (the very object): false when one is not, or does not fit a layout.
static bool layoutOf(DUVCVariables* variables, uint64_t from, uint64_t to, DUVCStatement* const* answers,
                     uint32_t taken, DUVTBranchLayout* layout) {
    if (to - from > DUVTBranchLayout::kMax) return false;
    layout->mCount = 0;
    for (uint64_t i = from; i < to; ++i) {
        BUXCString* key = nullptr;
        DUVBTerm* term = variables->fetchAtIndex_label(i, &key);
        if (!term || !key) return false;
        bool found = false;
        for (uint32_t a = 0; a < taken && !found; ++a) {
            DUVCList* terms = answers[a]->terms();
            uint64_t places = terms ? terms->count() : 0;
            for (uint64_t at = 0; at < places && at < 32; ++at) {
                if (terms->fetchAtIndex(at) != term) continue;
                layout->mKeys[layout->mCount] = key;
                layout->mFrom[layout->mCount] = static_cast<uint8_t>((a << 5) | at);
                found = true;
                break;
            }
        }
        if (!found) return false;
        ++layout->mCount;
    }
    return true;
}

DUVTWaitingBranch* laidOutBranch(DUVCBFSolverQuery* query, const DUVTBranchLayout& wanted, uint32_t taken) {
    const DUVTBranchLayout* layout = query->layoutLike(wanted);
    if (!layout) return nullptr;
    DUVTWaitingBranch* branch = DUVTWaitingBranch::make(0, taken);
    if (branch) branch->mLayout = layout;
    return branch;
}

// The bindings a compact branch (not one kept after another) adds to its parent's: how many, and
// each by its place.
static uint32_t keptBindingCount(const DUVTBFSolverGoalList::Waiting& branch) {
    if (branch.mKept) return branch.mKept->mLayout ? branch.mKept->mLayout->mCount : branch.mKept->mBindings;
    return branch.mBound->mCount;
}
static DUVBTerm* keptBindingAt(const DUVTBFSolverGoalList::Waiting& branch, uint32_t i, BUXCString** key) {
    if (branch.mKept && branch.mKept->mLayout) {
        const DUVTBranchLayout& layout = *branch.mKept->mLayout;
        *key = layout.mKeys[i];
        return branch.takenAt(layout.mFrom[i] >> 5)->terms()->fetchAtIndex(layout.mFrom[i] & 31);
    }
    if (branch.mKept) {
        *key = static_cast<BUXCString*>(branch.mKept->pairs()[2 * i]);
        return static_cast<DUVBTerm*>(branch.mKept->pairs()[2 * i + 1]);
    }
    *key = branch.mBound->mKeys[i];
    return branch.mAnswer->terms()->fetchAtIndex(branch.mBound->mFrom[i]);
}

static bool bind(DUVCVariables* variables, DUVBTerm* term, BUXCString* key, bool lendAnswer) {
    uint32_t status = lendAnswer ? variables->lend_forLabel(term, key, false) : variables->store_forLabel(term, key);
    return status == kBUXStatusOK;
}

bool branchBindingFor(const DUVTBFSolverGoalList::Waiting& branch, BUXCString* label, DUVBTerm** value) {
    // Searched from the latest binding back, as a table bound in their order keeps the last.
    if (branch.mLast) {
        DUVCList* terms = branch.mLast->terms();
        const DUVTBFSolverGoalList::Bound& bound = *branch.mLastBound;
        for (uint32_t i = bound.mCount; i-- > 0;)
            if (sameLabel(bound.mKeys[i], label)) {
                *value = terms->fetchAtIndex(bound.mFrom[i]);
                return true;
            }
    }
    for (uint32_t i = keptBindingCount(branch); i-- > 0;) {
        BUXCString* key = nullptr;
        DUVBTerm* term = keptBindingAt(branch, i, &key);
        if (sameLabel(key, label)) {
            *value = term;
            return true;
        }
    }
    return false;
}

bool branchBindings(const DUVTBFSolverGoalList::Waiting& branch, DUVCVariables* variables, bool lendAnswer) {
    // What the answers before a branch's last added when it is kept after another, else all of
    // them.
    if (branch.mKept && !branch.mKept->mLayout) {
        if (!restoreBindings(variables, branch.mKept->pairs(), branch.mKept->mBindings)) return false;
    } else {
        uint32_t count = keptBindingCount(branch);
        for (uint32_t i = 0; i < count; ++i) {
            BUXCString* key = nullptr;
            DUVBTerm* term = keptBindingAt(branch, i, &key);
            if (!bind(variables, term, key, lendAnswer)) return false;
        }
    }
    if (!branch.mLast) return true;
    DUVCList* terms = branch.mLast->terms();
    const DUVTBFSolverGoalList::Bound& bound = *branch.mLastBound;
    for (uint32_t i = 0; i < bound.mCount; ++i)
        if (!bind(variables, terms->fetchAtIndex(bound.mFrom[i]), bound.mKeys[i], lendAnswer)) return false;
    return true;
}

// Keeps the goal as its last answer after the compact branch at `from` (placeAfter), where the goal
// is that branch (the same parent, the same answers before its last, the same bindings from them,
// in order) plus its last answer, whose bindings are that answer's own terms. `first`, `taken`,
// `before`: where its answers start among the parent's premises, how many it took, and the
// parent's count of bindings.
static bool keepAfter(DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal, DUVCBFSolverGoal* parent, uint64_t from,
                      uint64_t first, uint32_t taken, uint64_t before) {
    uint64_t index = goal->index();
    DUVTBFSolverGoalList::Waiting earlier;
    if (taken < 2 || from >= index || !query->waitingAtIndex(from, &earlier) || earlier.mLast ||
        earlier.mParent != parent || earlier.taken() != taken - 1)
        return false;
    for (uint32_t i = 0; i + 1 < taken; ++i)
        if (earlier.takenAt(i) != goal->answerAt(first + i)) return false;
    DUVCVariables* mine = goal->bindings();
    uint64_t count = mine->count();
    uint32_t added = keptBindingCount(earlier);
    if (before + added > count) return false;
    for (uint32_t i = 0; i < added; ++i) {
        BUXCString* theirs = nullptr;
        BUXCString* key = nullptr;
        if (keptBindingAt(earlier, i, &theirs) != mine->fetchAtIndex_label(before + i, &key) || key != theirs)
            return false;
    }
    DUVCStatement* answer = goal->answerAt(first + taken - 1);
    DUVTBFSolverGoalList::Bound bound;
    return answerBound(mine, before + added, count, answer, &bound) &&
           query->placeAfterAtIndex(index, from, answer, goal->queriedJoins(), bound);
}

bool compactBranch(DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal, DUVCBFSolverGoal* parent, uint32_t holds,
                   uint64_t from) {
    if (!gDUVBFSolverFastPaths.mCompactBranches || !query->isFiled() || query->discarded() || forwardStart(query))
        return false;
    uint64_t index = goal->index();
    if (query->goalAtIndex(index) != goal || goal->retainCount() != holds) return false;
    // The pending sub-query is made again when needed, or kept by the branch (its own label's).
    DUVCQuery* kept = goal->keptQuery();
    if (goal->asksUnkept() == (kept != nullptr) || !goal->walksForward() || goal->breaks() || goal->hushed() || goal->isCut() ||
        !parent->walksForward() || parent->hushed() || goal->rule() != parent->rule() ||
        goal->predicate() != parent->predicate() || goal->startedFromStatement() != parent->startedFromStatement() ||
        goal->origin() != parent->origin() || goal->slotCount() != parent->slotCount() ||
        goal->offset() <= parent->offset() || goal->offset() - parent->offset() > DUVTWaitingBranch::kTakenMax ||
        goal->offset() >= goal->premiseCount())
        return false;
    // A query kept for a built-in premise runs on the offloader: such a goal stays whole.
    if (kept && goal->premiseAtOffset()->isBuiltin()) return false;
    // The answers taken from the parent's premise on; every other slot is the parent's.
    uint64_t first = parent->offset();
    uint32_t taken = static_cast<uint32_t>(goal->offset() - first);
    DUVCStatement* answer = goal->answerAt(first);
    if (!answer) return false;
    for (uint64_t i = 0; i < goal->slotCount(); ++i) {
        if (i >= first && i < first + taken) {
            if (!goal->answerAt(i)) return false;
        } else if (goal->answerAt(i) != parent->answerAt(i)) {
            return false;
        }
    }
    DUVCVariables* mine = goal->bindings();
    DUVCVariables* theirs = parent->bindings();
    if (!mine || !theirs || mine->pinning() != theirs->pinning()) return false;
    uint64_t before = theirs->count();
    uint64_t count = mine->count();
    if (count < before || count - before > kDUVBranchBindingsMax) return false;
    for (uint64_t i = 0; i < before; ++i) {
        BUXCString* a = nullptr;
        BUXCString* b = nullptr;
        if (mine->fetchAtIndex_label(i, &a) != theirs->fetchAtIndex_label(i, &b) || a != b) return false;
    }
    // Kept as its answer alone where each binding the answer added is one of the answer's own
    // terms (the goal list's page keeps, for all its branches, which variable takes the term at
    // which place, the parent, and the count of joins).
    // A branch that keeps its query has an entry of its own.
    DUVTBFSolverGoalList::Bound bound;
    if (!kept && taken == 1 && answerBound(mine, before, count, answer, &bound) &&
        query->placeAnswerAtIndex(index, parent, answer, goal->queriedJoins(), bound))
        return true;
    // Kept after the compact branch it was woken from, where it is that one plus one answer.
    if (!kept && from != UINT64_MAX && keepAfter(query, goal, parent, from, first, taken, before)) return true;
    // Else in an entry of its own, which names where each binding comes from in a layout the
    // record shares, or keeps the bindings themselves. A record whose goals are few (a level of
    // a recursion) would keep a layout for one or two branches: they keep their bindings.
    DUVCStatement* answers[DUVTWaitingBranch::kTakenMax];
    for (uint32_t i = 0; i < taken; ++i) answers[i] = goal->answerAt(first + i);
    DUVTBranchLayout wanted;
    DUVTWaitingBranch* branch = nullptr;
    if ((!kept || index >= kDUVBranchLayoutFrom) && layoutOf(mine, before, count, answers, taken, &wanted))
        branch = laidOutBranch(query, wanted, taken);
    wanted.mCount = 0;  // the keys are not its own
    if (!branch) {
        branch = DUVTWaitingBranch::make(static_cast<uint32_t>(count - before), taken);
        if (!branch) return false;
        if (!keepBindings(mine, before, count, branch->pairs())) {
            DUVTWaitingBranch::destroy(branch);
            return false;
        }
    }
    for (uint32_t i = 1; i < taken; ++i) {
        answers[i]->retain();
        branch->more()[i - 1] = answers[i];
    }
    parent->retain();
    branch->mParent = parent;
    answer->retain();
    branch->mAnswer = answer;
    branch->mJoins = goal->queriedJoins();
    if (kept) {
        kept->retain();
        branch->mQuery = kept;
    }
    query->placeBranchAtIndex(index, branch);
    return true;
}

bool branchKept(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal, DUVCStatement* answer) {
    if (!query->isFiled() || query->discarded() || forwardStart(query) || !goal->walksForward() || goal->breaks() ||
        goal->isCut() || goal->hushed())
        return false;
    uint64_t offset = goal->offset();
    if (offset + 2 > goal->premiseCount()) return false;
    DUVCPredicate* premise = goal->premiseAt(offset);
    DUVCPredicate* next = goal->premiseAt(offset + 1);
    if (premise->isCutting() || next->isBuiltin() || !asksOwnLabel(record, next)) return false;
    // As the sub-query would go: not for a question given up or out of time, and kept in place.
    if (givenUp(record, query)) return false;
    float left = timeLeft(query);
    if (!(left > 0.0f) || !record->owner->bfKeepsQueriesOf(next->label())) return false;
    uint64_t index = query->goalCount();
    DUVCVariables* variables = goal->bindings();
    if (index >= UINT32_MAX || !variables) return false;
    uint64_t before = variables->count();
    // The caller holds the goal and the answer throughout: the slot lends the answer.
    DUVCStatement* slot = goal->lendAnswerAt(answer, offset);
    DUVTWaitingBranch* branch = nullptr;
    BUXTRef<DUVCQuery> sub;
    DUVCBFSolverQuery* leader = nullptr;
    if (unifyAnswer(record, goal, premise, answer, true) && variables->count() - before <= kDUVBranchBindingsMax) {
        DUVTTermSources* sources = record->owner->bfSources();
        goal->setOffset(offset + 1);
        BUXTRef<DUVCPredicate> q = premiseOnBindings(sources, variables, next);
        DUVCPredicate* substituted = nullptr;
        if (!q && DUVFSubstitutePredicate(sources, next, variables, &substituted) && substituted)
            q = BUXTRef<DUVCPredicate>::retain(substituted);
        goal->setOffset(offset);
        if (DUVCPredicate* shared = q ? sharedAsked(record, query, q.get(), &leader) : nullptr)
            q = BUXTRef<DUVCPredicate>::retain(shared);
        DUVCContext* context = q ? DUVCContext::alloc() : nullptr;
        if (context) context = context->initWithGuid_andCode(query->guid(), BUXTCode::make(static_cast<uint32_t>(index), 0, 0));
        BUXTRef<DUVCContext> heldContext = BUXTRef<DUVCContext>::adopt(context);
        DUVCQuery* made = heldContext ? DUVCQuery::alloc() : nullptr;
        if (made) made = made->initWithPredicate_context_andTTL(q.get(), context, left);
        sub = BUXTRef<DUVCQuery>::adopt(made);
        // Its bindings as compactBranch keeps those of a branch that keeps its query.
        DUVTBranchLayout wanted;
        uint64_t count = variables->count();
        if (sub && index >= kDUVBranchLayoutFrom && layoutOf(variables, before, count, &answer, 1, &wanted))
            branch = laidOutBranch(query, wanted, 1);
        wanted.mCount = 0;  // the keys are not its own
        if (sub && !branch) {
            branch = DUVTWaitingBranch::make(static_cast<uint32_t>(count - before), 1);
            if (branch && !keepBindings(variables, before, count, branch->pairs())) {
                DUVTWaitingBranch::destroy(branch);
                branch = nullptr;
            }
        }
    }
    variables->truncateToCount(before);
    goal->lendAnswerAt(slot, offset);
    if (!branch) return false;
    if (!query->appendEmptyGoal()) {
        DUVTWaitingBranch::destroy(branch);
        return false;
    }
    goal->retain();
    branch->mParent = goal;
    answer->retain();
    branch->mAnswer = answer;
    branch->mJoins = 0;
    sub.get()->retain();
    branch->mQuery = sub.get();
    query->placeBranchAtIndex(index, branch);
    if (!record->owner->bfKeepQuery(sub.get(), leader)) {
        // Not kept after all (memory ran out): routed, as a goal's sub-query would be.
        fileRoot(record, query, next->label());
        uint64_t joins = 0;
        record->owner->bfInquire(sub.get(), &joins);
        branch->mJoins = joins;
    }
    noteParent(record, query, goal);
    return true;
}

DUVCPredicate* sharedAsked(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCPredicate* asked,
                           DUVCBFSolverQuery** leader) {
    BUXCGuid* root = query->root();
    DUVCList* terms = asked->terms();
    if (!root || !terms || asked->ancillary() || !terms->isFinal()) return nullptr;
    DUVCBFSolverQuery* found = record->shared.fetch(root, asked);
    DUVCQuery* incoming = found ? found->incomingQuery() : nullptr;
    DUVCPredicate* shared = incoming ? incoming->predicate() : nullptr;
    if (leader) *leader = shared ? found : nullptr;
    if (!shared || shared == asked) return shared;
    // The very terms and limit (a symbol is one object a name; numbers of two kinds that ask the
    // same are not the same terms), so that the sub-query asks what it would have asked, should
    // it be solved on its own after all.
    DUVCList* theirs = shared->terms();
    uint64_t count = terms->count();
    if (!theirs || theirs->count() != count || shared->limit() != asked->limit()) return nullptr;
    for (uint64_t i = 0; i < count; ++i)
        if (theirs->fetchAtIndex(i) != terms->fetchAtIndex(i)) {
            if (leader) *leader = nullptr;
            return nullptr;
        }
    return shared;
}

BranchStandIn::BranchStandIn(const DUVTBFSolverGoalList::Waiting& branch)
    : iParent(branch.mParent), iTaken(branch.taken()), iOffset(branch.mParent->offset()),
      iBefore(branch.mParent->bindings()->count()) {
    for (uint32_t i = 0; i < iTaken; ++i) iAnswers[i] = BUXTRef<DUVCStatement>::retain(branch.takenAt(i));
    if (!branchBindings(branch, iParent->bindings(), true)) return;
    for (uint32_t i = 0; i < iTaken; ++i) iSlots[i] = iParent->lendAnswerAt(iAnswers[i].get(), iOffset + i);
    iParent->setOffset(iOffset + iTaken);
    iStands = true;
}

BranchStandIn::~BranchStandIn() {
    if (iStands) {
        iParent->setOffset(iOffset);
        for (uint32_t i = iTaken; i-- > 0;) iParent->lendAnswerAt(iSlots[i], iOffset + i);
    }
    iParent->bindings()->truncateToCount(iBefore);
}

DUVCBFSolverGoal* wakeBranch(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, uint64_t index,
                             BUXTRef<DUVCBFSolverGoal>* parent) {
    DUVTBFSolverGoalList::Waiting branch;
    if (!query->waitingAtIndex(index, &branch) || !branchParent(record, query, &branch)) return nullptr;
    BUXTRef<DUVCBFSolverGoal> from = BUXTRef<DUVCBFSolverGoal>::retain(branch.mParent);
    BUXTRef<DUVCStatement> answer = BUXTRef<DUVCStatement>::retain(branch.mAnswer);
    DUVCBFSolverGoal* made = DUVCBFSolverGoal::alloc();
    if (made) made = made->initWithCopy_deep(from.get(), false);
    if (!made) return nullptr;
    BUXTRef<DUVCBFSolverGoal> goal = BUXTRef<DUVCBFSolverGoal>::adopt(made);
    if (!branchBindings(branch, goal->bindings())) return nullptr;
    uint32_t taken = branch.taken();
    goal->storeAnswerAt(answer.get(), from->offset());
    for (uint32_t i = 1; i < taken; ++i) goal->storeAnswerAt(branch.takenAt(i), from->offset() + i);
    goal->setOffset(from->offset() + taken);
    if (branch.mQuery) {
        goal->noteAskedKept(branch.mQuery);
        goal->setQueriedJoins(branch.mJoins);
    } else {
        goal->noteAskedUnkept(branch.mJoins);
    }
    if (branch.mCut) goal->markCut();
    goal->setIndex(index);
    query->placeGoalAtIndex(index, goal.get());
    *parent = std::move(from);
    return goal.get();
}

int8_t compactShape(DUVTBFSolverPrivate* record, DUVCBFSolverGoal* goal) {
    if (!gDUVBFSolverFastPaths.mCompactBranches || !goal->walksForward() || goal->offset() + 2 > goal->premiseCount())
        return kDUVCompactNone;
    DUVCPredicate* next = goal->premiseAt(goal->offset() + 1);
    if (next->isBuiltin()) return kDUVCompactNone;
    return asksOwnLabel(record, next) ? kDUVCompactKept : kDUVCompactMadeAgain;
}

void noteBranching(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                   DUVCBFSolverGoal* parent, uint64_t from) {
    if (forwardStart(query) || goal->asksUnkept() == (goal->keptQuery() != nullptr) || goal->offset() >= goal->premiseCount() ||
        goal->offset() <= parent->offset() || goal->offset() - parent->offset() > DUVTWaitingBranch::kTakenMax)
        return;
    try {
        record->branching.push_back({BUXTRef<DUVCBFSolverQuery>::retain(query), BUXTRef<DUVCBFSolverGoal>::retain(goal),
                                     BUXTRef<DUVCBFSolverGoal>::retain(parent), from});
    } catch (const std::bad_alloc&) {
        // It stays a full goal.
    }
}

bool compactFirst(DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal, uint32_t holds) {
    // Told at once for a goal that is the parent of branches (held by them).
    if (goal->retainCount() != holds || !goal->answeredHere() || !gDUVBFSolverFastPaths.mCompactBranches ||
        !query->isFiled() || query->discarded() || forwardStart(query) || query->unshareable() || query->cutApplied())
        return false;
    uint64_t index = goal->index();
    DUVCQuery* incoming = query->incomingQuery();
    if (!incoming || query->goalAtIndex(index) != goal) return false;
    // As it was made for the query, at its first premise, asked of another label, nothing taken.
    if (goal->predicate() != incoming->predicate() || goal->keptQuery() || !goal->walksForward() ||
        goal->offset() != 0 || goal->origin() != 0 || goal->startedFromStatement() || goal->breaks() ||
        goal->hushed() || goal->isCut() || goal->premiseCount() == 0 || goal->answerAt(0))
        return false;
    DUVCPredicate* premise = goal->premiseAt(0);
    if (premise->isBuiltin() || premise->isCutting()) return false;
    DUVTWaitingFirst* first =
        DUVTWaitingFirst::make(goal->rule(), goal->queriedJoins(), goal->bindings() ? goal->bindings()->pinning() : 0);
    if (!first) return false;
    query->placeFirstAtIndex(index, first);
    return true;
}

void compactBranches(DUVTBFSolverPrivate* record) {
    if (!record->branching.empty()) {
        std::vector<DUVTBFSolverPrivate::Branching> noted;
        noted.swap(record->branching);
        for (auto& each : noted)
            if (compactBranch(each.mRecord.get(), each.mGoal.get(), each.mParent.get(), 2, each.mFrom))
                noteParent(record, each.mRecord.get(), each.mParent.get());
        noted.clear();
        if (record->branching.empty()) noted.swap(record->branching);  // keeps the room
    }
    if (!record->parents.empty()) compactParents(record);
}

// --- goals that parent compact branches, kept as their rule ---

// The most positions after a parent's that are searched for its compact branches (a record with
// more is a join's, whose branches its pages keep: its parents stay goals).
constexpr uint64_t kDUVParentBranchesFrom = 4096;

// Whether two binding tables bind the same keys to the same terms (the very objects), in order.
static bool sameBindings(DUVCVariables* a, DUVCVariables* b) {
    if (!a || !b || a->count() != b->count() || a->pinning() != b->pinning()) return false;
    for (uint64_t i = 0; i < a->count(); ++i) {
        BUXCString* x = nullptr;
        BUXCString* y = nullptr;
        if (a->fetchAtIndex_label(i, &x) != b->fetchAtIndex_label(i, &y) || x != y) return false;
    }
    return true;
}

// Whether the record's query makes the goal of the rule again (remadeFirst) with these very
// bindings. An entry point of distinct free variables is told from the terms asked, with no goal
// made: every level of a recursion keeps such a goal, and checks it each time it goes.
static bool madeAgainAlike(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCPrototype* rule,
                           DUVCVariables* bindings) {
    if (rule->entryShape() == DUVCPrototype::kDUVEntryShapeFreeVariables) {
        int told = DUVFFreeEntryBindsAs(query->incomingQuery()->predicate()->terms(), rule->entrypoint(), bindings);
        if (told >= 0) return told == 1;
    }
    BUXTRef<DUVCBFSolverGoal> remade = remadeFirst(record, query, rule, bindings->pinning());
    return remade && sameBindings(remade->bindings(), bindings);
}

// Keeps the goal that parents compact branches as its rule (see compactParents), where it is as
// compactFirst takes a goal (its sub-query may have gone as a message) and is held by nothing but
// `holds` references (its record's and the caller's) and its branches' own entries. False when it
// stays a goal.
static bool compactParent(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* parent,
                          uint32_t holds) {
    if (!gDUVBFSolverFastPaths.mCompactBranches || !parent->asksUnkept() || !query->isFiled() ||
        query->discarded() || forwardStart(query) || query->unshareable() || query->cutApplied())
        return false;
    uint64_t index = parent->index();
    DUVCQuery* incoming = query->incomingQuery();
    if (!incoming || query->goalAtIndex(index) != parent) return false;
    if (parent->predicate() != incoming->predicate() || parent->keptQuery() || !parent->walksForward() ||
        parent->offset() != 0 || parent->origin() != 0 || parent->startedFromStatement() || parent->breaks() ||
        parent->hushed() || parent->isCut() || parent->premiseCount() == 0 || parent->answerAt(0))
        return false;
    DUVCPredicate* premise = parent->premiseAt(0);
    if (premise->isBuiltin() || premise->isCutting()) return false;
    uint64_t refs = parent->retainCount();
    uint64_t end = query->goalCount();
    if (refs < holds || end - index > kDUVParentBranchesFrom) return false;
    // Every other reference is a compact branch's own entry (a branch kept as its answer, a frame,
    // a branch noted to go compact, a woken goal's stand-in hold it otherwise).
    uint64_t branches = refs - holds;
    uint64_t found = 0;
    for (uint64_t i = query->nextGoalInUse(index + 1); i < end && found < branches; i = query->nextGoalInUse(i + 1))
        if (DUVTWaitingBranch* branch = query->branchAtIndex(i)) found += branch->mParent == parent;
    if (found != branches) return false;
    // It is made again as its record's query makes it: only where that gives these very bindings.
    DUVCVariables* bindings = parent->bindings();
    if (!bindings) return false;
    if (!madeAgainAlike(record, query, parent->rule(), bindings)) return false;
    DUVTWaitingFirst* first = DUVTWaitingFirst::make(parent->rule(), parent->queriedJoins(), bindings->pinning());
    if (!first) return false;
    if (!parent->answeredHere()) first->markAskedByMessage();
    found = 0;
    for (uint64_t i = query->nextGoalInUse(index + 1); i < end && found < branches; i = query->nextGoalInUse(i + 1)) {
        DUVTWaitingBranch* branch = query->branchAtIndex(i);
        if (!branch || branch->mParent != parent) continue;
        branch->keepParentAt(index);
        parent->release();
        ++found;
    }
    query->placeFirstAtIndex(index, first);
    return true;
}

void noteParent(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* parent) {
    if (!parent || parent->offset() != 0 || !parent->asksUnkept() || !query->incomingQuery()) return;
    uint64_t index = parent->index();
    if (!record->parents.empty() && record->parents.back().mRecord.get() == query &&
        record->parents.back().mIndex == index)
        return;
    try {
        record->parents.push_back({BUXTRef<DUVCBFSolverQuery>::retain(query), index});
    } catch (const std::bad_alloc&) {
        // It stays a goal.
    }
}

void compactParents(DUVTBFSolverPrivate* record) {
    std::vector<DUVTBFSolverPrivate::Parent> noted;
    noted.swap(record->parents);
    for (auto& each : noted) {
        DUVCBFSolverQuery* query = each.mRecord.get();
        if (DUVCBFSolverGoal* goal = query->goalAtIndex(each.mIndex)) {
            BUXTRef<DUVCBFSolverGoal> held = BUXTRef<DUVCBFSolverGoal>::retain(goal);
            compactParent(record, query, goal, 2);
        }
    }
    noted.clear();
    if (record->parents.empty()) noted.swap(record->parents);  // keeps the room
}

DUVCBFSolverGoal* branchParent(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query,
                               DUVTBFSolverGoalList::Waiting* branch) {
    if (branch->mParent || !branch->mFirst) return branch->mParent;
    bool here = !branch->mFirst->askedByMessage();
    DUVCBFSolverGoal* goal = wakeFirst(record, query, branch->mParentAt);
    if (!goal) return nullptr;
    // Where its sub-query was answered in full by a call, no reply is due still.
    if (here) goal->noteAnsweredHere();
    noteParent(record, query, goal);
    branch->mParent = goal;
    branch->mFirst = nullptr;
    return goal;
}

}  // namespace duv_solving
