/*
 * Keeps the books for elementals that answer a query by asking a pattern of other labels.
 * askPattern files a record under the query's context, counts the pattern's label as consumed and
 * sends a new query with the same context, so a reply finds its record through that context. A
 * record goes when a pulse finds it expired, when a scrap names its context, when asking fails or
 * on detaching. The label counts and the pending map must move together: a pending record with a
 * predicate stands for one counted registration. The free functions take the counts and the
 * elemental as arguments and hold no state themselves.
 */
#include "reasoning/elementals/patterns.h"

#include "bux/array.h"
#include "bux/console.h"
#include "bux/dictionary.h"
#include "bux/number.h"
#include "bux/refusal.h"
#include "bux/toolbox.h"
#include "reasoning/terms/predicate.h"
#include "reasoning/messages/messages.h"
#include "reasoning/primitives/primitive.h"
#include "reasoning/substrate/elemental.h"
#include "reasoning/substrate/substrate.h"
#include "reasoning/terms/terms.h"

uint64_t DUVFPatternLabelCount(BUXCObjectMap* counts, BUXCString* label) {
    auto* number = counts && label ? static_cast<BUXCNumber*>(counts->fetchForKey(label)) : nullptr;
    return number ? number->uint() : 0;
}

// The substrate hears of a label only when its count goes from 0 to 1. Three patterns on one label
// make one disclosure and a count of 3. YES means the count went up by one, so each YES must be
// matched by one DUVFPatternWithholdLabel.
bool DUVFPatternDiscloseLabel(BUXCObjectMap* counts, DUVBElemental* elemental, BUXCString* label, uint8_t flags) {
    if (!counts || !elemental || !label) return false;
    uint64_t count = DUVFPatternLabelCount(counts, label);
    if (count > 0) {
        BUXCNumber* number = BUXCNumber::numberWithUint(count + 1);
        return number && counts->store_forKey(number, label) == kBUXStatusOK;
    }
    // The substrate is told before anything is counted, so a refused disclosure leaves no count
    // behind.
    DUVCSubstrate* substrate = elemental->substrate();
    if (!substrate || !substrate->disclose_withGuid_andFlags(label, elemental->guid(), flags)) return false;
    BUXCNumber* number = BUXCNumber::numberWithUint(1);
    if (number && counts->store_forKey(number, label) == kBUXStatusOK) return true;
    // The count could not be stored, so the disclosure is taken back; otherwise the label would
    // stay disclosed with nothing left to withhold it.
    substrate->withhold_withGuid_andFlags(label, elemental->guid(), flags);
    return false;
}

// Undoes one registration: a count of 3 becomes 2 without a word to the substrate, and only the
// last one withholds. NO when the label was not counted.
bool DUVFPatternWithholdLabel(BUXCObjectMap* counts, DUVBElemental* elemental, BUXCString* label, uint8_t flags) {
    uint64_t count = DUVFPatternLabelCount(counts, label);
    if (count == 0) return false;
    if (count == 1) {
        // The key may be the map's own object: keep it alive through the withholding.
        BUXTRef<BUXCString> held = BUXTRef<BUXCString>::retain(label);
        if (DUVCSubstrate* substrate = elemental->substrate()) {
            substrate->withhold_withGuid_andFlags(label, elemental->guid(), flags);
        }
        // The entry is removed, not stored as 0, because DUVFPatternWithholdAll withholds every
        // key it finds in the map.
        counts->removeForKey(label);
        return true;
    }
    if (BUXCNumber* number = BUXCNumber::numberWithUint(count - 1)) counts->store_forKey(number, label);
    return true;
}

// Withholds each label once whatever its count, since it was disclosed only once. The counts are
// cleared even when there is no substrate to tell.
void DUVFPatternWithholdAll(BUXCObjectMap* counts, DUVBElemental* elemental, uint8_t flags) {
    if (!counts) return;
    if (DUVCSubstrate* substrate = elemental->substrate()) {
        for (uint64_t i = 0, n = counts->count(); i < n; ++i) {
            auto* label = static_cast<BUXCString*>(counts->keyAtIndex(i));
            if (label) substrate->withhold_withGuid_andFlags(label, elemental->guid(), flags);
        }
    }
    counts->clear();
}

// Gives up one asked pattern: a scrap naming the context is neglected under the pattern's label
// first, then one registration of that label is dropped. Failing to make the scrap does not stop
// the withholding, so the count stays right. Without a substrate nothing happens and the count is
// left alone.
void DUVFPatternLetGo(BUXCObjectMap* counts, DUVBElemental* elemental, BUXCString* patternLabel,
                      BUXBObject* context) {
    if (!patternLabel || !elemental->substrate()) return;
    BUXCObjectArray* awaiting = BUXCObjectArray::arrayWithCapacity(1);
    if (awaiting && awaiting->append(context) == kBUXStatusOK) {
        if (DUVCScrap* scrap = DUVCScrap::scrapWithLabel_awaiting(patternLabel, awaiting)) {
            elemental->substrate()->neglect_source(scrap, elemental->guid());
        }
    }
    DUVFPatternWithholdLabel(counts, elemental, patternLabel, kDUVShiftConsumer);
}

// Seconds the query still has: with an mTTL of 60 and a query stamped 45 seconds ago, 15. The
// result goes negative once the time is past, so callers must check the sign; admitQuery turns
// that into 0.
float DUVFPatternRemainingTTL(DUVCSubstrate* substrate, DUVCQuery* query) {
    if (!substrate || !query) return 0.0f;
    return (float)((double)substrate->configs()->mTTL - (BUXFNowInS() - query->stp()));
}

// Two limits apply and either one suffices. The timeout runs from `stamp`, which recordAnswered
// renews; mTTL plus mGrace runs from the query's own stamp, which replies don't move. With a
// timeout of 30, an mTTL of 60 and a grace of 5, a record renewed 10 seconds ago still expires
// once its query is 66 seconds old.
bool DUVFPatternExpired(DUVCSubstrate* substrate, DUVCQuery* query, double stamp, float timeout, double now) {
    if ((float)(now - stamp) > timeout) return true;
    if (!substrate || !query) return false;
    const DUVTSubstrateConfigs* configs = substrate->configs();
    return (float)(now - query->stp()) > configs->mTTL + configs->mGrace;
}

// A missing "tmo" gives the fallback; one that is present but not a number gives
// kDUVPatternTimeout, whatever the fallback.
float DUVFPatternTimeout(DUVCFrame* options, float fallback) {
    DUVBTerm* value = options ? options->fetchForString(BUX_STR("tmo")) : nullptr;
    if (!value) return fallback;
    DUVCNumber* number = value->asNumber();
    return number ? (float)number->real() : kDUVPatternTimeout;
}

// The class is checked before the cast because the globals are fetched as plain objects. Null
// means no primitives are known, which DUVFPatternCallPrimitive reports as an unknown primitive.
BUXCPointerMap* DUVFPatternBuiltins(DUVCSubstrate* substrate) {
    if (!substrate || !substrate->globals()) return nullptr;
    BUXBObject* object = substrate->globals()->objectForKey(BUX_STR("builtins"));
    return object && object->isSubclassOfClass(BUXCPointerMap::staticClass()) ? static_cast<BUXCPointerMap*>(object)
                                                                         : nullptr;
}

// The primitive puts its answers in `results` itself; YES means only that it ended with
// kBUXStatusOK, even with no answers. Each failure prints one refusal, so callers need not print
// another.
bool DUVFPatternCallPrimitive(DUVBElemental* owner, BUXCPointerMap* builtins, DUVCPredicate* pattern,
                              BUXCObjectDeque* results) {
    const char* own = owner->label() ? owner->label()->chars() : "";
    auto function = builtins ? reinterpret_cast<DUVTPrimitiveFunction>(builtins->fetchForKey(pattern->label()))
                             : nullptr;
    if (!function) {
        BUXFConsoleRefuse("%s : sorry, %s isn't a known primitive", own, pattern->label()->chars());
        return false;
    }
    uint8_t flags = 0;
    uint32_t status = function(owner->substrate(), owner, pattern, results, &flags);
    if (status == kBUXStatusOK) return true;
    if (status == kBUXStatusNoMemory) {
        BUXFConsoleRefuse("%s : out of memory", own);
        return false;
    }
    BUXCString* text = pattern->toString();
    BUXFConsoleRefuse(status == kBUXStatusMalformed ? "%s : malformed predicate %s" : "%s : erroneous predicate %s",
                      own, text ? text->chars() : "");
    return false;
}

// ---------------------------------------------------------------------------------------------
// The record of a pattern asked

BUX_IMPLEMENT_CLASS(DUVBPatternQuery);
BUX_IMPLEMENT_CLASS(DUVBPatternAsker);

// The work current at this moment is kept with the record, so that onPulsated can later run
// onExpired under it. Without a query the object releases itself and the caller gets null.
DUVBPatternQuery* DUVBPatternQuery::initWithQuery(DUVCQuery* query) {
    if (!super::init()) return nullptr;
    if (!query) {
        release();
        return nullptr;
    }
    iQuery = BUXTRef<DUVCQuery>::retain(query);
    iTimeStamp = BUXFNowInS();
    iTimeout = kDUVPatternTimeout;
    iWork = TUJTWorkHold::current();
    return this;
}

// askPattern sets this only after the label is counted. Expiry and scraps take its presence as the
// sign that there is a registration to let go.
void DUVBPatternQuery::setPredicate(DUVCPredicate* predicate) {
    iPredicate = BUXTRef<DUVCPredicate>::retain(predicate);
}

void DUVBPatternQuery::setAsked(DUVCQuery* asked) { iAsked = BUXTRef<DUVCQuery>::retain(asked); }

// Sends a query already asked to providers that joined after it was routed, each addressed
// directly. Only a provider shift for the query's own label counts.
void DUVFPatternRestate(DUVCSubstrate* substrate, DUVCShift* shift, DUVCQuery* query, BUXCGuid* source,
                        uint64_t routedJoins) {
    BUXCObjectArray* joined = shift ? shift->attached() : nullptr;
    if (!substrate || !query || !joined || !(shift->flags() & kDUVShiftProvider)) return;
    BUXCString* label = shift->label();
    if (!label || !query->label() || (label != query->label() && label->compareTo(query->label()) != 0)) return;
    for (uint64_t p = 0, m = joined->count(); p < m; ++p) {
        auto* provider = static_cast<BUXCGuid*>(joined->fetchAtIndex(p));
        if (!provider) continue;
        uint64_t stamp = substrate->joinStampOfProvider_label(provider, label);
        // Providers with a stamp up to routedJoins were there when the query was routed and would
        // get it twice. With routedJoins at 7, stamps 5 and 7 are skipped and 9 is asked; a stamp
        // of 0 is not compared, so that provider is asked too.
        if (stamp != 0 && stamp <= routedJoins) continue;
        substrate->inquire_source_target(query, source, provider);
    }
}

bool DUVFPatternAskerDiscardQueries(BUXBObject* record, void*) {
    return record && static_cast<DUVBPatternQuery*>(record)->discard();
}

// ---------------------------------------------------------------------------------------------
// The elemental base

bool DUVBPatternAsker::setUpPrivate() {
    iPrivate.mOwner = this;
    BUXCObjectMap* counts = BUXCObjectMap::alloc();
    iPrivate.mLabelCounts = BUXTRef<BUXCObjectMap>::adopt(counts ? counts->initWithCapacity(8) : nullptr);
    BUXCObjectMap* pending = BUXCObjectMap::alloc();
    iPrivate.mPending = BUXTRef<BUXCObjectMap>::adopt(pending ? pending->initWithCapacity(8) : nullptr);
    if (iPrivate.mLabelCounts && iPrivate.mPending) return true;
    // Releasing here lets the initializers simply return null; they must not release again.
    release();
    return false;
}

DUVBPatternAsker* DUVBPatternAsker::initWithGuid_label_alias_andProperties(BUXCGuid* guid, BUXCString* label,
                                                                           BUXCString* alias, DUVCFrame* properties) {
    if (!super::initWithGuid_label_alias_andProperties(guid, label, alias, properties)) return nullptr;
    return setUpPrivate() ? this : nullptr;
}

DUVBPatternAsker* DUVBPatternAsker::initWithManifesto(DUVCManifesto* manifesto) {
    if (!super::initWithManifesto(manifesto)) return nullptr;
    return setUpPrivate() ? this : nullptr;
}

DUVBPatternAsker* DUVBPatternAsker::initWithCoder(BUXBDecoder* coder) {
    if (!super::initWithCoder(coder)) return nullptr;
    return setUpPrivate() ? this : nullptr;
}

// Counts and pending records are not encoded; a decoded asker starts with both maps empty.
bool DUVBPatternAsker::encodeWithCoder(BUXBEncoder* coder) { return super::encodeWithCoder(coder); }

bool DUVBPatternAsker::onSavingKnowledge(DUVCWriter*) { return true; }

void DUVBPatternAsker::onAttached() {
    super::onAttached();
    // Looked up once per attach and retained until detaching, so a map put in the globals later is
    // not seen before the next attach.
    iPrivate.mBuiltins = BUXTRef<BUXCPointerMap>::retain(DUVFPatternBuiltins(substrate()));
    if (label()) substrate()->disclose_withGuid(label(), guid());
}

// The withholding uses the substrate, so it comes before the base class detaches. Pending records
// are dropped without a scrap and without onExpired.
void DUVBPatternAsker::onDetached() {
    DUVFPatternWithholdAll(iPrivate.mLabelCounts.get(), this, kDUVShiftConsumer);
    if (label()) substrate()->withhold_withGuid(label(), guid());
    iPrivate.mPending->clear();
    iPrivate.mBuiltins = nullptr;
    super::onDetached();
}

// Works in two passes: expired records are marked while the map is walked by index, then removed
// together, since removing inside the loop would shift the entries still to be visited.
void DUVBPatternAsker::onPulsated() {
    BUXCObjectMap* pending = iPrivate.mPending.get();
    if (!pending->count() || !substrate()) return;
    double now = BUXFNowInS();
    bool marked = false;
    for (uint64_t i = 0, n = pending->count(); i < n; ++i) {
        BUXBObject* context = nullptr;
        auto* record = static_cast<DUVBPatternQuery*>(pending->fetchAtIndex_key(i, &context));
        if (!record ||
            !DUVFPatternExpired(substrate(), record->query(), record->timeStamp(), record->timeout(), now)) {
            continue;
        }
        if (DUVCPredicate* pattern = record->predicate()) {
            DUVFPatternLetGo(iPrivate.mLabelCounts.get(), this, pattern->label(), context);
        }
        // Marked before onExpired runs, so that a provider shift arriving from then on no longer
        // restates this query.
        record->setDiscard(true);
        marked = true;
        // What it sends last counts on its asker's work.
        TUJTWorkScope scope(record->work());
        onExpired(record);
    }
    if (marked) pending->removeEachMatchWithFunction_andContext(DUVFPatternAskerDiscardQueries, nullptr);
}

// Null means failure, already reported; a primitive that succeeds without answers gives an empty
// deque.
BUXCObjectDeque* DUVBPatternAsker::callBuiltin(DUVCPredicate* pattern) {
    BUXCObjectDeque* results = BUXCObjectDeque::dequeWithCapacity(1);
    if (!results) {
        sayOutOfMemory();
        return nullptr;
    }
    return DUVFPatternCallPrimitive(this, iPrivate.mBuiltins.get(), pattern, results) ? results : nullptr;
}

// The time left to pass on to askPattern, or 0 to refuse. A context already pending is refused
// because the map holds one record per context, and a second would displace the first along with
// its registration.
float DUVBPatternAsker::admitQuery(DUVCQuery* query) {
    if (!query || !query->context() || iPrivate.mPending->containsKey(query->context())) return 0.0f;
    DUVCSubstrate* substrate = this->substrate();
    if (!substrate) return 0.0f;
    float remaining = DUVFPatternRemainingTTL(substrate, query);
    return remaining > 0.0f ? remaining : 0.0f;
}

// Both bounds are inclusive. The list still belongs to the query's predicate.
DUVCList* DUVBPatternAsker::termsWithin(DUVCQuery* query, uint64_t least, uint64_t most) {
    DUVCList* terms = query->predicate()->terms();
    if (terms->count() >= least && terms->count() <= most) return terms;
    BUXFConsoleRefuse("%s : sorry, expecting 3 terms.", label() ? label()->chars() : "");
    return nullptr;
}

// Finds the record a reply answers, or null. Replies under the asker's own label are passed over:
// the query it was asked and the pattern it asks share one context, so the context alone can't
// tell them apart.
DUVBPatternQuery* DUVBPatternAsker::recordAnswered(DUVCReply* reply) {
    if (!reply || !reply->context()) return nullptr;
    BUXCString* own = label();
    BUXCString* from = reply->label();
    if (own == from || (own && from && own->compareTo(from) == 0)) return nullptr;
    auto* record = static_cast<DUVBPatternQuery*>(iPrivate.mPending->fetchForKey(reply->context()));
    // Each answer restarts the record's timeout: with 30 seconds, a reply at second 20 moves that
    // limit to second 50.
    if (record) record->setTimeStamp(BUXFNowInS());
    return record;
}

void DUVBPatternAsker::sayOutOfMemory() {
    BUXFConsoleRefuse("%s : sorry, out of memory.", label() ? label()->chars() : "");
}

// Expects a query that admitQuery let through. The record is stored and the label disclosed before
// the query goes out, so that a reply can be matched as soon as it comes. A later failure undoes
// these steps in reverse.
void DUVBPatternAsker::askPattern(DUVBPatternQuery* record, DUVCQuery* query, DUVCPredicate* pattern,
                                  BUXCString* label, DUVCFrame* options, float remaining) {
    BUXCObjectMap* pending = iPrivate.mPending.get();
    if (pending->store_forKey(record, query->context()) != kBUXStatusOK) return;
    record->setTimeout(DUVFPatternTimeout(options, kDUVPatternTimeout));
    if (DUVFPatternDiscloseLabel(iPrivate.mLabelCounts.get(), this, label, kDUVShiftConsumer)) {
        DUVCQuery* asked = DUVCQuery::queryWithPredicate_context_andTTL(pattern, query->context(), remaining);
        record->setPredicate(pattern);
        record->setAsked(asked);
        DUVCSubstrate* substrate = this->substrate();
        // The substrate fills in the record's routed joins here, the mark DUVFPatternRestate later
        // compares providers' stamps with.
        if (asked && substrate && substrate->inquire_source_joins(asked, guid(), record->routedJoinsOut())) return;
        DUVFPatternWithholdLabel(iPrivate.mLabelCounts.get(), this, label, kDUVShiftConsumer);
    }
    pending->removeForKey(query->context());
    sayOutOfMemory();
}

void DUVBPatternAsker::onReceivedShift_withSource(DUVCShift* shift, BUXCGuid*) {
    if (!shift || !(shift->flags() & kDUVShiftProvider)) return;
    BUXCObjectMap* pending = iPrivate.mPending.get();
    for (uint64_t i = 0, n = pending ? pending->count() : 0; i < n; ++i) {
        auto* record = static_cast<DUVBPatternQuery*>(pending->fetchAtIndex(i));
        // Records given up, or whose query was never made, have nothing to send again.
        if (!record || record->discard() || !record->asked()) continue;
        DUVFPatternRestate(substrate(), shift, record->asked(), guid(), record->routedJoins());
    }
}

// Drops the pending records whose contexts the scrap names, passing the giving up on under each
// pattern's label. Unlike expiry, this does not call onExpired.
void DUVBPatternAsker::onReceivedScrap_withSource(DUVCScrap* scrap, BUXCGuid*) {
    BUXCObjectArray* awaiting = scrap ? scrap->awaiting() : nullptr;
    BUXCObjectMap* pending = iPrivate.mPending.get();
    for (uint64_t i = 0, n = awaiting ? awaiting->count() : 0; i < n && pending->count(); ++i) {
        BUXBObject* context = awaiting->fetchAtIndex(i);
        auto* record = static_cast<DUVBPatternQuery*>(pending->fetchForKey(context));
        if (!record) continue;
        // Keeps the record, and with it the pattern whose label is in use, alive until the end of
        // this round, even once the map lets it go.
        BUXTRef<DUVBPatternQuery> held = BUXTRef<DUVBPatternQuery>::retain(record);
        if (DUVCPredicate* pattern = record->predicate()) {
            DUVFPatternLetGo(iPrivate.mLabelCounts.get(), this, pattern->label(), context);
        }
        pending->removeForKey(context);
    }
}
