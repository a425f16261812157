/*
 * Keeps a base of rules and statements, searches it for what unifies with a predicate or
 * statement, and tells the substrate which labels its rules' goals ask. Each label has a count of
 * the rules asking it; while attached, the first rule to ask it discloses the label and the last
 * to leave withholds it. Callbacks on the rule deques of held knowledges keep those counts in
 * step, so a callback has to be set when a knowledge is adopted and cleared before the record
 * goes. Searches run a match function over the base, with one context carrying the lazily made
 * binding table, the output deque and the stop flags.
 */
#include "reasoning/elementals/literate.h"

#include "bux/array.h"
#include "bux/coder.h"
#include "bux/number.h"
#include "reasoning/elementals/properties.h"
#include "reasoning/knowledge/writer.h"
#include "reasoning/substrate/substrate.h"
#include "reasoning/terms/atoms.h"
#include "reasoning/terms/bindings.h"
#include "reasoning/terms/compounds.h"
#include "reasoning/unify/unify.h"

BUX_IMPLEMENT_CLASS(DUVBLiterate, &BUXPEncodable);

namespace {

// Lets an initializer give up in one statement: the half-made object is released and the caller
// gets nothing. Where a chained initializer has itself returned nothing, the code returns nullptr
// directly instead, since releasing again would be one release too many.
template <class T>
T* failed(T* self) {
    self->release();
    return nullptr;
}

// A label missing from the map counts as 0, so no entry with a zero needs to be stored.
uint64_t countOf(BUXCObjectMap* counts, BUXCString* label) {
    auto* number = static_cast<BUXCNumber*>(counts->fetchForKey(label));
    return number ? number->uint() : 0;
}

// The goal labels of a knowledge's rules, each label once per rule that asks it (as a rule added
// or revoked later counts its own), pooled; nothing when they cannot be collected.
BUXCObjectDeque* knowledgeLabels(DUVCKnowledge* knowledge) {
    BUXCObjectDeque* labels = BUXCObjectDeque::dequeWithCapacity(32);
    BUXCObjectDeque* own = BUXCObjectDeque::dequeWithCapacity(8);
    if (!labels || !own) return nullptr;
    BUXCObjectDeque* rules = knowledge->prototypes();
    for (uint64_t i = 0, n = rules->count(); i < n; ++i) {
        BUXBObject* rule = rules->fetchAtIndex(i);
        if (!rule || !rule->isSubclassOfClass(DUVCPrototype::staticClass())) continue;
        // `own` holds the labels of one rule at a time. A rule with two goals on one label adds it
        // once, while two rules asking it add it twice, which gives a count of 2.
        own->clear();
        if (!static_cast<DUVCPrototype*>(rule)->predicates()->addAllUniqueLabels(own)) return nullptr;
        for (uint64_t j = 0, m = own->count(); j < m; ++j)
            if (labels->append(own->fetchAtIndex(j)) != kBUXStatusOK) return nullptr;
    }
    return labels;
}

// An object that is not a rule, or a rule without goals, counts as having no trigger.
bool hasTrigger(BUXBObject* rule) {
    if (!rule || !rule->isSubclassOfClass(DUVCPrototype::staticClass())) return false;
    DUVCPredicates* goals = static_cast<DUVCPrototype*>(rule)->predicates();
    for (uint64_t i = 0, n = goals ? goals->count() : 0; i < n; ++i) {
        DUVCPredicate* goal = goals->fetchAtIndex(i);
        if (goal && goal->isTrigger()) return true;
    }
    return false;
}

// Counts the rules of `rules` (one rule: `one`) that have a trigger goal, up or down; where the
// count leaves or reaches nothing, the owner's quiet marks are looked at again.
void countTriggers(DUVTLiteratePrivate* record, BUXCObjectDeque* rules, BUXBObject* one, bool up) {
    uint64_t found = one ? (hasTrigger(one) ? 1 : 0) : 0;
    for (uint64_t i = 0, n = rules ? rules->count() : 0; i < n; ++i) found += hasTrigger(rules->fetchAtIndex(i)) ? 1 : 0;
    if (found == 0) return;
    uint64_t before = record->mTriggerRules;
    // Counting down stops at 0, as the unsigned subtraction would otherwise wrap round to a huge
    // count.
    record->mTriggerRules = up ? before + found : (before > found ? before - found : 0);
    // Going from 0 to 2 or from 1 to 0 refreshes the marks; going from 2 to 1 does not, since some
    // trigger rule is still held.
    if ((before == 0) != (record->mTriggerRules == 0) && record->mOwner) record->mOwner->refreshQuiet();
}

// Counts a held knowledge's goal labels and follows later changes of its rules.
void adoptKnowledge(DUVTLiteratePrivate* record, DUVCKnowledge* knowledge) {
    // Triggers come before labels: counting them may refresh the owner's quiet state, and the
    // labels disclosed next are marked by that state.
    countTriggers(record, knowledge->prototypes(), nullptr, true);
    if (BUXCObjectDeque* labels = knowledgeLabels(knowledge)) DUVFLiterateDiscloseALLabels(record, labels);
    knowledge->prototypes()->setChangeCallback_withContext(DUVFKnowledgeChange, record);
}

void adoptEach(BUXBObject* knowledge, void* record) {
    adoptKnowledge(static_cast<DUVTLiteratePrivate*>(record), static_cast<DUVCKnowledge*>(knowledge));
}

void forgetCallback(BUXBObject* knowledge, void*) {
    static_cast<DUVCKnowledge*>(knowledge)->prototypes()->setChangeCallback_withContext(nullptr, nullptr);
}

// What a search walks: the knowledge base's rules or its statements.
enum class Walk { kRules, kStatements };

// Walks the base's rules or statements with a match function. The table a candidate is unified
// into is made at the first candidate that needs one, sized by the item's terms (the item is a
// predicate or a statement): a question asked of rules whose entry points take it without
// unifying, or of a base with no statements, makes none.
template <class Item>
bool search(DUVBLiterate* literate, Item* item, BUXCObjectDeque* deque, BUXTIterateFunction match, Walk walk) {
    // The result tells whether the search ran without failing, not whether it found something: no
    // match leaves the deque as it was and still returns true.
    if (!item || !deque) return false;
    DUVCKnowledgeBase* base = literate->knowledgeBase();
    // The item goes into the context untyped, and the match function casts it back. The function,
    // the item's type and the kind of walk must therefore agree, as nothing checks them at run
    // time.
    DUVTLiterateSearch context{base->substrate(), item, nullptr, deque, false, false, item->terms()->count()};
    if (walk == Walk::kRules) base->iterateAllPrototypesWithFunction_andContext(match, &context);
    else base->iterateAllStatementsWithFunction_andContext(match, &context);
    // One table serves all the candidates of a search and is released here, after the walk has
    // made its last call.
    if (context.mTable) context.mTable->release();
    return !context.mFailed;
}

// The search's table, made at the first asking; nothing (and the search failed) when it cannot be.
DUVCVariables* literateSearchTable(DUVTLiterateSearch* search) {
    if (search->mTable) return search->mTable;
    DUVCVariables* table = DUVCVariables::alloc();
    // An item without terms still asks for room for one. A failure here sets mFailed, so the
    // remaining candidates are passed over and the whole search reports false.
    if (table) table = table->initWithCapacity(search->mTerms ? search->mTerms : 1);
    if (!table) search->mFailed = true;
    search->mTable = table;
    return table;
}

// Runs after every attempt to unify, successful or not, because bindings left by one candidate
// would constrain the next.
void literateSearchClear(DUVTLiterateSearch* search) {
    if (search->mTable) search->mTable->clear();
}

// Whether the rule's entry point is distinct variables without constraints, worked out once per
// rule (`DUVFDistinctFreeVariables`).
bool entryOfFreeVariables(DUVCPrototype* rule, DUVCList* entry) {
    // The shape is kept on the rule itself, so later searches, from this literate or another
    // holding the rule, read it without looking through the entry point again.
    uint8_t shape = rule->entryShape();
    if (shape == DUVCPrototype::kDUVEntryShapeUnknown) {
        shape = DUVFDistinctFreeVariables(entry) ? DUVCPrototype::kDUVEntryShapeFreeVariables
                                                 : DUVCPrototype::kDUVEntryShapeOther;
        rule->noteEntryShape(shape);
    }
    return shape == DUVCPrototype::kDUVEntryShapeFreeVariables;
}

// A candidate that cannot be stored fails the search, so that a shortened result is not taken for
// a complete one.
bool collect(DUVTLiterateSearch* search, BUXBObject* candidate) {
    if (search->mDeque->append(candidate) != kBUXStatusOK) {
        search->mFailed = true;
        return false;
    }
    return true;
}

// Match functions return nothing and so cannot end the walk themselves. Each one asks this first
// and returns at once for the candidates that remain after a failure or a cut.
bool stopped(const DUVTLiterateSearch* search) { return search->mFailed || search->mCut; }

// Whether the entry point unifies with the terms without trying: each of its terms is a variable
// without a constraint, no two of them bound under one name, and each of `terms` is a variable or
// an atom (a number, symbol, string, binary or GUID). Unifying them binds each of the entry point's
// variables once, or none, and cannot fail. A recursive rule such as `(:x, :y) :- ...` is chosen
// so for every sub-query it asks itself.
bool takesAnyPlain(DUVCPrototype* rule, DUVCList* entry, DUVCList* terms) {
    // The caller has already found both lists equally long, so one index serves both.
    if (!entryOfFreeVariables(rule, entry)) return false;
    for (uint64_t i = 0, n = entry->count(); i < n; ++i) {
        DUVBTerm* given = terms->fetchAtIndex(i);
        // A missing term is treated as kDUVTtidTerm and falls to the default. Given (3, :z), an
        // entry point (:x, :y) is taken at once; given a list as one of the terms, it goes through
        // full unification instead.
        switch (given ? given->ttid() : kDUVTtidTerm) {
            case kDUVTtidVariable:
            case kDUVTtidNumber:
            case kDUVTtidSymbol:
            case kDUVTtidString:
            case kDUVTtidBinary:
            case kDUVTtidGuid: break;
            default: return false;
        }
    }
    return true;
}

// Collects `rule` when its entry point unifies with `terms`, the terms of the searched item; a
// cutting rule collected ends the search.
void matchEntrypoint(DUVTLiterateSearch* search, DUVCPrototype* rule, DUVCList* terms) {
    // Lists of different length cannot match, so they are turned away before the shape is worked
    // out or a table made.
    DUVCList* entry = rule->entrypoint();
    if (!entry || entry->count() != terms->count()) return;
    if (takesAnyPlain(rule, entry, terms)) {
        // A cut is not a failure: the rules collected so far, this one last, stand as the result
        // and the search returns true. A cutting rule that does not match leaves the search
        // running.
        if (collect(search, rule) && rule->isCutting()) search->mCut = true;
        return;
    }
    DUVCVariables* table = literateSearchTable(search);
    if (table && DUVFUnifyLists(search->mSources, terms, entry, table)) {
        if (collect(search, rule) && rule->isCutting()) search->mCut = true;
    }
    literateSearchClear(search);
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction

bool DUVBLiterate::setUpPrivate(uint64_t knowledges) {
    // The owner must be known before any knowledge is adopted, since counting triggers and labels
    // reaches the substrate and the quiet marks through it.
    iPrivate.mOwner = this;
    iPrivate.mAttached = false;
    DUVCKnowledgeBase* base = DUVCKnowledgeBase::alloc();
    base = base ? (knowledges > 1 ? base->initWithCapacity(knowledges) : base->init()) : nullptr;
    iPrivate.mBase = BUXTRef<DUVCKnowledgeBase>::adopt(base);
    BUXCObjectMap* counts = BUXCObjectMap::alloc();
    iPrivate.mCounts = BUXTRef<BUXCObjectMap>::adopt(counts ? counts->initWithCapacity(8) : nullptr);
    // When either allocation failed the literate is unusable, and the initializers release it.
    return iPrivate.mBase && iPrivate.mCounts;
}

DUVBLiterate* DUVBLiterate::initWithGuid_label_alias_andProperties(BUXCGuid* guid, BUXCString* label,
                                                                   BUXCString* alias, DUVCFrame* properties) {
    if (!super::initWithGuid_label_alias_andProperties(guid, label, alias, properties)) return nullptr;
    if (!setUpPrivate(1)) return failed(this);
    return this;
}

DUVBLiterate* DUVBLiterate::initWithGuid_label_alias_andManifesto(BUXCGuid* guid, BUXCString* label,
                                                                  BUXCString* alias, DUVCManifesto* manifesto) {
    if (!manifesto) return failed(this);
    // This initializer releases the object itself when it fails, hence the plain nullptr; from the
    // next step on, failures have to release it here.
    if (!initWithGuid_label_alias_andProperties(guid, label, alias, manifesto->properties())) return nullptr;
    // Nothing is attached yet, so appending only counts the labels; onAttached discloses them
    // later.
    if (!append(manifesto->knowledge())) return failed(this);
    return this;
}

DUVBLiterate* DUVBLiterate::initWithManifesto(DUVCManifesto* manifesto) {
    if (!manifesto) return failed(this);
    return initWithGuid_label_alias_andManifesto(BUXCGuid::staticGuid(), manifesto->label(),
                                                 DUVFManifestoAlias(manifesto), manifesto);
}

// Reads two forms: an array of knowledges, appended one by one, or a whole knowledge base, which
// is what encodeWithCoder writes. An object of another kind, or one wrong item in the array, fails
// the decoding.
DUVBLiterate* DUVBLiterate::initWithCoder(BUXBDecoder* coder) {
    if (!super::initWithCoder(coder)) return nullptr;
    BUXBObject* object = coder->decodeObject();
    if (!object) return failed(this);
    if (object->isOfClass(BUXCObjectArray::staticClass())) {
        auto* knowledges = static_cast<BUXCObjectArray*>(object);
        if (!setUpPrivate(knowledges->count())) return failed(this);
        for (uint64_t i = 0, n = knowledges->count(); i < n; ++i) {
            BUXBObject* item = knowledges->fetchAtIndex(i);
            if (!item || !item->isSubclassOfClass(DUVCKnowledge::staticClass())) return failed(this);
            if (!append(static_cast<DUVCKnowledge*>(item))) return failed(this);
        }
        return this;
    }
    if (!object->isSubclassOfClass(DUVCKnowledgeBase::staticClass())) return failed(this);
    // Needed for the owner and the label counts, although the empty base made here is replaced by
    // the decoded one on the next line.
    if (!setUpPrivate(1)) return failed(this);
    iPrivate.mBase = BUXTRef<DUVCKnowledgeBase>::retain(static_cast<DUVCKnowledgeBase*>(object));
    // The decoded base already holds its knowledges, so append never sees them; this pass does the
    // counting and sets the callbacks that append would have done.
    iPrivate.mBase->iterateAllKnowledgesWithFunction_andContext(adoptEach, &iPrivate);
    return this;
}

bool DUVBLiterate::encodeWithCoder(BUXBEncoder* coder) {
    if (!super::encodeWithCoder(coder)) return false;
    // Only the base is written. Label counts, trigger count and callbacks are rebuilt from its
    // rules on decoding.
    return coder->encodeObject(iPrivate.mBase.get());
}

// An initializer may fail before setUpPrivate has run, so the base can be missing here.
void DUVBLiterate::dealloc() {
    // Held knowledges may outlive the literate (a manifesto shares them): their rule deques must
    // not call back into a record that is going away.
    if (iPrivate.mBase) iPrivate.mBase->iterateAllKnowledgesWithFunction_andContext(forgetCallback, nullptr);
    super::dealloc();
}

// ---------------------------------------------------------------------------------------------
// Counting the labels the rules ask

uint64_t DUVBLiterate::countForLabel(BUXCString* label) {
    return label && iPrivate.mCounts ? countOf(iPrivate.mCounts.get(), label) : 0;
}

void DUVFLiterateDiscloseALLabels(DUVTLiteratePrivate* record, BUXCObjectDeque* labels) {
    if (!record || !labels) return;
    BUXCObjectMap* counts = record->mCounts.get();
    for (uint64_t i = 0, n = labels->count(); i < n; ++i) {
        auto* label = static_cast<BUXCString*>(labels->fetchAtIndex(i));
        if (!label) continue;
        uint64_t count = countOf(counts, label);
        BUXCNumber* number = BUXCNumber::numberWithUint(count + 1);
        // The count is stored before anything is disclosed; if storing fails the label is skipped,
        // so no label is disclosed without a count that can later withhold it.
        if (!number || counts->store_forKey(number, label) != kBUXStatusOK) continue;
        // Only the step from 0 to 1 reaches the substrate. With nothing counted yet, the labels a,
        // a, b disclose a once and b once and leave counts of 2 and 1. While detached the count
        // alone changes.
        if (count == 0 && record->mAttached) {
            DUVBLiterate* owner = record->mOwner;
            if (DUVCSubstrate* substrate = owner->substrate()) {
                // The quiet mark is added only to a disclosure that succeeded.
                if (substrate->disclose_withGuid_andFlags(label, owner->guid(), kDUVShiftConsumer) && record->mQuiet)
                    substrate->noteQuietConsumer_joined(label, true);
            }
        }
    }
}

void DUVFLiterateWithholdALLabels(DUVTLiteratePrivate* record, BUXCObjectDeque* labels) {
    if (!record || !labels) return;
    BUXCObjectMap* counts = record->mCounts.get();
    for (uint64_t i = 0, n = labels->count(); i < n; ++i) {
        auto* label = static_cast<BUXCString*>(labels->fetchAtIndex(i));
        if (!label) continue;
        uint64_t count = countOf(counts, label);
        // A label that is not counted is passed over, so the unsigned count cannot drop below
        // zero.
        if (count == 0) continue;
        // Other rules still ask this label, so it stays disclosed and only its count goes down.
        if (count > 1) {
            if (BUXCNumber* number = BUXCNumber::numberWithUint(count - 1)) counts->store_forKey(number, label);
            continue;
        }
        // Keep the label alive past its removal from the map: the withhold still needs it.
        BUXTRef<BUXCString> held = BUXTRef<BUXCString>::retain(label);
        counts->removeForKey(label);
        if (record->mAttached) {
            DUVBLiterate* owner = record->mOwner;
            if (DUVCSubstrate* substrate = owner->substrate()) {
                // The quiet mark goes first and the disclosure after it, the reverse of how they
                // were made.
                if (record->mQuiet) substrate->noteQuietConsumer_joined(held.get(), false);
                substrate->withhold_withGuid_andFlags(held.get(), owner->guid(), kDUVShiftConsumer);
            }
        }
    }
}

// Moves the counts for a given list of labels without any rule changing, which complements the two
// uncounted methods below.
void DUVBLiterate::countLabels(BUXCObjectDeque* labels, bool held) {
    if (held) DUVFLiterateDiscloseALLabels(&iPrivate, labels);
    else DUVFLiterateWithholdALLabels(&iPrivate, labels);
}

// With the callback taken off, DUVFKnowledgeChange does not hear of the append, and neither the
// label counts nor the trigger count move. The callback is put back whether or not the append
// worked, otherwise later changes to this knowledge would go uncounted.
bool DUVBLiterate::appendRuleUncounted(DUVCKnowledge* knowledge, DUVCPrototype* rule) {
    BUXCObjectDeque* rules = knowledge->prototypes();
    rules->setChangeCallback_withContext(nullptr, nullptr);
    bool appended = rules->append(rule) == kBUXStatusOK;
    rules->setChangeCallback_withContext(DUVFKnowledgeChange, &iPrivate);
    return appended;
}

// The counterpart of appendRuleUncounted: the rule leaves the deque while its labels and triggers
// stay counted. The knowledge must be one this literate holds, because the callback set afterwards
// points to its record.
bool DUVBLiterate::removeRuleUncounted(DUVCKnowledge* knowledge, DUVCPrototype* rule) {
    BUXCObjectDeque* rules = knowledge->prototypes();
    rules->setChangeCallback_withContext(nullptr, nullptr);
    bool removed = rules->remove(rule) == kBUXStatusOK;
    rules->setChangeCallback_withContext(DUVFKnowledgeChange, &iPrivate);
    return removed;
}

// Called by a held knowledge's rule deque when its content changes, with the literate's private
// record as context. Each change counts one rule, with each of its labels once, as knowledgeLabels
// does for a whole knowledge.
void DUVFKnowledgeChange(uint32_t kind, BUXBObject* rule, void* record) {
    if (!rule || !record || !rule->isSubclassOfClass(DUVCPrototype::staticClass())) return;
    BUXCObjectDeque* labels = BUXCObjectDeque::dequeWithCapacity(16);
    if (!labels) return;
    if (!static_cast<DUVCPrototype*>(rule)->predicates()->addAllUniqueLabels(labels)) return;
    auto* literate = static_cast<DUVTLiteratePrivate*>(record);
    // A stored rule counts its trigger first, so its labels are disclosed under the refreshed
    // quiet state. A leaving rule does the reverse and withholds its labels under the state they
    // were marked with. Other kinds of change are ignored.
    if (kind == kBUXChangeStored) {
        countTriggers(literate, nullptr, rule, true);
        DUVFLiterateDiscloseALLabels(literate, labels);
    } else if (kind == kBUXChangeReleasing) {
        DUVFLiterateWithholdALLabels(literate, labels);
        countTriggers(literate, nullptr, rule, false);
    }
}

bool DUVFLiterateRemoveMatchingKnowledge(BUXBObject* knowledge, void* source) {
    if (!knowledge || !source) return false;
    BUXCString* own = static_cast<DUVCKnowledge*>(knowledge)->source();
    // A knowledge without a source never matches.
    return own && own->compareTo(static_cast<BUXCString*>(source)) == 0;
}

// ---------------------------------------------------------------------------------------------
// Knowledge

bool DUVBLiterate::append(DUVCKnowledge* knowledge) {
    // The base must accept the knowledge before it is adopted; a refused one leaves no counts and
    // no callback behind.
    if (!knowledge || !iPrivate.mBase->append(knowledge)) return false;
    adoptKnowledge(&iPrivate, knowledge);
    tellKnowledgeChanged();
    return true;
}

bool DUVBLiterate::remove(DUVCKnowledge* knowledge) {
    if (!knowledge) return false;
    // The base may hold the last reference, and the knowledge's rules are still needed below to
    // take back its labels and triggers.
    BUXTRef<DUVCKnowledge> held = BUXTRef<DUVCKnowledge>::retain(knowledge);
    if (!iPrivate.mBase->remove(knowledge)) return false;
    if (BUXCObjectDeque* labels = knowledgeLabels(knowledge)) DUVFLiterateWithholdALLabels(&iPrivate, labels);
    countTriggers(&iPrivate, knowledge->prototypes(), nullptr, false);
    // The knowledge may live on elsewhere, and its later changes must no longer reach this record.
    knowledge->prototypes()->setChangeCallback_withContext(nullptr, nullptr);
    tellKnowledgeChanged();
    return true;
}

// ---------------------------------------------------------------------------------------------
// Offer-in-turn hooks

bool DUVBLiterate::onRevokedPrototype(DUVCPrototype* prototype) {
    bool revoked = iPrivate.mBase->revoke(prototype);
    // The change is told whatever the base answered. The label counts are not handled here, since
    // the held rule deques report their changes to DUVFKnowledgeChange.
    tellKnowledgeChanged();
    return revoked;
}

bool DUVBLiterate::onDefinedPrototype(DUVCPrototype* prototype) {
    uint64_t limit = 0;
    // Without a "p.limit" value the number of rules is not bounded. A limit of 3 lets a third rule
    // in and refuses a fourth; a limit of 0 refuses every rule.
    if (DUVFElementalPropertyUint(this, BUX_STR("p.limit"), &limit)) {
        if (limit == 0 || iPrivate.mBase->countPrototypes() >= limit) return false;
    }
    bool defined = iPrivate.mBase->defines(prototype);
    tellKnowledgeChanged();
    return defined;
}

bool DUVBLiterate::onRepealedStatement(DUVCStatement* statement) {
    bool repealed = iPrivate.mBase->repeal(statement);
    tellKnowledgeChanged();
    return repealed;
}

bool DUVBLiterate::onAssertedStatement(DUVCStatement* statement) {
    if (!statement) return false;
    uint64_t limit = 0;
    // The same scheme as for rules, but counting statements under "s.limit". It is checked before
    // either way of storing the statement.
    if (DUVFElementalPropertyUint(this, BUX_STR("s.limit"), &limit)) {
        if (limit == 0 || iPrivate.mBase->countStatements() >= limit) return false;
    }
    if (iPrivate.mBase->assert_(statement)) {
        tellKnowledgeChanged();
        return true;
    }
    // The base did not take the statement, so it gets a knowledge of its own, with its label, no
    // rules and this single fact. No change is told here because append does that.
    BUXCObjectDeque* rules = BUXCObjectDeque::dequeWithCapacity(1);
    BUXCObjectDeque* facts = BUXCObjectDeque::dequeWithCapacity(1);
    if (!rules || !facts || facts->append(statement) != kBUXStatusOK) return false;
    DUVCKnowledge* knowledge = DUVCKnowledge::knowledgeWithLabel_prototypes_andStatements(statement->label(), rules, facts);
    return knowledge && append(knowledge);
}

bool DUVBLiterate::onSavingKnowledge(DUVCWriter* writer) {
    DUVCKnowledge* merged = iPrivate.mBase->merge();
    // No merged knowledge is a success when the base is empty, as there is nothing to save, and a
    // failure otherwise.
    if (!merged) return iPrivate.mBase->count() == 0;
    DUVCFrame* frame = properties();
    if (!frame) return false;
    // The manifesto's properties need to name a class; one already given is kept, and otherwise
    // this object's own class name is filled in.
    if (!frame->containsString(BUX_STR("class"))) {
        BUXCString* name = BUXCString::stringWithChars(className());
        DUVCSymbol* symbol = name ? DUVCSymbol::symbolWithValue(name) : nullptr;
        if (!symbol || frame->store_forString(symbol, BUX_STR("class")) != kBUXStatusOK) return false;
    }
    DUVCManifesto* manifesto = DUVCManifesto::manifestoWithLabel_properties_andKnowledge(label(), frame, merged);
    if (!manifesto || !writer) return false;
    // One manifesto is handed over, so only a result of 1 counts as saved.
    return writer->store(manifesto) == 1;
}

bool DUVBLiterate::onUnloadingKnowledge(BUXCString* source) {
    if (!source) return false;
    // Each knowledge leaving the base must also leave the counts and drop its callback, so the
    // matching knowledges are removed one by one through `remove`.
    BUXCObjectDeque* matching = BUXCObjectDeque::dequeWithCapacity(4);
    if (!matching) return false;
    // Matches are gathered first and removed in a second loop, as removing during this walk would
    // shift the indexes still to be visited.
    for (uint64_t i = 0, n = iPrivate.mBase->count(); i < n; ++i) {
        DUVCKnowledge* knowledge = iPrivate.mBase->fetchAtIndex(i);
        if (DUVFLiterateRemoveMatchingKnowledge(knowledge, source)) matching->append(knowledge);
    }
    bool removed = false;
    for (uint64_t i = 0, n = matching->count(); i < n; ++i) {
        if (iPrivate.mBase->remove(static_cast<DUVCKnowledge*>(matching->fetchAtIndex(i)))) {
            static_cast<DUVCKnowledge*>(matching->fetchAtIndex(i))->prototypes()->setChangeCallback_withContext(nullptr,
                                                                                                             nullptr);
            removed = true;
        }
    }
    // Told once, however many knowledges went.
    if (removed) tellKnowledgeChanged();
    // A literate that has just lost its last knowledge asks to be detached. One that was already
    // empty removed nothing and stays.
    if (removed && iPrivate.mBase->count() == 0) {
        if (DUVCSubstrate* substrate = this->substrate()) substrate->detachWithGuid_async(guid(), true);
    }
    return removed;
}

bool DUVBLiterate::onLoadingKnowledge(DUVCKnowledge* knowledge) { return append(knowledge); }

void DUVBLiterate::onQueryingStatistics(DUVTKnowledgeStats* stats) {
    if (stats) iPrivate.mBase->stats(stats);
}

void DUVBLiterate::onAttached() {
    super::onAttached();
    // Searches take their term sources from the base's substrate, so the base must have it while
    // attached.
    iPrivate.mBase->setSubstrate(substrate());
    iPrivate.mAttached = true;
    DUVCSubstrate* substrate = this->substrate();
    if (!substrate) return;
    // Worked out before the loop, because every label disclosed there is marked by it.
    iPrivate.mQuiet = takesOnlyOwnRepliesNow();
    BUXCObjectMap* counts = iPrivate.mCounts.get();
    // These labels were counted while detached. Each is disclosed once whatever its count,
    // matching the single withhold when the count runs out.
    for (uint64_t i = 0, n = counts->count(); i < n; ++i) {
        auto* label = static_cast<BUXCString*>(counts->keyAtIndex(i));
        if (substrate->disclose_withGuid_andFlags(label, guid(), kDUVShiftConsumer) && iPrivate.mQuiet)
            substrate->noteQuietConsumer_joined(label, true);
    }
}

void DUVBLiterate::refreshQuiet() {
    DUVCSubstrate* substrate = this->substrate();
    if (!iPrivate.mAttached || !substrate) return;
    bool quiet = takesOnlyOwnRepliesNow();
    // Marks are joined and left in pairs, so they are touched only when the state really changes;
    // repeating one would put the substrate's tally for the label out of step.
    if (quiet == iPrivate.mQuiet) return;
    iPrivate.mQuiet = quiet;
    BUXCObjectMap* counts = iPrivate.mCounts.get();
    for (uint64_t i = 0, n = counts->count(); i < n; ++i)
        substrate->noteQuietConsumer_joined(static_cast<BUXCString*>(counts->keyAtIndex(i)), quiet);
}

// Undoes onAttached in the opposite order, with the superclass last. The counts themselves are
// kept, so attaching again can disclose the same labels.
void DUVBLiterate::onDetached() {
    DUVCSubstrate* substrate = this->substrate();
    if (substrate) {
        BUXCObjectMap* counts = iPrivate.mCounts.get();
        for (uint64_t i = 0, n = counts->count(); i < n; ++i) {
            auto* label = static_cast<BUXCString*>(counts->keyAtIndex(i));
            if (iPrivate.mQuiet) substrate->noteQuietConsumer_joined(label, false);
            substrate->withhold_withGuid_andFlags(label, guid(), kDUVShiftConsumer);
        }
    }
    iPrivate.mQuiet = false;
    iPrivate.mAttached = false;
    iPrivate.mBase->setSubstrate(nullptr);
    super::onDetached();
}

// ---------------------------------------------------------------------------------------------
// Searches

void DUVFMatchPredicateWithStatements(BUXBObject* object, void* context) {
    auto* search = static_cast<DUVTLiterateSearch*>(context);
    if (stopped(search)) return;
    auto* statement = static_cast<DUVCStatement*>(object);
    auto* goal = static_cast<DUVCPredicate*>(search->mItem);
    // Length and value limit are compared first, which can reject a statement without making a
    // table.
    if (statement->terms()->count() != goal->terms()->count() || !goal->checkValueAgaintLimit(statement->value()))
        return;
    DUVCVariables* table = literateSearchTable(search);
    // The stored statement itself is collected, without the bindings found here; they are cleared
    // right after, and a caller who needs them has to unify again.
    if (table && DUVFUnifyLists(search->mSources, goal->terms(), statement->terms(), table)) collect(search, statement);
    literateSearchClear(search);
}

void DUVFMatchPredicateWithEntrypoints(BUXBObject* object, void* context) {
    auto* search = static_cast<DUVTLiterateSearch*>(context);
    if (stopped(search)) return;
    matchEntrypoint(search, static_cast<DUVCPrototype*>(object), static_cast<DUVCPredicate*>(search->mItem)->terms());
}

void DUVFMatchStatementWithPredicates(BUXBObject* object, void* context) {
    auto* search = static_cast<DUVTLiterateSearch*>(context);
    if (stopped(search)) return;
    auto* rule = static_cast<DUVCPrototype*>(object);
    auto* statement = static_cast<DUVCStatement*>(search->mItem);
    // Collects a rule when the statement unifies with at least one of its goals, that is, a rule
    // the statement could feed. The search's own table is not used, so such a search makes none.
    if (DUVFStatementUnifiesWithAnyPredicates(search->mSources, statement, rule->predicates())) collect(search, rule);
}

void DUVFMatchStatementWithEntrypoints(BUXBObject* object, void* context) {
    auto* search = static_cast<DUVTLiterateSearch*>(context);
    if (stopped(search)) return;
    // The entry point is compared with the statement's terms just as with a predicate's, including
    // the shortcut for plain terms and the end at a cutting rule.
    matchEntrypoint(search, static_cast<DUVCPrototype*>(object), static_cast<DUVCStatement*>(search->mItem)->terms());
}

void DUVFMatchStatementWithStatements(BUXBObject* object, void* context) {
    auto* search = static_cast<DUVTLiterateSearch*>(context);
    if (stopped(search)) return;
    auto* candidate = static_cast<DUVCStatement*>(object);
    auto* statement = static_cast<DUVCStatement*>(search->mItem);
    // Unlike the match for a predicate, no value limit applies: only the terms decide.
    if (candidate->terms()->count() != statement->terms()->count()) return;
    DUVCVariables* table = literateSearchTable(search);
    if (table && DUVFUnifyLists(search->mSources, statement->terms(), candidate->terms(), table)) collect(search, candidate);
    literateSearchClear(search);
}

bool DUVBLiterate::searchWithPredicate_andCollectMatchingPrototypes(DUVCPredicate* predicate,
                                                                     BUXCObjectDeque* deque) {
    return search(this, predicate, deque, DUVFMatchPredicateWithEntrypoints, Walk::kRules);
}

bool DUVBLiterate::searchWithPredicate_andCollectMatchingStatements(DUVCPredicate* predicate,
                                                                     BUXCObjectDeque* deque) {
    return search(this, predicate, deque, DUVFMatchPredicateWithStatements, Walk::kStatements);
}

bool DUVBLiterate::searchWithStatement_andCollectMatchingPredicates(DUVCStatement* statement,
                                                                     BUXCObjectDeque* deque) {
    // Despite the method's name, the deque receives the rules whose goals match, not the goals
    // themselves.
    return search(this, statement, deque, DUVFMatchStatementWithPredicates, Walk::kRules);
}

bool DUVBLiterate::searchWithStatement_andCollectMatchingPrototypes(DUVCStatement* statement,
                                                                     BUXCObjectDeque* deque) {
    return search(this, statement, deque, DUVFMatchStatementWithEntrypoints, Walk::kRules);
}

bool DUVBLiterate::searchWithStatement_andCollectMatchingStatements(DUVCStatement* statement,
                                                                     BUXCObjectDeque* deque) {
    return search(this, statement, deque, DUVFMatchStatementWithStatements, Walk::kStatements);
}
