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
#include "bux/deque.h"
#include "reasoning/elementals/patterns.h"

class DUVCEvaluator;

// One evaluation in progress.
class DUVCEvaluatorQuery : public DUVBPatternQuery {
    BUX_CLASS(DUVCEvaluatorQuery, DUVBPatternQuery)

public:
    // Retains the query, stamps the record now, time-out 0.5 s.
    DUVCEvaluatorQuery* initWithQuery(DUVCQuery* query);

    // Statements received and not yet passed on.
    BUXCObjectArray* replies() const { return iReplies.get(); }

private:
    BUXTRef<BUXCObjectArray> iReplies;
};

// The evaluator's record: its pending table holds DUVCEvaluatorQuery records.
using DUVTEvaluatorPrivate = DUVTPatternAskerPrivate;

class DUVCEvaluator : public DUVBPatternAsker {
    BUX_CLASS(DUVCEvaluator, DUVBPatternAsker)

public:
    void onReceivedReply_withSource(DUVCReply* reply, BUXCGuid* source) override;
    void onReceivedQuery_withSource(DUVCQuery* query, BUXCGuid* source) override;

    // A fresh GUID, no properties; pooled.
    static DUVCEvaluator* evaluatorWithLabel_andAlias(BUXCString* label, BUXCString* alias);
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
