/*
 * Runs a collection from the asker's query to the single statement that answers it. A query is
 * checked and its pattern turned into a predicate; a built-in is called and answered on the spot,
 * any other pattern is asked through askPattern and its replies arrive later. Both ways feed
 * DUVFCollectorProcessStatements, which adds rows to the DUVCCollectorQuery, and end in
 * DUVFCollectorSendCollection, which has DUVFCollectorMakeStatement build the answer. The state
 * they share is the record's truth array and its value columns, which must keep the same length,
 * since row i is entry i of each.
 */
#include "reasoning/elementals/collector.h"

#include "bux/console.h"
#include "bux/deque.h"
#include "bux/refusal.h"
#include "bux/toolbox.h"
#include "reasoning/elementals/patterns.h"
#include "reasoning/messages/messages.h"
#include "reasoning/substrate/substrate.h"
#include "reasoning/terms/bindings.h"
#include "reasoning/terms/builders.h"
#include "reasoning/terms/conversions.h"
#include "reasoning/terms/terms.h"
#include "reasoning/unify/substitute.h"
#include "reasoning/unify/unify.h"

BUX_IMPLEMENT_CLASS(DUVCCollectorQuery);
BUX_IMPLEMENT_CLASS(DUVCCollector);

namespace {

// Gives up a half-made object from within its initializer: the object is released and the null can
// be returned in the same statement.
template <class T>
T* failed(T* self) {
    self->release();
    return nullptr;
}

// Falls back to an empty text because the result goes to a "%s", which must not get null.
const char* ownLabel(DUVBElemental* elemental) { return elemental->label() ? elemental->label()->chars() : ""; }

// The value bound to a pattern variable after a unification, followed through the table; nothing
// when it is unbound.
DUVBTerm* boundValue(DUVTTermSources* sources, DUVCVariables* table, BUXCString* label) {
    DUVBTerm* bound = table->fetchForLabel(label);
    if (!bound) return nullptr;
    // A final term holds no variables, so it needs no substitution.
    if (bound->isFinal()) return bound;
    DUVBTerm* substituted = nullptr;
    if (!DUVFSubstituteTerm(sources, bound, table, &substituted) || !substituted) return nullptr;
    // A variable that leads just to another variable counts as unbound. Null here makes the caller
    // drop the whole row.
    return substituted->isVariable() ? nullptr : substituted;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The collection record

DUVCCollectorQuery* DUVCCollectorQuery::initWithQuery_andVariables(DUVCQuery* query, BUXCObjectMap* variables) {
    // The map is read further down for its size and labels, so a missing one ends the construction
    // before anything is built.
    if (!variables) {
        release();
        return nullptr;
    }
    if (!super::initWithQuery(query)) return nullptr;
    iTruths = BUXTRef<BUXCObjectArray>::adopt(BUXCObjectArray::alloc()->initWithCapacity(8));
    BUXCObjectMap* columns = BUXCObjectMap::alloc();
    // One more than the number of variables, so the capacity stays above 0 for a pattern without
    // variables.
    iVariables = BUXTRef<BUXCObjectMap>::adopt(columns ? columns->initWithCapacity(variables->count() + 1) : nullptr);
    if (!iTruths || !iVariables) return failed(this);
    // All columns start empty, like the truth array: the equal length that the row code relies on
    // holds from the start.
    for (uint64_t i = 0, n = variables->count(); i < n; ++i) {
        BUXBObject* label = variables->keyAtIndex(i);
        BUXCObjectArray* values = BUXCObjectArray::arrayWithCapacity(8);
        if (!values || iVariables->store_forKey(values, label) != kBUXStatusOK) return failed(this);
    }
    return this;
}

// ---------------------------------------------------------------------------------------------
// Construction

DUVCCollector* DUVCCollector::collectorWithLabel_andAlias(BUXCString* label, BUXCString* alias) {
    DUVCCollector* made = DUVCCollector::alloc();
    made = made ? static_cast<DUVCCollector*>(made->initWithGuid_label_alias_andProperties(BUXCGuid::staticGuid(), label,
                                                                                           alias, nullptr))
                : nullptr;
    return made ? BUXFAutorelease(made) : nullptr;
}

bool DUVFCollectorDiscloseLabel(DUVTCollectorPrivate* record, BUXCString* label, uint8_t flags) {
    return DUVFPatternDiscloseLabel(record->mLabelCounts.get(), record->mOwner, label, flags);
}

bool DUVFCollectorWithholdLabel(DUVTCollectorPrivate* record, BUXCString* label, uint8_t flags) {
    return DUVFPatternWithholdLabel(record->mLabelCounts.get(), record->mOwner, label, flags);
}

// ---------------------------------------------------------------------------------------------
// Collecting

uint8_t DUVFCollectorList2Flags(DUVCList* list, DUVBTerm** limit) {
    // The shared reader may report other flags too; the mask lets through just the two that a
    // collector's options stand for.
    return DUVFPredicateProcessFlags(list, limit, nullptr) & (kDUVPredicatePrimitive | kDUVPredicateNegate);
}

// Checks the query, builds the predicate to ask and starts the collection. Nothing is sent to the
// asker when a check fails; the query is dropped, with a console message for mismatched terms or
// missing memory.
void DUVCCollector::onReceivedQuery_withSource(DUVCQuery* query, BUXCGuid*) {
    float remaining = admitQuery(query);
    // Written as a negated comparison so that a NaN stops here as well as zero and negative times.
    if (!(remaining > 0.0f)) return;
    DUVCList* terms = termsWithin(query, 3, 4);
    if (!terms) return;
    DUVCList* options = terms->fetchAtIndex(0) ? terms->fetchAtIndex(0)->asList() : nullptr;
    DUVCFunc* pattern = terms->fetchAtIndex(1) ? terms->fetchAtIndex(1)->asFunc() : nullptr;
    DUVBTerm* truths = terms->fetchAtIndex(2);
    // The answer puts a list of truth values in the third place, so a term there that is neither a
    // variable nor a list could not match it.
    if (!options || !pattern || !truths || !(truths->isVariable() || truths->isList())) {
        BUXFConsoleRefuse("%s : sorry, terms mistmatched.", ownLabel(this));
        return;
    }
    // The fourth term is optional, and one that is not a frame counts as absent here. The answer
    // still repeats the term itself.
    DUVCFrame* frame = terms->count() > 3 && terms->fetchAtIndex(3) ? terms->fetchAtIndex(3)->asFrame() : nullptr;

    BUXCObjectMap* variables = BUXCObjectMap::alloc();
    BUXTRef<BUXCObjectMap> heldVariables = BUXTRef<BUXCObjectMap>::adopt(
        variables ? variables->initWithCapacity(pattern->terms()->count() ? pattern->terms()->count() : 1) : nullptr);
    DUVBTerm* limit = nullptr;
    uint8_t flags = DUVFCollectorList2Flags(options, &limit);
    BUXCString* patternLabel = pattern->label() ? pattern->label()->value() : nullptr;
    DUVCPredicate* predicate = nullptr;
    // `variables` is the same map that heldVariables owns, and testing the owner first keeps a
    // failed allocation from being used. The labels collected here become the columns of the
    // collection.
    if (heldVariables && DUVFCollectVariablesInList(variables, pattern->terms())) {
        predicate = limit ? DUVCPredicate::predicateWithLabel_terms_andLimit_andFlags(patternLabel, pattern->terms(),
                                                                                      limit, flags)
                          : DUVCPredicate::predicateWithLabel_terms_andFlags(patternLabel, pattern->terms(), flags);
    }
    if (!predicate) {
        sayOutOfMemory();
        return;
    }

    // A built-in gives its results at once, so this collection goes through no askPattern call and
    // waits for no reply: rows are added and sent before the method returns.
    if (predicate->isBuiltin()) {
        BUXCObjectDeque* results = callBuiltin(predicate);
        if (!results) return;
        DUVCCollectorQuery* collection = DUVCCollectorQuery::alloc();
        collection = collection ? collection->initWithQuery_andVariables(query, variables) : nullptr;
        BUXTRef<DUVCCollectorQuery> held = BUXTRef<DUVCCollectorQuery>::adopt(collection);
        BUXCObjectArray* statements = BUXCObjectArray::arrayWithCapacity(results->count() + 1);
        if (!collection || !statements) {
            sayOutOfMemory();
            return;
        }
        // Has to come before the processing, which returns without adding a row when the
        // collection has no predicate.
        collection->setPredicate(predicate);
        // Moves the results from a deque into an array, the form DUVFCollectorProcessStatements
        // also gets from a reply.
        for (uint64_t i = 0, n = results->count(); i < n; ++i) statements->append(results->fetchAtIndex(i));
        DUVFCollectorProcessStatements(&iPrivate, collection, statements);
        DUVFCollectorSendCollection(&iPrivate, collection);
        return;
    }

    DUVCCollectorQuery* collection = DUVCCollectorQuery::alloc();
    collection = collection ? collection->initWithQuery_andVariables(query, variables) : nullptr;
    BUXTRef<DUVCCollectorQuery> held = BUXTRef<DUVCCollectorQuery>::adopt(collection);
    if (!collection) {
        sayOutOfMemory();
        return;
    }
    askPattern(collection, query, predicate, patternLabel, frame, remaining);
}

void DUVFCollectorProcessStatements(DUVTCollectorPrivate* record, DUVCCollectorQuery* collection,
                                    BUXCObjectArray* statements) {
    DUVCPredicate* pattern = collection->predicate();
    if (!pattern || !statements) return;
    DUVTTermSources* sources = record->mOwner->substrate();
    BUXCObjectMap* columns = collection->variables();
    BUXCObjectArray* truths = collection->truths();
    // One table serves all statements. It is cleared at the end of each round, since bindings left
    // from one statement would restrict the next.
    DUVCVariables* table = DUVCVariables::variablesWithCapacity(columns->count() ? columns->count() : 1);
    if (!table) return;
    for (uint64_t i = 0, n = statements->count(); i < n; ++i) {
        auto* statement = static_cast<DUVCStatement*>(statements->fetchAtIndex(i));
        if (!statement) continue;
        float v = statement->value();
        // For a negated pattern a statement of 0.2 gives a row of 0.8, while one of 1.0 comes out
        // as 0 and gives no row.
        if (pattern->isNegated()) v = 1.0f - v;
        if (DUVFUnifyPredicateWithStatement(sources, pattern, statement, table, true) && v > 0.0f) {
            // Every column grows by one, or none does.
            uint64_t rows = truths->count();
            // `rows` is the length to fall back to, and `whole` turns true only once the truth
            // value is in. It then stays true as long as each column gets its value.
            bool whole = false;
            if (DUVCNumber* truth = DUVCNumber::numberWithReal(v); truth && truths->append(truth) == kBUXStatusOK) {
                whole = true;
                for (uint64_t c = 0, columnCount = columns->count(); c < columnCount && whole; ++c) {
                    BUXBObject* label = nullptr;
                    auto* values = static_cast<BUXCObjectArray*>(columns->fetchAtIndex_key(c, &label));
                    DUVBTerm* value = boundValue(sources, table, static_cast<BUXCString*>(label));
                    whole = value && values->append(value) == kBUXStatusOK;
                }
            }
            // Undoes a row that was begun but not finished. If 3 rows exist and the second column
            // finds no value, the truth array and the first column already hold 4 entries; all are
            // cut back to 3, so later rows still line up.
            if (!whole) {
                while (truths->count() > rows) truths->removeAtIndex(truths->count() - 1);
                for (uint64_t c = 0, columnCount = columns->count(); c < columnCount; ++c) {
                    auto* values = static_cast<BUXCObjectArray*>(columns->fetchAtIndex(c));
                    while (values->count() > rows) values->removeAtIndex(values->count() - 1);
                }
            }
        }
        table->clear();
    }
}

// Builds the answer from the asker's own terms: each column becomes a list bound to its variable's
// label, and substituting these bindings in the pattern puts the lists in place. With the pattern
// p(a, X), X a variable, and rows 1 and 2 for X, the filled term is p(a, [1, 2]).
DUVCStatement* DUVFCollectorMakeStatement(DUVTCollectorPrivate* record, DUVCCollectorQuery* collection) {
    DUVCQuery* query = collection->query();
    DUVCList* terms = query->predicate()->terms();
    // Taken from the asker's query and not from the predicate, because the answer has to have the
    // shape of what was asked.
    DUVBTerm* pattern = terms->fetchAtIndex(1);
    BUXCObjectMap* columns = collection->variables();
    DUVCVariables* table = DUVCVariables::variablesWithCapacity(columns->count() ? columns->count() : 1);
    if (!table || !pattern) return nullptr;
    for (uint64_t c = 0, n = columns->count(); c < n; ++c) {
        BUXBObject* label = nullptr;
        auto* values = static_cast<BUXCObjectArray*>(columns->fetchAtIndex_key(c, &label));
        DUVCList* list = DUVCList::listFromArray(values);
        if (!list || table->store_forLabel(list, static_cast<BUXCString*>(label)) != kBUXStatusOK) return nullptr;
    }
    DUVBTerm* filled = nullptr;
    if (!DUVFSubstituteTerm(record->mOwner->substrate(), pattern, table, &filled) || !filled || !filled->isFunc()) {
        return nullptr;
    }
    DUVCList* truths = DUVCList::listFromArray(collection->truths());
    if (!truths) return nullptr;
    BUXCString* label = query->predicate()->label();
    // The query was admitted with 3 or 4 terms, so anything but 4 means 3 here.
    if (terms->count() == 4) {
        return DUVFMakeStatementWith4Terms(label, terms->fetchAtIndex(0), filled, truths, terms->fetchAtIndex(3),
                                           1.0f);
    }
    return DUVFMakeStatementWith3Terms(label, terms->fetchAtIndex(0), filled, truths, 1.0f);
}

bool DUVFCollectorSendCollection(DUVTCollectorPrivate* record, DUVCCollectorQuery* collection) {
    // Without a row there is no answer at all, not one with empty lists.
    if (!collection->truths()->count()) return false;
    DUVBPatternAsker* owner = record->mOwner;
    DUVCSubstrate* substrate = owner->substrate();
    DUVCStatement* statement = DUVFCollectorMakeStatement(record, collection);
    if (!statement || !substrate) return false;
    DUVCQuery* query = collection->query();
    DUVCReply* reply = DUVCReply::replyWithLabel_statement_context_andTTL(
        owner->label(), statement, query->context(), DUVFComputeNextTTL(query->ttl(), query->stp()));
    // Returning before the rows are cleared keeps them in the collection when the reply could not
    // be made or sent.
    if (!reply || !substrate->answers_source(reply, owner->guid())) return false;
    collection->truths()->clear();
    BUXCObjectMap* columns = collection->variables();
    // The arrays are emptied but stay in the map under their labels, so the collection can take
    // new rows. Truths and columns must be cleared together to stay equally long.
    for (uint64_t c = 0, n = columns->count(); c < n; ++c) static_cast<BUXCObjectArray*>(columns->fetchAtIndex(c))->clear();
    return true;
}

void DUVCCollector::onReceivedReply_withSource(DUVCReply* reply, BUXCGuid*) {
    // The cast holds because the collector hands askPattern nothing but DUVCCollectorQuery
    // records. A null record means the reply has no collection to add to.
    auto* collection = static_cast<DUVCCollectorQuery*>(recordAnswered(reply));
    if (!collection) return;
    DUVFCollectorProcessStatements(&iPrivate, collection, reply->statements());
}

void DUVCCollector::onExpired(DUVBPatternQuery* record) {
    DUVFCollectorSendCollection(&iPrivate, static_cast<DUVCCollectorQuery*>(record));
}
