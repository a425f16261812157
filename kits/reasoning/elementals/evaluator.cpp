/*
 * Evaluates a pattern carried inside a query and answers with the statements it yields. A query
 * that is admitted and well formed becomes a predicate, which is either called on the spot as a
 * builtin or asked onward through askPattern. Both paths share one evaluation record: its reply
 * array collects the found statements, each is wrapped in the query's own label, and the batch
 * leaves as one reply. That array is emptied only after the substrate takes the reply, so a failed
 * send leaves its statements waiting there.
 */
#include "reasoning/elementals/evaluator.h"

#include "bux/console.h"
#include "bux/deque.h"
#include "bux/refusal.h"
#include "bux/toolbox.h"
#include "reasoning/elementals/patterns.h"
#include "reasoning/messages/messages.h"
#include "reasoning/substrate/substrate.h"
#include "reasoning/terms/builders.h"
#include "reasoning/terms/conversions.h"
#include "reasoning/terms/terms.h"

BUX_IMPLEMENT_CLASS(DUVCEvaluatorQuery);
BUX_IMPLEMENT_CLASS(DUVCEvaluator);

namespace {

// Lets an initialiser give up in one statement: the half-made object is released and the caller
// sees null.
template <class T>
T* failed(T* self) {
    self->release();
    return nullptr;
}

const char* ownLabel(DUVBElemental* elemental) { return elemental->label() ? elemental->label()->chars() : ""; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// The evaluation record

DUVCEvaluatorQuery* DUVCEvaluatorQuery::initWithQuery(DUVCQuery* query) {
    if (!super::initWithQuery(query)) return nullptr;
    BUXCObjectArray* replies = BUXCObjectArray::alloc();
    // A failed alloc or init is adopted as null, so the one test below covers both.
    iReplies = BUXTRef<BUXCObjectArray>::adopt(replies ? replies->initWithCapacity(8) : nullptr);
    if (!iReplies) return failed(this);
    return this;
}

// ---------------------------------------------------------------------------------------------
// Construction

DUVCEvaluator* DUVCEvaluator::evaluatorWithLabel_andAlias(BUXCString* label, BUXCString* alias) {
    DUVCEvaluator* made = DUVCEvaluator::alloc();
    made = made ? static_cast<DUVCEvaluator*>(made->initWithGuid_label_alias_andProperties(BUXCGuid::staticGuid(), label,
                                                                                           alias, nullptr))
                : nullptr;
    return made ? BUXFAutorelease(made) : nullptr;
}

bool DUVFEvaluatorDiscloseLabel(DUVTEvaluatorPrivate* record, BUXCString* label, uint8_t flags) {
    return DUVFPatternDiscloseLabel(record->mLabelCounts.get(), record->mOwner, label, flags);
}

bool DUVFEvaluatorWithholdLabel(DUVTEvaluatorPrivate* record, BUXCString* label, uint8_t flags) {
    return DUVFPatternWithholdLabel(record->mLabelCounts.get(), record->mOwner, label, flags);
}

// ---------------------------------------------------------------------------------------------
// Evaluating

void DUVCEvaluator::onReceivedQuery_withSource(DUVCQuery* query, BUXCGuid*) {
    float remaining = admitQuery(query);
    // Written as a negation so that a NaN is turned away along with zero and negative values.
    if (!(remaining > 0.0f)) return;
    // The code below relies on at least two terms; the third is optional and is read only after a
    // count check.
    DUVCList* terms = termsWithin(query, 2, 3);
    if (!terms) return;
    DUVCList* options = terms->fetchAtIndex(0) ? terms->fetchAtIndex(0)->asList() : nullptr;
    DUVBTerm* second = terms->fetchAtIndex(1);
    DUVCFunc* pattern = nullptr;
    if (second && second->isFunc()) {
        pattern = second->asFunc();
    } else if (second && second->isList()) {
        // A builder that yields null leaves the pattern null, so it ends in the same refusal as a
        // term of the wrong kind.
        pattern = DUVFFunctorBuildFromList(second->asList());
    }
    if (!options || !pattern) {
        BUXFConsoleRefuse("%s : sorry, terms mistmatched.", ownLabel(this));
        return;
    }
    DUVCFrame* frame = terms->count() > 2 && terms->fetchAtIndex(2) ? terms->fetchAtIndex(2)->asFrame() : nullptr;
    DUVCPredicate* predicate = DUVFPredicateBuildFromListAndFunctor(options, pattern);
    if (!predicate) {
        sayOutOfMemory();
        return;
    }

    // The builtin path uses neither the frame nor the remaining time, as its results are there at
    // once.
    if (predicate->isBuiltin()) {
        BUXCObjectDeque* results = callBuiltin(predicate);
        // Null results end the query without a reply. An empty deque goes further, but the send
        // refuses an empty array, so no reply leaves then either.
        if (!results) return;
        DUVCEvaluatorQuery* evaluation = DUVCEvaluatorQuery::alloc();
        evaluation = evaluation ? evaluation->initWithQuery(query) : nullptr;
        BUXTRef<DUVCEvaluatorQuery> held = BUXTRef<DUVCEvaluatorQuery>::adopt(evaluation);
        if (!evaluation) {
            sayOutOfMemory();
            return;
        }
        evaluation->setPredicate(predicate);
        DUVFEvaluatorProcessStatementsDeque(&iPrivate, evaluation, results);
        // A second attempt for answers the first send could not pass on (nothing when it did).
        DUVFEvaluatorSendCollection(&iPrivate, evaluation);
        return;
    }

    DUVCEvaluatorQuery* evaluation = DUVCEvaluatorQuery::alloc();
    evaluation = evaluation ? evaluation->initWithQuery(query) : nullptr;
    BUXTRef<DUVCEvaluatorQuery> held = BUXTRef<DUVCEvaluatorQuery>::adopt(evaluation);
    if (!evaluation) {
        sayOutOfMemory();
        return;
    }
    // The local hold on the record ends when this method returns, so the record outlasts the call
    // only if it is retained elsewhere.
    askPattern(evaluation, query, predicate, predicate->label(), frame, remaining);
}

// Puts the found statement where the pattern stood and keeps the query's other terms and the found
// truth value. For a query e([o], p(X)), a found p(a) with value 0.8 becomes e([o], p(a)) with
// value 0.8.
DUVCStatement* DUVFEvaluatorMakeStatement(DUVTEvaluatorPrivate*, DUVCEvaluatorQuery* evaluation,
                                          DUVCStatement* found) {
    if (!found) return nullptr;
    DUVCList* terms = evaluation->query()->predicate()->terms();
    DUVCSymbol* label = DUVCSymbol::symbolWithValue(found->label());
    DUVCFunc* wrapped = label ? DUVCFunc::funcWithLabel_terms(label, found->terms()) : nullptr;
    if (!wrapped) return nullptr;
    BUXCString* own = evaluation->query()->predicate()->label();
    // The third term is echoed so that the answer has as many terms as the query.
    if (terms->count() > 2) {
        return DUVFMakeStatementWith3Terms(own, terms->fetchAtIndex(0), wrapped, terms->fetchAtIndex(2),
                                           found->value());
    }
    return DUVFMakeStatementWith2Terms(own, terms->fetchAtIndex(0), wrapped, found->value());
}

// Sends all held statements or none; true only when the substrate took the reply. The wrapped
// answers go into a separate array, so the held ones stay unwrapped and can be wrapped afresh on a
// later attempt.
bool DUVFEvaluatorSendCollection(DUVTEvaluatorPrivate* record, DUVCEvaluatorQuery* evaluation) {
    BUXCObjectArray* held = evaluation->replies();
    if (!held->count()) return false;
    BUXCObjectArray* answers = BUXCObjectArray::arrayWithCapacity(held->count());
    if (!answers) return false;
    for (uint64_t i = 0, n = held->count(); i < n; ++i) {
        DUVCStatement* answer =
            DUVFEvaluatorMakeStatement(record, evaluation, static_cast<DUVCStatement*>(held->fetchAtIndex(i)));
        if (!answer || answers->append(answer) != kBUXStatusOK) return false;
    }
    DUVBPatternAsker* owner = record->mOwner;
    DUVCSubstrate* substrate = owner->substrate();
    DUVCQuery* query = evaluation->query();
    DUVCReply* reply = substrate ? DUVCReply::replyWithLabel_statements_context_andTTL(
                                       owner->label(), answers, query->context(),
                                       DUVFComputeNextTTL(query->ttl(), query->stp()))
                                 : nullptr;
    // Without a substrate the reply is null, so the first test also guards the call through the
    // substrate pointer.
    if (!reply || !substrate->answers_source(reply, owner->guid())) return false;
    // Clearing must follow the accepted send. If 2 statements are held after a refused send and 3
    // more arrive, the next reply carries 5; without the clear, those 5 would be sent again later.
    held->clear();
    return true;
}

namespace {

// Holds the statements (an array or a deque) with the record's replies, then sends them.
template <class Statements>
void holdAndSend(DUVTEvaluatorPrivate* record, DUVCEvaluatorQuery* evaluation, Statements* statements) {
    // Null input returns before the send, so it does not retry statements already held.
    if (!statements) return;
    BUXCObjectArray* held = evaluation->replies();
    for (uint64_t i = 0, n = statements->count(); i < n; ++i) {
        // A statement that cannot be held waits, with those before it, for the next reply.
        if (held->append(statements->fetchAtIndex(i)) != kBUXStatusOK) return;
    }
    DUVFEvaluatorSendCollection(record, evaluation);
}

}  // namespace

void DUVFEvaluatorProcessStatements(DUVTEvaluatorPrivate* record, DUVCEvaluatorQuery* evaluation,
                                    BUXCObjectArray* statements) {
    holdAndSend(record, evaluation, statements);
}

void DUVFEvaluatorProcessStatementsDeque(DUVTEvaluatorPrivate* record, DUVCEvaluatorQuery* evaluation,
                                         BUXCObjectDeque* statements) {
    holdAndSend(record, evaluation, statements);
}

void DUVCEvaluator::onReceivedReply_withSource(DUVCReply* reply, BUXCGuid*) {
    // The cast relies on the records asked through this class being made as DUVCEvaluatorQuery in
    // onReceivedQuery_withSource. A reply with no record is dropped.
    auto* evaluation = static_cast<DUVCEvaluatorQuery*>(recordAnswered(reply));
    if (!evaluation) return;
    DUVFEvaluatorProcessStatements(&iPrivate, evaluation, reply->statements());
}
