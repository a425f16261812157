#include "reasoning/elementals/lettered.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "active/scheduler.h"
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
#include "reasoning/terms/bindings.h"
#include "reasoning/terms/builders.h"
#include "reasoning/terms/compounds.h"
#include "reasoning/terms/variables.h"
#include "reasoning/unify/unify.h"
#include "reasoning/terms/conversions.h"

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

// What is left of a time to live given at `stamp`, by the clock the turn stamps its replies with
// (read once for a burst of replies instead of once a query).
float turnReplyTTL(float ttl, double stamp) {
    const double left = static_cast<double>(ttl) - (TUJFTurnNowInS() - stamp);
    return left > 0.0 ? static_cast<float>(left) : 0.0f;
}

float turnReplyTTL(DUVCQuery* query) { return turnReplyTTL(query->ttl(), query->stp()); }

// Capacity of the candidate deque a walk starts with.
constexpr uint64_t kCandidates = 16;

// Whether none of the statements holds a variable: they are answered as they stand, in one block.
bool allFinal(DUVCStatement* const* statements, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i)
        if (!statements[i]->isFinal()) return false;
    return true;
}

// The end of a query's answering: answered when something matched; otherwise as "no.match" says
// (a value-0 statement, answered without one, or left unsolved).
void finishQuery(DUVBLettered* holder, DUVCQuery* query, bool matched) {
    if (matched) {
        holder->onAnsweredQuery(query);
        return;
    }
    switch (DUVFElementalNoMatch(holder)) {
        case 2:
            DUVFHolderAnswerNoMatch(holder, query);
            holder->onAnsweredQuery(query);
            break;
        case 1:
            holder->onAnsweredQuery(query);
            break;
        default:
            holder->onUnsolvedQuery(query);
            break;
    }
}

}  // namespace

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
    iPrivate.mCandidates = BUXTRef<BUXCObjectDeque>::adopt(candidates ? candidates->initWithCapacity(kCandidates)
                                                                      : nullptr);
    BUXCObjectDeque* walks = BUXCObjectDeque::alloc();
    iPrivate.mWalks = BUXTRef<BUXCObjectDeque>::adopt(walks ? walks->initWithCapacity(4) : nullptr);
    return iPrivate.mBase && iPrivate.mPending && iPrivate.mCandidates && iPrivate.mWalks;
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
    if (!properties() || !properties()->boolForString_withDefault(BUX_STR("nearest.only"), false)) {
        startWalk(query, source);
        return;
    }
    finishQuery(this, query, DUVFLetteredScanStatementsInKBase(&iPrivate, query));
}

// Queries that came together (an asker's sub-queries of one label, sent so where only the
// label's providers and the asker hear them): each is answered by the path above, and the
// replies the plain holder gives them are routed together when the last is answered, so that
// the asker takes one message instead of one per query. A subclass may answer in ways of its
// own, so its replies go out one by one as ever.
void DUVBLettered::onReceivedQueries_withSource(DUVCQueries* queries, BUXCGuid* source) {
    DUVTSubstrateReplyGathering gathering(isPlainHolder() ? substrate() : nullptr, guid(), label());
    if (!queries || !queries->isLean() || !gathering.gathering() || iPrivate.mPending->count() != 0 ||
        (properties() && properties()->boolForString_withDefault(BUX_STR("nearest.only"), false))) {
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

// The same answering as a lean set's above for the queries it takes, without the walks: a query
// with more candidates than a reply holds ends what is answered here.
uint64_t DUVBLettered::answerHere_source(DUVCQueries* queries, BUXCGuid*, BUXTRef<DUVCReplies>* replies) {
    if (!isPlainHolder()) return 0;
    if (!queries || !queries->isLean() || !replies || !DUVFSameLabel(queries->label(), label()) ||
        iPrivate.mPending->count() != 0 ||
        (properties() && properties()->boolForString_withDefault(BUX_STR("nearest.only"), false)))
        return 0;
    DUVTSubstrateReplyGathering gathering(substrate(), guid(), label());
    if (!gathering.gathering()) return 0;
    gathering.keepFor(replies);
    BUXTRef<DUVCQueries> held = BUXTRef<DUVCQueries>::retain(queries);
    gathering.expect(queries->count());
    uint64_t i = 0;
    for (uint64_t n = queries->count(); i < n; ++i) {
        const DUVTQueriesEntry* entry = queries->entryAtIndex(i);
        if (!entry->mQuery && answerFewLean(*entry, queries->stp())) continue;
        BUXTRef<DUVCQuery> query = queries->makeQueryAtIndex(i);
        if (!query || !answerFew(query.get())) break;
    }
    return i;
}

// Whether a look-up of `terms` under `shape` finds what the one of `before` under `was` found: the
// same limit, and term for term the same object or a variable without a constraint that shares
// its name with no other term of its goal (such a variable takes any term and binds nothing that
// is read). The statements found do not depend on the variables' names then.
static bool lettered_asksAsBefore(DUVCPredicate* shape, const DUVTGoalTerms& terms, DUVCPredicate* was,
                                  const DUVTGoalTerms& before) {
    constexpr uint64_t kFew = 8;
    const uint64_t n = terms.count();
    if (!shape || shape->limit() != was->limit() || n != before.count() || n == 0 || n > kFew) return false;
    DUVCVariable* mine[kFew];
    DUVCVariable* theirs[kFew];
    uint32_t variables = 0;
    for (uint64_t i = 0; i < n; ++i) {
        DUVBTerm* x = terms.at(i);
        DUVBTerm* y = before.at(i);
        if (!x || !y) return false;
        mine[i] = theirs[i] = nullptr;
        const bool variable = x->ttid() == kDUVTtidVariable;
        if (!variable) {
            // Another atom is another look-up; a term holding a variable is left to it too.
            if (x != y || !x->isFinal()) return false;
            continue;
        }
        if (x != y && y->ttid() != kDUVTtidVariable) return false;
        auto* v = static_cast<DUVCVariable*>(x);
        auto* w = static_cast<DUVCVariable*>(y);
        if (v->constraint() || !v->label() || w->constraint() || !w->label()) return false;
        mine[i] = v;
        theirs[i] = w;
        ++variables;
    }
    // Each variable alone of its name in its goal.
    for (uint64_t i = 0; variables > 1 && i < n; ++i) {
        if (!mine[i]) continue;
        for (uint64_t j = i + 1; j < n; ++j)
            if (mine[j] && (mine[i]->sharesName(mine[j]) || theirs[i]->sharesName(theirs[j]))) return false;
    }
    return true;
}

// A holder this large (an index of 1.4 MB and more) lies mostly out of the processor's caches.
constexpr uint64_t kDUVLetteredLargeFrom = 65536;

uint64_t DUVBLettered::answerHere_entries(BUXCString* asked, const DUVTQueriesEntry* entries, uint64_t count,
                                          double stamp, DUVTHereAnswers* into) {
    if (!isPlainHolder()) return 0;
    if (!entries || !into || !DUVFSameLabel(asked, label()) || iPrivate.mPending->count() != 0 ||
        (properties() && properties()->boolForString_withDefault(BUX_STR("nearest.only"), false)))
        return 0;
    // A miss answers with a value-0 statement under "no.match = fail": that one goes by the set.
    int32_t missSends = -1;
    auto termsOf = [](const DUVTQueriesEntry& entry) {
        return entry.hasItems() ? DUVTGoalTerms{nullptr, entry.mItems, entry.mItemCount}
                                : DUVTGoalTerms::of(entry.terms());
    };
    // A large holder's index lies mostly out of the processor's caches: each look-up's slots are
    // asked for some entries ahead, so that the waits overlap instead of adding up. A small one's
    // stays in them, and asking would only cost.
    constexpr uint64_t kAhead = 8;
    const bool large = count > 1 && iPrivate.mBase->countStatements() >= kDUVLetteredLargeFrom;
    auto ahead = [&](uint64_t at) {
        if (large && at < count && !entries[at].mQuery) iPrivate.mBase->prefetchFew(termsOf(entries[at]));
    };
    for (uint64_t a = 0; a < kAhead; ++a) ahead(a);
    // The last entry answered and its final matches: an entry asking the same goal right after it
    // (a recursion's two rules asking their first premise alike) is answered with those.
    DUVCStatement* found[kDUVHolderReplyBlock];
    uint64_t k = 0;
    DUVTGoalTerms last;
    DUVCPredicate* lastShape = nullptr;
    uint64_t i = 0;
    for (; i < count; ++i) {
        const DUVTQueriesEntry& entry = entries[i];
        if (entry.mQuery) break;
        ahead(i + kAhead);
        DUVTGoalTerms terms = termsOf(entry);
        // Told apart at once mostly by the first term (a join's keys, a walk's).
        if (lastShape && terms.count() != 0 && terms.at(0) == last.at(0) &&
            lettered_asksAsBefore(entry.shape(), terms, lastShape, last)) {
            if (!into->add(entry.mGuid, entry.mIndex, found, k, turnReplyTTL(entry.mTTL, stamp))) break;
            continue;
        }
        lastShape = nullptr;
        uint64_t n = 0;
        // More candidates than a reply holds: a walk.
        if (!iPrivate.mBase->matchFew_terms_into_room_count(entry.shape(), terms, found, kDUVHolderReplyBlock, &n))
            break;
        k = n;
        // Matches with variables are answered substituted, each alone: that goes by the query.
        if (!allFinal(found, n)) break;
        if (k == 0) {
            if (missSends < 0) missSends = DUVFElementalNoMatch(this) == 2 ? 1 : 0;
            // Otherwise nothing is sent, and the plain holder's fate hooks do nothing.
            if (missSends) break;
            continue;
        }
        if (!into->add(entry.mGuid, entry.mIndex, found, k, turnReplyTTL(entry.mTTL, stamp))) break;
        if (count > 1) {
            lastShape = entry.shape();
            last = terms;
        }
    }
    return i;
}

bool DUVBLettered::answersGoalsHere(BUXCString* asked) {
    // The judgement of answerHere_entries that no query changes. A large holder is asked its
    // entries together, each look-up's slots fetched some entries ahead (one goal at a time,
    // every look-up would wait for its own).
    const bool answers = isPlainHolder() && DUVFSameLabel(asked, label()) &&
                         iPrivate.mBase->countStatements() < kDUVLetteredLargeFrom &&
                         !(properties() && properties()->boolForString_withDefault(BUX_STR("nearest.only"), false));
    iPrivate.mHereKeysNoted = false;
    if (answers) noteHereKeys();
    return answers;
}

bool DUVBLettered::answerHere_goal(DUVCPredicate* shape, const DUVTGoalTerms& terms, DUVCStatement** found,
                                   uint64_t room, uint64_t* count) {
    *count = 0;
    if (!shape || !found || iPrivate.mPending->count() != 0) return false;
    uint64_t n = 0;
    // More candidates than a reply holds: a walk.
    if (!iPrivate.mBase->matchFew_terms_into_room_count(shape, terms, found, std::min(room, kDUVHolderReplyBlock), &n))
        return false;
    // Matches with variables are answered substituted, each alone, and a miss that sends a value-0
    // statement goes by the set: both by the query.
    if (!allFinal(found, n) || (n == 0 && DUVFElementalNoMatch(this) == 2)) return false;
    *count = n;
    return true;
}

void DUVBLettered::noteHereKeys() {
    // answerHere_goal's judgement that holds while its asker's item runs: no query pending.
    iPrivate.mHereKeysNoted = iPrivate.mPending->count() == 0 && iPrivate.mBase->noteSameAtoms(&iPrivate.mHereKeys);
}

int DUVBLettered::answerHere_key(DUVCPredicate* shape, const DUVTGoalTerms& terms, DUVCStatement** found,
                                 uint64_t room, uint64_t* count) {
    if (!iPrivate.mHereKeysNoted) return -1;
    // A reply block's worth of matches, as answerHere_goal answers.
    return iPrivate.mBase->matchNotedAtoms(iPrivate.mHereKeys, shape, terms, found,
                                           std::min(room, kDUVHolderReplyBlock), count);
}

void DUVBLettered::onReceivedScrap_withSource(DUVCScrap* scrap, BUXCGuid*) {
    DUVFHolderScrapPending<DUVCLetteredQuery>(iPrivate.mPending.get(), scrap, [this](DUVCQuery* query) { onScrappedQuery(query); });
    // Walks in progress for an awaited context end here: their asker no longer listens.
    BUXCObjectArray* awaiting = scrap ? scrap->awaiting() : nullptr;
    BUXCObjectDeque* walks = iPrivate.mWalks.get();
    for (uint64_t i = 0, n = awaiting ? awaiting->count() : 0; i < n && walks->count(); ++i) {
        BUXBObject* context = awaiting->fetchAtIndex(i);
        if (!context) continue;
        uint64_t w = 0;
        while (w < walks->count()) {
            auto* walk = static_cast<DUVCLetteredWalk*>(walks->fetchAtIndex(w));
            DUVCContext* own = walk->query()->context();
            if (own != context && (!own || own->compareTo(context) != 0)) {
                ++w;
                continue;
            }
            BUXTRef<DUVCLetteredWalk> held = BUXTRef<DUVCLetteredWalk>::retain(walk);
            dropWalkAtIndex(w);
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
    BUXCObjectDeque* walks = iPrivate.mWalks.get();
    uint64_t i = 0;
    while (i < walks->count()) {
        auto* walk = static_cast<DUVCLetteredWalk*>(walks->fetchAtIndex(i));
        if (walk->mQueued || ++walk->mWaited < 2) {
            ++i;
            continue;
        }
        // Waiting for an echo that has not come back by now: the walk goes on unpaced, as part of
        // its asker's work.
        TUJTWorkScope scope(walk->mWork.tally());
        walk->mAsker = nullptr;
        if (queueTurn(walk)) {
            ++i;
            continue;
        }
        endWalkAtIndex(i, walk);
    }
}

void DUVBLettered::onDetached() {
    iPrivate.mPending->clear();
    // Turns already queued find their walk gone and do nothing.
    iPrivate.mWalks->clear();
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

DUVBTerm* DUVBLettered::onProperty_pokedWithValue(BUXCString* name, DUVBTerm* value) {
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
// Answering in turns

namespace {

// The item that runs a walk's next turn on the holder's worker.
bool DUVFLetteredTurnDue(TUJCActiveScheduler*, TUJBActiveObject* object, BUXBObject*, BUXTCode, BUXBObject* argument,
                         BUXCDictionary*, BUXBObject*) {
    if (!object || !argument || !object->isSubclassOfClass(DUVBLettered::staticClass()) ||
        !argument->isOfClass(DUVCLetteredWalk::staticClass())) {
        return true;
    }
    static_cast<DUVBLettered*>(object)->continueWalk(static_cast<DUVCLetteredWalk*>(argument));
    return true;
}

// A walk's serial as the code of its echo, and back.
BUXTCode echoCode(uint64_t serial) {
    return BUXTCode::make(0, static_cast<uint32_t>(serial), static_cast<uint32_t>(serial >> 32));
}

uint64_t echoSerial(const BUXTCode& code) { return (static_cast<uint64_t>(code.mCtx) << 32) | code.mTag; }

// The echo back on the holder's worker.
bool DUVFLetteredEchoBack(TUJCActiveScheduler*, TUJBActiveObject* object, BUXBObject*, BUXTCode code, BUXBObject*,
                          BUXCDictionary*, BUXBObject*) {
    if (object && object->isSubclassOfClass(DUVBLettered::staticClass()))
        static_cast<DUVBLettered*>(object)->echoReturned(echoSerial(code));
    return true;
}

// The echo on the asker's worker: the asker is not called; the echo goes back to the holder
// named by the argument.
bool DUVFLetteredEcho(TUJCActiveScheduler* scheduler, TUJBActiveObject*, BUXBObject*, BUXTCode code,
                      BUXBObject* argument, BUXCDictionary*, BUXBObject*) {
    if (scheduler && argument)
        scheduler->schedule_withCode_function_argument_async(argument, code, DUVFLetteredEchoBack, nullptr, true);
    return true;
}

}  // namespace

void DUVCLetteredWalk::reset() {
    mQuery = nullptr;
    mWalk.clear();
    if (mFound) mFound->clear();
    mBlock = nullptr;
    mLoose = nullptr;
    mSeen = 0;
    mCandidates = 0;
    mEpoch = 0;
    mTurn = kDUVLetteredFirstTurnMatches;
    mAsker = nullptr;
    mSerial = 0;
    mEchoes = 0;
    mWaited = 0;
    mQueued = false;
    mWork.reset();
}

bool DUVBLettered::answerFew(DUVCQuery* query) {
    DUVCStatement* found[kDUVHolderReplyBlock];
    uint64_t n = 0;
    if (!iPrivate.mBase->matchFew_into_room_count(query->predicate(), found, kDUVHolderReplyBlock, &n)) return false;
    // The final matches in one block, then each match with variables alone, with the goal's
    // bindings substituted.
    DUVCStatement* finals[kDUVHolderReplyBlock];
    uint64_t k = 0;
    for (uint64_t i = 0; i < n; ++i)
        if (found[i]->isFinal()) finals[k++] = found[i];
    if (n > 0) {
        float ttl = turnReplyTTL(query);
        // Among queries that came together the block is kept as the statements themselves, with
        // no array or reply made for it.
        if (k && !DUVTSubstrateReplyGathering::takeStatements(guid(), query->context(), nullptr, 0, finals, k, ttl)) {
            BUXCObjectArray* block = BUXCObjectArray::arrayWithCapacity(k);
            for (uint64_t i = 0; block && i < k; ++i) block->append(finals[i]);
            if (block) DUVFHolderSendBlock(this, block, query, ttl);
        }
        for (uint64_t i = 0; k < n && i < n; ++i) {
            if (!found[i]->isFinal()) DUVFHolderAnswerNonFinal(this, query, found[i], ttl);
        }
    }
    finishQuery(this, query, n > 0);
    return true;
}

bool DUVBLettered::answerFewLean(const DUVTQueriesEntry& entry, double stamp) {
    DUVCStatement* found[kDUVHolderReplyBlock];
    uint64_t n = 0;
    DUVTGoalTerms terms = entry.hasItems() ? DUVTGoalTerms{nullptr, entry.mItems, entry.mItemCount}
                                           : DUVTGoalTerms::of(entry.terms());
    if (!iPrivate.mBase->matchFew_terms_into_room_count(entry.shape(), terms, found, kDUVHolderReplyBlock, &n))
        return false;
    // Matches with variables are answered substituted, each alone: that goes by the query.
    if (!allFinal(found, n)) return false;
    float ttl = turnReplyTTL(entry.mTTL, stamp);
    if (n == 0) {
        // A miss under "no.match = fail" is answered by the goal itself with value 0 (as
        // DUVFHolderAnswerNoMatch answers the query made whole), kept in its place among the rest.
        // A miss answered otherwise goes by the query.
        if (DUVFElementalNoMatch(this) != 2) return false;
        BUXTRef<DUVCPredicate> goal = entry.makePredicate();
        DUVCStatement* miss = goal ? DUVFMakeStatementWithTerms(goal->label(), goal->terms(), 0.0f) : nullptr;
        return miss &&
               DUVTSubstrateReplyGathering::takeStatements(guid(), nullptr, entry.mGuid, entry.mIndex, &miss, 1, ttl);
    }
    // Answered: the plain holder's fate hook does nothing, so no query is made for it.
    return DUVTSubstrateReplyGathering::takeStatements(guid(), nullptr, entry.mGuid, entry.mIndex, found, n, ttl);
}

void DUVBLettered::startWalk(DUVCQuery* query, BUXCGuid* asker) {
    if (answerFew(query)) return;
    BUXTRef<DUVCLetteredWalk> walk = std::move(iPrivate.mSpare);
    if (!walk) {
        walk = BUXTRef<DUVCLetteredWalk>::adopt(DUVCLetteredWalk::alloc());
        if (walk && !walk->init()) walk = nullptr;
        if (walk) {
            BUXCObjectDeque* found = BUXCObjectDeque::alloc();
            walk->mFound = BUXTRef<BUXCObjectDeque>::adopt(found ? found->initWithCapacity(kCandidates) : nullptr);
        }
    }
    if (!walk || !walk->mFound || !iPrivate.mBase->beginMatching_with(&walk->mWalk, query->predicate())) {
        // Out of memory: answered as nothing matching.
        if (walk) walk->reset();
        onUnsolvedQuery(query);
        return;
    }
    walk->mQuery = BUXTRef<DUVCQuery>::retain(query);
    walk->mWork = TUJTWorkHold::current();
    walk->mCandidates = walk->mWalk.candidatesLeft();
    walk->mEpoch = iPrivate.mEpoch;
    walk->mSerial = ++iPrivate.mSerial;
    // An asker that is the holder itself takes its replies after the walk's turns anyway.
    if (asker && asker != guid() && asker->compareTo(guid()) != 0) walk->mAsker = BUXTRef<BUXCGuid>::retain(asker);
    if (turn(walk.get())) {
        if (iPrivate.mWalks->append(walk.get()) == kBUXStatusOK) {
            // The first turn sends no echo: its replies are the asker's first answers, and they
            // go out as this item ends, after an echo that could wake the asker's worker first.
            if (queueTurn(walk.get())) return;
            iPrivate.mWalks->removeAtIndex(iPrivate.mWalks->count() - 1);
        }
        // No later turn can be had (the holder is not attached or is being detached, or out of
        // memory): nobody can be answered any more, and the walk ends where it stands.
    }
    finishWalk(walk.get());
    walk->reset();
    // A walk that met a very large turn does not keep its room for the next one.
    if (walk->mFound->capacity() > 1024) walk->mFound->resize(kCandidates);
    iPrivate.mSpare = std::move(walk);
}

bool DUVBLettered::queueTurn(DUVCLetteredWalk* walk) {
    DUVCSubstrate* substrate = this->substrate();
    TUJCActiveScheduler* scheduler = substrate ? substrate->scheduler() : nullptr;
    walk->mQueued = scheduler && scheduler->schedule_withCode_function_argument_async(guid(), kNullActiveCode,
                                                                                      DUVFLetteredTurnDue, walk, true);
    return walk->mQueued;
}

bool DUVBLettered::pace(DUVCLetteredWalk* walk) {
    if (walk->mAsker) {
        DUVCSubstrate* substrate = this->substrate();
        TUJCActiveScheduler* scheduler = substrate ? substrate->scheduler() : nullptr;
        // Below every delivery: it is served once the asker's worker has nothing else queued.
        if (scheduler && scheduler->schedule_withCode_function_argument_async(
                             walk->mAsker.get(), echoCode(walk->mSerial), DUVFLetteredEcho, guid(), true)) {
            if (++walk->mEchoes >= kDUVLetteredEchoes) return true;
        } else {
            // The asker cannot be reached: nothing paces the walk any more.
            walk->mAsker = nullptr;
        }
    }
    return queueTurn(walk);
}

void DUVBLettered::noteOutOfTime(DUVCQuery* query) {
    DUVCSubstrate* s = substrate();
    BUXCGuid* asker = query && query->context() ? query->context()->guid() : nullptr;
    if (!s || !asker) return;
    // The asker is a record of the question, filed under its root, or the question itself.
    BUXTRef<BUXCGuid> root = s->rootForRecord(asker);
    s->noteRootOutOfTime(root ? root.get() : asker);
}

void DUVBLettered::dropGivenUpWalks() {
    DUVCSubstrate* s = substrate();
    if (s && s->abandonings() != iPrivate.mAbandonings) dropGivenUpWalksNow(s->abandonings());
}

void DUVBLettered::dropGivenUpWalksNow(uint64_t abandonings) {
    iPrivate.mAbandonings = abandonings;
    DUVTGivenUpAskers givenUp(substrate());
    BUXCObjectDeque* walks = iPrivate.mWalks.get();
    uint64_t kept = 0, n = walks->count();
    for (uint64_t i = 0; i < n; ++i) {
        auto* walk = static_cast<DUVCLetteredWalk*>(walks->fetchAtIndex(i));
        if (!givenUp.asks(walk->query())) {
            ++kept;
            continue;
        }
        // Its turns and echoes still on their way find it gone.
        BUXTRef<DUVCLetteredWalk> held = BUXTRef<DUVCLetteredWalk>::retain(walk);
        onScrappedQuery(walk->query());
        walk->reset();
    }
    if (kept == n) return;
    // The walks kept, in their order, in one pass.
    BUXCObjectDeque* left = BUXCObjectDeque::alloc();
    BUXTRef<BUXCObjectDeque> remade = BUXTRef<BUXCObjectDeque>::adopt(left ? left->initWithCapacity(kept ? kept : 4) : nullptr);
    if (!remade) {
        for (uint64_t i = n; i-- > 0;)
            if (!static_cast<DUVCLetteredWalk*>(walks->fetchAtIndex(i))->query()) walks->removeAtIndex(i);
        return;
    }
    for (uint64_t i = 0; i < n; ++i) {
        auto* walk = static_cast<DUVCLetteredWalk*>(walks->fetchAtIndex(i));
        if (walk->query()) remade->append(walk);
    }
    iPrivate.mWalks = std::move(remade);
}

void DUVBLettered::echoReturned(uint64_t serial) {
    dropGivenUpWalks();
    BUXCObjectDeque* walks = iPrivate.mWalks.get();
    uint64_t at = 0, n = walks ? walks->count() : 0;
    while (at < n && static_cast<DUVCLetteredWalk*>(walks->fetchAtIndex(at))->mSerial != serial) ++at;
    if (at == n) return;
    auto* walk = static_cast<DUVCLetteredWalk*>(walks->fetchAtIndex(at));
    if (walk->mEchoes > 0) --walk->mEchoes;
    if (walk->mQueued || (walk->mAsker && walk->mEchoes >= kDUVLetteredEchoes)) return;
    if (!queueTurn(walk)) endWalkAtIndex(at, walk);
}

void DUVBLettered::dropWalkAtIndex(uint64_t index) { iPrivate.mWalks->removeAtIndex(index); }

void DUVBLettered::endWalkAtIndex(uint64_t index, DUVCLetteredWalk* walk) {
    BUXTRef<DUVCLetteredWalk> held = BUXTRef<DUVCLetteredWalk>::retain(walk);
    dropWalkAtIndex(index);
    finishWalk(walk);
    walk->reset();
}

void DUVBLettered::knowledgeChanged() {
    ++iPrivate.mEpoch;
    BUXCObjectDeque* walks = iPrivate.mWalks.get();
    for (uint64_t i = 0, n = walks ? walks->count() : 0; i < n; ++i) {
        auto* walk = static_cast<DUVCLetteredWalk*>(walks->fetchAtIndex(i));
        if (iPrivate.mBase->holdMatching(&walk->mWalk)) walk->mEpoch = iPrivate.mEpoch;
    }
}

void DUVBLettered::continueWalk(DUVCLetteredWalk* walk) {
    dropGivenUpWalks();
    BUXCObjectDeque* walks = iPrivate.mWalks.get();
    uint64_t at = 0, n = walks ? walks->count() : 0;
    while (at < n && walks->fetchAtIndex(at) != walk) ++at;
    if (at == n) return;
    BUXTRef<DUVCLetteredWalk> held = BUXTRef<DUVCLetteredWalk>::retain(walk);
    // Whatever queued this turn, it answers as part of the asker's work.
    TUJTWorkScope scope(walk->mWork.tally());
    walk->mQueued = false;
    walk->mWaited = 0;
    if (walk->mEpoch != iPrivate.mEpoch) {
        // The knowledge changed under a walk that could not be held: it ends where it stands.
        endWalkAtIndex(at, walk);
        return;
    }
    if (DUVFHolderReplyTTL(walk->query()) <= 0.0f) {
        // Its time to live ran out: nobody waits for the rest, and the question is told that it
        // was cut short (it would otherwise settle as if answered whole).
        noteOutOfTime(walk->query());
        dropWalkAtIndex(at);
        onScrappedQuery(walk->query());
        walk->reset();
        return;
    }
    {
        // The turn's blocks go as one message, sent before the echo that paces the next turn; the
        // last turn's with the walk's end (its last block, its matches with variables).
        DUVTSubstrateReplyGathering together(turnsGoTogether() ? substrate() : nullptr, guid(), label());
        if (!turn(walk, together.gathering())) {
            endWalkAtIndex(at, walk);
            return;
        }
    }
    if (!pace(walk)) endWalkAtIndex(at, walk);
}

// The same judgement as for queries that came together and their replies: no observer (so no
// /spy either), and every consumer of the label but one acts only on replies to its own queries.
// Each consumer then takes the replies in order as it would take each alone.
bool DUVBLettered::turnsGoTogether() {
    if (!isPlainHolder()) return false;
    DUVCSubstrate* substrate = this->substrate();
    return substrate && substrate->servesInPlace_label(label(), false, false);
}

void DUVBLettered::sendBlock(DUVCLetteredWalk* walk, DUVCQuery* query, float ttl) {
    // Only the walk's first reply tells its candidates.
    uint64_t candidates = walk->mCandidates;
    walk->mCandidates = 0;
    BUXCObjectArray* block = walk->mBlock.get();
    uint64_t n = block->count();
    if (n <= kDUVHolderReplyBlock) {
        DUVCStatement* statements[kDUVHolderReplyBlock];
        for (uint64_t i = 0; i < n; ++i) statements[i] = static_cast<DUVCStatement*>(block->fetchAtIndex(i));
        if (DUVTSubstrateReplyGathering::takeStatements(guid(), query->context(), nullptr, 0, statements, n, ttl,
                                                        candidates)) {
            walk->mBlock = nullptr;
            return;
        }
    }
    DUVFHolderSendBlock(this, block, query, ttl, candidates);
    walk->mBlock = nullptr;
}

static_assert(kDUVLetteredFirstTurnMatches == kDUVHolderReplyBlock, "a first turn is one reply's worth");

bool DUVBLettered::turn(DUVCLetteredWalk* walk, bool together) {
    BUXCObjectDeque* found = walk->mFound.get();
    found->clear();
    const uint64_t limit = walk->mTurn;
    walk->mTurn = limit < kDUVLetteredTurnMatches / 2 ? limit * 2 : kDUVLetteredTurnMatches;
    bool more = iPrivate.mBase->continueMatching_into_limit_budget(&walk->mWalk, found, limit, kDUVLetteredTurnLooks);
    uint64_t n = found->count();
    if (n == 0) return more;
    DUVCQuery* query = walk->query();
    float ttl = DUVFHolderReplyTTL(query);
    uint64_t i = 0;
    if (together && !walk->mBlock && walk->mSeen % kDUVHolderReplyBlock == 0) {
        // Whole blocks of final matches go into the gathering by their statements as they fill,
        // with no array made for them: the replies and their order are those of the loop below.
        while (i + kDUVHolderReplyBlock <= n) {
            DUVCStatement* block[kDUVHolderReplyBlock];
            uint64_t k = 0;
            for (; k < kDUVHolderReplyBlock; ++k) {
                block[k] = static_cast<DUVCStatement*>(found->fetchAtIndex(i + k));
                if (!block[k]->isFinal()) break;
            }
            if (k < kDUVHolderReplyBlock ||
                !DUVTSubstrateReplyGathering::takeStatements(guid(), query->context(), nullptr, 0, block, k, ttl))
                break;
            i += kDUVHolderReplyBlock;
            walk->mCandidates = 0;
            walk->mSeen += kDUVHolderReplyBlock;
        }
    }
    for (; i < n; ++i) {
        // A block is sent when the next one begins: an empty one only then.
        if (walk->mSeen % kDUVHolderReplyBlock == 0 && walk->mBlock) sendBlock(walk, query, ttl);
        if (!walk->mBlock) {
            // Room for the matches left when they are known, up to a block: most queries have one.
            uint64_t left = more ? kDUVHolderReplyBlock : n - i;
            walk->mBlock = BUXTRef<BUXCObjectArray>::retain(
                BUXCObjectArray::arrayWithCapacity(left < kDUVHolderReplyBlock ? left : kDUVHolderReplyBlock));
        }
        auto* statement = static_cast<DUVCStatement*>(found->fetchAtIndex(i));
        ++walk->mSeen;
        if (statement->isFinal()) {
            if (walk->mBlock) walk->mBlock->append(statement);
        } else {
            // A match with variables is answered alone, substituted, after the blocks (as a query
            // answered without a walk has it).
            if (!walk->mLoose) {
                BUXCObjectDeque* loose = BUXCObjectDeque::alloc();
                walk->mLoose = BUXTRef<BUXCObjectDeque>::adopt(loose ? loose->initWithCapacity(4) : nullptr);
            }
            if (walk->mLoose) walk->mLoose->append(statement);
        }
    }
    // A complete block that holds statements goes now: it would go whatever comes next.
    if (more && walk->mBlock && walk->mSeen % kDUVHolderReplyBlock == 0 && walk->mBlock->count() > 0)
        sendBlock(walk, query, ttl);
    found->clear();
    return more;
}

void DUVBLettered::finishWalk(DUVCLetteredWalk* walk) {
    DUVCQuery* query = walk->query();
    if (!query) return;
    float ttl = DUVFHolderReplyTTL(query);
    if (walk->mBlock && walk->mBlock->count() > 0)
        DUVFHolderSendBlock(this, walk->mBlock.get(), query, ttl, walk->mCandidates);
    walk->mCandidates = 0;
    walk->mBlock = nullptr;
    if (BUXCObjectDeque* loose = walk->mLoose.get()) {
        for (uint64_t i = 0, n = loose->count(); i < n; ++i)
            DUVFHolderAnswerNonFinal(this, query, static_cast<DUVCStatement*>(loose->fetchAtIndex(i)), ttl);
    }
    walk->mLoose = nullptr;
    finishQuery(this, query, walk->mSeen > 0);
}

// ---------------------------------------------------------------------------------------------
// Answering all at once

bool DUVFLetteredScanStatementsInKBase(DUVTLetteredPrivate* record, DUVCQuery* query) {
    if (!record || !query) return false;
    DUVBLettered* owner = record->mOwner;
    bool nearest = owner->properties() && owner->properties()->boolForString_withDefault(BUX_STR("nearest.only"), false);
    return DUVFHolderScan(owner, record->mCandidates.get(), query, [&](BUXCObjectDeque* candidates) -> uint64_t {
        if (!record->mBase->collectAllMatchingStatements_with(candidates, query->predicate())) return 0;
        uint64_t n = candidates->count();
        if (n > 1 && nearest) n = DUVFLetteredPruneStatements(record, query, candidates);
        return n;
    });
}

bool DUVFLetteredRemoveAllNonAEQConstrainedVariables(BUXCObjectMap* variables) {
    if (!variables) return false;
    uint64_t i = 0;
    while (i < variables->count()) {
        BUXBObject* key = nullptr;
        BUXBObject* value = variables->fetchAtIndex_key(i, &key);
        auto* variable = value && value->isSubclassOfClass(DUVCVariable::staticClass())
                             ? static_cast<DUVCVariable*>(value) : nullptr;
        DUVCNumber* target = nullptr;
        DUVBTerm* constraint = variable ? variable->constraint() : nullptr;
        DUVCList* items = constraint ? constraint->asList() : nullptr;
        for (uint64_t j = 0, m = items ? items->count() : 0; j < m && !target; ++j) {
            DUVBTerm* item = items->fetchAtIndex(j);
            DUVCFunc* functor = item ? item->asFunc() : nullptr;
            if (!functor || strcmp(functor->label()->chars(), "aeq") != 0) continue;
            DUVBTerm* first = functor->terms()->fetchAtIndex(0);
            target = first ? first->asNumber() : nullptr;
        }
        if (target && variables->store_forKey(target, key) == kBUXStatusOK) {
            ++i;
        } else {
            variables->removeAtIndex(i);
        }
    }
    return variables->count() > 0;
}

uint64_t DUVFLetteredPruneStatements(DUVTLetteredPrivate* record, DUVCQuery* query, BUXCObjectDeque* candidates) {
    if (!candidates) return 0;
    uint64_t count = candidates->count();
    if (!record || !query) return count;
    DUVCPredicate* goal = query->predicate();
    DUVCList* terms = goal->terms();
    BUXCObjectMap* map = BUXCObjectMap::alloc();
    BUXTRef<BUXCObjectMap> targets =
        BUXTRef<BUXCObjectMap>::adopt(map ? map->initWithCapacity(terms->count() ? terms->count() : 1) : nullptr);
    if (!targets) return count;
    if (!DUVFCollectVariablesInList(targets.get(), terms) || targets->count() == 0) return count;
    if (!DUVFLetteredRemoveAllNonAEQConstrainedVariables(targets.get())) return count;
    DUVCVariables* variables = DUVCVariables::alloc();
    BUXTRef<DUVCVariables> table =
        BUXTRef<DUVCVariables>::adopt(variables ? variables->initWithCapacity(targets->count()) : nullptr);
    if (!table) return count;
    DUVTTermSources* sources = record->mBase->substrate();
    double best = (double)FLT_MAX;
    BUXTRef<DUVCStatement> nearest;
    uint64_t i = 0;
    while (i < candidates->count()) {
        auto* statement = static_cast<DUVCStatement*>(candidates->fetchAtIndex(i));
        if (!DUVFUnifyStatementWithPredicate(sources, statement, goal, table.get())) {
            table->clear();
            candidates->removeAtIndex(i);
            continue;
        }
        double distance = 1.0;
        for (uint64_t t = 0, m = targets->count(); t < m; ++t) {
            BUXBObject* key = nullptr;
            auto* target = static_cast<DUVCNumber*>(targets->fetchAtIndex_key(t, &key));
            DUVBTerm* bound = table->fetchForLabel(static_cast<BUXCString*>(key));
            DUVCNumber* number = bound ? bound->asNumber() : nullptr;
            if (number) distance *= std::fabs(number->real() - target->real());
        }
        if (distance < best) {
            best = distance;
            nearest = BUXTRef<DUVCStatement>::retain(statement);
        }
        table->clear();
        ++i;
    }
    if (nearest) {
        candidates->clear();
        candidates->append(nearest.get());
    }
    return candidates->count();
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
