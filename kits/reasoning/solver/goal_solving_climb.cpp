// Two fast paths for answers on their way up. Climbing: where levels of a recursive rule only pass
// answers on, each answer reaches the first level that does more in one step (the comment below
// says how and why); what climbed past a record is merged into its history before a follower
// joins it. Passing on: a goal whose answers are its conclusions as they stand (a question
// `#r(:x)`) takes each answer in one step.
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
#include "reasoning/solver/solving_climb.h"
#include "reasoning/solver/solving_branches.h"

using namespace duv_solving;

namespace duv_solving {
// --- climbing answers ---
//
// Why: a recursive rule answered in place keeps one record per level. An answer found at the
// bottom would be handed up level by level, and each level unifies it, concludes and checks the
// conclusion: a chain of n levels costs about n^2 / 2 such steps.
//
// How: some levels only pass answers on. Such a level's goal waits on its last premise, walking
// forward, with no negation, cut or limit, and is not hushed; its record has one asker, no
// follower and no cut, and nobody else hears it. What it concludes from an answer is then a fixed
// function of the answer: the rule's head with the goal's bindings, its free variables filled from
// the answer's terms, its truth the least of the goal's earlier truths and the answer's. These
// functions compose. So a record works out once where its conclusions land (its climb: the first
// record up the chain that is not passed) and how, and each answer reaches that record in one
// step.
//
// Answers that would change anything on the way still go level by level: one that fails or whose
// truth counts as 0, one with a free variable or with terms other than numbers, symbols and
// strings, one that does not hold the ground terms asked.
//
// What the passed levels miss, and why no answer changes:
// - Their sets of conclusions sent. The target's set sees every answer instead, so each fact is
//   still sent at least once, and a repeat within the margin is dropped there as it would have
//   been on the way.
// - Their histories, which a follower joining one of them replays. A record keeps what climbed
//   past its asker (Sent::mClimbed), and before a record is joined it takes in, from the records
//   below it, everything that climbed past it (mergeClimbed).
// - Their hooks (climbing is on only for a host that hears no level) and their replies' counts
//   (the host counts the levels passed).
// Anything that may change a climb (a record leaving the tables, a follower joining, a cut, an
// asker withdrawing, a solving no longer shared) moves the epoch. A climb is then worked out
// anew, and answers kept under an older epoch go to their asker, level by level.

static bool plainAtom(DUVBTerm* term) {
    if (!term) return false;
    uint32_t kind = term->ttid();
    return kind == kDUVTtidSymbol || kind == kDUVTtidNumber || kind == kDUVTtidString;
}

// Whether an answer's atom holds the ground atom asked, as unifying them would find.
static bool sameAtom(DUVBTerm* answer, DUVBTerm* asked) {
    if (answer == asked) return true;
    if (!plainAtom(answer) || answer->ttid() != asked->ttid() || !DUVFTermEquals(answer, asked)) return false;
    if (answer->ttid() != kDUVTtidNumber) return true;
    // Numbers of different kinds within the epsilon are equal terms but print differently.
    BUXCString* x = answer->toString();
    BUXCString* y = asked->toString();
    return x && y && x->compareTo(y) == 0;
}

static bool sameVariable(DUVCVariable* a, DUVCVariable* b) {
    return a == b || (a->pinning() == b->pinning() && sameLabel(a->label(), b->label()));
}

// What substituting a head term with the goal's bindings gives, told without making it: a plain
// atom (`*atom`), or a variable, named by its label and pinning (a variable left unbound is the
// goal's own fresh one, one pinned elsewhere stays itself). False for anything else: a
// constraint, a wildcard or a compound term on the way (the caller substitutes then).
static bool substitutedPlainly(DUVBTerm* term, DUVCVariables* table, DUVBTerm** atom, BUXCString** label,
                               uint64_t* pinning) {
    for (int hops = 0; hops < 8; ++hops) {
        if (plainAtom(term)) {
            *atom = term;
            return true;
        }
        DUVCVariable* v = term ? term->asVariable() : nullptr;
        if (!v || v->constraint() || v->isWildcard()) return false;
        DUVBTerm* bound = DUVFFetchVariableValue(v, table);
        if (!bound) {
            *atom = nullptr;
            *label = v->label();
            *pinning = v->pinning() ? v->pinning() : table->pinning();
            return true;
        }
        term = bound;
    }
    return false;
}

// A climb while it is worked out (climbStep, composeClimbOnStep), with room for the most terms; the
// record keeps it in a climb of its size (keepClimb). Its terms are not held: the rule, the goal's
// bindings, the climb above and the release pool hold them meanwhile.
struct ClimbDraft {
    static constexpr uint32_t kMax = DUVTBFSolverClimb::kMax;
    DUVCBFSolverQuery* mTarget;
    uint32_t mGoal;
    float mCap;
    uint32_t mLevels;
    uint32_t mCount;
    uint32_t mChecks;
    uint32_t mArity;
    DUVBTerm* mTerms[kMax];
    uint8_t mFrom[kMax];
    DUVBTerm* mCheckTerm[kMax];
    uint8_t mCheckAt[kMax];
    // As DUVTBFSolverClimb reads them (climbedConclusion takes either).
    DUVBTerm* termAt(uint32_t k) const { return mTerms[k]; }
    uint32_t fromAt(uint32_t k) const { return mFrom[k]; }
    uint32_t checkAt(uint32_t c) const { return mCheckAt[c]; }
    DUVBTerm* checkTermAt(uint32_t c) const { return mCheckTerm[c]; }
};

// Whether conclusions may climb past the record: it passes them on to its one asker and nobody
// else hears them.
static bool passable(DUVCBFSolverQuery* query) {
    return query->isFiled() && !query->discarded() && query->context() && query->asker() && !query->askerGone() &&
           !query->hasFollowers() && !query->cutApplied() && !query->unshareable();
}

// A goal kept as its rule (DUVTWaitingFirst) read as remadeFirst would make it again, with no goal
// made: walking forward from its first premise, nothing taken, its entry point of distinct free
// variables bound to the terms its record was asked as DUVFBindFreeEntry binds them (each to an
// atom, or left unbound). False where the entry is not bound so (the goal is made then).
struct RuleEntry {
    DUVCPrototype* mRule = nullptr;
    uint64_t mPinning = 0;
    uint64_t mCount = 0;
    DUVCVariable* mVariables[kDUVFreeEntryMost];
    DUVBTerm* mAtoms[kDUVFreeEntryMost];

    bool read(DUVCBFSolverQuery* query, const DUVTWaitingFirst* first) {
        DUVCQuery* incoming = query->incomingQuery();
        DUVCPrototype* rule = first->mRule;
        if (!incoming || !rule || rule->entryShape() != DUVCPrototype::kDUVEntryShapeFreeVariables) return false;
        mRule = rule;
        mPinning = first->mPinning;
        return DUVFFreeEntryPlan(incoming->predicate()->terms(), rule->entrypoint(), mPinning, mVariables, mAtoms,
                                 &mCount);
    }
    // The atom bound under the label; nothing for an entry variable left unbound or another label.
    DUVBTerm* boundTo(BUXCString* label) const {
        for (uint64_t i = 0; i < mCount; ++i) {
            BUXCString* key = mVariables[i]->label();
            if (sameLabel(key, label)) return mAtoms[i];
        }
        return nullptr;
    }
};

// The goal climbStepOf reads: a goal, or a compact branch read through its parent without being
// made a goal (its answers and the bindings they added read beside the parent's). Nothing of
// either changes meanwhile. A parent kept as its rule is read from the rule (`mEntry`, with no
// `mGoal`).
struct StepGoal {
    DUVCBFSolverGoal* mGoal;  // the goal, or the branch's parent
    const DUVTBFSolverGoalList::Waiting* mBranch = nullptr;
    uint64_t mFrom = 0;  // for a branch: the parent's premise, where its answers start
    const RuleEntry* mEntry = nullptr;

    DUVCPrototype* rule() const { return mEntry ? mEntry->mRule : mGoal->rule(); }
    uint64_t premiseCount() const { return mEntry ? mEntry->mRule->predicates()->count() : mGoal->premiseCount(); }
    DUVCPredicate* premiseAt(uint64_t i) const {
        return mEntry ? mEntry->mRule->predicates()->fetchAtIndex(i) : mGoal->premiseAt(i);
    }
    // A goal made again from its rule is neither hushed nor broken, and walks forward.
    bool plainWalk() const { return mEntry || (!mGoal->hushed() && !mGoal->breaks() && mGoal->walksForward()); }
    uint64_t offset() const { return mBranch ? mFrom + mBranch->taken() : mGoal->offset(); }
    DUVCStatement* answerAt(uint64_t i) const {
        if (mBranch && i >= mFrom && i - mFrom < mBranch->taken())
            return mBranch->takenAt(static_cast<uint32_t>(i - mFrom));
        return mEntry ? nullptr : mGoal->answerAt(i);
    }
    // As substitutedPlainly on the goal's bindings. -1 where a branch's cannot be told so (a
    // variable pinned to another table): the caller stands the parent in for it then.
    int substituted(DUVBTerm* term, DUVBTerm** atom, BUXCString** label, uint64_t* pinning) const {
        if (!mBranch) return substitutedPlainly(term, mGoal->bindings(), atom, label, pinning) ? 1 : 0;
        uint64_t own = mEntry ? mEntry->mPinning : mGoal->bindings()->pinning();
        for (int hops = 0; hops < 8; ++hops) {
            if (plainAtom(term)) {
                *atom = term;
                return 1;
            }
            DUVCVariable* v = term ? term->asVariable() : nullptr;
            if (!v || v->constraint() || v->isWildcard()) return 0;
            if (v->pinning() && v->pinning() != own) return -1;
            // A branch's bindings are those its answers added to the parent's table, never one
            // of a key the parent binds (a table binds a key once): the rule's entry, bound to
            // atoms before any answer, is read first, and the branch only for what it leaves.
            DUVBTerm* bound = mEntry ? mEntry->boundTo(v->label()) : nullptr;
            if (!bound && !branchBindingFor(*mBranch, v->label(), &bound) && !mEntry)
                bound = mGoal->bindings()->fetchForLabel(v->label());
            if (!bound) {
                *atom = nullptr;
                *label = v->label();
                *pinning = own;
                return 1;
            }
            term = bound;
        }
        return 0;
    }
};

// 1 when the goal's conclusions follow from the answers to `asked` by a fixed function (`step`
// says which), 0 when not, -1 when a compact branch's cannot be told without its parent standing
// in for it.
static int climbStepOf(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* asker, uint64_t index, const StepGoal& at,
                       DUVCPredicate* asked, ClimbDraft* step);

// One level: how the answers for the goal `index` of `asker` (its sub-query `asked`) make the
// goal's conclusions. False when they do not by a fixed function (see above). A compact branch
// there that keeps its query is read through its parent, which stands in for it where its
// bindings cannot be read beside the parent's.
static bool climbStep(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* asker, uint64_t index, DUVCPredicate* asked,
                      ClimbDraft* step) {
    if (index > UINT32_MAX || !asked) return false;
    if (DUVCBFSolverGoal* goal = asker->goalAtIndex(index)) {
        if (goal->isCut() || !goal->keptQuery() || goal->keptQuery()->predicate() != asked) return false;
        return climbStepOf(record, asker, index, StepGoal{goal}, asked, step) == 1;
    }
    DUVTBFSolverGoalList::Waiting branch;
    if (!asker->waitingAtIndex(index, &branch) || branch.mCut || !branch.mQuery || branch.mQuery->predicate() != asked)
        return false;
    // A parent kept as its rule stays compact (each level of a right recursion over facts asked
    // by a call has such a parent, which would be woken here and kept as its rule again when the
    // demand ends). It is read from the rule and the terms its record was asked (RuleEntry), else
    // through a goal made again from it, as waking it would make it, but not put in its place.
    BUXTRef<DUVCBFSolverGoal> remade;
    if (!branch.mParent && branch.mFirst) {
        RuleEntry entry;
        if (gDUVBFSolverFastPaths.mClimbReadsRules && entry.read(asker, branch.mFirst)) {
            int read = climbStepOf(record, asker, index, StepGoal{nullptr, &branch, 0, &entry}, asked, step);
            if (read >= 0) return read == 1;
        }
        remade = remadeFirst(record, asker, branch.mFirst->mRule, branch.mFirst->mPinning);
        if (!remade) return false;
        branch.mParent = remade.get();
        branch.mFirst = nullptr;
    } else if (!branchParent(record, asker, &branch)) {
        return false;
    }
    int read = climbStepOf(record, asker, index, StepGoal{branch.mParent, &branch, branch.mParent->offset()}, asked, step);
    if (read >= 0) return read == 1;
    BUXTRef<DUVCBFSolverGoal> parent = BUXTRef<DUVCBFSolverGoal>::retain(branch.mParent);
    BranchStandIn standIn(branch);
    return standIn.stands() && climbStepOf(record, asker, index, StepGoal{standIn.goal()}, asked, step) == 1;
}

// climbStep on the goal, or the compact branch, that waits on `asked`.
static int climbStepOf(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* asker, uint64_t index, const StepGoal& at,
                       DUVCPredicate* asked, ClimbDraft* step) {
    DUVCBFSolverGoal* goal = at.mGoal;
    uint64_t offset = at.offset();
    if (!at.plainWalk() || offset + 1 != at.premiseCount()) return 0;
    DUVCPredicate* premise = at.premiseAt(offset);
    constexpr uint8_t kSpecial = kDUVPredicateNegate | kDUVPredicateCut | kDUVPredicatePrimitive | kDUVPredicateOffload;
    DUVBTerm* limit = premise->limit();
    // The shared limit, <0|1>, is known to be one (most premises hold it).
    if ((premise->flags() & kSpecial) || premise->ancillary() || asked->ancillary() || !limit ||
        (limit != DUVFPredicateDefaultLimit() &&
         (!limit->isFinal() || !limit->asRange() || !premise->checkValueAgaintLimit(0.0f) ||
          !premise->checkValueAgaintLimit(1.0f))))
        return 0;
    // The asked terms: ground atoms the answer must hold, or variables (each once) it fills.
    DUVCList* terms = asked->terms();
    uint64_t arity = terms->count();
    if (arity > ClimbDraft::kMax) return 0;
    step->mChecks = 0;
    for (uint64_t i = 0; i < arity; ++i) {
        DUVBTerm* term = terms->fetchAtIndex(i);
        if (plainAtom(term)) {
            step->mCheckAt[step->mChecks] = static_cast<uint8_t>(i);
            step->mCheckTerm[step->mChecks] = term;
            ++step->mChecks;
            continue;
        }
        DUVCVariable* v = term ? term->asVariable() : nullptr;
        if (!v || v->constraint()) return 0;
        for (uint64_t j = 0; j < i; ++j) {
            DUVCVariable* w = terms->fetchAtIndex(j)->asVariable();
            if (w && sameVariable(v, w)) return 0;
        }
    }
    // The rule's head substituted with the goal's bindings, term by term (no conclusion is made).
    DUVTTermSources* sources = record->owner->bfSources();
    DUVCList* head = at.rule()->entrypoint();
    uint64_t count = head ? head->count() : 0;
    if (!head || count > ClimbDraft::kMax) return 0;
    step->mCount = static_cast<uint32_t>(count);
    for (uint64_t k = 0; k < count; ++k) {
        DUVBTerm* atom = nullptr;
        BUXCString* label = nullptr;
        uint64_t pinning = 0;
        int plainly = at.substituted(head->fetchAtIndex(k), &atom, &label, &pinning);
        if (plainly < 0) return -1;
        if (plainly == 0) {
            // Substituted in full (a goal's own bindings only: a branch's parent stands in).
            if (at.mBranch) return -1;
            DUVBTerm* term = nullptr;
            if (!DUVFSubstituteTerm(sources, head->fetchAtIndex(k), goal->bindings(), &term)) return 0;
            DUVCVariable* v = term ? term->asVariable() : nullptr;
            if (plainAtom(term)) {
                atom = term;
            } else if (v) {
                label = v->label();
                pinning = v->pinning();
            } else {
                return 0;
            }
        }
        step->mFrom[k] = 0;
        step->mTerms[k] = atom;
        if (atom) continue;
        uint64_t place = arity;
        for (uint64_t i = 0; i < arity && place == arity; ++i) {
            DUVCVariable* w = terms->fetchAtIndex(i)->asVariable();
            if (w && w->pinning() == pinning && sameLabel(w->label(), label)) place = i;
        }
        if (place == arity) return 0;  // a free variable the answer leaves free
        step->mFrom[k] = static_cast<uint8_t>(place);
    }
    // The earlier answers' least truth, as the goal's completion counts it; one answer before (a
    // right recursion's rule) is read as leastTruth reads it, without the call.
    float cap = 1.0f;
    if (!at.mBranch && offset != 1) {
        cap = leastTruth(goal, offset);
    } else {
        DUVBTerm* plain = DUVFPredicateDefaultLimit();
        for (uint64_t i = 0; i < offset; ++i)
            if (DUVCStatement* answer = at.answerAt(i)) cap = std::min(cap, answerTruth(at.premiseAt(i), answer, plain));
    }
    if (!(cap > 0.0f)) return 0;
    step->mTarget = asker;
    step->mGoal = static_cast<uint32_t>(index);
    step->mCap = cap;
    step->mLevels = 0;
    step->mArity = static_cast<uint32_t>(arity);
    return 1;
}

// The climb of the asker's conclusions (over its conclusion's terms) after one more step below
// it, made in place of that step: `climb` holds the step and, when this answers true, the climb
// composed. False, with the step left as it is, when a ground term made on the way is not the
// one asked above.
static bool composeClimbOnStep(const DUVTBFSolverClimb& above, ClimbDraft* climb) {
    if (above.mArity != climb->mCount) return false;
    // Judged before anything changes: the step stays whole where the composition fails.
    uint32_t checks = climb->mChecks;
    for (uint32_t c = 0; c < above.mChecks; ++c) {
        uint32_t at = above.checkAt(c);
        if (climb->mTerms[at]) {
            if (!sameAtom(climb->mTerms[at], above.checkTermAt(c))) return false;
        } else {
            if (checks == ClimbDraft::kMax) return false;
            ++checks;
        }
    }
    // The step's own checks stay first; the asker's on a place the answer fills follow.
    uint32_t added = climb->mChecks;
    for (uint32_t c = 0; c < above.mChecks; ++c) {
        uint32_t at = above.checkAt(c);
        if (climb->mTerms[at]) continue;
        climb->mCheckAt[added] = climb->mFrom[at];
        climb->mCheckTerm[added] = above.checkTermAt(c);
        ++added;
    }
    climb->mChecks = checks;
    // The terms, each read from the step before any is replaced.
    uint32_t count = above.mCount;
    DUVBTerm* terms[ClimbDraft::kMax];
    uint8_t from[ClimbDraft::kMax];
    for (uint32_t k = 0; k < count; ++k) {
        from[k] = 0;
        terms[k] = above.termAt(k);
        if (!terms[k]) {
            uint32_t at = above.fromAt(k);
            terms[k] = climb->mTerms[at];
            if (!terms[k]) from[k] = climb->mFrom[at];
        }
    }
    std::memcpy(climb->mTerms, terms, count * sizeof terms[0]);
    std::memcpy(climb->mFrom, from, count);
    climb->mCount = count;
    climb->mTarget = above.mTarget;
    climb->mGoal = above.mGoal;
    climb->mCap = std::min(above.mCap, climb->mCap);
    climb->mLevels = above.mLevels + 1;
    return true;
}

// Keeps the climb worked out for the epoch in the record (`draft` nothing: its conclusions go
// level by level), in the climb it has where that has room, else in one of the draft's size.
// Without memory the record keeps none (nothing climbs past it or from it). One that climbs no
// level keeps only the epoch unless a record below climbs past it (`below`).
static void keepClimb(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, uint64_t epoch, const ClimbDraft* draft,
                      bool below) {
    uint32_t terms = draft ? draft->mCount : 0;
    uint32_t checks = draft ? draft->mChecks : 0;
    if ((!draft || (draft->mLevels == 0 && !below)) && query->noteLevelByLevel(epoch)) return;
    DUVTBFSolverClimb* climb = query->climb();
    if (!climb || climb->mTermRoom < terms || climb->mCheckRoom < checks) {
        climb = DUVTBFSolverClimb::make(terms, checks);
        query->setClimb(climb);
        if (!climb) return;
    }
    climb->mEpoch = epoch;
    climb->mJoins = record->joins;
    climb->mNone = !draft;
    if (!draft) {
        climb->mTarget = nullptr;
        climb->assign(nullptr, nullptr, 0, nullptr, nullptr, 0);
        return;
    }
    climb->assign(draft->mTerms, draft->mFrom, terms, draft->mCheckTerm, draft->mCheckAt, checks);
    climb->mTarget = draft->mTarget;
    climb->mGoal = draft->mGoal;
    climb->mCap = draft->mCap;
    climb->mLevels = draft->mLevels;
    climb->mArity = static_cast<uint8_t>(draft->mArity);
}

// Works out the record's climb for the epoch, its asker's being worked out already (or not to be):
// the step to the asker, composed with the asker's climb.
static void settleClimb(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, uint64_t epoch, bool below) {
    DUVCBFSolverQuery* asker = query->asker();
    if (!asker || query->askerGone() || !query->context()) {
        keepClimb(record, query, epoch, nullptr, below);
        return;
    }
    // Past a shared asker only with a history of our own, from which it may take what it missed.
    // Judged before the step is worked out: that reads the records (a parent kept as its rule may
    // be made a goal again in its place) and changes nothing asked here (no epoch, follower, cut
    // or climb).
    const DUVTBFSolverClimb* above = asker->climb();
    bool composes =
        passable(asker) && (!asker->isShared() || query->isShared()) && fresh(record, above) && !above->mNone;
    // A step that composes with nothing climbs no level: where no record below climbs past this
    // one, it would be kept as the epoch alone, so it is not worked out (most records of a
    // hierarchy, whose askers have followers or pass nothing on).
    if (!below && !composes && gDUVBFSolverFastPaths.mClimbSkipsUnusedSteps && query->noteLevelByLevel(epoch))
        return;
    ClimbDraft climb;
    if (!climbStep(record, asker, query->context()->uid(), query->predicate(), &climb)) {
        keepClimb(record, query, epoch, nullptr, below);
        return;
    }
    if (composes) composeClimbOnStep(*above, &climb);
    keepClimb(record, query, epoch, &climb, below);
}

// The climb of the record's conclusions for this epoch; nothing when they go level by level.
// Works out the askers' first, up the chain (never recursively), as far as they are passed.
static DUVTBFSolverClimb* climbOf(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query) {
    uint64_t epoch = climbEpoch(record);
    if (!fresh(record, query->climb()) && !query->levelByLevelAt(epoch)) {
        // Mostly the asker's climb holds (worked out as the level above concluded): the chain is
        // the record alone, and a short one needs no list.
        DUVCBFSolverQuery* few[8];
        std::vector<DUVCBFSolverQuery*> many;
        size_t length = 0;
        try {
            for (DUVCBFSolverQuery* at = query; at;) {
                if (length < std::size(few)) {
                    few[length] = at;
                } else {
                    if (many.empty()) many.assign(few, few + length);
                    many.push_back(at);
                }
                ++length;
                DUVCBFSolverQuery* asker = at->asker();
                if (!asker || fresh(record, asker->climb()) || !passable(asker)) break;
                at = asker;
            }
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        DUVCBFSolverQuery** chain = many.empty() ? few : many.data();
        for (size_t i = length; i-- > 0;) settleClimb(record, chain[i], epoch, i > 0);
    }
    DUVTBFSolverClimb* climb = query->climb();
    return !climb || climb->mNone ? nullptr : climb;
}

// The target's conclusion from one of the record's conclusions, owned by the caller (one block,
// not pooled); nothing when the answer must take the levels one by one.
template <class Climb>
static DUVCStatement* climbedConclusion(DUVTBFSolverPrivate* record, const Climb& climb, DUVCStatement* answer) {
    float value = answer->value();
    if (!(value > 0.0f) || value > 1.0f || answer->hasAncillary()) return nullptr;
    DUVCList* terms = answer->terms();
    if (!terms || terms->count() != climb.mArity) return nullptr;
    for (uint32_t c = 0; c < climb.mChecks; ++c)
        if (!sameAtom(terms->fetchAtIndex(climb.checkAt(c)), climb.checkTermAt(c))) return nullptr;
    uint32_t count = climb.mCount;
    DUVBTerm* filled[DUVTBFSolverClimb::kMax];
    for (uint32_t k = 0; k < count; ++k) {
        DUVBTerm* term = climb.termAt(k);
        if (!term) term = terms->fetchAtIndex(climb.fromAt(k));
        if (!plainAtom(term)) return nullptr;
        filled[k] = term;
    }
    return DUVCStatement::newWithLabel_terms_count_andValue(record->owner->bfLabel(), filled, count,
                                                           std::min(climb.mCap, value));
}

// The conclusions of several answers that climb, in `out`'s arrays: the answers that climb, the
// others apart (`mRest`) when not all do; false when none does.
static bool climbSeveral(DUVTBFSolverPrivate* record, const DUVTBFSolverClimb& climb, BUXCObjectArray* statements,
                         Climbing* out) {
    uint64_t count = statements->count();
    BUXCObjectArray* made = BUXCObjectArray::alloc();
    if (made) made = made->initWithCapacity(count);
    BUXTRef<BUXCObjectArray> held = BUXTRef<BUXCObjectArray>::adopt(made);
    BUXCObjectArray* conclusions = held.get();
    if (!conclusions) return false;
    // Mostly every answer climbs: the answers are the ones that climb, and nothing is split.
    // The first that does not splits them from then on.
    BUXCObjectArray* up = statements;
    BUXCObjectArray* rest = nullptr;
    for (uint64_t i = 0; i < count; ++i) {
        auto* answer = static_cast<DUVCStatement*>(statements->fetchAtIndex(i));
        BUXTRef<DUVCStatement> conclusion = BUXTRef<DUVCStatement>::adopt(climbedConclusion(record, climb, answer));
        if (!conclusion && !rest) {
            up = BUXCObjectArray::arrayWithCapacity(count);
            rest = BUXCObjectArray::arrayWithCapacity(count);
            if (!up || !rest) return false;
            try {
                out->mLevels.assign(count, 0);
            } catch (const std::bad_alloc&) {
                return false;
            }
            for (uint64_t j = 0; j < i; ++j) {
                if (up->append(statements->fetchAtIndex(j)) != kBUXStatusOK) return false;
                out->mLevels[j] = climb.mLevels;
            }
        }
        if (conclusion) {
            if (conclusions->append(conclusion.get()) != kBUXStatusOK) return false;
            if (rest) {
                if (up->append(answer) != kBUXStatusOK) return false;
                out->mLevels[i] = climb.mLevels;
            }
        } else if (rest->append(answer) != kBUXStatusOK) {
            return false;
        }
    }
    if (conclusions->count() == 0) return false;
    if (!rest) out->mAllLevels = climb.mLevels;
    out->mClimbed.mStatements.reset(up);
    out->mClimbed.mConclusions = std::move(held);
    if (rest) out->mRest.reset(rest);
    return true;
}

bool climbAnswers(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, BUXCObjectArray* statements,
                  DUVCStatement* one, Climbing* out) {
    DUVTBFSolverHost* host = record->owner;
    if (!gDUVBFSolverFastPaths.mClimbing || query->askerGone() || !query->asker() || !query->asker()->isFiled() ||
        !host->bfClimbs())
        return false;
    // A climb of one step is the hand-over to the asker itself, which takes it as cheaply.
    DUVTBFSolverClimb* climb = climbOf(record, query);
    if (!climb || climb->mLevels == 0) return false;
    DUVTBFSolverClimbed& climbed = out->mClimbed;
    if (!statements) {
        // The answers go up as an array: `one` is made one.
        statements = BUXCObjectArray::arrayWithCapacity(1);
        if (!statements || statements->append(one) != kBUXStatusOK) return false;
    }
    if (statements->count() == 1) {
        // One answer (a right recursion's level hands up one at a time): it climbs whole or not
        // at all, and its conclusion needs no array.
        auto* answer = static_cast<DUVCStatement*>(statements->fetchAtIndex(0));
        BUXTRef<DUVCStatement> conclusion = BUXTRef<DUVCStatement>::adopt(climbedConclusion(record, *climb, answer));
        if (!conclusion) return false;
        out->mAllLevels = climb->mLevels;
        climbed.mStatements.reset(statements);
        climbed.mOneConclusion = std::move(conclusion);
    } else if (!climbSeveral(record, *climb, statements, out)) {
        return false;
    }
    climbed.mAsker.reset(query->asker());
    climbed.mGoal = query->context()->uid();
    climbed.mTarget.reset(climb->mTarget);
    climbed.mTargetGoal = climb->mGoal;
    climbed.mEpoch = climbEpoch(record);
    climbed.mJoins = record->joins;
    climbed.mLevels = climb->mLevels;
    return true;
}

// A record's conclusions as an asker that joined it would have them from a solving of its own.
// A free variable of a conclusion is either one the record's query asked, which becomes the
// joiner's variable at the same place of its query (the queries are the same but for the names
// of their variables), or one of the record's goals, which becomes a variable of no table the
// joiner's asker knows: it would otherwise name a variable of the asker's own goal when the
// joiner is a goal of the record itself, or a branch of its asker (those share their table's
// pinning). Nothing when the statements are ground (they are sent as they are) or when memory
// runs out (`failed` is then set).

bool mergeClimbed(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* leader, uint64_t* budget) {
    if (!leader->isShared() || leader->children().empty()) return true;
    struct Below {
        DUVCBFSolverQuery* mRecord;
        DUVCBFSolverQuery* mAsker;
        uint32_t mDepth;  // askers between it and the leader, the leader counted
    };
    std::vector<Below> below;
    // With a budget, what the merge would spend is told first, from the levels alone, as they are
    // found: a conclusion that climbed past c askers, d levels below the leader, is taken in
    // min(c, d) times on its way up (less only where a level's conclusion cannot be made). Where
    // that is more than the budget, nothing is made: a long chain's merge runs out after making
    // tens of thousands of conclusions only to let go of them, and the walk down stops there (the
    // first level of a chain of a million kept its question's end 0.3 s in a walk over every
    // level below it).
    uint64_t spends = 0;
    try {
        below.push_back({leader, nullptr, 0});
        for (size_t i = 0; i < below.size(); ++i)
            for (auto& child : below[i].mRecord->children()) {
                if (!child->isShared() && child->mergedUpTo() >= child->history().size()) continue;
                below.push_back({child.get(), below[i].mRecord, below[i].mDepth + 1});
                if (!budget || !child->context()) continue;
                spends += child->history().climbedFrom(child->mergedUpTo(), below[i].mDepth + 1);
                if (spends > *budget) {
                    record->shared.remove(leader);
                    return false;
                }
            }
    } catch (const std::bad_alloc&) {
        // What cannot be found cannot be replayed: nobody joins it.
        record->shared.remove(leader);
        return true;
    }
    for (size_t i = below.size(); i-- > 1;) {
        DUVCBFSolverQuery* child = below[i].mRecord;
        DUVCBFSolverQuery* asker = below[i].mAsker;
        size_t end = child->history().size();
        size_t from = child->mergedUpTo();
        bool any = false;
        for (size_t h = from; h < end && !any; ++h) any = child->history().climbedAt(h) != 0;
        // A shared record none of whose conclusions since the last merge climbed has nothing to
        // take in: its mark stays (a later merge reads those conclusions again and takes none),
        // rather than made in a part of its own for it (most records of a hierarchy, at their
        // question's end: 16k parts of 56 bytes over 100k nodes). The walk down passes over a
        // record that is not shared by its mark, which is set for it as before.
        if ((any || !child->isShared()) && !child->setMergedUpTo(end)) {
            // What is merged cannot be told from what is not: nobody joins it.
            record->shared.remove(leader);
            return true;
        }
        if (!any || !child->context()) continue;
        ClimbDraft step;
        try {
            if (!climbStep(record, asker, child->context()->uid(), child->predicate(), &step)) continue;
            for (size_t h = from; h < end; ++h) {
                uint32_t climbed = child->history().climbedAt(h);
                if (climbed == 0) continue;
                if (budget) {
                    if (*budget == 0) {
                        // Merged in part: nobody joins it.
                        record->shared.remove(leader);
                        return false;
                    }
                    --*budget;
                }
                BUXTRef<DUVCStatement> sent = child->history().statementAt(h, record->owner->bfLabel());
                if (!sent) throw std::bad_alloc();
                BUXTRef<DUVCStatement> made = BUXTRef<DUVCStatement>::adopt(climbedConclusion(record, step, sent.get()));
                if (made) asker->history().push_back(made.get(), record->owner->bfLabel(), true, climbed - 1);
            }
        } catch (const std::bad_alloc&) {
            record->shared.remove(asker);
        }
    }
    return true;
}

// --- the rule's head ---

// Whether the rule's head is its last premise's terms, term for term: the same objects, or
// unconstrained variables of one name and pinning, which substitution gives the same value (a
// join's `(:x) :- #a(:x), #b(:x)`). Where that premise is asked by an answer's own terms, the
// conclusion has those very terms. Worked out once a rule and noted on it; never inlined into the
// answers' paths (solving_climb.h).
bool noteHeadOfRule(DUVCBFSolverGoal* goal) {
    DUVCPrototype* rule = goal->rule();
    uint64_t premises = goal->premiseCount();
    DUVCList* head = rule->entrypoint();
    DUVCList* last = premises ? goal->premiseAt(premises - 1)->terms() : nullptr;
    uint64_t n = head ? head->count() : 0;
    bool same = last && n != 0 && last->count() == n;
    for (uint64_t i = 0; same && i < n; ++i) {
        DUVBTerm* a = head->fetchAtIndex(i);
        DUVBTerm* b = last->fetchAtIndex(i);
        if (!a || !b) {
            same = false;
        } else if (a != b) {
            DUVCVariable* x = a->asVariable();
            DUVCVariable* y = b->asVariable();
            same = x && y && !x->constraint() && !y->constraint() && !x->isWildcard() && !y->isWildcard() &&
                   x->pinning() == y->pinning() && x->label() && y->label() &&
                   sameLabel(x->label(), y->label());
        }
    }
    rule->noteHeadShape(same ? DUVCPrototype::kDUVHeadShapeLastGoal : DUVCPrototype::kDUVHeadShapeOther);
    return same;
}

// --- answers passed on as they stand ---

bool passesAnswersOnAsTheyStand(DUVCBFSolverGoal* goal, PassedOnShape* shape) {
    // Nothing bound yet (a question's goal; a rule's goal has its head bound by the query): told
    // first, as most goals that take answers are a rule's.
    DUVCVariables* table = goal->bindings();
    if (!table || table->count() != 0) return false;
    if (!goal->walksForward() || goal->offset() != 0 || goal->premiseCount() != 1 || goal->isCut() || goal->hushed() ||
        goal->breaks())
        return false;
    DUVCPredicate* premise = goal->premiseAt(0);
    if (premise->isBuiltin() || premise->isCutting() || premise->isNegated() ||
        premise->limit() != DUVFPredicateDefaultLimit())
        return false;
    DUVCFrame* frame = premise->ancillary();
    if (frame && frame->count() > 0) return false;
    DUVCList* head = goal->rule()->entrypoint();
    DUVCList* asked = premise->terms();
    uint64_t n = head ? head->count() : 0;
    uint64_t m = asked ? asked->count() : 0;
    if (n == 0 || n > kPassedOnTermsMax || m < n || m > kPassedOnTermsMax) return false;
    // The premise's variables, bound under their labels in the goal's table, distinct; its atoms.
    uint64_t pinning = table->pinning();
    BUXCString* labels[kPassedOnTermsMax];
    for (uint64_t j = 0; j < m; ++j) {
        DUVBTerm* term = asked->fetchAtIndex(j);
        uint32_t kind = term ? term->ttid() : 0;
        labels[j] = nullptr;
        shape->mAtom[j] = nullptr;
        if (kind == kDUVTtidSymbol || kind == kDUVTtidString) {
            shape->mAtom[j] = term;
            continue;
        }
        if (kind != kDUVTtidVariable) return false;
        auto* variable = static_cast<DUVCVariable*>(term);
        if (variable->constraint() || variable->isWildcard() || (variable->pinning() && variable->pinning() != pinning))
            return false;
        BUXCString* label = variable->label();
        if (!label) return false;
        for (uint64_t k = 0; k < j; ++k)
            if (labels[k] && sameLabel(labels[k], label)) return false;
        labels[j] = label;
    }
    // Each of the conclusion's terms one of those variables, read where the premise has it.
    bool same = n == m;
    for (uint64_t i = 0; i < n; ++i) {
        DUVBTerm* term = head->fetchAtIndex(i);
        if (!term || term->ttid() != kDUVTtidVariable) return false;
        auto* variable = static_cast<DUVCVariable*>(term);
        if (variable->constraint() || variable->isWildcard() || (variable->pinning() && variable->pinning() != pinning))
            return false;
        BUXCString* label = variable->label();
        uint64_t at = m;
        for (uint64_t j = 0; j < m && at == m; ++j)
            if (labels[j] && sameLabel(labels[j], label)) at = j;
        if (at == m) return false;
        shape->mAt[i] = static_cast<uint8_t>(at);
        if (at != i) same = false;
    }
    shape->mAsked = static_cast<uint32_t>(m);
    shape->mCount = static_cast<uint32_t>(n);
    shape->mSame = same;
    return true;
}

static inline bool plainTermPassedOn(DUVBTerm* term) {
    uint32_t kind = term ? term->ttid() : 0;
    return kind == kDUVTtidSymbol || kind == kDUVTtidNumber || kind == kDUVTtidString;
}

// As branchLast and conclude go: the position taken, then nothing for a hushed goal or a question
// given up.
static inline bool passedOnConcludes(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal) {
    if (!query->appendEmptyGoal() || goal->hushed()) return false;
    return !givenUp(record, query);
}

PassedOn passAnswerOn(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                      DUVCStatement* answer, uint32_t count, DUVCStatement** made, bool* textual) {
    float value = answer->value();
    if (!(0.0f < value && value <= 1.0f)) return PassedOn::General;
    DUVCList* list = answer->terms();
    if (!list || list->count() != count) return PassedOn::General;
    bool text = true;
    for (uint32_t j = 0; j < count; ++j) {
        DUVBTerm* term = list->fetchAtIndex(j);
        uint32_t kind = term ? term->ttid() : 0;
        if (kind == kDUVTtidSymbol || kind == kDUVTtidString) continue;
        if (kind != kDUVTtidNumber) return PassedOn::General;
        text = false;
    }
    *textual = text;
    if (!passedOnConcludes(record, query, goal)) return PassedOn::Nothing;
    BUXCString* label = record->owner->bfLabel();
    if (DUVCStatement* spare = record->spareConclusion.get()) {
        if (spare->label() == label && spare->remakeWithTerms_andValue(list, value)) {
            *made = record->spareConclusion.detach();
            return PassedOn::Made;
        }
        // One of another form (its terms in its own block) is not made over.
        record->spareConclusion.reset();
    }
    DUVCStatement* statement = DUVCStatement::alloc();
    if (statement) statement = statement->initWithLabel_terms_andValue(label, list, value);
    if (!statement) return PassedOn::Nothing;
    *made = statement;
    return PassedOn::Made;
}

PassedOn passAnswerTermsOn(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                           DUVCStatement* answer, const PassedOnShape& shape, DUVBTerm** terms) {
    float value = answer->value();
    if (!(0.0f < value && value <= 1.0f)) return PassedOn::General;
    DUVCList* list = answer->terms();
    if (!list || list->count() != shape.mAsked) return PassedOn::General;
    for (uint32_t j = 0; j < shape.mAsked; ++j) {
        DUVBTerm* term = list->fetchAtIndex(j);
        // The very atom asked, as the plain unifier takes it; another is the general unifier's.
        DUVBTerm* atom = shape.mAtom[j];
        if (atom ? term != atom : !plainTermPassedOn(term)) return PassedOn::General;
    }
    if (!passedOnConcludes(record, query, goal)) return PassedOn::Nothing;
    for (uint32_t i = 0; i < shape.mCount; ++i) terms[i] = list->fetchAtIndex(shape.mAt[i]);
    return PassedOn::Terms;
}

}  // namespace duv_solving
