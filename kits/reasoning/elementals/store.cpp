/*
 * Matches queries one by one against every statement of a single held knowledge, with no index to
 * narrow the walk. A query is first recorded under its context, then a scan gathers the statements
 * that unify with its goal and the shared holder helpers turn them into replies. The outcome
 * reaches the answered or unsolved hook, and the record stays until a scrap, a pulse or a detach
 * removes it. Assertions change the same knowledge the scan reads, so the next query sees them.
 * Initialisers must build the pending map and the candidate deque before a query arrives, since
 * the query path uses both unchecked.
 */
#include "reasoning/elementals/store.h"

#include "bux/array.h"
#include "bux/coder.h"
#include "bux/toolbox.h"
#include "reasoning/elementals/answers.h"
#include "reasoning/elementals/properties.h"
#include "reasoning/knowledge/writer.h"
#include "reasoning/substrate/substrate.h"
#include "reasoning/terms/bindings.h"
#include "reasoning/terms/knowledge.h"
#include "reasoning/unify/unify.h"

BUX_IMPLEMENT_CLASS(DUVCStoreQuery);
// Only the store is encodable. Pending records are left out of its coded form, so a decoded store
// starts with an empty pending table.
BUX_IMPLEMENT_CLASS(DUVBStore, &BUXPEncodable);

namespace {

// Gives up the reference that alloc handed to the initialiser, so a caller that gets nothing has
// nothing to release. The object may be gone afterwards: return at once and touch no member.
template <class T>
T* failed(T* self) {
    self->release();
    return nullptr;
}

// What a statement is matched against.
struct StoreMatch {
    // Borrowed pointers for the length of one scan; nothing here is retained or released.
    DUVTTermSources* mSources;
    DUVCPredicate* mGoal;
    DUVCVariables* mTable;
    BUXCObjectDeque* mDeque;
};

// The store's matching: as many terms as the goal, a truth value the goal's limit accepts, and
// terms that unify with the goal's (labels are not compared).
void statementMatching(BUXBObject* object, void* context) {
    auto* match = static_cast<StoreMatch*>(context);
    auto* statement = static_cast<DUVCStatement*>(object);
    DUVCPredicate* goal = match->mGoal;
    // The cheap tests come first: a goal of two terms skips a statement of three without any
    // unification.
    if (statement->terms()->count() == goal->terms()->count() && goal->checkValueAgaintLimit(statement->value()) &&
        DUVFUnifyLists(match->mSources, goal->terms(), statement->terms(), match->mTable)) {
        match->mDeque->append(statement);
    }
    // Cleared after a failed match too, because unification may bind some variables before it
    // fails. With the goal (X, b), a binding of X to a left over from (a, c) would make (d, b)
    // fail as well.
    match->mTable->clear();
}

}  // namespace

DUVCStoreQuery* DUVCStoreQuery::initWithQuery(DUVCQuery* query) {
    if (!super::init()) return nullptr;
    iQuery = BUXTRef<DUVCQuery>::retain(query);
    iDiscard = 0;
    iTimeStamp = BUXFNowInS();
    return this;
}

// ---------------------------------------------------------------------------------------------
// Construction and coding

bool DUVBStore::setUpPrivate() {
    iPrivate.mOwner = this;
    BUXCObjectMap* pending = BUXCObjectMap::alloc();
    iPrivate.mPending = BUXTRef<BUXCObjectMap>::adopt(pending ? pending->initWithCapacity(8) : nullptr);
    BUXCObjectDeque* candidates = BUXCObjectDeque::alloc();
    iPrivate.mCandidates =
        BUXTRef<BUXCObjectDeque>::adopt(candidates ? candidates->initWithCapacity(kDUVHolderScanRoom) : nullptr);
    // A failed allocation leaves its reference empty, so this one test covers both containers.
    return iPrivate.mPending && iPrivate.mCandidates;
}

DUVBStore* DUVBStore::initWithGuid_label_alias_andProperties(BUXCGuid* guid, BUXCString* label, BUXCString* alias,
                                                             DUVCFrame* properties) {
    if (!super::initWithGuid_label_alias_andProperties(guid, label, alias, properties)) return nullptr;
    if (!setUpPrivate()) return failed(this);
    return this;
}

DUVBStore* DUVBStore::initWithGuid_label_alias_andManifesto(BUXCGuid* guid, BUXCString* label, BUXCString* alias,
                                                            DUVCManifesto* manifesto) {
    if (!manifesto) return failed(this);
    // The initialiser called here has already released the object when it fails, so going through
    // failed() again would release it twice.
    if (!initWithGuid_label_alias_andProperties(guid, label, alias, manifesto->properties())) return nullptr;
    if (!manifesto->knowledge()) return failed(this);
    iPrivate.mKnowledge = BUXTRef<DUVCKnowledge>::retain(manifesto->knowledge());
    return this;
}

DUVBStore* DUVBStore::initWithManifesto(DUVCManifesto* manifesto) {
    if (!manifesto) return failed(this);
    return initWithGuid_label_alias_andManifesto(BUXCGuid::staticGuid(), manifesto->label(),
                                                 DUVFManifestoAlias(manifesto), manifesto);
}

DUVBStore* DUVBStore::initWithCoder(BUXBDecoder* coder) {
    if (!super::initWithCoder(coder)) return nullptr;
    if (!setUpPrivate()) return failed(this);
    // Must be read in the order encodeWithCoder writes: the elemental's own form first, then the
    // knowledge.
    BUXBObject* object = coder->decodeObject();
    if (!object || !object->isSubclassOfClass(DUVCKnowledge::staticClass())) return failed(this);
    iPrivate.mKnowledge = BUXTRef<DUVCKnowledge>::retain(static_cast<DUVCKnowledge*>(object));
    return this;
}

bool DUVBStore::encodeWithCoder(BUXBEncoder* coder) {
    if (!super::encodeWithCoder(coder)) return false;
    // A store without knowledge cannot be decoded again: report it rather than write a form
    // that fails on the way back.
    if (!iPrivate.mKnowledge) return false;
    return coder->encodeObject(iPrivate.mKnowledge.get());
}

// ---------------------------------------------------------------------------------------------
// Knowledge hooks

bool DUVBStore::onRepealedStatement(DUVCStatement*) { return false; }

bool DUVBStore::onAssertedStatement(DUVCStatement* statement) {
    if (!statement) return false;
    uint64_t limit = 0;
    // A missing property means no limit, which is why the zero in limit counts only when the
    // lookup succeeds. Values above zero are not compared with the number of statements.
    if (DUVFElementalPropertyUint(this, BUX_STR("s.limit"), &limit) && limit == 0) return false;
    DUVCKnowledge* knowledge = iPrivate.mKnowledge.get();
    if (!knowledge) return false;
    DUVCStatement* held = nullptr;
    if (knowledge->contains_statement(statement, &held) && held) {
        // Changes the held statement in place instead of adding a second one: a fact held with
        // truth 1 and asserted again with 0.4 remains one entry, now 0.4.
        held->setValue(statement->value());
        return true;
    }
    return knowledge->statements()->append(statement) == kBUXStatusOK;
}

bool DUVBStore::onSavingKnowledge(DUVCWriter* writer) {
    DUVCKnowledge* knowledge = iPrivate.mKnowledge.get();
    // Having nothing to save counts as success, not as a failed save.
    if (!knowledge) return true;
    DUVCManifesto* manifesto =
        DUVCManifesto::manifestoWithLabel_properties_andKnowledge(label(), existingProperties(), knowledge);
    return manifesto && writer && writer->store(manifesto) == 1;
}

bool DUVBStore::onUnloadingKnowledge(BUXCString* source) {
    DUVCKnowledge* knowledge = iPrivate.mKnowledge.get();
    BUXCString* own = knowledge ? knowledge->source() : nullptr;
    // A knowledge without a source matches no unload request.
    if (!own || !source || own->compareTo(source) != 0) return false;
    // Let go before the detach is requested, so a query that still arrives finds no knowledge and
    // ends as unsolved. This may free the knowledge and its source string, so neither local
    // pointer may be used below.
    iPrivate.mKnowledge = nullptr;
    if (DUVCSubstrate* substrate = this->substrate()) substrate->detach_async(this, true);
    return true;
}

bool DUVBStore::onLoadingKnowledge(DUVCKnowledge* knowledge) {
    if (!knowledge || iPrivate.mKnowledge) return false;
    iPrivate.mKnowledge = BUXTRef<DUVCKnowledge>::retain(knowledge);
    return true;
}

void DUVBStore::onQueryingStatistics(DUVTKnowledgeStats* stats) {
    if (!stats) return;
    stats->mKnowledges = 1;
    stats->mStatements = iPrivate.mKnowledge ? (uint32_t)iPrivate.mKnowledge->statements()->count() : 0;
    stats->mPrototypes = 0;
}

// ---------------------------------------------------------------------------------------------
// Queries

void DUVBStore::onScrappedQuery(DUVCQuery*) {}
void DUVBStore::onAnsweredQuery(DUVCQuery*) {}
void DUVBStore::onUnsolvedQuery(DUVCQuery*) {}

void DUVBStore::onReceivedQuery_withSource(DUVCQuery* query, BUXCGuid*) {
    if (!query) return;
    BUXCObjectMap* pending = iPrivate.mPending.get();
    if (pending->containsKey(query->context())) return;
    DUVCStoreQuery* record = DUVCStoreQuery::alloc();
    record = record ? record->initWithQuery(query) : nullptr;
    if (!record) return;
    // Drops the alloc reference on every way out; after this method the record lives only by the
    // map's hold.
    BUXTRef<DUVCStoreQuery> held = BUXTRef<DUVCStoreQuery>::adopt(record);
    if (pending->store_forKey(record, query->context()) != kBUXStatusOK) return;
    DUVCKnowledge* knowledge = iPrivate.mKnowledge.get();
    if (knowledge && knowledge->statements()->count() > 0 &&
        DUVFStoreScanStatementsInKnowledge(&iPrivate, knowledge, query)) {
        onAnsweredQuery(query);
        return;
    }
    // The setting decides only whether a no-match reply is sent; the unsolved hook runs either
    // way.
    if (DUVFElementalNoMatch(this) == 2) DUVFHolderAnswerNoMatch(this, query);
    onUnsolvedQuery(query);
}

bool DUVFStoreScanStatementsInKnowledge(DUVTStorePrivate* record, DUVCKnowledge* knowledge, DUVCQuery* query) {
    if (!record || !knowledge || !query) return false;
    DUVBElemental* owner = record->mOwner;
    // The callback only gathers matches into the deque it is given and returns their number;
    // replying is left to DUVFHolderScan.
    return DUVFHolderScan(owner, record->mCandidates.get(), query, [&](BUXCObjectDeque* candidates) -> uint64_t {
        DUVCPredicate* goal = query->predicate();
        DUVCVariables* table = DUVCVariables::alloc();
        // A goal without terms still gets a table with room for one variable.
        table = table ? table->initWithCapacity(goal->terms()->count() ? goal->terms()->count() : 1) : nullptr;
        if (!table) return 0;
        StoreMatch match{owner->substrate(), goal, table, candidates};
        knowledge->statements()->iterateWithFunction_andContext(statementMatching, &match);
        table->release();
        return candidates->count();
    });
}

void DUVBStore::onReceivedScrap_withSource(DUVCScrap* scrap, BUXCGuid*) {
    DUVFHolderScrapPending<DUVCStoreQuery>(iPrivate.mPending.get(), scrap, [this](DUVCQuery* query) { onScrappedQuery(query); });
}

bool DUVFStoreDiscardQueries(BUXBObject* record, void*) {
    // A plain test that changes nothing: a new record has its flag down and so is kept.
    return record && static_cast<DUVCStoreQuery*>(record)->discard();
}

void DUVBStore::onPulsated() {
    DUVFHolderExpirePending<DUVCStoreQuery>(iPrivate.mPending.get(), substrate(), DUVFStoreDiscardQueries,
                                [this](DUVCQuery* query) { onScrappedQuery(query); });
}

void DUVBStore::onDetached() {
    // Forgets the queries without calling onScrappedQuery here, so a subclass with state per query
    // must drop it itself. The knowledge stays, and a context seen before the detach counts as new
    // afterwards.
    iPrivate.mPending->clear();
    super::onDetached();
}

void DUVBStore::onAttached() { super::onAttached(); }
