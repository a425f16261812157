// Sub-queries (goal_solving_inquiries.cpp): a goal's premise substituted and asked; the sub-queries
// of a demand gathered by label and sent together when it ends; a demand's only sub-query kept as
// it is until another joins it (a fast path, mLoneGoals); a pending sub-query made again when it
// is withdrawn or sent again.
#pragma once

#include <cstdint>

#include "reasoning/solver/goal_solving.h"

namespace duv_solving {

// A solver a sub-query of the label reaches learns the record's question from it (a recursion
// through several solvers).
void fileRoot(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, BUXCString* label);

// A sub-query as its parts: the record's goal `index` asks q with the time left `left`.
DUVTQueriesEntry partsEntry(DUVCBFSolverQuery* query, uint64_t index, DUVCPredicate* q, float left);

// Puts a join's branch made without a goal at its position, its sub-query asked with the label's
// count of joins `joins` (its answer alone, or a compact entry); nothing where the position was
// taken meanwhile or is gone.
void placeWaiting(DUVTBFSolverInquiries::Placed& placed, uint64_t joins);

// Whether nothing is gathered to go out when the demand ends (no lone sub-query, no label's
// entries).
[[gnu::always_inline]] inline bool nothingGathered(const DUVTBFSolverPrivate* record) {
    if (record->lone.isSet()) return false;
    for (const auto& each : record->inquiries)
        if (!each.mQueries.empty()) return false;
    return true;
}

// Routes one label's gathered sub-queries, and tells each waiting goal (or compact forward
// start) the count of joins; a branch made without a goal takes its position then.
void sendInquiries(DUVTBFSolverPrivate* record, DUVTBFSolverInquiries& inquiries);

// The sub-queries of the label gathered in this demand, where the host lets them travel
// together; nothing when they go alone.
DUVTBFSolverInquiries* togetherInquiries(DUVTBFSolverPrivate* record, BUXCString* label);

// Whether a branch made without a goal may be the demand's lone sub-query (nothing gathered yet)
// when its label's sub-queries travel together.
[[gnu::always_inline]] inline bool mayGoLone(const DUVTBFSolverPrivate* record) {
    return gDUVBFSolverFastPaths.mLoneGoals && record->demands.underWay() && !record->lone.isSet() && record->inquiries.empty();
}

// Keeps the branch's sub-query as the demand's lone one (see DUVTBFSolverPrivate::lone); the
// caller checked mayGoLone and that the label's sub-queries travel together. False, with nothing
// taken, when memory runs out.
bool gatherLone(DUVTBFSolverPrivate* record, BUXCString* label, DUVTQueriesEntry&& entry,
                DUVTBFSolverInquiries::Placed&& placed);

// Makes the lone sub-query the label's entry among the gathered ones, as if gathered there.
void spreadLone(DUVTBFSolverPrivate* record);

// Routes the lone sub-query as sendInquiries routes an entry of one, and places its branch.
void sendLone(DUVTBFSolverPrivate* record);

// Keeps the sub-query (`entry`: a query made whole, or its parts) to go out with the others of
// its label when the demand ends, where the host lets them travel together; NO when it goes alone
// now. It is asked for the goal, or with no goal for the compact forward start of GUID `wait`.
bool gatherEntry(DUVTBFSolverPrivate* record, DUVTBFSolverInquiries* inquiries, DUVCBFSolverGoal* goal,
                 DUVTQueriesEntry&& entry, const uint8_t* wait = nullptr,
                 DUVTBFSolverInquiries::Placed* placed = nullptr);

// The same for a sub-query made whole.
bool gatherInquiry(DUVTBFSolverPrivate* record, DUVCBFSolverGoal* goal, DUVCQuery* sub,
                   const uint8_t* wait = nullptr);

// Whether a sub-query of the label may be one the solver answers itself (its own label): a record
// made for it in place, or answers climbing past the goal, find the goal by its kept query.
bool asksOwnLabel(DUVTBFSolverPrivate* record, DUVCPredicate* q);

// H: asks the providers of q's label. The goal keeps the query only where it may be answered in
// place; elsewhere it is made again from the premise and the goal's bindings when it must be
// withdrawn or sent again (a join keeps a waiting branch for every answer of its first premise,
// and the query, its context and its substituted predicate were most of one).
bool sendSubQuery(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal, DUVCPredicate* q);

// The same for the premise `premise` substituted as `terms` (premiseListOnBindings'), no predicate
// made for it where it gathers with others of its label: its entry names the premise as its shape
// and holds the terms. Elsewhere the predicate is made as premiseOnBindings makes it.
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
// for the caller instead of the release pool; nothing for a premise whose substitution it leaves
// to that call (a limit or a frame to substitute, final terms, more than a few, or terms that
// come out as they are).
[[gnu::noinline]] BUXTRef<DUVCPredicate> premiseOnBindings(DUVTTermSources* sources, DUVCVariables* bindings,
                                                             DUVCPredicate* premise);

// The terms premiseOnBindings makes its predicate around (nothing where it makes none).
BUXTRef<DUVCList> premiseListOnBindings(DUVTTermSources* sources, DUVCVariables* bindings, DUVCPredicate* premise);

// The same terms for a rule's first premise, in a goal whose table holds only what
// DUVFBindFreeEntry bound of `asked` to the rule's entry point of free variables: each term is
// taken from where the rule's plan (worked out once per rule, DUVCPrototype::firstPlan) says it
// comes from (an asked atom, a fresh variable of the table, the premise's own final term), with
// no look-up by name. Nothing where the rule has no such plan, or the table is not as the binding
// leaves it: premiseListOnBindings then substitutes it.
BUXTRef<DUVCList> firstPremiseListOnEntry(DUVCPrototype* rule, DUVCList* asked, DUVCVariables* bindings);

// A rule's new goal bound so steps its first premise on those terms, telling in `step` what
// DUVFBFSolverStepGoal would tell; false, with nothing done, where the rule has no plan (or the
// table is not as the binding leaves it) and the goal is stepped as ever.
bool stepFirstOnEntry(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal, DUVCList* asked,
                      DUVTBFSolverStep* step);

}  // namespace duv_solving
