// The lettered holder: construction and coding, the messages it takes (queries, scraps, the
// pulse), its properties and indexes, and the knowledge hooks of DUVCLettered. Answering a query
// at once and by a call is in lettered_here.cpp, answering in turns in lettered_walks.cpp, and
// "nearest.only" in lettered_nearest.cpp.
#include "reasoning/elementals/lettered.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "bux/array.h"
#include "bux/coder.h"
#include "bux/console.h"
#include "bux/number.h"
#include "bux/refusal.h"
#include "bux/toolbox.h"
#include "reasoning/elementals/answers.h"
#include "reasoning/elementals/properties.h"
#include "reasoning/knowledge/writer.h"
#include "reasoning/substrate/substrate.h"
#include "reasoning/terms/atoms.h"
#include "reasoning/terms/compounds.h"

BUX_IMPLEMENT_CLASS(DUVCLetteredQuery);
BUX_IMPLEMENT_CLASS(DUVCLetteredWalk);
BUX_IMPLEMENT_CLASS(DUVBLettered, &BUXPEncodable);
BUX_IMPLEMENT_CLASS(DUVCLettered, &BUXPEncodable);
DUV_ELEMENTAL_STANDS_ALONE(DUVCLettered);

namespace {

template <class T>
T* failed(T* self) {
    self->release();
    return nullptr;
}

const char* labelChars(DUVBElemental* elemental) {
    BUXCString* label = elemental->label();
    return label ? label->chars() : "";
}

}  // namespace

void DUVBLettered::finishQuery(DUVCQuery* query, bool matched) {
    if (matched) {
        onAnsweredQuery(query);
        return;
    }
    switch (noMatch()) {
        case 2:
            DUVFHolderAnswerNoMatch(this, query);
            onAnsweredQuery(query);
            break;
        case 1:
            onAnsweredQuery(query);
            break;
        default:
            onUnsolvedQuery(query);
            break;
    }
}

// ---------------------------------------------------------------------------------------------
// Pending query records

DUVCLetteredQuery* DUVCLetteredQuery::initWithQuery(DUVCQuery* query) {
    if (!super::init()) return nullptr;
    iQuery = BUXTRef<DUVCQuery>::retain(query);
    iDiscard = 0;
    iTimeStamp = BUXFNowInS();
    return this;
}

DUVCLetteredQuery* DUVCLetteredQuery::letteredQueryWithQuery(DUVCQuery* query) {
    DUVCLetteredQuery* record = alloc();
    return record ? BUXFAutorelease(record->initWithQuery(query)) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Construction and coding

bool DUVBLettered::setUpPrivate(DUVCKnowledgeBase* base) {
    iPrivate.mOwner = this;
    iPrivate.mBase = BUXTRef<DUVCKnowledgeBase>::adopt(base);
    BUXCObjectMap* pending = BUXCObjectMap::alloc();
    iPrivate.mPending = BUXTRef<BUXCObjectMap>::adopt(pending ? pending->initWithCapacity(8) : nullptr);
    BUXCObjectDeque* candidates = BUXCObjectDeque::alloc();
    iPrivate.mCandidates = BUXTRef<BUXCObjectDeque>::adopt(candidates ? candidates->initWithCapacity(kDUVLetteredCandidates)
                                                                      : nullptr);
    return iPrivate.mBase && iPrivate.mPending && iPrivate.mCandidates;
}

DUVBLettered* DUVBLettered::initWithGuid_label_alias_andProperties(BUXCGuid* guid, BUXCString* label,
                                                                   BUXCString* alias, DUVCFrame* properties) {
    if (!super::initWithGuid_label_alias_andProperties(guid, label, alias, properties)) return nullptr;
    DUVCKnowledgeBase* base = DUVCKnowledgeBase::alloc();
    if (!setUpPrivate(base ? base->init() : nullptr)) return failed(this);
    prepareIndexes();
    return this;
}

void DUVBLettered::prepareIndexes() {
    // The positions the "index" property names are indexed before any knowledge comes, so that
    // knowledge appended while loading is filed as it arrives, on the loading thread, instead of
    // all at once when the holder is attached (where its first question would wait for it).
    // Attaching applies the property as always: it finds these positions indexed and reports
    // what is wrong with the property; nothing is said here.
    DUVBTerm* value = DUVFElementalProperty(this, BUX_STR("index"));
    if (!value) return;
    if (DUVCNumber* number = value->asNumber()) {
        iPrivate.mBase->createIndexWith((uint32_t)number->value()->uint());
    } else if (DUVCList* list = value->asList()) {
        for (uint64_t i = 0, n = list->count(); i < n; ++i) {
            DUVCNumber* position = list->fetchAtIndex(i) ? list->fetchAtIndex(i)->asNumber() : nullptr;
            if (position) iPrivate.mBase->createIndexWith((uint32_t)position->value()->uint());
        }
    }
}

DUVBLettered* DUVBLettered::initWithCoder(BUXBDecoder* coder) {
    if (!super::initWithCoder(coder)) return nullptr;
    BUXBObject* object = coder->decodeObject();
    if (!object) return failed(this);
    if (object->isOfClass(BUXCObjectArray::staticClass())) {
        auto* knowledges = static_cast<BUXCObjectArray*>(object);
        DUVCKnowledgeBase* base = DUVCKnowledgeBase::alloc();
        uint64_t n = knowledges->count();
        if (!setUpPrivate(base ? base->initWithCapacity(n ? n : 1) : nullptr)) return failed(this);
        for (uint64_t i = 0; i < n; ++i) {
            BUXBObject* item = knowledges->fetchAtIndex(i);
            if (!item || !item->isSubclassOfClass(DUVCKnowledge::staticClass())) return failed(this);
            if (!append(static_cast<DUVCKnowledge*>(item))) return failed(this);
        }
        return this;
    }
    if (!object->isSubclassOfClass(DUVCKnowledgeBase::staticClass())) return failed(this);
    object->retain();
    if (!setUpPrivate(static_cast<DUVCKnowledgeBase*>(object))) return failed(this);
    return this;
}

bool DUVBLettered::encodeWithCoder(BUXBEncoder* coder) {
    if (!super::encodeWithCoder(coder)) return false;
    return coder->encodeObject(iPrivate.mBase.get());
}

bool DUVBLettered::append(DUVCKnowledge* knowledge) {
    bool appended = iPrivate.mBase->append(knowledge);
    tellKnowledgeChanged();
    return appended;
}

bool DUVBLettered::remove(DUVCKnowledge* knowledge) {
    knowledgeChanged();
    bool removed = iPrivate.mBase->remove(knowledge);
    tellKnowledgeChanged();
    return removed;
}

// ---------------------------------------------------------------------------------------------
// Hooks

void DUVBLettered::onScrappedQuery(DUVCQuery*) {}
void DUVBLettered::onAnsweredQuery(DUVCQuery*) {}
void DUVBLettered::onUnsolvedQuery(DUVCQuery*) {}

void DUVBLettered::onReceivedQuery_withSource(DUVCQuery* query, BUXCGuid* source) {
    if (!query) return;
    dropGivenUpWalks();
    BUXCObjectMap* pending = iPrivate.mPending.get();
    if (pending->count() && pending->containsKey(query->context())) return;
    // "nearest.only" chooses among all the matches: they are collected and answered at once.
    if (!nearestOnly()) {
        startWalk(query, source);
        return;
    }
    finishQuery(query, DUVFLetteredScanStatementsInKBase(&iPrivate, query));
}

// Queries that came together (an asker's sub-queries of one label, sent so where only the
// label's providers and the asker hear them): each is answered by the path above, and the
// replies the plain holder gives them are routed together when the last is answered, so that
// the asker takes one message instead of one per query. A subclass may answer in ways of its
// own, so its replies go out one by one as ever.
void DUVBLettered::onReceivedQueries_withSource(DUVCQueries* queries, BUXCGuid* source) {
    DUVTSubstrateReplyGathering gathering(isPlainHolder() ? substrate() : nullptr, guid(), label());
    if (!queries || !queries->isLean() || !gathering.gathering() || iPrivate.mPending->count() != 0 || nearestOnly()) {
        super::onReceivedQueries_withSource(queries, source);
        return;
    }
    // A lean set: the usual sub-query (a bound key with its few matches) is answered from its
    // entry; any other is made whole and answered as it would be alone, in its place.
    BUXTRef<DUVCQueries> held = BUXTRef<DUVCQueries>::retain(queries);
    gathering.expect(queries->count());
    // Queries of a question given up are dropped unanswered.
    DUVTGivenUpAskers givenUp(substrate());
    for (uint64_t i = 0, n = queries->count(); i < n; ++i) {
        const DUVTQueriesEntry* entry = queries->entryAtIndex(i);
        if (!entry->mQuery && (givenUp.asks(entry->mGuid) || answerFewLean(*entry, queries->stp()))) continue;
        // (An entry's query and GUID live as long as the set, unlike a query made for it.)
        if (entry->mQuery && givenUp.asks(entry->mQuery.get())) continue;
        BUXTRef<DUVCQuery> query = queries->makeQueryAtIndex(i);
        if (query) onReceivedQuery_withSource(query.get(), source);
    }
}

void DUVBLettered::onReceivedScrap_withSource(DUVCScrap* scrap, BUXCGuid*) {
    DUVFHolderScrapPending<DUVCLetteredQuery>(iPrivate.mPending.get(), scrap, [this](DUVCQuery* query) { onScrappedQuery(query); });
    // Walks in progress for an awaited context end here: their asker no longer listens.
    BUXCObjectArray* awaiting = scrap ? scrap->awaiting() : nullptr;
    DUVTLetteredWalks& walks = iPrivate.mWalks;
    for (uint64_t i = 0, n = awaiting ? awaiting->count() : 0; i < n && walks.count(); ++i) {
        BUXBObject* context = awaiting->fetchAtIndex(i);
        if (!context) continue;
        for (DUVCLetteredWalk *walk = walks.oldest(), *next; walk; walk = next) {
            next = DUVTLetteredWalks::newer(walk);
            DUVCContext* own = walk->query()->context();
            if (own != context && (!own || own->compareTo(context) != 0)) continue;
            BUXTRef<DUVCLetteredWalk> held = BUXTRef<DUVCLetteredWalk>::retain(walk);
            walks.remove(walk);
            onScrappedQuery(held->query());
        }
    }
}

bool DUVFLetteredDiscardQueries(BUXBObject* record, void*) {
    return record && static_cast<DUVCLetteredQuery*>(record)->discard();
}

void DUVBLettered::onPulsated() {
    DUVFHolderExpirePending<DUVCLetteredQuery>(iPrivate.mPending.get(), substrate(), DUVFLetteredDiscardQueries,
                                [this](DUVCQuery* query) { onScrappedQuery(query); });
    for (DUVCLetteredWalk *walk = iPrivate.mWalks.oldest(), *next; walk; walk = next) {
        next = DUVTLetteredWalks::newer(walk);
        if (walk->mQueued || ++walk->mWaited < 2) continue;
        // Waiting for an echo that has not come back by now: the walk goes on unpaced, as part of
        // its asker's work.
        TUJTWorkScope scope(walk->mWork.tally());
        walk->mAsker = nullptr;
        if (!queueTurn(walk)) endWalk(walk);
    }
}

void DUVBLettered::onDetached() {
    iPrivate.mPending->clear();
    // Turns already queued find their walk gone and do nothing.
    iPrivate.mWalks.clear();
    iPrivate.mBase->setSubstrate(nullptr);
    super::onDetached();
}

void DUVBLettered::onAttached() {
    super::onAttached();
    iPrivate.mBase->setSubstrate(substrate());
    DUVBTerm* value = DUVFElementalProperty(this, BUX_STR("index"));
    if (!value) return;
    if (DUVCNumber* number = value->asNumber()) {
        if (!iPrivate.mBase->createIndexWith((uint32_t)number->value()->uint())) {
            BUXFConsoleRefuse("%s - sorry, failed to create index for knowledge", labelChars(this));
        }
    } else if (DUVCList* list = value->asList()) {
        for (uint64_t i = 0, n = list->count(); i < n; ++i) {
            DUVCNumber* position = list->fetchAtIndex(i) ? list->fetchAtIndex(i)->asNumber() : nullptr;
            if (position) {
                iPrivate.mBase->createIndexWith((uint32_t)position->value()->uint());
            } else {
                BUXFConsoleRefuse("%s - when indexes are specified as a list, they must be numbers", labelChars(this));
            }
        }
    } else {
        BUXFConsoleRefuse("%s - when an index is specified, it must be a number or a list of numbers", labelChars(this));
    }
}

void DUVBLettered::applyIndexes(DUVBTerm* value) {
    DUVCKnowledgeBase* base = iPrivate.mBase.get();
    DUVCNumber* single = value ? value->asNumber() : nullptr;
    DUVCList* list = value ? value->asList() : nullptr;
    if (!single && !list) {
        BUXFConsoleRefuse("%s - when an index is specified, it must be a number or a list of numbers", labelChars(this));
        return;
    }
    uint64_t wantedCount = single ? 1 : list->count();
    uint64_t currentCount = base->countIndexes();
    auto* wanted = static_cast<uint32_t*>(malloc((wantedCount ? wantedCount : 1) * sizeof(uint32_t)));
    auto* current = static_cast<uint32_t*>(malloc((currentCount ? currentCount : 1) * sizeof(uint32_t)));
    if (!wanted || !current) {
        free(wanted);
        free(current);
        BUXFConsoleRefuse("%s - sorry, out of memory", labelChars(this));
        return;
    }
    uint64_t n = 0;
    if (single) {
        wanted[n++] = (uint32_t)single->value()->uint();
    } else {
        for (uint64_t i = 0; i < list->count(); ++i) {
            DUVBTerm* element = list->fetchAtIndex(i);
            DUVCNumber* number = element ? element->asNumber() : nullptr;
            if (number) wanted[n++] = (uint32_t)number->value()->uint();
        }
    }
    currentCount = base->queryIndexes(current);
    for (uint64_t i = 0; i < n; ++i) {
        if (base->isIndexedWith(wanted[i])) continue;
        if (!base->createIndexWith(wanted[i])) {
            BUXFConsoleRefuse("%s - sorry, failed to index knowledge for term's %u", labelChars(this), wanted[i]);
        }
    }
    for (uint64_t i = 0; i < currentCount; ++i) {
        bool kept = false;
        for (uint64_t j = 0; j < n && !kept; ++j) kept = wanted[j] == current[i];
        if (!kept) base->deleteIndexWith(current[i]);
    }
    free(wanted);
    free(current);
}

void DUVBLettered::readProperties() {
    DUVCFrame* properties = existingProperties();
    iPrivate.mNearestOnly = properties && properties->boolForString_withDefault(BUX_STR("nearest.only"), false);
    DUVBTerm* noMatch = properties ? properties->fetchForString(BUX_STR("no.match")) : nullptr;
    iPrivate.mNoMatchFinal = !noMatch || noMatch->isFinal();
    iPrivate.mNoMatch = iPrivate.mNoMatchFinal ? static_cast<uint8_t>(DUVFElementalNoMatch(this)) : 0;
    iPrivate.mPropertiesRead = true;
}

uint32_t DUVBLettered::noMatch() {
    if (!iPrivate.mPropertiesRead) readProperties();
    return iPrivate.mNoMatchFinal ? iPrivate.mNoMatch : DUVFElementalNoMatch(this);
}

DUVBTerm* DUVBLettered::onProperty_pokedWithValue(BUXCString* name, DUVBTerm* value) {
    // The value is stored once this returns: what was read from the properties is read again at
    // its next use.
    iPrivate.mPropertiesRead = false;
    if (name && strcasecmp(name->chars(), "index") == 0) {
        knowledgeChanged();
        applyIndexes(value);
    }
    return super::onProperty_pokedWithValue(name, value);
}

void DUVBLettered::onQueryingStatistics(DUVTKnowledgeStats* stats) {
    if (stats) iPrivate.mBase->stats(stats);
}

// ---------------------------------------------------------------------------------------------
// DUVCLettered

DUVCLettered* DUVCLettered::initWithGuid_label_alias_andManifesto(BUXCGuid* guid, BUXCString* label,
                                                                  BUXCString* alias, DUVCManifesto* manifesto) {
    if (!manifesto) return failed(this);
    if (!initWithGuid_label_alias_andProperties(guid, label, alias, manifesto->properties())) return nullptr;
    if (!append(manifesto->knowledge())) return failed(this);
    return this;
}

DUVCLettered* DUVCLettered::initWithManifesto(DUVCManifesto* manifesto) {
    if (!manifesto) return failed(this);
    return initWithGuid_label_alias_andManifesto(BUXCGuid::staticGuid(), manifesto->label(),
                                                 DUVFManifestoAlias(manifesto), manifesto);
}

DUVCLettered* DUVCLettered::letteredWithGuid_label_alias_andManifesto(BUXCGuid* guid, BUXCString* label,
                                                                      BUXCString* alias, DUVCManifesto* manifesto) {
    DUVCLettered* lettered = alloc();
    return lettered ? BUXFAutorelease(lettered->initWithGuid_label_alias_andManifesto(guid, label, alias, manifesto))
                    : nullptr;
}

DUVCLettered* DUVCLettered::letteredWithManifesto(DUVCManifesto* manifesto) {
    DUVCLettered* lettered = alloc();
    return lettered ? BUXFAutorelease(lettered->initWithManifesto(manifesto)) : nullptr;
}

bool DUVCLettered::onRepealedStatement(DUVCStatement* statement) {
    // A pattern removes statements and answers NO: any repeal counts as a change.
    knowledgeChanged();
    bool repealed = knowledgeBase()->repeal(statement);
    tellKnowledgeChanged();
    return repealed;
}

bool DUVCLettered::onAssertedStatement(DUVCStatement* statement) {
    if (!statement) return false;
    uint64_t limit = 0;
    if (DUVFElementalPropertyUint(this, BUX_STR("s.limit"), &limit)) {
        if (limit == 0 || knowledgeBase()->countStatements() >= limit) return false;
    }
    bool asserted = knowledgeBase()->assert_(statement);
    tellKnowledgeChanged();
    return asserted;
}

bool DUVCLettered::onSavingKnowledge(DUVCWriter* writer) {
    DUVCKnowledgeBase* base = knowledgeBase();
    DUVCKnowledge* merged = base->merge();
    if (!merged) return base->count() == 0;
    DUVCManifesto* manifesto =
        DUVCManifesto::manifestoWithLabel_properties_andKnowledge(label(), existingProperties(), merged);
    return manifesto && writer && writer->store(manifesto) == 1;
}

bool DUVFLetteredRemoveMatchingKnowledge(BUXBObject* knowledge, void* source) {
    if (!knowledge || !source) return false;
    BUXCString* own = static_cast<DUVCKnowledge*>(knowledge)->source();
    return own && own->compareTo(static_cast<BUXCString*>(source)) == 0;
}

bool DUVCLettered::onUnloadingKnowledge(BUXCString* source) {
    DUVCKnowledgeBase* base = knowledgeBase();
    if (base->count() == 0) return false;
    if (source) {
        knowledgeChanged();
        base->removeAllKnowledgesWithMatchingFunction_andContext(DUVFLetteredRemoveMatchingKnowledge, source);
        tellKnowledgeChanged();
    }
    if (base->count() == 0) {
        if (DUVCSubstrate* substrate = this->substrate()) substrate->detach_async(this, true);
    }
    return true;
}

bool DUVCLettered::onLoadingKnowledge(DUVCKnowledge* knowledge) { return append(knowledge); }
