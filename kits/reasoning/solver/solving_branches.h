// Compact branches (goal_solving_branches.cpp), a fast path: a branch that waits on a sub-query is
// kept as a small entry in its record instead of a goal object, and made a goal again when its
// answers come. gDUVBFSolverFastPaths.mCompactBranches turns it off.
#pragma once

#include <cstdint>
#include <cstring>

#include "reasoning/solver/goal_solving.h"

namespace duv_solving {

// Whether two labels (of variables, of bindings) name one variable: the same text, as a binding
// table compares them. Labels of one rule are mostly the very same string or differ in their
// length or first character, told without a call.
[[gnu::always_inline]] inline bool sameLabel(const BUXCString* a, const BUXCString* b) {
    if (a == b) return true;
    if (!a || !b) return false;
    uint64_t length = a->length();
    if (length != b->length()) return false;
    const char* x = a->chars();
    const char* y = b->chars();
    return length == 0 || (x[0] == y[0] && std::memcmp(x, y, length) == 0);
}

// Whether each of the bindings [from, to) of `variables` binds a variable to one of the answer's
// own terms (the very object); if so, `bound` says which term binds which variable. A branch kept
// as its answer alone makes its bindings again from that.
bool answerBound(DUVCVariables* variables, uint64_t from, uint64_t to, DUVCStatement* answer,
                 DUVTBFSolverGoalList::Bound* bound);

// Makes the waiting goal compact, in place of the goal at its position. It must be held by
// nothing but its record and the caller (`holds` references in all), and be exactly its parent
// plus the answers it took from the parent's premise on (at most DUVTWaitingBranch::kTakenMax)
// and the bindings those added, and wait on a sub-query (a forward start's goals never go
// compact). `from`: the position of the
// compact branch the goal was woken from, after which it may be kept as its last answer alone
// (UINT64_MAX: none). A pending sub-query of the solver's own label the goal keeps is kept by
// the entry. False when it stays a goal.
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

// The term the compact branch's answers bound under the label (`value`), as branchBindings would
// bind it; false when they bound nothing under it (the parent's bindings may).
bool branchBindingFor(const DUVTBFSolverGoalList::Waiting& branch, BUXCString* label, DUVBTerm** value);

// Wakes the compact branch at the position: a goal again in its place, as it was when it went
// compact (a copy of the parent with the answers and their bindings, waiting on the premise after
// them). Its parent comes back in `parent`, so that it may go compact again. Nothing when there is
// no compact branch there or memory runs out.
DUVCBFSolverGoal* wakeBranch(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, uint64_t index,
                             BUXTRef<DUVCBFSolverGoal>* parent);

// The goal the compact branch read at a position of the record branched from (`branch->mParent`):
// where that goal is kept as its rule, it is made a goal again in its place (wakeFirst) and goes
// compact again when the branches are next compacted. Nothing where there is none or memory runs
// out.
DUVCBFSolverGoal* branchParent(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query,
                               DUVTBFSolverGoalList::Waiting* branch);

// Notes the goal that parents a branch which went compact, to be kept as its rule where it may
// (compactParents).
void noteParent(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* parent);

// Keeps the goals noted by noteParent as their rule alone (DUVTWaitingFirst), as compactFirst
// keeps a goal that parents nothing (but also where its sub-query went as a message), where each
// is held by nothing but its record and its compact branches of their own entries
// (DUVTWaitingBranch): those then name its position instead of holding it. Each level of a recursion over facts asked by a call keeps one such goal, the
// parent of the branch that asks the next level.
void compactParents(DUVTBFSolverPrivate* record);

// Whether a branch of the goal may wait compact on the premise after the goal's: the goal walks
// forward, and that premise is not a built-in one. Asked of another label, the branch's
// sub-query is made again when needed (kDUVCompactMadeAgain: a join's branch may even wait
// compact at once, branchWaiting); asked of the solver's own label, the branch keeps it
// (kDUVCompactKept). The answer is the same for every answer the goal branches over. The caller
// checks that the record is not a forward start.
constexpr int8_t kDUVCompactNone = 0;
constexpr int8_t kDUVCompactMadeAgain = 1;
constexpr int8_t kDUVCompactKept = 2;
int8_t compactShape(DUVTBFSolverPrivate* record, DUVCBFSolverGoal* goal);

// The parent of a compact branch standing in for it while the object lives: lent the answers
// the branch took and the bindings they added, at the premise the branch waits on; all given
// back when it ends. For reading what the branch would be (a climb worked out through it)
// without waking it. `stands()` is false where a binding could not be stored (the parent is as
// it was then). The caller holds the record and the parent meanwhile.
class BranchStandIn {
public:
    explicit BranchStandIn(const DUVTBFSolverGoalList::Waiting& branch);
    ~BranchStandIn();
    BranchStandIn(const BranchStandIn&) = delete;
    BranchStandIn& operator=(const BranchStandIn&) = delete;
    bool stands() const { return iStands; }
    DUVCBFSolverGoal* goal() const { return iParent; }

private:
    DUVCBFSolverGoal* iParent;
    uint32_t iTaken;
    uint64_t iOffset;
    uint64_t iBefore;
    bool iStands = false;
    BUXTRef<DUVCStatement> iAnswers[DUVTWaitingBranch::kTakenMax];
    DUVCStatement* iSlots[DUVTWaitingBranch::kTakenMax] = {};
};

// The predicate of the record of the question that already solves what `asked` (ground, of the
// solver's own label) asks, where one is filed to be shared; nothing where there is none. A
// sub-query of the same question that asks it again joins that record as a follower and holds it
// until its branch ends: it is made on that predicate rather than on a copy of its own (each
// parent of many children asks its ancestors once per child). `leader` receives that record where
// the predicate is given, for the sub-query's arrival (bfKeepQuery).
DUVCPredicate* sharedAsked(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCPredicate* asked,
                           DUVCBFSolverQuery** leader = nullptr);

// Notes a branch that started waiting on a premise, to go compact when the outermost demand ends
// (its sub-query may wait to go out with others until then). `parent` is the goal it branched
// from; for a branch of a woken goal, the goal that one was woken from (the branch then keeps
// every answer taken since that goal, and `from` is the woken goal's position, else UINT64_MAX).
void noteBranching(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                   DUVCBFSolverGoal* parent, uint64_t from);

// One answer of a branch frame whose branch would wait on a sub-query of the solver's own label
// that the host keeps to answer in place (each level of a right recursion makes one): the
// compact branch is made at once, with no goal made for it. The goal stands in for the branch
// (the answer, its bindings and the next premise substituted, all given back afterwards), the
// sub-query is kept by the host, and the branch takes its position in an entry of its own that
// keeps the sub-query, as compactBranch would keep it once the demand ends. False, with nothing
// done, where the branch is to be a goal: a failing answer, a cut, a goal that breaks, is cut or
// hushed, a question given up or out of time, a host that would not keep the sub-query.
bool branchKept(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal, DUVCStatement* answer);

// The branches noted during the demand go compact where they may, and then the goals that parent
// them (compactParents).
void compactBranches(DUVTBFSolverPrivate* record);

// Keeps a goal of a record made for an incoming query as its rule alone (DUVTWaitingFirst), in
// place of the goal, where it was made for the query, waits on its rule's first premise asked of
// another label and answered in full by a call (no reply is due: its answers were taken at once),
// has taken nothing there, and is held by nothing but its record and the caller (`holds`
// references in all). Never for a forward start, a record where a cut applied, or a cutting
// premise. False when it stays a goal.
bool compactFirst(DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal, uint32_t holds);

// The goal kept as its rule at the position made again, in its place, as it was first made for
// the record's query and waiting on its first premise (goal_solving_demands.cpp). Nothing when
// there is none there or memory runs out.
DUVCBFSolverGoal* wakeFirst(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, uint64_t index);

// A goal for the rule as the record's query first made it (its entry point bound to the terms
// asked, its fresh variables named by `pinning`), not placed; nothing when memory runs out.
BUXTRef<DUVCBFSolverGoal> remadeFirst(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCPrototype* rule,
                                      uint64_t pinning);

}  // namespace duv_solving
