/*
 * Keeps accepted queries in a map from context to record, and lets an answer out only while its
 * record is present and unmarked. A received query is stored first and then handed to the subclass
 * hook; scraps, pulses, detaching and the subclass itself take records out again. Walks over the
 * map raise a shared sweeping flag, under which a discard marks the record and leaves its removal
 * to the walk. The search functions gather matches into batches for the same answering path:
 * begin, collect per match, finish, and then the end tuple goes to `endSearch`, which sends the
 * remainder and discards the query.
 */
#include "reasoning/elementals/processor.h"

#include "active/scheduler.h"
#include "bux/array.h"
#include "bux/console.h"
#include "bux/refusal.h"
#include "bux/tuple.h"
#include "reasoning/elementals/answers.h"
#include "reasoning/elementals/properties.h"
#include "reasoning/messages/messages.h"
#include "reasoning/substrate/substrate.h"
#include "reasoning/terms/builders.h"
#include "reasoning/terms/conversions.h"
#include "reasoning/terms/globals.h"
#include "reasoning/terms/knowledge.h"
#include "reasoning/terms/predicate.h"

BUX_IMPLEMENT_CLASS(DUVCProcessorQuery);
BUX_IMPLEMENT_CLASS(DUVBProcessor, &BUXPEncodable);

namespace {

// Gives up the object under construction and yields a null of its type, so an initializer can bail
// out in one return statement.
template <class T>
T* failed(T* self) {
    self->release();
    return nullptr;
}

// Marks `mSweeping` for the life of a walk over the pending map, so that a hook that discards a
// query meanwhile only marks its record (the walk removes marked records at its end).
struct Sweep {
    // The previous flag is kept because walks can nest: if a hook called by the pulse's walk
    // brings in a scrap, the inner sweep ends by restoring true, and the outer walk is still
    // protected.
    explicit Sweep(DUVTProcessorPrivate* record) : mRecord(record), mOuter(record->mSweeping) {
        record->mSweeping = true;
    }
    ~Sweep() { mRecord->mSweeping = mOuter; }
    DUVTProcessorPrivate* mRecord;
    bool mOuter;
};

}  // namespace

DUVCProcessorQuery* DUVCProcessorQuery::initWithQuery(DUVCQuery* query) {
    if (!super::init()) return nullptr;
    iQuery = BUXTRef<DUVCQuery>::retain(query);
    iDiscard = false;
    iTimeStamp = BUXFNowInS();
    return this;
}

bool DUVFProcessorDiscardQueries(BUXBObject* record, void*) {
    return record && static_cast<DUVCProcessorQuery*>(record)->discard();
}

// ---------------------------------------------------------------------------------------------
// Construction and coding

bool DUVBProcessor::setUpPrivate() {
    iPrivate.mOwner = this;
    iPrivate.mAttached = false;
    BUXCObjectMap* pending = BUXCObjectMap::alloc();
    iPrivate.mPending = BUXTRef<BUXCObjectMap>::adopt(pending ? pending->initWithCapacity(8) : nullptr);
    // Other methods use the pending map without a null check, so an initializer must fail when the
    // map could not be made.
    return iPrivate.mPending != nullptr;
}

DUVBProcessor* DUVBProcessor::initWithGuid_label_alias_andProperties(BUXCGuid* guid, BUXCString* label,
                                                                     BUXCString* alias, DUVCFrame* properties) {
    if (!super::initWithGuid_label_alias_andProperties(guid, label, alias, properties)) return nullptr;
    if (!setUpPrivate()) return failed(this);
    return this;
}

DUVBProcessor* DUVBProcessor::initWithGuid_label_alias_andManifesto(BUXCGuid* guid, BUXCString* label,
                                                                    BUXCString* alias, DUVCManifesto* manifesto) {
    if (!manifesto) return failed(this);
    return initWithGuid_label_alias_andProperties(guid, label, alias, manifesto->properties());
}

DUVBProcessor* DUVBProcessor::initWithManifesto(DUVCManifesto* manifesto) {
    if (!manifesto) return failed(this);
    return initWithGuid_label_alias_andManifesto(BUXCGuid::staticGuid(), manifesto->label(),
                                                 DUVFManifestoAlias(manifesto), manifesto);
}

// Pending queries are not coded: a decoded processor starts with an empty map and unattached.
DUVBProcessor* DUVBProcessor::initWithCoder(BUXBDecoder* coder) {
    if (!super::initWithCoder(coder)) return nullptr;
    if (!setUpPrivate()) return failed(this);
    return this;
}

bool DUVBProcessor::encodeWithCoder(BUXBEncoder* coder) { return super::encodeWithCoder(coder); }

// ---------------------------------------------------------------------------------------------
// Hooks

void DUVBProcessor::onScrappedQuery(DUVCQuery*) {}
void DUVBProcessor::onProcessQuery(DUVCQuery*) {}

bool DUVBProcessor::onSavingKnowledge(DUVCWriter* writer) { return super::onSavingKnowledge(writer); }

void DUVBProcessor::onQueryingStatistics(DUVTKnowledgeStats* stats) {
    if (!stats) return;
    stats->mKnowledges = 0;
    stats->mStatements = 0;
    stats->mPrototypes = 0;
}

void DUVBProcessor::onAttached() {
    super::onAttached();
    iPrivate.mAttached = true;
}

void DUVBProcessor::onDetached() {
    // Work still running for these queries may try to answer later; with the records gone,
    // `isPendingQuery` turns those answers away.
    iPrivate.mPending->clear();
    iPrivate.mAttached = false;
    super::onDetached();
}

// ---------------------------------------------------------------------------------------------
// Pending queries

void DUVBProcessor::onReceivedQuery_withSource(DUVCQuery* query, BUXCGuid*) {
    if (!query || !query->context()) return;
    BUXCObjectMap* pending = iPrivate.mPending.get();
    // The first query of a context stays in force. A record marked for discard but not yet removed
    // also blocks a newcomer of its context.
    if (pending->containsKey(query->context())) return;
    DUVCProcessorQuery* record = DUVCProcessorQuery::alloc();
    record = record ? record->initWithQuery(query) : nullptr;
    if (!record) return;
    BUXTRef<DUVCProcessorQuery> held = BUXTRef<DUVCProcessorQuery>::adopt(record);
    // Stored before the hook runs, because the hook may answer or discard the query at once and
    // both look the record up by context. If storing fails, the hook is not called.
    if (pending->store_forKey(record, query->context()) != kBUXStatusOK) return;
    onProcessQuery(query);
}

void DUVBProcessor::onReceivedScrap_withSource(DUVCScrap* scrap, BUXCGuid*) {
    BUXCObjectMap* pending = iPrivate.mPending.get();
    if (!pending->count()) return;
    {
        // The inner block ends the sweep before the removal below, so the flag tested there is the
        // one an enclosing walk had set, if there is one.
        Sweep sweep(&iPrivate);
        DUVFHolderScrapPending<DUVCProcessorQuery>(pending, scrap, [this, pending](DUVCQuery* query) {
            // Marked first: the hook can no longer answer it.
            auto* record = static_cast<DUVCProcessorQuery*>(pending->fetchForKey(query->context()));
            if (record) record->setDiscard(true);
            onScrappedQuery(query);
        });
    }
    // Inside an enclosing walk the marked records stay in place, since removing them here would
    // change the map under that walk.
    if (!iPrivate.mSweeping) pending->removeEachMatchWithFunction_andContext(DUVFProcessorDiscardQueries, nullptr);
}

void DUVBProcessor::onPulsated() {
    BUXCObjectMap* pending = iPrivate.mPending.get();
    if (!pending->count()) return;
    // Held until the helper returns, so it covers both the hooks and the removal the helper makes
    // with the match function.
    Sweep sweep(&iPrivate);
    DUVFHolderExpirePending<DUVCProcessorQuery>(pending, substrate(), DUVFProcessorDiscardQueries,
                                                [this](DUVCQuery* query) { onScrappedQuery(query); });
}

// The lookup goes by context, not by query object. A marked record counts as gone although it is
// still in the map, which is why `onScrappedQuery` cannot answer a scrapped query.
bool DUVBProcessor::isPendingQuery(DUVCQuery* query) const {
    if (!query || !query->context()) return false;
    auto* record = static_cast<DUVCProcessorQuery*>(iPrivate.mPending->fetchForKey(query->context()));
    return record && !record->discard();
}

void DUVBProcessor::discardQuery(DUVCQuery* query) {
    if (!query || !query->context()) return;
    BUXCObjectMap* pending = iPrivate.mPending.get();
    if (iPrivate.mSweeping) {
        auto* record = static_cast<DUVCProcessorQuery*>(pending->fetchForKey(query->context()));
        if (record) record->setDiscard(true);
        return;
    }
    pending->removeForKey(query->context());
}

// Slot 0 holds the query and slot 1 the statements. The query stays pending, since more batches or
// the end tuple may follow.
void DUVBProcessor::answerSearchBatch(BUXBObject* object) {
    auto* tuple = static_cast<BUXCObjectTuple*>(object);
    auto* query = tuple ? static_cast<DUVCQuery*>(tuple->fetchAtIndex(0)) : nullptr;
    auto* batch = tuple ? static_cast<BUXCObjectArray*>(tuple->fetchAtIndex(1)) : nullptr;
    if (query && batch && batch->count()) answersQuery_withStatements(query, batch);
}

void DUVBProcessor::endSearch(BUXBObject* object) {
    auto* tuple = static_cast<BUXCObjectTuple*>(object);
    auto* query = tuple ? static_cast<DUVCQuery*>(tuple->fetchAtIndex(0)) : nullptr;
    if (!query) return;
    auto* batch = static_cast<BUXCObjectArray*>(tuple->fetchAtIndex(1));
    // No array means nothing matched. An empty array means there were matches but full batches
    // already carried them away, so neither a reply nor a failure is due. With room for 16, 32
    // matches leave an empty array here and 35 leave 3 statements.
    if (!batch) {
        if (DUVFElementalNoMatch(this) == 2) {
            DUVCStatement* failed = DUVFMakeStatementWithTerms(label(), query->predicate()->terms(), 0.0f);
            if (failed) answersQuery_withStatement(query, failed);
        }
    } else if (batch->count()) {
        answersQuery_withStatements(query, batch);
    }
    // Comes after the answers, which need the record to be pending still.
    discardQuery(query);
}

bool DUVBProcessor::answersQuery_withStatements(DUVCQuery* query, BUXCObjectArray* statements) {
    // The pending check also turns away a null query or one without a context, before the query is
    // read below.
    if (!statements || !isPendingQuery(query)) return false;
    DUVCSubstrate* substrate = this->substrate();
    if (!substrate) return false;
    DUVCReply* reply = DUVCReply::replyWithLabel_statements_context_andTTL(
        label(), statements, query->context(), DUVFComputeNextTTL(query->ttl(), query->stp()));
    return reply && substrate->answers_source(reply, guid());
}

bool DUVBProcessor::answersQuery_withStatement(DUVCQuery* query, DUVCStatement* statement) {
    if (!statement || !isPendingQuery(query)) return false;
    DUVCSubstrate* substrate = this->substrate();
    if (!substrate) return false;
    DUVCReply* reply = DUVCReply::replyWithLabel_statement_context_andTTL(
        label(), statement, query->context(), DUVFComputeNextTTL(query->ttl(), query->stp()));
    return reply && substrate->answers_source(reply, guid());
}

// ---------------------------------------------------------------------------------------------
// Searches

namespace {

BUXTRef<BUXCObjectArray> newSearchBatch(uint32_t room) {
    BUXCObjectArray* array = BUXCObjectArray::alloc();
    return BUXTRef<BUXCObjectArray>::adopt(array ? array->initWithCapacity(room) : nullptr);
}

// Without a batch, slot 1 is left unset, which `endSearch` reads as no match.
BUXTRef<BUXCObjectTuple> newSearchTuple(DUVCQuery* query, BUXCObjectArray* batch) {
    BUXCObjectTuple* tuple = BUXCObjectTuple::alloc();
    BUXTRef<BUXCObjectTuple> made = BUXTRef<BUXCObjectTuple>::adopt(tuple ? tuple->initWithCapacity(2) : nullptr);
    if (!made) return made;
    made->store_atIndex(query, 0);
    if (batch) made->store_atIndex(batch, 1);
    return made;
}

}  // namespace

// The search keeps a bare pointer to the query, which must outlive it. The match count is not
// reset, so each search needs a fresh record.
BUXTRef<BUXCObjectTuple> DUVFProcessorSearchBegin(DUVTProcessorSearch* search, DUVCQuery* query) {
    search->mQuery = query;
    // A setting of 0 becomes 1, so each match then goes out in a batch of its own.
    search->mRoom = DUVKGlobals.mSspr ? DUVKGlobals.mSspr : 1;
    search->mBatch = newSearchBatch(search->mRoom);
    BUXTRef<BUXCObjectTuple> over = newSearchTuple(query, nullptr);
    if (!search->mBatch || !over) {
        BUXCString* label = query->label();
        BUXFConsoleRefuse("%s - out of memory", label ? label->chars() : "");
        return nullptr;
    }
    return over;
}

bool DUVFProcessorSearchCollect(DUVCPredicate*, DUVCStatement* statement, void* context) {
    auto* search = static_cast<DUVTProcessorSearch*>(context);
    // After a replacement batch could not be made, the batch is null and further calls stop here.
    if (!search->mBatch || search->mBatch->append(statement) != kBUXStatusOK) return false;
    search->mMatched++;
    // With room for 3, the first two matches return here; the third fills the batch and hands it
    // on.
    if (search->mBatch->count() < search->mRoom) return true;
    BUXTRef<BUXCObjectTuple> tuple = newSearchTuple(search->mQuery, search->mBatch.get());
    // The full batch stays in the search, so the finish step can still put it into the end tuple.
    if (!tuple) return false;
    if (search->mProcessor) {
        search->mProcessor->answerSearchBatch(tuple.get());
    } else {
        // Off the worker the pending map must not be touched, so the tuple travels to the sender's
        // selector. The scheduler and sender must be set whenever the processor is not.
        search->mScheduler->schedule_withSelector_argument_async(search->mSender, BUX_SEL(onSearchSink), tuple.get(),
                                                                 true);
    }
    // A new array is needed because the tuple just handed on may still be waiting with the old
    // one; refilling that would change statements not yet sent.
    search->mBatch = newSearchBatch(search->mRoom);
    return static_cast<bool>(search->mBatch);
}

// Sends nothing itself: the caller still has to get the tuple to `endSearch` on the processor's
// worker, or the query stays pending until a scrap, the pulse or a detach drops it.
void DUVFProcessorSearchFinish(DUVTProcessorSearch* search, BUXCObjectTuple* over) {
    if (search->mMatched) over->store_atIndex(search->mBatch.get(), 1);
}
