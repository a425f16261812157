/*
 * Gives the objects that a substrate runs their common behaviour: making and coding them, default
 * hooks, and the free functions through which a scheduler hands them messages, ticks, peeks, pokes
 * and pulses. Those functions unpack the argument and call a hook, so a subclass mostly overrides
 * hooks and leaves delivery alone. Attaching sets iSubstrate and announces the label, alias and
 * manner of answering; detaching takes these back and then clears iSubstrate. Properties sit in a
 * frame that may be absent: peeks read it, while pokes write it and tell the substrate that
 * answers may differ. A separate table lists the classes that may be made by name.
 */
#include "reasoning/substrate/elemental.h"

#include <cstdlib>
#include <strings.h>

#include "active/message.h"
#include "bux/coder.h"
#include "bux/console.h"
#include "bux/deque.h"
#include "bux/dictionary.h"
#include "bux/refusal.h"
#include "bux/tuple.h"
#include "reasoning/knowledge/writer.h"
#include "reasoning/messages/messages.h"
#include "reasoning/substrate/substrate.h"
#include "reasoning/terms/atoms.h"
#include "reasoning/terms/compounds.h"
#include "reasoning/terms/conversions.h"
#include "reasoning/terms/knowledge.h"

BUX_IMPLEMENT_CLASS(DUVBElemental, &BUXPEncodable);

namespace {

// The classes marked to stand alone; filled before main runs, read without locks after.
struct StandAloneClasses {
    // The array never grows: the 64th mark still fits, and the 65th aborts in
    // DUVFElementalMarkStandsAlone before anything is written past the end.
    static constexpr unsigned kCapacity = 64;
    const BUXTClass* classes[kCapacity] = {};
    unsigned count = 0;
};

// The local static is built on the first call, so marks made by initialisers in other source files
// find a ready table whatever order those initialisers run in.
StandAloneClasses& standAloneClasses() {
    static StandAloneClasses classes;
    return classes;
}

}  // namespace

// The constant result lets a call serve as the initialiser of a namespace-scope variable, which is
// how a mark can be made before main. Duplicates are not looked for: a class marked twice takes
// two of the 64 places.
int DUVFElementalMarkStandsAlone(const BUXTClass* cls) {
    StandAloneClasses& marked = standAloneClasses();
    if (!cls || marked.count == StandAloneClasses::kCapacity) std::abort();  // a build fault, found at once
    marked.classes[marked.count++] = cls;
    return 1;
}

// Marks are matched by exact pointer, so a subclass does not inherit its parent's mark and needs
// its own. A marked class must also descend from DUVBElemental, or the answer is still false.
bool DUVFElementalClassStandsAlone(const BUXTClass* cls) {
    if (!cls) return false;
    const StandAloneClasses& marked = standAloneClasses();
    for (unsigned i = 0; i < marked.count; i++) {
        if (marked.classes[i] == cls) return cls->isSubclassOfClass(DUVBElemental::staticClass());
    }
    return false;
}

// The class alone decides; the name serves only the message. A null class is refused here too,
// with the "not valid" wording, so a caller who wants an unknown name reported as unknown must
// test for null first.
bool DUVFElementalClassMayBeMade(const BUXTClass* cls, const char* name) {
    if (DUVFElementalClassStandsAlone(cls)) return true;
    BUXFConsoleRefuse("warning: class %s specified in JSON file is not valid ...", name ? name : "");
    return false;
}

void DUVFElementalReportUnknownClass(const char* name, BUXCString* label) {
    // A null label and an empty one both take the plain wording, so the message never starts with
    // a bare colon.
    if (label && label->length())
        BUXFConsoleRefuse("%s : warning: elemental class %s specified in JSON file is unknown ...", label->chars(),
                          name ? name : "");
    else
        BUXFConsoleRefuse("warning: elemental class %s specified in JSON file is unknown ...", name ? name : "");
}

BUXCString* DUVFElementalCodedLabel(BUXBDecoder* coder) {
    // The fields `DUVBElemental::initWithCoder` reads first: the GUID, then the label when flagged.
    BUXBObject* guid = coder ? coder->decodeObject() : nullptr;
    // The order of these tests matters: a null coder leaves guid null, which ends the test before
    // the coder is used, and the label flag is read only once the GUID has proved genuine. These
    // reads use up the coder's first fields, so initWithCoder cannot carry on with the same coder
    // from here.
    if (!guid || !guid->isSubclassOfClass(BUXCGuid::staticClass()) || !coder->decodeBool()) return nullptr;
    BUXBObject* label = coder->decodeObject();
    return label && label->isSubclassOfClass(BUXCString::staticClass()) ? static_cast<BUXCString*>(label) : nullptr;
}

namespace {

// Whether two GUIDs are the same: the same object, or equal ones.
inline bool sameGuid(BUXCGuid* a, BUXCGuid* b) {
    // This also makes two nulls the same. After it, a null on one side means different, so
    // compareTo is never called on or with null.
    if (a == b) return true;
    if (!a || !b) return false;
    return a->compareTo(b) == 0;
}

// Property names that a poke may not change: they are the elemental's identity.
bool isReservedProperty(BUXCString* name) {
    static BUXCString* const kReserved[] = {BUX_STR("label"), BUX_STR("class"), BUX_STR("guid"), BUX_STR("alias")};
    for (BUXCString* reserved : kReserved) {
        if (name->compareToString(reserved) == 0) return true;
    }
    return false;
}

}  // namespace

void DUVBElemental::buxRegisterMethods(BUXTClass* cls) { BUX_ADD_METHOD(cls, DUVBElemental, onPulsated); }

// --- construction ---

DUVBElemental* DUVBElemental::initWithGuid_label_alias_andProperties(BUXCGuid* guid, BUXCString* label,
                                                                     BUXCString* alias, DUVCFrame* properties) {
    if (!TUJBActiveObject::init()) return nullptr;
    // The GUID is the one part that is required, as hashing, aliasing and disclosure all rest on
    // it. Label, alias and properties may each be null, and the steps that need them are then
    // skipped.
    if (!guid) {
        release();
        return nullptr;
    }
    iGuid.reset(guid);
    iLabel.reset(label);
    iAlias.reset(alias);
    iProperties.reset(properties);
    return this;
}

DUVBElemental* DUVBElemental::initWithManifesto(DUVCManifesto* manifesto) {
    if (!manifesto) {
        release();
        return nullptr;
    }
    BUXCString* alias = nullptr;
    if (DUVCFrame* properties = manifesto->properties()) {
        // The alias is taken only when the property is a symbol. Any other term, or none, leaves
        // it null, and attaching then registers no alias.
        DUVBTerm* value = properties->fetchForString(BUX_STR("alias"));
        if (DUVCSymbol* symbol = value ? value->asSymbol() : nullptr) alias = symbol->value();
    }
    return initWithGuid_label_alias_andProperties(BUXCGuid::staticGuid(), manifesto->label(), alias,
                                                  manifesto->properties());
}

// Reads the fields in exactly the order encodeWithCoder writes them. An object announced by its
// flag is decoded even if it proves to be of the wrong class; it is then dropped, that field stays
// unset, and the next read still starts at the right place. Only a bad GUID fails the whole
// object.
DUVBElemental* DUVBElemental::initWithCoder(BUXBDecoder* coder) {
    if (!TUJBActiveObject::init()) return nullptr;
    BUXBObject* guid = coder ? coder->decodeObject() : nullptr;
    if (!guid || !guid->isSubclassOfClass(BUXCGuid::staticClass())) {
        release();
        return nullptr;
    }
    iGuid.reset(static_cast<BUXCGuid*>(guid));
    if (coder->decodeBool()) {
        BUXBObject* label = coder->decodeObject();
        if (label && label->isSubclassOfClass(BUXCString::staticClass())) iLabel.reset(static_cast<BUXCString*>(label));
    }
    if (coder->decodeBool()) {
        BUXBObject* alias = coder->decodeObject();
        if (alias && alias->isSubclassOfClass(BUXCString::staticClass())) iAlias.reset(static_cast<BUXCString*>(alias));
    }
    if (coder->decodeBool()) {
        BUXBObject* properties = coder->decodeObject();
        if (properties && properties->isSubclassOfClass(DUVCFrame::staticClass())) {
            iProperties.reset(static_cast<DUVCFrame*>(properties));
        }
    }
    iFlags = coder->decodeUint32();
    return this;
}

// Each optional part is preceded by a bool saying whether it follows. An elemental with a label
// only is written as GUID, true, label, false, false, flags. Any change of order here must be made
// in initWithCoder and DUVFElementalCodedLabel as well. The first failed write ends the coding and
// leaves a partial record behind.
bool DUVBElemental::encodeWithCoder(BUXBEncoder* coder) {
    if (!coder || !coder->encodeObject(iGuid)) return false;
    if (!coder->encodeBool(iLabel.get() != nullptr)) return false;
    if (iLabel && !coder->encodeObject(iLabel)) return false;
    if (!coder->encodeBool(iAlias.get() != nullptr)) return false;
    if (iAlias && !coder->encodeObject(iAlias)) return false;
    if (!coder->encodeBool(iProperties.get() != nullptr)) return false;
    if (iProperties && !coder->encodeObject(iProperties)) return false;
    return coder->encodeUint32(iFlags);
}

// --- accessors ---

DUVCFrame* DUVBElemental::properties() {
    // The frame is made at first need and can still be null if that fails, so callers test the
    // result. Code that merely reads goes to iProperties and creates nothing.
    if (!iProperties) {
        DUVCFrame* frame = DUVCFrame::alloc();
        iProperties = BUXTRef<DUVCFrame>::adopt(frame ? frame->initWithCapacity(4) : nullptr);
    }
    return iProperties.get();
}

// Sets both the flag and the property, because attaching reads "verbose" from the properties
// again: with the flag alone, the setting would be lost at the next attach.
void DUVBElemental::setVerbose(bool verbose) {
    iVerbose = verbose;
    DUVCFrame* frame = properties();
    DUVCNumber* value = DUVCNumber::numberWithBool(verbose);
    if (frame && value) frame->store_forString(value, BUX_STR("verbose"));
}

// Rests on the GUID alone, so the hash stays the same while properties are poked.
uint32_t DUVBElemental::hashCode() { return iGuid ? iGuid->hashCode() : 0; }

// --- hooks ---

DUVBTerm* DUVBElemental::onProperty_pokedWithValue(BUXCString* name, DUVBTerm* value) {
    // What this returns is what DUVFElementalOnPoke stores, so an override can replace the value,
    // or return null to have nothing stored. The flag is brought up to date here because it is
    // otherwise read from the properties only on attaching. A value that does not convert to a
    // boolean leaves it as it was.
    if (name && name->compareToString(BUX_STR("verbose")) == 0) {
        bool flag = iVerbose;
        if (DUVFAtomToBoolean(value, &flag) == kBUXStatusOK) iVerbose = flag;
    }
    return value;
}

// The value is null when the property is absent, so an override can answer for names that are in
// no frame.
DUVBTerm* DUVBElemental::onProperty_peekedWithValue(BUXCString*, DUVBTerm* value) { return value; }
void DUVBElemental::onReceivedShift_withSource(DUVCShift*, BUXCGuid*) {}
void DUVBElemental::onReceivedScrap_withSource(DUVCScrap*, BUXCGuid*) {}
void DUVBElemental::onReceivedReply_withSource(DUVCReply*, BUXCGuid*) {}
void DUVBElemental::onReceivedQuery_withSource(DUVCQuery*, BUXCGuid*) {}
void DUVBElemental::onReceivedSquib_withSource(DUVCSquib*, BUXCGuid*) {}

void DUVBElemental::onReceivedQueries_withSource(DUVCQueries* queries, BUXCGuid* source) {
    if (!queries) return;
    // A handler may cause the last other reference to the set to be dropped; this one keeps the
    // set alive until the loop ends.
    BUXTRef<DUVCQueries> held = BUXTRef<DUVCQueries>::retain(queries);
    // Queries of a question given up are dropped unanswered (none for one who hears everything).
    DUVTGivenUpAskers givenUp(iPromiscuous ? nullptr : iSubstrate);
    if (queries->isLean()) {
        // Each query kept without an object is made for this elemental as it would have come.
        for (uint64_t i = 0, n = queries->count(); i < n; ++i) {
            // (An entry's query and GUID live as long as the set, unlike a query made for it.)
            const DUVTQueriesEntry* entry = queries->entryAtIndex(i);
            // Tested before makeQueryAtIndex, so a dropped entry costs no new object. An entry
            // without a query object is judged by its GUID instead.
            if (entry->mQuery ? givenUp.asks(entry->mQuery.get()) : givenUp.asks(entry->mGuid)) continue;
            BUXTRef<DUVCQuery> query = queries->makeQueryAtIndex(i);
            if (query) onReceivedQuery_withSource(query.get(), source);
        }
        return;
    }
    for (uint64_t i = 0, n = queries->count(); i < n; ++i) {
        DUVCQuery* query = queries->queryAtIndex(i);
        if (!givenUp.asks(query)) onReceivedQuery_withSource(query, source);
    }
}

void DUVBElemental::onReceivedReplies_withSource(DUVCReplies* replies, BUXCGuid* source) {
    if (!replies) return;
    BUXTRef<DUVCReplies> held = BUXTRef<DUVCReplies>::retain(replies);
    if (replies->isLean()) {
        // Each reply kept without an object is made for this elemental as it would have come.
        for (uint64_t i = 0, n = replies->count(); i < n; ++i) {
            BUXTRef<DUVCReply> reply = replies->makeReplyAtIndex(i);
            if (reply) onReceivedReply_withSource(reply.get(), source);
        }
        return;
    }
    // The replies were made on another worker: while one is handled, the one three ahead is
    // fetched, the context and statements of the one two ahead, and the first statement of the
    // next (each step's lines came in while the one before was handled).
    for (uint64_t i = 0, n = replies->count(); i < n; ++i) {
        // With five replies, the last (index 4) has its object fetched at i = 1, its context and
        // statements at i = 2 and its first statement at i = 3, and is handled at i = 4. The first
        // replies get fewer of these steps, and the bounds tests keep the look-ahead inside the
        // set.
        if (i + 3 < n) __builtin_prefetch(replies->replyAtIndex(i + 3));
        if (i + 2 < n) {
            DUVCReply* ahead = replies->replyAtIndex(i + 2);
            // Prefetching a null address does not fault, so context and statements need no test
            // here. The next step really reads through statements and therefore tests it.
            __builtin_prefetch(ahead->context());
            __builtin_prefetch(ahead->statements());
        }
        if (i + 1 < n) {
            BUXCObjectArray* statements = replies->replyAtIndex(i + 1)->statements();
            if (statements && statements->count()) __builtin_prefetch(statements->fetchAtIndex(0));
        }
        onReceivedReply_withSource(replies->replyAtIndex(i), source);
    }
}
void DUVBElemental::onReceivedBleep_withSource(DUVCBleep*, BUXCGuid*) {}
// A class that takes commands overrides this; any command sent to one that takes none is said.
void DUVBElemental::onReceivedFlash_withSource(DUVCFlash* flash, BUXCGuid*) {
    // A flash without a functor names no command, so it is passed over without a message.
    DUVCFunc* functor = flash ? flash->functor() : nullptr;
    if (!functor) return;
    BUXCString* name = label();
    BUXFConsoleRefuse("%s : sorry, unknown command '%s'", name ? name->chars() : "", functor->label()->chars());
}
bool DUVBElemental::onRevokedPrototype(DUVCPrototype*) { return false; }
bool DUVBElemental::onDefinedPrototype(DUVCPrototype*) { return false; }
bool DUVBElemental::onRepealedStatement(DUVCStatement*) { return false; }
bool DUVBElemental::onAssertedStatement(DUVCStatement*) { return false; }

bool DUVBElemental::onUnloadingKnowledge(BUXCString*) {
    // With no substrate there is nothing to detach from, and the answer is still true.
    if (iSubstrate) iSubstrate->detachWithGuid_async(iGuid, true);
    return true;
}

bool DUVBElemental::onSavingKnowledge(DUVCWriter* writer) {
    // An elemental without a label cannot be saved. What is written is a manifesto of label and
    // properties, without GUID or flags; an alias survives only as the "alias" property that
    // initWithManifesto looks up. Passing iProperties directly avoids making an empty frame just
    // for saving.
    BUXCString* name = label();
    if (!writer || !name) return false;
    DUVCManifesto* manifesto = DUVCManifesto::manifestoWithLabel_andProperties(name, iProperties);
    return manifesto && writer->store(manifesto) == 1;
}

bool DUVBElemental::onLoadingKnowledge(DUVCKnowledge*) { return false; }

void DUVBElemental::onQueryingStatistics(DUVTKnowledgeStats* stats) {
    // All three counts are written, so a caller who reuses the record does not keep another
    // elemental's numbers.
    if (!stats) return;
    stats->mKnowledges = 0;
    stats->mStatements = 0;
    stats->mPrototypes = 0;
}

void DUVBElemental::onTicked(uint32_t) {}
void DUVBElemental::onPulsated() {}
void DUVBElemental::onAttached() {}
void DUVBElemental::onDetached() {}

void DUVBElemental::tellKnowledgeChanged() {
    // While detached this does nothing, so a caller need not check for a substrate first.
    if (iSubstrate) iSubstrate->noteKnowledgeChange();
}

void DUVBElemental::noteAnswersWhatItLacks(bool attached) {
    bool lacks = false;
    // With "no.match" set to the symbol Fail, in any letter case, lacks becomes true; with the
    // property absent, or holding another final term, it stays false. Detaching passes false and
    // skips the lookup altogether.
    if (attached && iProperties) {
        // A value still to be worked out (a variable) may come to fail.
        DUVBTerm* value = iProperties->fetchForString(BUX_STR("no.match"));
        DUVCSymbol* symbol = value ? value->asSymbol() : nullptr;
        lacks = value && (!value->isFinal() ||
                          (symbol && symbol->value() && strcasecmp(symbol->value()->chars(), "fail") == 0));
    }
    // Only a change is passed on: poking the same value twice tells the substrate once, and
    // detaching tells it only if true was told before. Without a substrate the remembered flag
    // stays untouched, so this must be called after iSubstrate is set on attaching and before it
    // is cleared on detaching.
    if (!iSubstrate || lacks == iAnswersWhatItLacks) return;
    iSubstrate->noteBindingSensitive(lacks);
    iAnswersWhatItLacks = lacks;
}

// --- attach and detach ---

void DUVBElemental::onAttachedTo_as_withAncillary(TUJCActiveScheduler* scheduler, BUXBObject* identifier,
                                                  BUXCDictionary* ancillary) {
    TUJBActiveObject::onAttachedTo_as_withAncillary(scheduler, identifier, ancillary);
    // The substrate arrives as an untyped pointer and the cast checks nothing, so whoever attaches
    // must put a DUVCSubstrate under this key. Without an ancillary the elemental runs with no
    // substrate, and the steps that need one are skipped.
    iSubstrate = ancillary ? static_cast<DUVCSubstrate*>(ancillary->voidForKey(BUX_STR("substrate"))) : nullptr;
    // The label is disclosed first, and answersFromKnowledgeAlone is asked only if that succeeded.
    // iSteadyProvider records that the substrate was told, so that detaching takes back only what
    // was really announced.
    if (iSubstrate && iLabel && iSubstrate->disclose_withGuid_andFlags(iLabel, iGuid, kDUVShiftProvider) &&
        answersFromKnowledgeAlone()) {
        iSteadyProvider = true;
        iSubstrate->noteSteadyProvider_label(iLabel.get(), true);
    }
    if (iAlias && scheduler) scheduler->alias_to(iAlias, iGuid);
    noteAnswersWhatItLacks(true);
    bool verbose = false;
    if (iProperties) iProperties->fetchBool_forString(&verbose, BUX_STR("verbose"));
    // An absent property gives false, so a flag left from an earlier attachment does not live on.
    iVerbose = verbose;
    // Called last, so that an override already finds the substrate, alias and verbose flag in
    // place.
    onAttached();
}

void DUVBElemental::onDetachedOf_as_withAncillary(TUJCActiveScheduler* scheduler, BUXBObject* identifier,
                                                  BUXCDictionary* ancillary) {
    // Called first, while the substrate, label and alias are all still in force for an override
    // that has to use them.
    onDetached();
    if (iAlias && scheduler) scheduler->unalias(iAlias);
    // Taken back under the same label it was announced with, and before that label itself is
    // withheld below.
    if (iSubstrate && iSteadyProvider) iSubstrate->noteSteadyProvider_label(iLabel.get(), false);
    iSteadyProvider = false;
    noteAnswersWhatItLacks(false);
    if (iSubstrate && iLabel) iSubstrate->withhold_withGuid_andFlags(iLabel, iGuid, kDUVShiftProvider);
    // Cleared only after the calls above, which all need it; noteAnswersWhatItLacks would
    // otherwise return early and keep a stale flag for the next attachment.
    iSubstrate = nullptr;
    TUJBActiveObject::onDetachedOf_as_withAncillary(scheduler, identifier, ancillary);
}

// --- the delivery functions ---

bool DUVFElementalOnMessaged(TUJCActiveScheduler*, TUJBActiveObject* object, BUXBObject*, BUXTCode, BUXBObject* argument,
                             BUXCDictionary*, BUXBObject*) {
    // Only the substrate attaches objects to its scheduler, and only elementals; messages are
    // the substrate's own, wrapping the message object that their tag names.
    auto* elemental = static_cast<DUVBElemental*>(object);
    auto* message = static_cast<TUJCActiveMessage*>(argument);
    if (!elemental || !message) return true;
    const BUXTCode code = message->code();
    // Messages with another uid are ignored, yet the result is true as on every path here, so it
    // does not tell whether a hook was called.
    if (code.mUid != kDUVElementalCodeUid) return true;
    BUXBObject* payload = message->payload();
    if (!payload) return true;
    auto* source = static_cast<BUXCGuid*>(message->source());
    // The tag alone decides which class the payload is cast to, with no check at run time. A
    // sender must therefore pair each tag with its own payload class, and a new tag needs a case
    // here or it falls to the default and is dropped.
    switch (code.mTag) {
        case kDUVElementalTagFlash:
            elemental->onReceivedFlash_withSource(static_cast<DUVCFlash*>(payload), source);
            break;
        case kDUVElementalTagSquib: {
            auto* squib = static_cast<DUVCSquib*>(payload);
            // This comes before the promiscuous test, so even an elemental that hears everything
            // is not handed its own squib.
            if (sameGuid(source, elemental->guid())) break;
            if (elemental->promiscuous() || !DUVFSameLabel(squib->label(), elemental->label())) {
                elemental->onReceivedSquib_withSource(squib, source);
            }
            break;
        }
        case kDUVElementalTagQuery: {
            auto* query = static_cast<DUVCQuery*>(payload);
            // A promiscuous elemental gets queries of any label, given up or not. For the others
            // the label is compared first, and the given-up test is made only on a match.
            if (elemental->promiscuous()) {
                elemental->onReceivedQuery_withSource(query, source);
            } else if (DUVFSameLabel(query->label(), elemental->label()) &&
                       !DUVTGivenUpAskers(elemental->substrate()).asks(query)) {
                // A query of a question given up, still on its way, is dropped unanswered.
                elemental->onReceivedQuery_withSource(query, source);
            }
            break;
        }
        // Replies are handed on without a label test, unlike queries.
        case kDUVElementalTagReply:
            elemental->onReceivedReply_withSource(static_cast<DUVCReply*>(payload), source);
            break;
        case kDUVElementalTagQueries: {
            auto* queries = static_cast<DUVCQueries*>(payload);
            // The label is tested once for the whole set; queries of a question given up are
            // sorted out one by one in onReceivedQueries_withSource.
            if (elemental->promiscuous() || DUVFSameLabel(queries->label(), elemental->label())) {
                elemental->onReceivedQueries_withSource(queries, source);
            }
            break;
        }
        case kDUVElementalTagReplies:
            elemental->onReceivedReplies_withSource(static_cast<DUVCReplies*>(payload), source);
            break;
        case kDUVElementalTagScrap:
            elemental->onReceivedScrap_withSource(static_cast<DUVCScrap*>(payload), source);
            break;
        case kDUVElementalTagBleep:
            elemental->onReceivedBleep_withSource(static_cast<DUVCBleep*>(payload), source);
            break;
        case kDUVElementalTagShift:
            elemental->onReceivedShift_withSource(static_cast<DUVCShift*>(payload), source);
            break;
        default:
            break;
    }
    return true;
}

bool DUVFElementalOnTick(TUJCActiveScheduler*, TUJBActiveObject* object, BUXBObject*, BUXTCode code, BUXBObject*,
                         BUXCDictionary*, BUXBObject*) {
    // The code's mCtx is passed through as it came, so a subclass with several timers can tell
    // their ticks apart by it.
    if (object && code.mUid == kDUVElementalCodeUid && code.mTag == kDUVElementalTagTimer) {
        static_cast<DUVBElemental*>(object)->onTicked(code.mCtx);
    }
    return true;
}

// The tuple carries the name in place 0 and the answer in place 1. For a single peek the value is
// stored there; for a group, place 1 already holds a deque and the value is appended to it. A null
// value leaves both untouched, so a caller sees no answer rather than an empty one.
bool DUVFElementalOnPeek(TUJCActiveScheduler*, TUJBActiveObject* object, BUXBObject*, BUXTCode, BUXBObject* argument,
                         BUXCDictionary*, BUXBObject* group) {
    auto* elemental = static_cast<DUVBElemental*>(object);
    auto* tuple = static_cast<BUXCObjectTuple*>(argument);
    if (!elemental || !tuple) return true;
    auto* name = static_cast<BUXCString*>(tuple->fetchAtIndex(0));
    if (!name) return true;
    // Uses the frame only if there is one. The hook is called even without it, with a null value,
    // so that an override can still answer.
    DUVCFrame* properties = elemental->existingProperties();
    DUVBTerm* value = elemental->onProperty_peekedWithValue(name, properties ? properties->fetchForString(name) : nullptr);
    if (!value) return true;
    if (group) {
        auto* container = static_cast<BUXCObjectDeque*>(tuple->fetchAtIndex(1));
        if (container) {
            // Elementals of a group can share this deque, so the append is made under its lock.
            BUXTObjectLockGuard guard(container);
            container->append(value);
        }
    } else {
        tuple->store_atIndex(value, 1);
    }
    return true;
}

// The tuple carries the name in place 0 and the new value in place 1. A reserved name is passed
// over silently: the result is true and nothing is changed.
bool DUVFElementalOnPoke(TUJCActiveScheduler*, TUJBActiveObject* object, BUXBObject*, BUXTCode, BUXBObject* argument,
                         BUXCDictionary*, BUXBObject*) {
    auto* elemental = static_cast<DUVBElemental*>(object);
    auto* tuple = static_cast<BUXCObjectTuple*>(argument);
    if (!elemental || !tuple) return true;
    auto* name = static_cast<BUXCString*>(tuple->fetchAtIndex(0));
    if (!name || isReservedProperty(name)) return true;
    DUVCSymbol* symbol = DUVCSymbol::symbolWithValue(name);
    if (!symbol) return true;
    DUVBTerm* result = elemental->onProperty_pokedWithValue(symbol->value(), static_cast<DUVBTerm*>(tuple->fetchAtIndex(1)));
    // A null result means that nothing is stored, and any older value stays. Otherwise
    // properties() makes the frame if this is the first property.
    if (result) {
        if (DUVCFrame* properties = elemental->properties()) properties->store_forLabel(result, symbol);
    }
    // A property may change what the elemental answers.
    elemental->noteAnswersWhatItLacks(true);
    // Told even when nothing was stored, since the hook may have changed the elemental's state
    // outside its properties.
    elemental->tellKnowledgeChanged();
    return true;
}

bool DUVFElementalOnPulse(TUJCActiveScheduler*, TUJBActiveObject* object, BUXBObject*, BUXTCode, BUXBObject*,
                          BUXCDictionary*, BUXBObject*) {
    // Unlike a tick, a pulse is not checked for its code: whatever code it bears, onPulsated is
    // called.
    if (object) static_cast<DUVBElemental*>(object)->onPulsated();
    return true;
}
