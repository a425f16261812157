// The state of the backward-chaining solver: the query record (one per question, incoming query
// or forward-chaining start), the goal (one application of a rule, and each branch of it) and the
// action that runs one offloaded built-in premise on the runtime's offloader.
//
// Query records and goals live on the solver's worker only and take no lock. Their fields are
// public: the solver's plain functions (bfsolver.h) work on them directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "active/action.h"
#include "bux/deque.h"
#include "bux/guid.h"
#include "bux/tuple.h"
#include "reasoning/messages/messages.h"
#include "reasoning/primitives/primitive.h"
#include "reasoning/terms/bindings.h"
#include "reasoning/terms/context.h"
#include "reasoning/terms/prototype.h"
#include "reasoning/terms/statement_cache.h"

class DUVCBFSolverGoal;

class DUVCBFSolverQuery : public BUXBObject {
    BUX_CLASS(DUVCBFSolverQuery, BUXBObject)
public:
    // Each initializer also makes the GUID, the goal list and the cache and stamps the record now;
    // nothing when one of them cannot be made.
    DUVCBFSolverQuery* initWithPredicate(DUVCPredicate* predicate);
    DUVCBFSolverQuery* initWithContext(DUVCContext* context);
    // Retains the query, its predicate and its context.
    DUVCBFSolverQuery* initWithQuery(DUVCQuery* query);

    // Goals by position. Positions never move: a completed goal leaves an empty position.
    uint64_t goalCount() const { return iGoals.size(); }
    DUVCBFSolverGoal* goalAtIndex(uint64_t index) const {
        return index < iGoals.size() ? iGoals[index].get() : nullptr;
    }
    // Appends the goal and sets its index to its position; false when memory runs out.
    bool appendGoal(DUVCBFSolverGoal* goal);
    // Takes a position that stays empty (a goal that concluded at once); false when memory runs out.
    bool appendEmptyGoal();
    // Empties the goal's position.
    void emptyGoalAtIndex(uint64_t index);

    // The stamp the remaining time counts from: the incoming query's, else the record's own.
    double stamp() const;
    // What is left of the record's time to live (never below 0).
    float remainingTime() const;

    BUXTRef<DUVCQuery> iQuery;
    BUXTRef<DUVCContext> iContext;
    BUXTRef<DUVCPredicate> iPredicate;
    BUXTRef<BUXCGuid> iGuid;
    std::vector<BUXTRef<DUVCBFSolverGoal>> iGoals;
    BUXTRef<DUVCStatementCache> iSCache;
    bool iDiscard = false;
    bool iCutted = false;
    double iTimeStamp = 0.0;
    float iTTL = 0.0f;

private:
    bool makeParts();
};

class DUVCBFSolverGoal : public BUXBObject {
    BUX_CLASS(DUVCBFSolverGoal, BUXBObject)
public:
    // Releases the goal's rule and clears it.
    void revoke();
    // A new goal sharing the rule, predicate and trigger statement, with its own copies of the
    // answer slots and bindings; offset, origin, direction and hush carried over; break, cut,
    // pending query and index cleared. Pooled.
    DUVCBFSolverGoal* copy() override;
    DUVCBFSolverGoal* deepCopy() override;
    DUVCBFSolverGoal* initWithCopy_deep(BUXBObject* source, bool deep) override;
    // A forward-chaining goal: the statement answers premise `offset`; the goal walks forward
    // when the offset is 0, backward otherwise.
    DUVCBFSolverGoal* initWithStatement_offset_andPrototype(DUVCStatement* statement, uint64_t offset,
                                                           DUVCPrototype* rule);
    // A goal for an incoming query (the context is not kept).
    DUVCBFSolverGoal* initWithPredicate_context_andPrototype(DUVCPredicate* predicate, DUVCContext* context,
                                                            DUVCPrototype* rule);
    // A goal for a question (the context is not kept).
    DUVCBFSolverGoal* initWithContext_andPrototype(DUVCContext* context, DUVCPrototype* rule);

    uint64_t premiseCount() const { return iPrototype ? iPrototype->predicates()->count() : 0; }
    DUVCPredicate* premiseAt(uint64_t index) const { return iPrototype->predicates()->fetchAtIndex(index); }
    DUVCStatement* answerAt(uint64_t index) const { return static_cast<DUVCStatement*>(iUnified->fetchAtIndex(index)); }

    BUXTRef<DUVCPredicate> iPredicate;
    BUXTRef<DUVCStatement> iStatement;
    BUXTRef<DUVCPrototype> iPrototype;
    BUXTRef<BUXCObjectTuple> iUnified;
    BUXTRef<DUVCVariables> iVariables;
    uintptr_t iOffset = 0;
    uintptr_t iOrigin = 0;
    bool iForward = true;
    bool iBreak = false;
    bool iHush = false;
    bool iCutted = false;
    BUXTRef<DUVCQuery> iQueried;
    uintptr_t iIndex = 0;

private:
    bool makeParts(DUVCPrototype* rule);
};

class DUVCSubstrate;

// One offloaded call of a built-in premise's primitive. Built on the solver's worker, executed on
// an offloader thread, read back on the worker after the offloader's notice.
class DUVCBFSolverAction : public TUJBActiveAction {
    BUX_CLASS(DUVCBFSolverAction, TUJBActiveAction)
public:
    // Nothing when the query is missing or the deque cannot be made.
    static DUVCBFSolverAction* actionWithSubstrate_query_andFunction(DUVCSubstrate* substrate, DUVCQuery* query,
                                                                    DUVTPrimitiveFunction function);
    DUVCBFSolverAction* initWithSubstrate_query_andFunction(DUVCSubstrate* substrate, DUVCQuery* query,
                                                            DUVTPrimitiveFunction function);
    // Read under the action's lock: the deque is filled on the offloader thread.
    DUVCQuery* query();
    BUXCObjectDeque* statements();
    int32_t onExecutedBy_withAncillary(TUJCActiveScheduler* scheduler, BUXCDictionary* ancillary) override;

private:
    DUVCSubstrate* iSubstrate = nullptr;
    BUXTRef<DUVCQuery> iQuery;
    DUVTPrimitiveFunction iFunction = nullptr;
    BUXTRef<BUXCObjectDeque> iStatements;
};
