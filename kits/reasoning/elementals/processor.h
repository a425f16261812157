// The processor: the base of elementals that compute the answers to their queries themselves
// (from a file, a soup, a web service, a parser) instead of holding facts.
//
// Every query of the processor's label is remembered under its context until the subclass is
// done with it; a second query of a context already pending is dropped without a hook. The
// subclass starts its work in `onProcessQuery`, answers with `answersQuery_withStatement(s)` as
// often as it likes and calls `discardQuery` when it is done. A query that a scrap names, or
// that the pulse finds older than the substrate's ttl plus grace (whatever ttl the query itself
// carries), is dropped after `onScrappedQuery`; detaching drops every pending query without the
// hook. An answer to a query no longer pending is not sent.
//
// Everything runs on the processor's worker and the pending map has no lock: a subclass that
// works elsewhere (an offloaded action) comes back to its worker (the action's completion
// notice, delivered by selector) before it answers or discards a query.
#pragma once

#include <cstdint>

#include "bux/object_map.h"
#include "reasoning/substrate/elemental.h"

class DUVBProcessor;
class TUJCActiveScheduler;
class BUXCObjectArray;
class BUXCObjectTuple;

// The record kept for each pending query.
class DUVCProcessorQuery : public BUXBObject {
    BUX_CLASS(DUVCProcessorQuery, BUXBObject)

public:
    // Retains the query and stamps the record now.
    DUVCProcessorQuery* initWithQuery(DUVCQuery* query);

    DUVCQuery* query() const { return iQuery.get(); }
    bool discard() const { return iDiscard; }
    void setDiscard(bool discard) { iDiscard = discard; }
    double timeStamp() const { return iTimeStamp; }

private:
    BUXTRef<DUVCQuery> iQuery;
    bool iDiscard = false;
    double iTimeStamp = 0.0;
};

struct DUVTProcessorPrivate {
    DUVBProcessor* mOwner = nullptr;      // not retained
    bool mAttached = false;
    bool mSweeping = false;               // a scrap or the pulse is walking the pending map
    BUXTRef<BUXCObjectMap> mPending;      // DUVCContext -> DUVCProcessorQuery
};

class DUVBProcessor : public DUVBElemental {
    BUX_CLASS(DUVBProcessor, DUVBElemental)

public:
    // --- hooks for subclasses (nothing here) ---
    // Called once for a pending query that a scrap cancelled or the pulse expired.
    virtual void onScrappedQuery(DUVCQuery* query);
    // Called once for each newly accepted query.
    virtual void onProcessQuery(DUVCQuery* query);

    // A manifesto of the label and the properties, no knowledge.
    bool onSavingKnowledge(DUVCWriter* writer) override;
    void onReceivedScrap_withSource(DUVCScrap* scrap, BUXCGuid* source) override;
    void onReceivedQuery_withSource(DUVCQuery* query, BUXCGuid* source) override;
    // All counts zero.
    void onQueryingStatistics(DUVTKnowledgeStats* stats) override;
    // The expiry sweep.
    void onPulsated() override;
    // Forgets every pending query (no hook) and clears the attached flag. A subclass that
    // overrides it calls this one.
    void onDetached() override;
    // Sets the attached flag. A subclass that overrides it calls this one.
    void onAttached() override;

    // --- for subclasses, on the processor's worker ---
    // Forgets the query's pending record, when there is one.
    void discardQuery(DUVCQuery* query);
    // Send a reply of the processor's label, the query's context and its remaining time to live,
    // when the query is still pending. True when the substrate took the reply. Answering does
    // not end the query.
    bool answersQuery_withStatements(DUVCQuery* query, BUXCObjectArray* statements);
    bool answersQuery_withStatement(DUVCQuery* query, DUVCStatement* statement);
    // Whether a record is pending under the query's context.
    bool isPendingQuery(DUVCQuery* query) const;
    // What a search that ran off the worker hands back, as a tuple {query, array or nothing}.
    // A batch answers the query with the array's statements, when it holds any.
    void answerSearchBatch(BUXBObject* tuple);
    // The end answers what the array holds, or, when nothing matched and "no.match" is fail, the
    // query's own terms with truth 0; then forgets the query.
    void endSearch(BUXBObject* tuple);
    BUXCObjectMap* pendingQueries() const { return iPrivate.mPending.get(); }
    bool attached() const { return iPrivate.mAttached; }

    // --- construction and coding: the elemental's form only ---
    bool encodeWithCoder(BUXBEncoder* coder) override;
    DUVBProcessor* initWithCoder(BUXBDecoder* coder) override;
    DUVBProcessor* initWithGuid_label_alias_andProperties(BUXCGuid* guid, BUXCString* label, BUXCString* alias,
                                                          DUVCFrame* properties);
    // A fresh GUID, the manifesto's label, the alias from its "alias" property.
    DUVBProcessor* initWithManifesto(DUVCManifesto* manifesto) override;
    // `initWithGuid_label_alias_andProperties` with the manifesto's properties.
    DUVBProcessor* initWithGuid_label_alias_andManifesto(BUXCGuid* guid, BUXCString* label, BUXCString* alias,
                                                         DUVCManifesto* manifesto);

private:
    bool setUpPrivate();

    DUVTProcessorPrivate iPrivate;
};

// The match function of the sweep: the record's discard flag.
bool DUVFProcessorDiscardQueries(BUXBObject* record, void* context);

// A search of a query's matches, handed back in the tuples `answerSearchBatch` and `endSearch`
// take: matches gather in batches of the substrate's statements per reply, and each full batch
// goes to the processor at once (a search on its worker) or is scheduled to the sender's
// `onSearchSink` (a search off the worker).
struct DUVTProcessorSearch {
    DUVBProcessor* mProcessor = nullptr;         // set for a search on the processor's worker
    TUJCActiveScheduler* mScheduler = nullptr;   // otherwise: where full batches are scheduled
    BUXCGuid* mSender = nullptr;                 // and to whom
    DUVCQuery* mQuery = nullptr;
    BUXTRef<BUXCObjectArray> mBatch;
    uint32_t mRoom = 16;
    uint64_t mMatched = 0;
};

// Starts the search of the query: the tuple that will end it, {query}; nothing, after "%s - out
// of memory", when the batch or the tuple cannot be made.
BUXTRef<BUXCObjectTuple> DUVFProcessorSearchBegin(DUVTProcessorSearch* search, DUVCQuery* query);
// A collect callback (context: the search): adds the match, handing a full batch on. NO when
// memory runs out.
bool DUVFProcessorSearchCollect(DUVCPredicate* predicate, DUVCStatement* statement, void* context);
// Puts the last batch into the end tuple when anything matched.
void DUVFProcessorSearchFinish(DUVTProcessorSearch* search, BUXCObjectTuple* over);
