// The store elemental: answers the queries of its label from exactly one knowledge, without
// indexes, in the lettered fact holder's reply format (final statements in replies of at most
// eight; those with variables each alone and substituted) and with its "no.match" property.
//
// Unlike the lettered holder it remembers every query by context until a scrap names it or a
// pulse finds it older than the substrate's ttl plus grace, and ignores a second query of the
// same context meanwhile.
//
// Assertions: "s.limit" 0 refuses every assertion. Otherwise an asserted statement is taken
// into the store's knowledge (a held statement of the same fact takes the new truth value), so
// that what the substrate then publishes from the store is also what the store answers; a
// store without a knowledge, or one that cannot add the statement, refuses it and the
// substrate offers it to the next provider.
//
// Everything runs on the store's worker.
#pragma once

#include <cstdint>

#include "bux/deque.h"
#include "bux/object_map.h"
#include "reasoning/substrate/elemental.h"

class DUVBStore;

// The record kept for each pending query.
class DUVCStoreQuery : public BUXBObject {
    BUX_CLASS(DUVCStoreQuery, BUXBObject)

public:
    // Retains the query and stamps the record now.
    DUVCStoreQuery* initWithQuery(DUVCQuery* query);

    DUVCQuery* query() const { return iQuery.get(); }
    bool discard() const { return iDiscard != 0; }
    void setDiscard(bool discard) { iDiscard = discard ? 1 : 0; }
    double timeStamp() const { return iTimeStamp; }

private:
    BUXTRef<DUVCQuery> iQuery;
    uint8_t iDiscard = 0;
    double iTimeStamp = 0.0;
};

struct DUVTStorePrivate {
    DUVBStore* mOwner = nullptr;             // not retained
    BUXTRef<DUVCKnowledge> mKnowledge;       // nothing until one is loaded
    BUXTRef<BUXCObjectMap> mPending;         // context -> DUVCStoreQuery
    BUXTRef<BUXCObjectDeque> mCandidates;    // reused by every scan, emptied after it
};

class DUVBStore : public DUVBElemental {
    BUX_CLASS(DUVBStore, DUVBElemental)

public:
    // Hooks of the query's fate; nothing here.
    virtual void onScrappedQuery(DUVCQuery* query);
    virtual void onAnsweredQuery(DUVCQuery* query);
    virtual void onUnsolvedQuery(DUVCQuery* query);

    // Always NO.
    bool onRepealedStatement(DUVCStatement* statement) override;
    bool onAssertedStatement(DUVCStatement* statement) override;
    // A manifesto of the label, the properties and the knowledge; nothing without a knowledge.
    bool onSavingKnowledge(DUVCWriter* writer) override;
    // When the knowledge comes from that source: lets it go, detaches itself and answers YES.
    bool onUnloadingKnowledge(BUXCString* source) override;
    // Takes the first knowledge loaded; NO once it holds one.
    bool onLoadingKnowledge(DUVCKnowledge* knowledge) override;
    void onReceivedScrap_withSource(DUVCScrap* scrap, BUXCGuid* source) override;
    void onReceivedQuery_withSource(DUVCQuery* query, BUXCGuid* source) override;
    // One knowledge, its statements, no rules.
    void onQueryingStatistics(DUVTKnowledgeStats* stats) override;
    void onPulsated() override;
    void onDetached() override;
    void onAttached() override;

    // The elemental's form, then the knowledge (required when decoding).
    bool encodeWithCoder(BUXBEncoder* coder) override;
    DUVBStore* initWithCoder(BUXBDecoder* coder) override;
    // No knowledge and an empty pending table.
    DUVBStore* initWithGuid_label_alias_andProperties(BUXCGuid* guid, BUXCString* label, BUXCString* alias,
                                                      DUVCFrame* properties);
    DUVBStore* initWithManifesto(DUVCManifesto* manifesto) override;
    // Nothing when the manifesto has no knowledge.
    DUVBStore* initWithGuid_label_alias_andManifesto(BUXCGuid* guid, BUXCString* label, BUXCString* alias,
                                                     DUVCManifesto* manifesto);

    DUVCKnowledge* knowledge() const { return iPrivate.mKnowledge.get(); }
    BUXCObjectMap* pendingQueries() const { return iPrivate.mPending.get(); }

private:
    bool setUpPrivate();

    DUVTStorePrivate iPrivate;
};

// Answers the query from the knowledge; NO when nothing matched.
bool DUVFStoreScanStatementsInKnowledge(DUVTStorePrivate* record, DUVCKnowledge* knowledge, DUVCQuery* query);
// The match function of the pending table's sweep: the record's discard flag.
bool DUVFStoreDiscardQueries(BUXBObject* record, void* context);
