// The walk of goals and its frame stack (goal_solving.cpp), as the demands
// (goal_solving_demands.cpp) use it: answers pushed as a branch frame and the frames run, or one
// answer taken into a goal's last premise at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "reasoning/solver/goal_solving.h"

namespace duv_solving {

// Runs the frames pushed above `floor` until the stack is back at it.
void run(DUVTBFSolverPrivate* record, size_t floor);

// Pushes a frame that branches the goal over the answers (a deque, an array, one statement, or
// the frame as made), with the mode telling how a failing answer is treated; false when the
// stack is full (the goal's error line is printed).
bool pushBranch(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                DUVTBFSolverFrame&& frame, uint64_t count, uint8_t mode);
bool pushBranchDeque(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                     BUXCObjectDeque* answers, uint8_t mode);
bool pushBranchArray(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                     BUXCObjectArray* answers, uint8_t mode);
bool pushBranchOne(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                   DUVCStatement* answer, uint8_t mode);
// Pushes a frame that continues the goal from its premise; false when the stack is full.
bool pushContinue(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal);

// An answer to the last premise of a goal walking forward (not a cut), taken by the goal itself:
// it concludes, then gives back the bindings and the answer slot.
void branchLast(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                DUVCPredicate* premise, DUVCStatement* answer, uint8_t mode);

// An answer for premise p of the goal, already in the goal's answer slot: unified with the
// rule's premise into the goal's bindings and tested for truth. `lend`: the caller gives the
// bindings back before the premise or the answer can go, so they are lent to the table without
// counting them.
bool unifyAnswer(DUVTBFSolverPrivate* record, DUVCBFSolverGoal* goal, DUVCPredicate* premise, DUVCStatement* answer,
                 bool lend = false);

// Prints the error line of a premise that failed with `status`.
void printStatusLine(DUVTBFSolverPrivate* record, uint32_t status, DUVCPredicate* predicate);

// An answer's truth for its premise as leastTruth counts it: negated where the premise is, 0
// outside the premise's limit. Most premises keep the shared limit [0, 1] (`plain`): told without
// a call.
[[gnu::always_inline]] inline float answerTruth(DUVCPredicate* premise, DUVCStatement* answer, DUVBTerm* plain) {
    float x = answer->value();
    if (premise->isNegated()) x = 1.0f - x;
    bool within = premise->limit() == plain ? 0.0f <= x && x <= 1.0f : premise->checkValueAgaintLimit(x);
    return within ? x : 0.0f;
}

// The least truth the answers in the goal's first `count` slots give (1 when none): a negated
// premise counts 1 - v, and a value its premise's limit refuses counts 0. Empty slots are skipped.
float leastTruth(DUVCBFSolverGoal* goal, uint64_t count);

// Whether the rule's last premise asks by the terms of the premise before it, term for term
// (distinct unconstrained variables of one name, none pinned; the last without a frame, under a
// final limit), worked out and noted on the rule (DUVCPrototype::lastShape).
bool noteLastOfRuleAsBefore(DUVCBFSolverGoal* goal);

// A join's branch whose sub-query could not be gathered, made a goal at its position `index`
// after all: a copy of the goal it branched from takes the answer for `premise` and goes on.
void branchGoalAt(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                  DUVCPredicate* premise, DUVCStatement* answer, uint64_t index);

// Keeps the bindings [from, to) of `variables` in `pairs` as a compact entry holds them: label and
// term side by side, each retained. False when one cannot be read; the entry's own destroy then
// releases what was kept.
bool keepBindings(DUVCVariables* variables, uint64_t from, uint64_t to, BUXBObject** pairs);

// Binds what `keepBindings` kept into `variables`, in its order. False when one cannot be stored.
bool restoreBindings(DUVCVariables* variables, BUXBObject* const* pairs, uint32_t count);

// The terms of `answer` when `pattern`, substituted with the bindings, would be exactly them, each
// the very term the answer holds: the answer's list may then stand for the substitution instead
// of a new list of the same terms. Nothing otherwise.
DUVCList* sameTermsAs(DUVCList* pattern, DUVCVariables* bindings, DUVCStatement* answer);

// The sub-query context and query of a goal's premise (its substitution q); nothing when the
// context cannot be made, no time is left or the query cannot be made.
DUVCQuery* makeSubQuery(DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal, DUVCPredicate* q);

// A rule called a built-in on terms not all ground, or cut (record->openNoted set, the host told).
void noteBindingSensitive(DUVTBFSolverPrivate* record);

// Asks for an answer's block: a fact's statement and the term list it holds in place span two
// cache lines (80 bytes), which a lone prefetch of its address does not cover.
[[gnu::always_inline]] inline void prefetchAnswer(const void* answer) {
    __builtin_prefetch(answer);
    __builtin_prefetch(static_cast<const char*>(answer) + 64);
}

// Room for a holder's answers to one sub-query asked by a call (its reply block).
constexpr uint64_t kDUVBFSolverHereRoom = 8;

}  // namespace duv_solving
