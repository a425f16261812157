// The evaluator: answers a query of its own label by asking a pattern on the asker's behalf and
// passing every answer on as it arrives.
//
// The query eval(options, pattern[, {tmo = s}]) makes the evaluator ask the pattern (a functor,
// or a pair [label, [arguments]]) of the pattern's label under the asker's context and consume
// that label while the evaluation runs. Each statement s found comes back to the asker as
//   eval(options, label(terms of s)[, the third term]) := truth of s
// all the statements of one reply in one reply. The options list gives the pattern's flags
// ("primitive": a built-in, called in place and answered at once), limit and ancillary frame.
// The evaluation ends silently once no reply has come for the idle time-out (0.5 s or "tmo"),
// or the asker's query is older than the substrate's ttl plus grace; the sub-query is scrapped.
//
// A query of more than three terms is refused like one of fewer than two: the answer could not
// be built without an empty slot. Everything runs on the evaluator's worker.
#pragma once

#include <cstdint>

#include "bux/array.h"
#include "bux/object_map.h"
#include "bux/pointer_map.h"
#include "reasoning/substrate/elemental.h"

class DUVCEvaluator;
class DUVCPredicate;

// One evaluation in progress.
class DUVCEvaluatorQuery : public BUXBObject {
    BUX_CLASS(DUVCEvaluatorQuery, BUXBObject)

public:
    // Retains the query, stamps the record now, time-out 0.5 s.
    DUVCEvaluatorQuery* initWithQuery(DUVCQuery* query);

    DUVCQuery* query() const { return iQuery.get(); }
    DUVCPredicate* predicate() const { return iPredicate.get(); }
    void setPredicate(DUVCPredicate* predicate);
    bool discard() const { return iDiscard; }
    void setDiscard(bool discard) { iDiscard = discard; }
    double timeStamp() const { return iTimeStamp; }
    void setTimeStamp(double stamp) { iTimeStamp = stamp; }
    float timeout() const { return iTimeout; }
    void setTimeout(float timeout) { iTimeout = timeout; }
    // Statements received and not yet passed on.
    BUXCObjectArray* replies() const { return iReplies.get(); }

private:
    BUXTRef<DUVCQuery> iQuery;
    BUXTRef<DUVCPredicate> iPredicate;
    bool iDiscard = false;
    double iTimeStamp = 0.0;
    BUXTRef<BUXCObjectArray> iReplies;
    float iTimeout = 0.5f;
};

struct DUVTEvaluatorPrivate {
    DUVCEvaluator* mOwner = nullptr;         // not retained
    BUXTRef<BUXCPointerMap> mBuiltins;       // while attached
    BUXTRef<BUXCObjectMap> mLabelCounts;     // pattern label -> count of pending evaluations
    BUXTRef<BUXCObjectMap> mPending;         // asker's context -> DUVCEvaluatorQuery
};

class DUVCEvaluator : public DUVBElemental {
    BUX_CLASS(DUVCEvaluator, DUVBElemental)

public:
    void onReceivedScrap_withSource(DUVCScrap* scrap, BUXCGuid* source) override;
    void onReceivedReply_withSource(DUVCReply* reply, BUXCGuid* source) override;
    void onReceivedQuery_withSource(DUVCQuery* query, BUXCGuid* source) override;
    void onPulsated() override;
    void onDetached() override;
    void onAttached() override;
    // Writes nothing.
    bool onSavingKnowledge(DUVCWriter* writer) override;
    // Never frozen nor saved.
    bool encodable() override { return false; }
    bool encodeWithCoder(BUXBEncoder* coder) override;
    DUVCEvaluator* initWithCoder(BUXBDecoder* coder) override;
    DUVCEvaluator* initWithGuid_label_alias_andProperties(BUXCGuid* guid, BUXCString* label, BUXCString* alias,
                                                          DUVCFrame* properties);
    DUVCEvaluator* initWithManifesto(DUVCManifesto* manifesto) override;

    // A fresh GUID, no properties; pooled.
    static DUVCEvaluator* evaluatorWithLabel_andAlias(BUXCString* label, BUXCString* alias);

    BUXCObjectMap* pendingQueries() const { return iPrivate.mPending.get(); }
    BUXCObjectMap* labelCounts() const { return iPrivate.mLabelCounts.get(); }

private:
    bool setUpPrivate();

    DUVTEvaluatorPrivate iPrivate;
};

bool DUVFEvaluatorDiscloseLabel(DUVTEvaluatorPrivate* record, BUXCString* label, uint8_t flags);
bool DUVFEvaluatorWithholdLabel(DUVTEvaluatorPrivate* record, BUXCString* label, uint8_t flags);
// Holds a reply's statements (stamping the evaluation), then passes them on.
void DUVFEvaluatorProcessStatements(DUVTEvaluatorPrivate* record, DUVCEvaluatorQuery* evaluation,
                                    BUXCObjectArray* statements);
// The same for a built-in's answers, without the stamp.
void DUVFEvaluatorProcessStatementsDeque(DUVTEvaluatorPrivate* record, DUVCEvaluatorQuery* evaluation,
                                         BUXCObjectDeque* statements);
// Passes the held statements on in one reply; they are let go once it was sent.
bool DUVFEvaluatorSendCollection(DUVTEvaluatorPrivate* record, DUVCEvaluatorQuery* evaluation);
// The wrapped form of one found statement, or nothing.
DUVCStatement* DUVFEvaluatorMakeStatement(DUVTEvaluatorPrivate* record, DUVCEvaluatorQuery* evaluation,
                                          DUVCStatement* found);
bool DUVFEvaluatorDiscardQueries(BUXBObject* record, void* context);
