// Forward starts: a rule solved from a statement that reaches the solver (forward chaining), what
// the starts of one rule share, and compact starts (DUVTForwardWait): a start that waits on one
// sub-query kept as a small entry until its answers or its expiry reach it.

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
#include "reasoning/solver/solving_answers.h"
#include "reasoning/solver/solving_inquiries.h"
#include "reasoning/solver/solving_askers.h"
#include "reasoning/solver/solving_starts.h"
#include "reasoning/solver/solving_withdrawal.h"

using namespace duv_solving;

namespace duv_solving {
// --- compact forward starts ---

// The most bindings a compact forward start keeps (its entry counts them in a byte).
constexpr uint32_t kDUVCompactBindingsMax = 32;

// The place of the record's rule among the solver's forward rules, or the count when it is not
// filed there.
static size_t forwardRuleIndex(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCPrototype* rule) {
    size_t count = record->forwardRules.size();
    for (size_t i = 0; i < count; ++i) {
        const auto& entry = record->forwardRules[i];
        if (entry.mRule.get() == rule && entry.mPredicate.get() == query->predicate()) return i;
    }
    return count;
}

// The goal of a forward start that may go compact: its record's only goal (the other positions
// empty), held by nothing else, walking forward from the statement that started it, and waiting,
// uncut and not hushed, on the premise after it, with no answer but that statement. Nothing
// otherwise.
static DUVCBFSolverGoal* compactableGoal(DUVCBFSolverQuery* query) {
    uint64_t positions = query->goalCount();
    if (positions == 0 || positions > UINT32_MAX) return nullptr;
    DUVCBFSolverGoal* goal = query->goalAtIndex(0);
    if (!goal || goal->retainCount() != 1 || goal->index() != 0) return nullptr;
    if (query->nextGoalInUse(1) < positions) return nullptr;
    if (!goal->asksUnkept() || goal->keptQuery() || !goal->walksForward() || goal->breaks() || goal->hushed() || goal->isCut() ||
        !goal->startedFromStatement() || goal->predicate() || !goal->rule() || !goal->bindings())
        return nullptr;
    uint64_t premises = goal->premiseCount();
    if (goal->offset() != uint64_t(goal->origin()) + 1 || goal->offset() >= premises || goal->origin() > UINT16_MAX)
        return nullptr;
    if (goal->bindings()->retainCount() != 1 || goal->bindings()->count() > kDUVCompactBindingsMax) return nullptr;
    for (uint64_t i = 0; i < premises; ++i) {
        DUVCStatement* slot = goal->answerAt(i);
        if (i == goal->origin() ? !slot || !slot->isSubclassOfClass(DUVCStatement::staticClass()) : slot != nullptr)
            return nullptr;
    }
    return goal;
}

bool compactStart(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, uint32_t holds) {
    if (!gDUVBFSolverFastPaths.mCompactStarts || query->retainCount() != holds || !forwardStart(query) || !query->guid() || query->root() != query->guid())
        return false;
    if (query->discarded() || query->cutApplied() || query->isShared() || query->unshareable() || query->askerGone() ||
        query->rootFiled() || query->asker() || query->climb() || query->batchSlot() != 0 || query->mergedUpTo() != 0 ||
        !query->children().empty() || query->hasFollowers() || query->history().size() != 0 ||
        query->conclusions().count() != 0 || !query->rules().empty())
        return false;
    DUVCBFSolverGoal* goal = compactableGoal(query);
    if (!goal) return false;
    size_t rule = forwardRuleIndex(record, query, goal->rule());
    if (rule >= record->forwardRules.size() || rule > UINT16_MAX) return false;
    DUVCVariables* variables = goal->bindings();
    uint32_t bindings = static_cast<uint32_t>(variables->count());
    DUVTForwardWait* wait = DUVTForwardWait::make(bindings);
    if (!wait) return false;
    std::memcpy(wait->mGuid, query->guid()->bytes(), 16);
    wait->mStamp = query->stamp();
    wait->mTTL = query->ttl();
    wait->mPinning = variables->pinning();
    wait->mJoins = goal->queriedJoins();
    wait->mPositions = static_cast<uint32_t>(query->goalCount());
    wait->mRule = static_cast<uint16_t>(rule);
    wait->mOrigin = static_cast<uint16_t>(goal->origin());
    auto* statement = static_cast<DUVCStatement*>(goal->answerAt(goal->origin()));
    statement->retain();
    wait->mStatement = statement;
    if (!keepBindings(variables, 0, bindings, wait->pairs())) {
        DUVTForwardWait::destroy(wait);
        return false;
    }
    wait->mDue = query->waitDue();
    if (!wait->mDue && record->waits.fileDue(wait->mGuid, wait->mStamp + static_cast<double>(wait->mTTL)))
        wait->mDue = true;
    if (!wait->mDue || !record->waits.store(wait)) {
        // Its expiry could not be filed (an expiry entry filed already looks it up by GUID
        // wherever it is when it comes due).
        DUVTForwardWait::destroy(wait);
        return false;
    }
    if (query->isFiled()) record->queries.remove(query->guid());
    return true;
}

DUVCBFSolverQuery* wakeStart(DUVTBFSolverPrivate* record, const uint8_t* bytes) {
    DUVTForwardWait* wait = record->waits.fetch(bytes);
    if (!wait || wait->mRule >= record->forwardRules.size()) return nullptr;
    const DUVTBFSolverPrivate::ForwardRule& shared = record->forwardRules[wait->mRule];
    BUXCGuid* guidMade = BUXCGuid::alloc();
    if (guidMade) guidMade = guidMade->initWithBytes(wait->mGuid);
    if (!guidMade) return nullptr;
    BUXTRef<BUXCGuid> guid = BUXTRef<BUXCGuid>::adopt(guidMade);
    DUVCBFSolverGoal* goalMade = DUVCBFSolverGoal::alloc();
    if (goalMade)
        goalMade = goalMade->initWithStatement_offset_andPrototype(
            wait->mStatement, wait->mOrigin, shared.mRule.get(), std::max<uint32_t>(shared.mBindings, wait->mBindings));
    if (!goalMade) return nullptr;
    BUXTRef<DUVCBFSolverGoal> goal = BUXTRef<DUVCBFSolverGoal>::adopt(goalMade);
    DUVCVariables* variables = goal->bindings();
    variables->adoptPinning(wait->mPinning);
    if (!restoreBindings(variables, wait->pairs(), wait->mBindings)) return nullptr;
    goal->resumeForwardAt(uint64_t(wait->mOrigin) + 1);
    goal->noteAskedUnkept(wait->mJoins);
    DUVCBFSolverQuery* made = DUVCBFSolverQuery::alloc();
    if (made) made = made->initWithPredicate_guid_andStamp(shared.mPredicate.get(), guid.get(), wait->mStamp);
    if (!made) return nullptr;
    BUXTRef<DUVCBFSolverQuery> query = BUXTRef<DUVCBFSolverQuery>::adopt(made);
    query->setTTL(wait->mTTL);
    query->setRoot(nullptr);
    query->setWaitDue(wait->mDue);
    if (!query->appendGoal(goal.get())) return nullptr;
    for (uint32_t p = 1; p < wait->mPositions; ++p)
        if (!query->appendEmptyGoal()) return nullptr;
    if (!record->queries.store(query.get())) return nullptr;
    DUVTForwardWait::destroy(record->waits.take(bytes));
    return query.get();
}

void fileWait(DUVTBFSolverPrivate* record, Withdrawal& withdrawal, DUVTForwardWait* wait) {
    if (wait->mRule >= record->forwardRules.size()) return;
    DUVCPrototype* rule = record->forwardRules[wait->mRule].mRule.get();
    uint64_t offset = uint64_t(wait->mOrigin) + 1;
    if (offset >= rule->predicates()->count()) return;
    BUXCGuid* guid = BUXCGuid::alloc();
    if (guid) guid = guid->initWithBytes(wait->mGuid);
    if (!guid) return;
    BUXTRef<BUXCGuid> held = BUXTRef<BUXCGuid>::adopt(guid);
    withdrawal.fileContext(rule->predicates()->fetchAtIndex(offset)->label(),
                           DUVCContext::contextWithGuid_andCode(guid, BUXTCode::make(0, 0, 0)));
}

// The variables among the terms of the rule's entry point and premises, each name once (at
// least 1).
static uint32_t topLevelVariables(DUVCPrototype* rule) {
    std::vector<DUVCVariable*> seen;
    auto note = [&](DUVCList* terms) {
        uint64_t count = terms ? terms->count() : 0;
        for (uint64_t i = 0; i < count; ++i) {
            DUVBTerm* term = terms->fetchAtIndex(i);
            DUVCVariable* v = term ? term->asVariable() : nullptr;
            if (!v) continue;
            bool known = false;
            for (DUVCVariable* w : seen)
                known = known || (w->pinning() == v->pinning() && w->label()->compareTo(v->label()) == 0);
            if (!known) seen.push_back(v);
        }
    };
    try {
        note(rule->entrypoint());
        DUVCPredicates* premises = rule->predicates();
        uint64_t count = premises->count();
        for (uint64_t i = 0; i < count; ++i)
            if (DUVCPredicate* premise = premises->fetchAtIndex(i)) note(premise->terms());
    } catch (const std::bad_alloc&) {
        return 4;
    }
    return seen.empty() ? 1 : static_cast<uint32_t>(seen.size());
}

// Whether the rule has one premise, asked of a statement (no frame, a fixed limit), whose terms
// are distinct free variables without constraints, and a head of those variables in the same
// order: unifying a statement of final terms binds each to the statement's term there, and the
// head substituted is the statement's terms again.
static bool passesOn(DUVCPrototype* rule) {
    DUVCPredicates* premises = rule->predicates();
    if (premises->count() != 1) return false;
    DUVCPredicate* premise = premises->fetchAtIndex(0);
    if (!premise || premise->isBuiltin() || premise->ancillary() || !premise->limit() || !premise->limit()->isFinal())
        return false;
    DUVCList* terms = premise->terms();
    DUVCList* head = rule->entrypoint();
    uint64_t count = terms->count();
    if (!head || head->count() != count) return false;
    for (uint64_t i = 0; i < count; ++i) {
        DUVBTerm* term = terms->fetchAtIndex(i);
        DUVBTerm* passed = head->fetchAtIndex(i);
        DUVCVariable* variable = term ? term->asVariable() : nullptr;
        DUVCVariable* same = passed ? passed->asVariable() : nullptr;
        if (!variable || !same || variable->isWildcard() || same->isWildcard() || variable->constraint() ||
            same->constraint() || !variable->sameIdentifier(same))
            return false;
        for (uint64_t j = 0; j < i; ++j)
            if (terms->fetchAtIndex(j)->asVariable()->sameIdentifier(variable)) return false;
    }
    return true;
}

// What a rule's forward starts share; nothing when its predicate cannot be made. `made` holds
// the entry while a rule that is not filed (too many rules) is started.
static const DUVTBFSolverPrivate::ForwardRule* forwardRule(DUVTBFSolverPrivate* record, DUVCPrototype* rule,
                                                     DUVTBFSolverPrivate::ForwardRule* made) {
    BUXCString* label = record->owner->bfLabel();
    for (auto& entry : record->forwardRules)
        if (entry.mRule.get() == rule && entry.mPredicate->label() == label) return &entry;
    DUVCPredicate* predicate = DUVCPredicate::predicateWithLabel_terms(label, rule->entrypoint());
    if (!predicate) return nullptr;
    made->mRule.reset(rule);
    made->mPredicate.reset(predicate);
    made->mBindings = topLevelVariables(rule);
    made->mPassesOn = passesOn(rule);
    // A solver has few rules; one whose rules keep changing stops filing them here.
    if (record->forwardRules.size() < 64) {
        try {
            record->forwardRules.push_back(*made);
            return &record->forwardRules.back();
        } catch (const std::bad_alloc&) {
        }
    }
    return made;
}

// A forward start of a rule of one premise: its goal would conclude at once from the statement and
// its record be dropped (nothing could reach either), so only the conclusion is made, with the
// truth and time to live the goal and record would give it. The time left is read from the turn's
// clock, which stamps the messages the turn sends, so that the conclusion keeps its statement's
// deadline.
static void concludeAtOnce(DUVTBFSolverPrivate* record, const DUVTBFSolverPrivate::ForwardRule* shared,
                           DUVCStatement* statement, double stamp, float ttl) {
    DUVCPrototype* rule = shared->mRule.get();
    DUVCPredicate* premise = rule->predicates()->fetchAtIndex(0);
    BUXCString* label = premise ? premise->label() : nullptr;
    if (!premise || premise->isBuiltin() || !label || !statement->label() ||
        label->compareTo(statement->label()) != 0 || premise->terms()->count() != statement->terms()->count())
        return;
    DUVTBFSolverHost* host = record->owner;
    // A relay passes on the statement's terms: no bindings to make where they are all final.
    DUVCList* given = statement->terms();
    bool passed = shared->mPassesOn;
    for (uint64_t i = 0, n = given->count(); passed && i < n; ++i) {
        DUVBTerm* term = given->fetchAtIndex(i);
        passed = term && term->isFinal();
    }
    BUXTRef<DUVCVariables> variables;
    if (passed) {
        if (!premise->checkValueAgaintLimit(statement->value())) return;
    } else {
        DUVCVariables* made = DUVCVariables::alloc();
        if (made) made = made->initWithCapacity(shared->mBindings ? shared->mBindings : 1);
        if (!made) return;
        variables = BUXTRef<DUVCVariables>::adopt(made);
        if (!DUVFUnifyPredicateWithStatement(host->bfSources(), premise, statement, variables.get(), false)) return;
    }
    float value = 1.0f;
    float x = statement->value();
    if (premise->isNegated()) x = 1.0f - x;
    if (!premise->checkValueAgaintLimit(x)) x = 0.0f;
    if (x < value) value = x;
    // A head that passes on the statement's terms (a relay) shares its list.
    DUVCList* head = rule->entrypoint();
    DUVCList* same = passed ? given : sameTermsAs(head, variables.get(), statement);
    DUVCStatement* conclusion =
        same ? DUVCStatement::statementWithLabel_terms_andValue(host->bfLabel(), same, value)
             : DUVFSubstituteTerms(host->bfSources(), host->bfLabel(), head, variables.get(), value);
    if (!conclusion) return;
    float left = timeLeft(ttl, stamp);
    if (left != 0.0f) gatherSquib(record, conclusion, left);
    host->bfPublished(conclusion, nullptr);
}

WaitReply answerWait(DUVTBFSolverPrivate* record, DUVTForwardWait* wait, uint64_t index, BUXCObjectArray* statements) {
    if (wait->mRule >= record->forwardRules.size()) return WaitReply::Wake;
    if (index != 0) return WaitReply::NotTaken;
    if (!statements || statements->count() == 0) return WaitReply::Taken;
    const DUVTBFSolverPrivate::ForwardRule& shared = record->forwardRules[wait->mRule];
    DUVCPredicates* premises = shared.mRule->predicates();
    uint64_t offset = uint64_t(wait->mOrigin) + 1;
    if (statements->count() != 1 || offset + 1 != premises->count() || wait->mPositions == UINT32_MAX)
        return WaitReply::Wake;
    DUVCPredicate* premise = premises->fetchAtIndex(offset);
    BUXBObject* item = statements->fetchAtIndex(0);
    if (premise->isCutting() || !item || !item->isSubclassOfClass(DUVCStatement::staticClass())) return WaitReply::Wake;
    auto* answer = static_cast<DUVCStatement*>(item);
    float truth = answer->value();
    if (!(premise->isNegated() ? 1.0f - truth > 0.0f : truth > 0.0f)) return WaitReply::Wake;
    DUVCVariables* made = DUVCVariables::alloc();
    if (made) made = made->initWithCapacity(std::max<uint32_t>(shared.mBindings, wait->mBindings));
    if (!made) return WaitReply::Wake;
    BUXTRef<DUVCVariables> variables = BUXTRef<DUVCVariables>::adopt(made);
    variables->keepFreshVariables();
    variables->adoptPinning(wait->mPinning);
    if (!restoreBindings(variables.get(), wait->pairs(), wait->mBindings)) return WaitReply::Wake;
    DUVTBFSolverHost* host = record->owner;
    if (!DUVFUnifyPredicateWithStatement(host->bfSources(), premise, answer, variables.get(), true))
        return WaitReply::Wake;
    ++wait->mPositions;
    // The least truth of the goal's two answers: the starting statement's and this one.
    float value = 1.0f;
    auto least = [&value](DUVCPredicate* p, DUVCStatement* statement) {
        float x = statement->value();
        if (p->isNegated()) x = 1.0f - x;
        if (!p->checkValueAgaintLimit(x)) x = 0.0f;
        if (x < value) value = x;
    };
    least(premises->fetchAtIndex(wait->mOrigin), wait->mStatement);
    least(premise, answer);
    DUVCList* head = shared.mRule->entrypoint();
    DUVCList* same = sameTermsAs(head, variables.get(), answer);
    DUVCStatement* conclusion =
        same ? DUVCStatement::statementWithLabel_terms_andValue(host->bfLabel(), same, value)
             : DUVFSubstituteTerms(host->bfSources(), host->bfLabel(), head, variables.get(), value);
    if (!conclusion) return WaitReply::Taken;
    float left = timeLeft(wait->mTTL, wait->mStamp);
    if (left != 0.0f) gatherSquib(record, conclusion, left);
    host->bfPublished(conclusion, nullptr);
    return WaitReply::Taken;
}

// What starting a forward rule in its compact form came to.
enum class DirectStart : uint8_t { NotTaken, Done };

// A forward start made compact from the first, where its record would only ask the premise after
// the statement and then go compact: the entry is made at once, without the record and goal that
// would be made, filed and dropped. Taken where the statement answers only the rule's first
// premise, the second premise asks a label of another solver, and the sub-query is gathered (the
// gathering tells the entry its count of joins when it goes, as it would tell the goal; a start
// whose sub-query goes alone is made the full way). The binding table, the sub-query, its context
// and time left, the GUID, stamp and time to live are what the record and its goal would have had.
// NotTaken, with nothing sent, where the start is to be made the full way.
static DirectStart startCompact(DUVTBFSolverPrivate* record, const DUVTBFSolverPrivate::ForwardRule* shared,
                                DUVCStatement* statement, double stamp, float ttl) {
    if (record->forwardRules.empty() || shared < &record->forwardRules.front() ||
        shared > &record->forwardRules.back())
        return DirectStart::NotTaken;
    size_t ruleIndex = static_cast<size_t>(shared - &record->forwardRules.front());
    if (ruleIndex > UINT16_MAX) return DirectStart::NotTaken;
    DUVCPrototype* rule = shared->mRule.get();
    DUVCPredicates* premises = rule->predicates();
    uint64_t count = premises->count();
    BUXCString* label = statement->label();
    if (count < 2 || !label) return DirectStart::NotTaken;
    for (uint64_t i = 0; i < count; ++i) {
        DUVCPredicate* premise = premises->fetchAtIndex(i);
        BUXCString* name = premise ? premise->label() : nullptr;
        bool takes = premise && !premise->isBuiltin() && name && name->compareTo(label) == 0 &&
                     premise->terms()->count() == statement->terms()->count();
        if (takes != (i == 0)) return DirectStart::NotTaken;
    }
    DUVCPredicate* asked = premises->fetchAtIndex(1);
    if (!asked || asked->isBuiltin()) return DirectStart::NotTaken;
    DUVTBFSolverHost* host = record->owner;
    DUVCVariables* made = DUVCVariables::alloc();
    if (made) made = made->initWithCapacity(shared->mBindings ? shared->mBindings : 1);
    if (!made) return DirectStart::NotTaken;
    BUXTRef<DUVCVariables> variables = BUXTRef<DUVCVariables>::adopt(made);
    variables->keepFreshVariables();
    // A statement the first premise refuses starts nothing, as its goal would not be kept.
    if (!DUVFUnifyPredicateWithStatement(host->bfSources(), premises->fetchAtIndex(0), statement, variables.get(),
                                         false))
        return DirectStart::Done;
    uint32_t bindings = static_cast<uint32_t>(variables->count());
    if (bindings > kDUVCompactBindingsMax) return DirectStart::NotTaken;
    DUVCPredicate* q = nullptr;
    if (!DUVFSubstitutePredicate(host->bfSources(), asked, variables.get(), &q) || !q) return DirectStart::NotTaken;
    if (!togetherInquiries(record, q->label())) return DirectStart::NotTaken;
    uint8_t bytes[16];
    DUVFBFSolverNextRecordGuid(bytes);
    // The stamp and time to live of the start, read from the clock that stamps the turn's messages
    // (its deadline is the statement's, whichever clock counts it).
    double madeAt = TUJFTurnNowInS();
    double kept = static_cast<double>(ttl) - (madeAt - stamp);
    float recordTTL = kept > 0.0 ? static_cast<float>(kept) : 0.0f;
    double left = static_cast<double>(recordTTL) - (TUJFTurnNowInS() - madeAt);
    // No time left to ask: the goal would wait for nothing, and its record would not be kept.
    if (!(left > 0.0)) return DirectStart::Done;
    BUXCGuid* guidMade = BUXCGuid::alloc();
    if (guidMade) guidMade = guidMade->initWithBytes(bytes);
    if (!guidMade) return DirectStart::NotTaken;
    BUXTRef<BUXCGuid> guid = BUXTRef<BUXCGuid>::adopt(guidMade);
    DUVCContext* context = DUVCContext::alloc();
    if (context) context = context->initWithGuid_andCode(guid.get(), BUXTCode::make(0, 0, 0));
    BUXTRef<DUVCContext> heldContext = BUXTRef<DUVCContext>::adopt(context);
    if (!heldContext) return DirectStart::NotTaken;
    DUVCQuery* subMade = DUVCQuery::alloc();
    if (subMade) subMade = subMade->initWithPredicate_context_andTTL(q, heldContext.get(), static_cast<float>(left));
    BUXTRef<DUVCQuery> sub = BUXTRef<DUVCQuery>::adopt(subMade);
    if (!sub) return DirectStart::NotTaken;
    DUVTForwardWait* wait = DUVTForwardWait::make(bindings);
    if (!wait) return DirectStart::NotTaken;
    std::memcpy(wait->mGuid, bytes, 16);
    wait->mStamp = madeAt;
    wait->mTTL = recordTTL;
    wait->mPinning = variables->pinning();
    wait->mJoins = 0;
    wait->mPositions = 1;
    wait->mRule = static_cast<uint16_t>(ruleIndex);
    wait->mOrigin = 0;
    statement->retain();
    wait->mStatement = statement;
    if (!keepBindings(variables, 0, bindings, wait->pairs())) {
        DUVTForwardWait::destroy(wait);
        return DirectStart::NotTaken;
    }
    if (!record->waits.store(wait)) {
        DUVTForwardWait::destroy(wait);
        return DirectStart::NotTaken;
    }
    wait->mDue = record->waits.fileDue(bytes, madeAt + static_cast<double>(recordTTL));
    if (!wait->mDue || !gatherInquiry(record, nullptr, sub.get(), bytes)) {
        DUVTForwardWait::destroy(record->waits.take(bytes));
        return DirectStart::NotTaken;
    }
    return DirectStart::Done;
}

}  // namespace duv_solving

bool DUVFBFSolverExecuteWithStatement(DUVTBFSolverPrivate* record, DUVCPrototype* rule, DUVCStatement* statement,
                                      double stamp, float ttl) {
    Turn turn(record);
    if (!rule || !statement) return true;
    DUVTBFSolverPrivate::ForwardRule unfiled;
    const DUVTBFSolverPrivate::ForwardRule* shared = forwardRule(record, rule, &unfiled);
    if (!shared) return true;
    uint32_t bindings = shared->mBindings;
    if (rule->predicates()->count() == 1) {
        concludeAtOnce(record, shared, statement, stamp, ttl);
        return true;
    }
    if (startCompact(record, shared, statement, stamp, ttl) == DirectStart::Done) return true;
    DUVCBFSolverQuery* made = DUVCBFSolverQuery::alloc();
    if (made) made = made->initWithPredicate(shared->mPredicate.get());
    if (!made) return true;
    BUXTRef<DUVCBFSolverQuery> query = BUXTRef<DUVCBFSolverQuery>::adopt(made);
    // Counted from the record's own stamp (read as it was made): it keeps the statement's deadline.
    double left = static_cast<double>(ttl) - (query->stamp() - stamp);
    query->setTTL(left > 0.0 ? static_cast<float>(left) : 0.0f);
    query->setRoot(nullptr);
    DUVCPredicates* premises = rule->predicates();
    uint64_t count = premises->count();
    for (uint64_t i = 0; i < count; ++i) {
        // A premise of another label or length cannot take the statement: no goal is made for
        // it (the unification below would refuse it first thing).
        DUVCPredicate* premise = premises->fetchAtIndex(i);
        BUXCString* label = premise ? premise->label() : nullptr;
        if (!premise || premise->isBuiltin() || !label || !statement->label() ||
            label->compareTo(statement->label()) != 0 || premise->terms()->count() != statement->terms()->count())
            continue;
        DUVCBFSolverGoal* goalMade = DUVCBFSolverGoal::alloc();
        if (goalMade) goalMade = goalMade->initWithStatement_offset_andPrototype(statement, i, rule, bindings);
        if (!goalMade) continue;
        BUXTRef<DUVCBFSolverGoal> goal = BUXTRef<DUVCBFSolverGoal>::adopt(goalMade);
        if (!DUVFUnifyPredicateWithStatement(record->owner->bfSources(), premises->fetchAtIndex(i), statement,
                                             goal->bindings(), false))
            continue;
        if (!query->appendGoal(goal.get())) continue;
        DUVFBFSolverContinueInferrencing(record, query.get(), goal.get());
    }
    // Only a record that still waits for something is kept: one whose goals all completed or
    // failed at once would never be reached again (no reply or offloaded answer can name it, and
    // it has nothing to withdraw), and forward starts are many.
    bool waiting = false;
    uint64_t goals = query->goalCount();
    for (uint64_t g = 0; g < goals && !waiting; ++g) {
        DUVCBFSolverGoal* goal = query->goalAtIndex(g);
        waiting = goal && goal->pending() && !goal->isCut();
    }
    if (!waiting || compactStart(record, query.get(), 1)) return true;
    // A start whose sub-query waits among the gathered ones settles when the demand ends (the
    // gathering still holds its goal); until then it is found by its GUID like any record.
    if (record->demands.underWay() && (record->lone.isSet() || !record->inquiries.empty())) {
        try {
            record->settling.push_back(query);
            if (record->queries.store(query.get())) return true;
            record->settling.pop_back();
        } catch (const std::bad_alloc&) {
        }
    }
    keepRecord(record, query.get());
    return true;
}
