// The collector: answers a query of its own label with every answer to a pattern gathered into
// one statement.
//
// The query collect(options, pattern, truths[, {tmo = s}]) makes the collector ask the pattern
// of the pattern's label itself (under the asker's context) and consume that label while the
// collection runs. Every reply statement that unifies with the pattern with a truth value above
// 0 adds a row: the value of each pattern variable and the truth value. When no reply has come
// for the idle time-out (0.5 s or "tmo"), or the asker's query is older than the substrate's
// ttl plus grace, the collector answers once with
//   collect(options, pattern with each variable replaced by the list of its values,
//           [truth values][, the fourth term])
// (nothing when no row was found) and scraps the sub-query. The options list may hold the
// symbols "primitive" (the pattern is a built-in, called in place and answered at once) and
// "negate" (rows take 1 - v), and a range (the pattern's limit).
//
// A query of more than four terms is refused like one of fewer than three: the answer could not
// be built without an empty slot. Everything runs on the collector's worker.
#pragma once

#include <cstdint>

#include "bux/array.h"
#include "bux/object_map.h"
#include "reasoning/elementals/patterns.h"

class DUVCCollector;
class DUVCList;

// One collection in progress.
class DUVCCollectorQuery : public DUVBPatternQuery {
    BUX_CLASS(DUVCCollectorQuery, DUVBPatternQuery)

public:
    // Retains the query, gives each variable of the map (label -> variable) an empty value
    // array, stamps the record now, time-out 0.5 s.
    DUVCCollectorQuery* initWithQuery_andVariables(DUVCQuery* query, BUXCObjectMap* variables);

    // One real per row.
    BUXCObjectArray* truths() const { return iTruths.get(); }
    // Variable label -> array of its values, one per row.
    BUXCObjectMap* variables() const { return iVariables.get(); }

private:
    BUXTRef<BUXCObjectArray> iTruths;
    BUXTRef<BUXCObjectMap> iVariables;
};

// The collector's record: its pending table holds DUVCCollectorQuery records.
using DUVTCollectorPrivate = DUVTPatternAskerPrivate;

class DUVCCollector : public DUVBPatternAsker {
    BUX_CLASS(DUVCCollector, DUVBPatternAsker)

public:
    void onReceivedReply_withSource(DUVCReply* reply, BUXCGuid* source) override;
    void onReceivedQuery_withSource(DUVCQuery* query, BUXCGuid* source) override;

    // A fresh GUID, no properties; pooled.
    static DUVCCollector* collectorWithLabel_andAlias(BUXCString* label, BUXCString* alias);

protected:
    // What was gathered is answered when the collection expires.
    void onExpired(DUVBPatternQuery* record) override;
};

bool DUVFCollectorDiscloseLabel(DUVTCollectorPrivate* record, BUXCString* label, uint8_t flags);
bool DUVFCollectorWithholdLabel(DUVTCollectorPrivate* record, BUXCString* label, uint8_t flags);
// The options list: "primitive" 1, "negate" 2 (any case); the last range goes to `limit`.
uint8_t DUVFCollectorList2Flags(DUVCList* list, DUVBTerm** limit);
// Adds the rows of the statements to the collection.
void DUVFCollectorProcessStatements(DUVTCollectorPrivate* record, DUVCCollectorQuery* collection,
                                    BUXCObjectArray* statements);
// Sends the answer when there is at least one row; the rows are emptied once it was sent.
bool DUVFCollectorSendCollection(DUVTCollectorPrivate* record, DUVCCollectorQuery* collection);
// The answer statement, or nothing.
DUVCStatement* DUVFCollectorMakeStatement(DUVTCollectorPrivate* record, DUVCCollectorQuery* collection);
