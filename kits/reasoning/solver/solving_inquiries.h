// Sub-queries (goal_solving_inquiries.cpp): a goal's premise substituted and asked; a demand's
// sub-queries gathered by label and sent together when it ends; the lone sub-query (a fast path,
// mLoneGoals); a pending sub-query made again when it is withdrawn or sent again.
#pragma once

#include <cstdint>

#include "reasoning/solver/goal_solving.h"

namespace duv_solving {

// Files the record's root with the host before the record asks the label of another elemental,
// so that a solver the sub-query reaches knows which question it belongs to (a recursion through
// several solvers).
void fileRoot(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, BUXCString* label);

// A sub-query as its parts: the record's goal `index` asks q with the time left `left`.
DUVTQueriesEntry partsEntry(DUVCBFSolverQuery* query, uint64_t index, DUVCPredicate* q, float left);

// Puts a join's branch made without a goal at its position, now that its sub-query was routed with
// the label's count of joins `joins`: as its answer alone, or as a compact entry. Nothing where
// the position was taken meanwhile or is gone.
void placeWaiting(DUVTBFSolverInquiries::Placed& placed, uint64_t joins);

// Whether nothing is gathered to go out when the demand ends (no lone sub-query, no label's
// entries).
[[gnu::always_inline]] inline bool nothingGathered(const DUVTBFSolverPrivate* record) {
    if (record->lone.isSet()) return false;
    for (const auto& each : record->inquiries)
        if (!each.empty()) return false;
    return true;
}

// Routes one label's gathered sub-queries and tells each waiting goal (or compact start) the
// label's count of joins; a branch made without a goal takes its position then.
void sendInquiries(DUVTBFSolverPrivate* record, DUVTBFSolverInquiries& inquiries);

// The sub-queries of the label gathered in this demand, where the host lets them travel
// together; nothing when they go alone.
DUVTBFSolverInquiries* togetherInquiries(DUVTBFSolverPrivate* record, BUXCString* label);

// Whether a branch made without a goal may ask the demand's lone sub-query: nothing is gathered
// yet (the caller checks that its label's sub-queries travel together).
[[gnu::always_inline]] inline bool mayGoLone(const DUVTBFSolverPrivate* record) {
    return gDUVBFSolverFastPaths.mLoneGoals && record->demands.underWay() && !record->lone.isSet() &&
           record->inquiries.empty();
}

// Keeps the branch's sub-query as the demand's lone one (DUVTBFSolverLone); the caller checked
// that its label's sub-queries travel together. False, with nothing taken, where it may not
// (mayGoLone) or memory runs out.
bool gatherLone(DUVTBFSolverPrivate* record, BUXCString* label, DUVTQueriesEntry&& entry,
                DUVTBFSolverInquiries::Placed&& placed);

// Makes the lone sub-query the label's entry among the gathered ones, as if gathered there.
void spreadLone(DUVTBFSolverPrivate* record);

// Routes the lone sub-query as sendInquiries routes an entry of one, and places its branch.
void sendLone(DUVTBFSolverPrivate* record);

// Gathers the sub-query (`entry`: a query made whole, or its parts) into its label's gathering,
// to go out with the others when the demand ends; false where it cannot (memory ran out). It is
// asked for the goal, for a branch made without a goal (`placed`), or for the compact start of
// GUID `wait`.
bool gatherEntry(DUVTBFSolverPrivate* record, DUVTBFSolverInquiries* inquiries, DUVCBFSolverGoal* goal,
                 DUVTQueriesEntry&& entry, const uint8_t* wait = nullptr,
                 DUVTBFSolverInquiries::Placed* placed = nullptr);

// The same for a sub-query made whole.
bool gatherInquiry(DUVTBFSolverPrivate* record, DUVCBFSolverGoal* goal, DUVCQuery* sub,
                   const uint8_t* wait = nullptr);

// Where another goal of the branch's record routed the same sub-query among the gathered ones
// (DUVTAskedOnce; the premise `shape` asked by `terms`), the branch made without a goal follows it
// and takes its position, instead of gathering its own; false, with nothing done, where there is
// none or the host keeps nothing.
bool followGathered(DUVTBFSolverPrivate* record, DUVCPredicate* shape, DUVCList* terms,
                    DUVTBFSolverInquiries::Placed& placed);

// The record's goal or branch at `position` gathered a sub-query asking that of another label: it
// leads it, where no other leads the same yet.
void leadGathered(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCPredicate* shape, DUVCList* terms,
                  uint64_t position);

// Whether q asks the solver's own label: the solver may answer it in place, so the goal keeps the
// query (a record made for it, and answers climbing past the goal, find the goal by it).
bool asksOwnLabel(DUVTBFSolverPrivate* record, DUVCPredicate* q);

// Asks the providers of q's label the goal's sub-query q. The goal keeps the query only where it
// may be answered in place; elsewhere the query is made again from the premise and the goal's
// bindings when it must be withdrawn or sent again (a join keeps a waiting branch for every answer
// of its first premise, and the query, its context and its predicate were most of one).
bool sendSubQuery(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal, DUVCPredicate* q);

// The same for the premise `premise` substituted as `terms` (premiseListOnBindings). Where it is
// gathered, no predicate is made: its entry names the premise as its shape and holds the terms.
// Elsewhere the predicate is made as premiseOnBindings makes it.
bool sendSubQueryOnTerms(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                         DUVCPredicate* premise, DUVCList* terms);

// The context of the goal's pending query (the kept query's, or one made again as the query was
// made); nothing when there is none or it cannot be made.
DUVCContext* pendingContext(DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal);

// The goal's pending sub-query: the one kept, or one made again as it was sent (the premise
// substituted with the bindings, which a waiting goal keeps as they were) with the time left
// now; nothing when there is none or no time is left.
DUVCQuery* pendingQuery(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal);

// A goal's premise substituted with its bindings as DUVFSubstitutePredicate substitutes it, held
// for the caller instead of the release pool. Nothing for a premise it leaves to that function: a
// limit or a frame to substitute, final terms, more than a few terms, or terms that come out as
// they are.
[[gnu::noinline]] BUXTRef<DUVCPredicate> premiseOnBindings(DUVTTermSources* sources, DUVCVariables* bindings,
                                                             DUVCPredicate* premise);

// The terms premiseOnBindings makes its predicate around (nothing where it makes none).
BUXTRef<DUVCList> premiseListOnBindings(DUVTTermSources* sources, DUVCVariables* bindings, DUVCPredicate* premise);

// The same terms for a rule's first premise, in a new goal whose table holds only what
// DUVFBindFreeEntry bound of `asked` to the rule's head of free variables. Each term is taken
// from where the rule's plan says it comes from (an asked atom, a fresh variable of the table, or
// the premise's own final term), with no look-up by name; the plan is worked out once per rule
// (DUVCPrototype::firstPlan). Where those terms would be the asked ones but for the names of
// their variables (each level of a recursion), the asked list itself, with nothing made. Nothing
// where the rule has no such plan, or the table is not as the binding leaves it:
// premiseListOnBindings then substitutes it.
BUXTRef<DUVCList> firstPremiseListOnEntry(DUVCPrototype* rule, DUVCList* asked, DUVCVariables* bindings);

// Steps a new goal, bound so, on its first premise's terms from the plan, and tells in `step` what
// DUVFBFSolverStepGoal would tell. False, with nothing done, where firstPremiseListOnEntry gives
// nothing: the goal is then stepped as ever.
bool stepFirstOnEntry(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal, DUVCList* asked,
                      DUVTBFSolverStep* step);

}  // namespace duv_solving
