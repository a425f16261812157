// What the elementals that ask a pattern on someone's behalf share (the collector, the evaluator
// and the exporter): counted consumer registrations of pattern labels, the remaining lifetime of
// an asker's query, the idle time-out option and calling a built-in pattern in place; and, for
// the collector and the evaluator, the record of one pattern asked and the elemental base that
// keeps those records until they are scrapped or expire.
#pragma once

#include <cstdint>

#include "active/work_tally.h"
#include "bux/deque.h"
#include "bux/object_map.h"
#include "bux/pointer_map.h"
#include "bux/string.h"
#include "reasoning/substrate/elemental.h"

class BUXCGuid;
class DUVCFrame;
class DUVCPredicate;
class DUVCQuery;
class DUVCReply;
class DUVCList;
class DUVCShift;
class DUVCSubstrate;
class BUXBObject;

// The idle time-out when none is given, in seconds.
constexpr float kDUVPatternTimeout = 0.5f;

// Label counts: an object map label -> BUXCNumber (unsigned), so labels whose hashes collide keep
// counts of their own. The first count of a label discloses the elemental for it with the flags;
// a later one only counts. True when counted; when the count cannot be stored after a disclosure
// the label is withheld again and the answer is false.
bool DUVFPatternDiscloseLabel(BUXCObjectMap* counts, DUVBElemental* elemental, BUXCString* label, uint8_t flags);
// Counts one less; the last one withholds the label with the flags and forgets it. False when
// the label is not counted.
bool DUVFPatternWithholdLabel(BUXCObjectMap* counts, DUVBElemental* elemental, BUXCString* label, uint8_t flags);
// Withholds every counted label with the flags and forgets the counts.
void DUVFPatternWithholdAll(BUXCObjectMap* counts, DUVBElemental* elemental, uint8_t flags);
// The count of a label (0 when not counted).
uint64_t DUVFPatternLabelCount(BUXCObjectMap* counts, BUXCString* label);

// Ends a sub-query asked under the asker's context: a scrap of the pattern label for that context
// goes to the label's providers, and the label's count is given back (consumer).
void DUVFPatternLetGo(BUXCObjectMap* counts, DUVBElemental* elemental, BUXCString* patternLabel,
                      BUXBObject* context);

// The substrate's configured ttl minus the seconds since the query's stamp.
float DUVFPatternRemainingTTL(DUVCSubstrate* substrate, DUVCQuery* query);
// Whether a collection stamped `stamp`, idle for its time-out, or whose asker's query is older
// than the substrate's ttl plus grace, is over.
bool DUVFPatternExpired(DUVCSubstrate* substrate, DUVCQuery* query, double stamp, float timeout, double now);
// The "tmo" option of a frame: its number's value, 0.5 for any other value; `fallback` when the
// frame or the option is absent.
float DUVFPatternTimeout(DUVCFrame* options, float fallback);

// Calls the built-in named by the pattern's label in place on the owner's worker, its answers
// appended to `results`. True on status 0. Otherwise one console line, each beginning with the
// owner's label: "%s : sorry, %s isn't a known primitive", "%s : malformed predicate %s" (12),
// "%s : out of memory" (2), "%s : erroneous predicate %s" (any other status).
bool DUVFPatternCallPrimitive(DUVBElemental* owner, BUXCPointerMap* builtins, DUVCPredicate* pattern,
                              BUXCObjectDeque* results);
// The substrate's "builtins" table (from its globals), or nothing.
BUXCPointerMap* DUVFPatternBuiltins(DUVCSubstrate* substrate);

// Asks `query` again of each provider that a provider-join shift of its label names and that it
// cannot have reached: one whose join stamp is above `routedJoins`, the label's join count when the
// query was routed (the notice of a join can come after the query reached the provider, and asking
// it again would bring its answers twice). Nothing for any other shift.
void DUVFPatternRestate(DUVCSubstrate* substrate, DUVCShift* shift, DUVCQuery* query, BUXCGuid* source,
                        uint64_t routedJoins);

// One pattern asked on behalf of an asker's query.
class DUVBPatternQuery : public BUXBObject {
    BUX_CLASS(DUVBPatternQuery, BUXBObject)

public:
    // Retains the query, stamps the record now, time-out 0.5 s.
    DUVBPatternQuery* initWithQuery(DUVCQuery* query);

    DUVCQuery* query() const { return iQuery.get(); }
    DUVCPredicate* predicate() const { return iPredicate.get(); }
    void setPredicate(DUVCPredicate* predicate);
    bool discard() const { return iDiscard; }
    void setDiscard(bool discard) { iDiscard = discard; }
    double timeStamp() const { return iTimeStamp; }
    void setTimeStamp(double stamp) { iTimeStamp = stamp; }
    float timeout() const { return iTimeout; }
    void setTimeout(float timeout) { iTimeout = timeout; }
    // The query asked for the pattern, and the label's provider joins when it was routed: a
    // provider joining later is asked it too.
    DUVCQuery* asked() const { return iAsked.get(); }
    void setAsked(DUVCQuery* asked);
    uint64_t routedJoins() const { return iRoutedJoins; }
    uint64_t* routedJoinsOut() { return &iRoutedJoins; }
    // The work tally of the asker's query (active/work_tally.h), held while the record is kept:
    // the asker's work is not over before the record's last answer is out.
    TUJCWorkTally* work() const { return iWork.tally(); }

private:
    TUJTWorkHold iWork;
    BUXTRef<DUVCQuery> iQuery;
    BUXTRef<DUVCPredicate> iPredicate;
    BUXTRef<DUVCQuery> iAsked;
    uint64_t iRoutedJoins = 0;
    bool iDiscard = false;
    double iTimeStamp = 0.0;
    float iTimeout = kDUVPatternTimeout;
};

class DUVBPatternAsker;

struct DUVTPatternAskerPrivate {
    DUVBPatternAsker* mOwner = nullptr;      // not retained
    BUXTRef<BUXCPointerMap> mBuiltins;       // while attached
    BUXTRef<BUXCObjectMap> mLabelCounts;     // pattern label -> count of pending records
    BUXTRef<BUXCObjectMap> mPending;         // asker's context -> DUVBPatternQuery
};

// An elemental that answers queries of its own label by asking patterns: it consumes its label
// while attached, keeps a record per asker's context, lets a pattern go (scrap and count given
// back) when the asker's scrap comes or the record expires, and is never frozen nor saved.
class DUVBPatternAsker : public DUVBElemental {
    BUX_CLASS(DUVBPatternAsker, DUVBElemental)

public:
    void onReceivedScrap_withSource(DUVCScrap* scrap, BUXCGuid* source) override;
    // A provider joining a pattern's label is asked the pattern's pending queries.
    void onReceivedShift_withSource(DUVCShift* shift, BUXCGuid* source) override;
    void onPulsated() override;
    void onDetached() override;
    void onAttached() override;
    // Writes nothing.
    bool onSavingKnowledge(DUVCWriter* writer) override;
    bool encodable() override { return false; }
    bool encodeWithCoder(BUXBEncoder* coder) override;
    DUVBPatternAsker* initWithCoder(BUXBDecoder* coder) override;
    DUVBPatternAsker* initWithGuid_label_alias_andProperties(BUXCGuid* guid, BUXCString* label, BUXCString* alias,
                                                             DUVCFrame* properties);
    DUVBPatternAsker* initWithManifesto(DUVCManifesto* manifesto) override;

    BUXCObjectMap* pendingQueries() const { return iPrivate.mPending.get(); }
    BUXCObjectMap* labelCounts() const { return iPrivate.mLabelCounts.get(); }

protected:
    // A record that expired, after its pattern was let go and before it is forgotten.
    virtual void onExpired(DUVBPatternQuery*) {}

    // The time left to answer `query`, or 0 when it is not to be taken: it has no context, a
    // record of that context is pending already, the asker is not attached or no time is left.
    float admitQuery(DUVCQuery* query);
    // The query's terms when there are `least` to `most` of them; otherwise nothing, after
    // "%s : sorry, expecting 3 terms." (the asker's own label).
    DUVCList* termsWithin(DUVCQuery* query, uint64_t least, uint64_t most);
    // The pending record that `reply` answers, stamped now; nothing for a reply of the asker's own
    // label or of a context it does not hold.
    DUVBPatternQuery* recordAnswered(DUVCReply* reply);
    // "%s : sorry, out of memory." with the asker's own label.
    void sayOutOfMemory();

    // The answers of a built-in pattern called in place (DUVFPatternCallPrimitive), in a deque
    // handed to the current release pool; nothing when the call failed (it said why) or, after
    // "%s : sorry, out of memory.", when there is no room for them.
    BUXCObjectDeque* callBuiltin(DUVCPredicate* pattern);
    // Asks the pattern for the asker's query through a record just made: the record is kept
    // pending under the query's context (nothing more when it cannot be), with the frame's idle
    // time-out, the label is counted as consumed and the pattern asked with the time left. When
    // it cannot be asked the record is forgotten and "%s : sorry, out of memory." printed.
    void askPattern(DUVBPatternQuery* record, DUVCQuery* query, DUVCPredicate* pattern, BUXCString* label,
                    DUVCFrame* options, float remaining);

    DUVTPatternAskerPrivate iPrivate;

private:
    bool setUpPrivate();
};

bool DUVFPatternAskerDiscardQueries(BUXBObject* record, void* context);
