/*
 * Builds, tests, hashes, prints and codes single goals and the ordered lists that form rule
 * bodies. The labelled initializers and factories all end in one full initializer, which stores
 * the limit through holdLimit so that the shared default range stays uncounted while any other
 * limit is retained. The inline check in the header answers for that shared range by pointer and
 * passes other limits to checkValueAgainstOwnLimit. Lists walk their deque and leave hashing and
 * printing to each goal in turn. Coded forms are read back in the order they were written, and
 * classes are checked before a field is set.
 */
#include "reasoning/terms/predicate.h"

#include <cmath>
#include <cstring>

#include "bux/coder.h"
#include "bux/console.h"
#include "bux/hash.h"
#include "bux/number.h"
#include "bux/refusal.h"
#include "reasoning/terms/atoms.h"
#include "reasoning/terms/globals.h"
#include "reasoning/terms/term_support.h"
#include "reasoning/terms/variables.h"
#include "reasoning/unify/unify.h"

using duv_terms::cachedHash;

BUX_IMPLEMENT_CLASS(DUVCPredicate, &BUXPEncodable, &BUXPHashable);
BUX_IMPLEMENT_CLASS(DUVCPredicates, &BUXPEncodable, &BUXPHashable);

namespace {

// The number held by a term, or nothing.
DUVCNumber* numberOf(DUVBTerm* term) {
    // A missing term gives the same null as a term of another kind, so callers need one test for
    // both.
    DUVBAtom* atom = term ? term->asAtom() : nullptr;
    return atom ? atom->asNumber() : nullptr;
}

// A range's bounds read as reals, as its 32-bit limit holds them; false when a bound is not a
// number.
bool rangeBounds(DUVCRange* range, float* min, float* max) {
    // Narrowing matters at the ends of a range: a truth value of 0.7f is about 0.69999999, which
    // would fall below a minimum kept as the double 0.7 but equals it once both are floats.
    DUVCNumber* low = numberOf(range->min());
    DUVCNumber* high = numberOf(range->max());
    // The outputs stay unset here, so a caller must test the result before reading them.
    if (!low || !high) return false;
    *min = static_cast<float>(low->real());
    *max = static_cast<float>(high->real());
    return true;
}

// Judged by value and not by pointer, so a separately made range of 0 to 1 counts as well as the
// shared one.
bool isDefaultRange(DUVBTerm* limit) {
    DUVCRange* range = limit->asRange();
    float min, max;
    return range && rangeBounds(range, &min, &max) && min == 0.0f && max == 1.0f;
}

}  // namespace

// Starts null and is filled on the first request; the inline reader in the header calls
// makeDefaultLimit while it still sees null.
std::atomic<DUVBTerm*> duv_predicate::gDefaultLimit{nullptr};

DUVBTerm* duv_predicate::makeDefaultLimit() {
    // Terms are immutable once made, so every predicate without a limit of its own shares one.
    static DUVBTerm* const shared = [] {
        // A static local is initialised once even when several threads arrive together, so they
        // all get the same range. It is never released, which is why holdLimit can leave it
        // uncounted.
        DUVCRange* range = DUVCRange::alloc();
        return static_cast<DUVBTerm*>(range ? range->initWithValue(DUVTLimit{0.0f, 1.0f}) : nullptr);
    }();
    // Pairs with the acquire load in DUVFPredicateDefaultLimit: a thread that sees the pointer
    // also sees the finished range. Several first callers may each store, but they store the same
    // pointer.
    gDefaultLimit.store(shared, std::memory_order_release);
    return shared;
}

// --- predicate: life cycle ---

DUVCPredicate* DUVCPredicate::initWithLabel_terms_andLimit_andFlags_ancillary(BUXCString* label, DUVCList* terms,
                                                                             DUVBTerm* limit, uint8_t flags,
                                                                             DUVCFrame* ancillary) {
    // On refusal the object releases itself, so a caller may use only the returned pointer, not
    // the one it called the initializer on.
    if (!label || !terms || !limit || !super::init()) {
        release();
        return nullptr;
    }
    iLabel.reset(label);
    iTerms.reset(terms);
    holdLimit(limit);
    iFlags.store(flags, std::memory_order_relaxed);
    iAncillary.reset(ancillary);
    return this;
}

// Replaces the held limit. The new one is retained before the old one is released, so passing the
// limit already held cannot free it midway. Both sides make the same test against the shared
// default, which keeps retains and releases in balance. Null empties the slot.
void DUVCPredicate::holdLimit(DUVBTerm* limit) {
    if (limit && limit != DUVFPredicateDefaultLimit()) limit->retain();
    DUVBTerm* old = iLimit;
    iLimit = limit;
    if (old && old != DUVFPredicateDefaultLimit()) old->release();
}

// iLimit is a raw pointer, unlike the other held terms, so it has to be dropped by hand. It starts
// null, so a goal released before its limit was set drops nothing.
DUVCPredicate::~DUVCPredicate() { holdLimit(nullptr); }

// The shorter forms only fill in what is left out: the shared limit, no flags, no frame. They pass
// the shared pointer itself and not an equal range, because both the inline check and the
// uncounted hold recognise it by address.
DUVCPredicate* DUVCPredicate::initWithLabel_terms(BUXCString* label, DUVCList* terms) {
    return initWithLabel_terms_andLimit_andFlags_ancillary(label, terms, DUVFPredicateDefaultLimit(), 0, nullptr);
}

// A null limit is not replaced by the default here; the full initializer refuses it.
DUVCPredicate* DUVCPredicate::initWithLabel_terms_andLimit(BUXCString* label, DUVCList* terms, DUVBTerm* limit) {
    return initWithLabel_terms_andLimit_andFlags_ancillary(label, terms, limit, 0, nullptr);
}

DUVCPredicate* DUVCPredicate::initWithLabel_terms_andFlags(BUXCString* label, DUVCList* terms, uint8_t flags) {
    return initWithLabel_terms_andLimit_andFlags_ancillary(label, terms, DUVFPredicateDefaultLimit(), flags, nullptr);
}

DUVCPredicate* DUVCPredicate::initWithLabel_terms_andFlags_ancillary(BUXCString* label, DUVCList* terms,
                                                                    uint8_t flags, DUVCFrame* ancillary) {
    return initWithLabel_terms_andLimit_andFlags_ancillary(label, terms, DUVFPredicateDefaultLimit(), flags,
                                                          ancillary);
}

DUVCPredicate* DUVCPredicate::initWithLabel_terms_andLimit_andFlags(BUXCString* label, DUVCList* terms,
                                                                   DUVBTerm* limit, uint8_t flags) {
    return initWithLabel_terms_andLimit_andFlags_ancillary(label, terms, limit, flags, nullptr);
}

// The factories return an autoreleased goal, so a caller that keeps it beyond the current pool
// must retain it.
DUVCPredicate* DUVCPredicate::predicateWithLabel_terms_andLimit_andFlags_ancillary(BUXCString* label,
                                                                                  DUVCList* terms, DUVBTerm* limit,
                                                                                  uint8_t flags,
                                                                                  DUVCFrame* ancillary) {
    DUVCPredicate* predicate = alloc();
    return predicate ? BUXFAutorelease(
                           predicate->initWithLabel_terms_andLimit_andFlags_ancillary(label, terms, limit, flags, ancillary))
                     : nullptr;
}

DUVCPredicate* DUVCPredicate::predicateWithLabel_terms(BUXCString* label, DUVCList* terms) {
    return predicateWithLabel_terms_andLimit_andFlags_ancillary(label, terms, DUVFPredicateDefaultLimit(), 0, nullptr);
}

DUVCPredicate* DUVCPredicate::predicateWithLabel_terms_andLimit(BUXCString* label, DUVCList* terms, DUVBTerm* limit) {
    return predicateWithLabel_terms_andLimit_andFlags_ancillary(label, terms, limit, 0, nullptr);
}

DUVCPredicate* DUVCPredicate::predicateWithLabel_terms_andFlags(BUXCString* label, DUVCList* terms, uint8_t flags) {
    return predicateWithLabel_terms_andLimit_andFlags_ancillary(label, terms, DUVFPredicateDefaultLimit(), flags,
                                                                nullptr);
}

DUVCPredicate* DUVCPredicate::predicateWithLabel_terms_andFlags_ancillary(BUXCString* label, DUVCList* terms,
                                                                         uint8_t flags, DUVCFrame* ancillary) {
    return predicateWithLabel_terms_andLimit_andFlags_ancillary(label, terms, DUVFPredicateDefaultLimit(), flags,
                                                                ancillary);
}

DUVCPredicate* DUVCPredicate::predicateWithLabel_terms_andLimit_andFlags(BUXCString* label, DUVCList* terms,
                                                                        DUVBTerm* limit, uint8_t flags) {
    return predicateWithLabel_terms_andLimit_andFlags_ancillary(label, terms, limit, flags, nullptr);
}

// --- predicate: the limit ---

namespace {

// One item of a variable's constraint list against the value n.
bool constraintItemHolds(DUVBTerm* item, DUVCNumber* n) {
    if (DUVCFunc* func = item->asFunc()) {
        DUVCNumber* bound = numberOf(func->terms()->fetchAtIndex(0));
        // A first argument that is missing or not a number fails the item before its name is
        // looked at.
        if (!bound) return false;
        // The value stands on the left. For gt(0.5), a value of 0.7 gives a positive c and holds;
        // a value of 0.5 gives 0, so gt fails where gte would hold.
        int32_t c = n->compareTo(bound);
        const char* name = func->label()->value()->chars();
        if (strcmp(name, "gt") == 0) return c > 0;
        if (strcmp(name, "gte") == 0) return c >= 0;
        if (strcmp(name, "lt") == 0) return c < 0;
        if (strcmp(name, "lte") == 0) return c <= 0;
        if (strcmp(name, "neq") == 0) return c != 0;
        // An unknown name is reported and counts as not met, so it fails the whole constraint
        // instead of being passed over. The same goes for an item that is neither functor nor
        // range.
        BUXFConsoleRefuse("Unknown functor in variable constraint (%s)!", name);
        return false;
    }
    // A range holds when the value unifies with it, without bindings: a bound left as a variable
    // cannot be resolved here.
    if (DUVCRange* range = item->asRange()) return DUVFUnifyRangeWithNumber(nullptr, range, n, nullptr);
    BUXFConsoleRefuse("Variable constraint can only contains functor or range!");
    return false;
}

}  // namespace

bool DUVCPredicate::checkValueAgainstOwnLimit(float value) {
    // Never the shared default limit: checkValueAgaintLimit answers that one inline.
    DUVBTerm* limit = iLimit;
    if (DUVCNumber* number = numberOf(limit)) {
        // The difference is taken in double. A value of 0.7f is roughly 0.000000012 away from a
        // limit of 0.7, so it matches only while the epsilon is at least that large. NaN fails the
        // comparison.
        return std::fabs(number->real() - static_cast<double>(value)) <= DUVKGlobals.mEpsilon;
    }
    if (DUVCRange* range = limit->asRange()) {
        float min, max;
        // A bound that is not a number gives false, and a reversed range such as 0.8 to 0.2 holds
        // no value.
        return rangeBounds(range, &min, &max) && min <= value && value <= max;
    }
    if (DUVCVariable* variable = limit->asVariable()) {
        DUVBTerm* constraint = variable->constraint();
        DUVCList* items = constraint ? constraint->asList() : nullptr;
        // A variable without a list of constraints is an open limit: any value passes, even one
        // outside 0 to 1.
        if (!items || items->count() == 0) return true;
        // Boxed once for the whole loop, since both compareTo and the range unifier take a number
        // term and not a float.
        DUVCNumber* n = DUVCNumber::numberWithReal(value);
        if (!n) return false;
        uint64_t count = items->count();
        for (uint64_t i = 0; i < count; ++i) {
            DUVBTerm* item = items->fetchAtIndex(i);
            // The items are joined by "and", and the first failure ends the walk: with gt(0.2) and
            // lt(0.8), 0.5 passes both while 0.9 stops at the second. An empty slot fails too.
            if (!item || !constraintItemHolds(item, n)) return false;
        }
        return true;
    }
    return false;
}

// --- predicate: identity ---

uint32_t DUVCPredicate::hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) {
    // The parts and their order must stay in step with feedGoal in prototype.cpp, which repeats
    // them so that a rule without variables hashes as its goals do. Results of the earlier feeds
    // are dropped because the running state lives in context.
    uint8_t flagByte = flags();
    feed(context, &flagByte, 1);
    iLabel->hashCodeWithFunction_andContext(feed, context);
    iLimit->hashCodeWithFunction_andContext(feed, context);
    if (iAncillary) iAncillary->hashCodeWithFunction_andContext(feed, context);
    return iTerms->hashCodeWithFunction_andContext(feed, context);
}

// The first test lets builds with pointers of another width through; on 64-bit builds a field that
// pushes the object past 64 bytes stops compilation.
static_assert(sizeof(void*) != 8 || sizeof(DUVCPredicate) <= 64, "a predicate fits a 64-byte block");

// Worked out afresh on each call, so a later setFlags shows in the next result. A rule that has
// already kept its own hash does not notice such a change.
uint32_t DUVCPredicate::hashCode() {
    uint32_t state;
    BUXFHashMaPrime32Init(&state);
    return hashCodeWithFunction_andContext(BUXFHashMaPrime32Feed, &state);
}

// --- predicate: printed form ---

uint32_t DUVCPredicate::toStringBuilder(BUXCStringBuilder* builder) {
    if (!builder) return kBUXStatusMissingArgument;
    // Read once, so all the marks printed come from the same flags even if setFlags runs
    // meanwhile.
    uint8_t flagByte = flags();
    uint32_t status = kBUXStatusOK;
    if (flagByte & kDUVPredicateNegate) status = builder->appendWithChars("!");
    if (status == kBUXStatusOK) {
        // Primitive wins over trigger when both bits are set. Flags of 22 (negate 2, trigger 4,
        // cut 16) on a goal labelled go without terms print as !@go^.
        const char* format = (flagByte & kDUVPredicatePrimitive) ? "%s" : (flagByte & kDUVPredicateTrigger) ? "@%s" : "#%s";
        status = builder->appendWithFormat(format, iLabel->chars());
    }
    uint64_t count = iTerms->count();
    if (status == kBUXStatusOK && count) {
        status = builder->appendWithChars("(");
        for (uint64_t i = 0; status == kBUXStatusOK && i < count; ++i) {
            if (i) status = builder->appendWithChars(", ");
            // An empty slot prints nothing but keeps its separator, so later terms stay in their
            // places.
            DUVBTerm* term = iTerms->fetchAtIndex(i);
            if (status == kBUXStatusOK && term) status = term->toStringBuilder(builder);
        }
        if (status == kBUXStatusOK) status = builder->appendWithChars(")");
    }
    if (status == kBUXStatusOK && (flagByte & kDUVPredicateCut)) status = builder->appendWithChars("^");
    if (status == kBUXStatusOK && iAncillary) {
        status = builder->appendWithChars(" ");
        if (status == kBUXStatusOK) status = iAncillary->toStringBuilder(builder);
    }
    if (status == kBUXStatusOK && !isDefaultRange(iLimit)) {
        status = builder->appendWithChars(" ");
        if (status == kBUXStatusOK) status = iLimit->toStringBuilder(builder);
    }
    return status;
}

// A failed append gives null, never a partly printed goal.
BUXCString* DUVCPredicate::toString() {
    BUXCStringBuilder* builder = BUXCStringBuilder::builderWithCapacity(128);
    if (!builder || toStringBuilder(builder) != kBUXStatusOK) return nullptr;
    return builder->toString();
}

// --- predicate: coder form ---

bool DUVCPredicate::encodeWithCoder(BUXBEncoder* coder) {
    // The bool tells the decoder whether a frame comes next, so a missing frame takes no object in
    // the stream. initWithCoder must read in this same order.
    if (!coder || !coder->encodeObject(iLabel) || !coder->encodeObject(iTerms) || !coder->encodeObject(iLimit) ||
        !coder->encodeByte(flags()) || !coder->encodeBool(iAncillary.get() != nullptr))
        return false;
    return !iAncillary || coder->encodeObject(iAncillary);
}

DUVCPredicate* DUVCPredicate::initWithCoder(BUXBDecoder* coder) {
    if (!coder || !super::init()) {
        release();
        return nullptr;
    }
    // Each read depends on the one before it, so decoding stops at the first object that is
    // missing.
    BUXBObject* label = coder->decodeObject();
    BUXBObject* terms = label ? coder->decodeObject() : nullptr;
    BUXBObject* limit = terms ? coder->decodeObject() : nullptr;
    uint8_t flagByte = 0;
    bool framed = false;
    BUXBObject* frame = nullptr;
    // The casts further down are unchecked, so the classes have to be proved here.
    bool read = label && label->isSubclassOfClass(BUXCString::staticClass()) && terms &&
                terms->isSubclassOfClass(DUVCList::staticClass()) && limit &&
                limit->isSubclassOfClass(DUVBTerm::staticClass());
    if (read) {
        coder->decodeByte(&flagByte);
        read = coder->decodeBool(&framed);
    }
    if (read && framed) {
        // Once a frame is announced, a missing object or one of another class refuses the whole
        // goal.
        frame = coder->decodeObject();
        read = frame && frame->isSubclassOfClass(DUVCFrame::staticClass());
    }
    if (!read) {
        release();
        return nullptr;
    }
    iLabel.reset(static_cast<BUXCString*>(label));
    iTerms.reset(static_cast<DUVCList*>(terms));
    // Unless the decoder hands back the shared default itself, a decoded range of 0 to 1 is
    // counted like any other limit and tested by checkValueAgainstOwnLimit, though it still prints
    // without a limit.
    holdLimit(static_cast<DUVBTerm*>(limit));
    iFlags.store(flagByte, std::memory_order_relaxed);
    iAncillary.reset(static_cast<DUVCFrame*>(frame));
    return this;
}

// --- goal lists ---

DUVCPredicates* DUVCPredicates::initWithCapacity(uint64_t capacity) {
    if (!super::init()) return nullptr;
    BUXCObjectDeque* deque = BUXCObjectDeque::alloc();
    if (deque) deque = deque->initWithCapacity(capacity);
    if (!deque) {
        release();
        return nullptr;
    }
    // Adopting takes over the reference from alloc, so no release follows.
    iDeque = BUXTRef<BUXCObjectDeque>::adopt(deque);
    return this;
}

DUVCPredicates* DUVCPredicates::predicatesWithCapacity(uint64_t capacity) {
    DUVCPredicates* predicates = alloc();
    return predicates ? BUXFAutorelease(predicates->initWithCapacity(capacity)) : nullptr;
}

namespace {

bool dequeHoldsLabel(BUXCObjectDeque* labels, BUXCString* label) {
    uint64_t count = labels->count();
    for (uint64_t i = 0; i < count; ++i) {
        BUXBObject* held = labels->fetchAtIndex(i);
        // The caller's deque may hold objects other than strings; these are passed over, not
        // compared.
        if (held && held->isSubclassOfClass(BUXCString::staticClass()) &&
            strcmp(static_cast<BUXCString*>(held)->chars(), label->chars()) == 0)
            return true;
    }
    return false;
}

}  // namespace

bool DUVCPredicates::addAllUniqueLabels(BUXCObjectDeque* labels) {
    if (!labels) return false;
    uint64_t count = iDeque->count();
    // Makes room for the worst case, in which each goal adds a label: 3 labels held and 5 goals
    // ask for 8. The compact call at the end gives back what duplicates and built-in goals left
    // unused, also after a failed append.
    if (labels->resize(labels->count() + count) != kBUXStatusOK) return false;
    bool added = true;
    for (uint64_t i = 0; added && i < count; ++i) {
        DUVCPredicate* goal = fetchAtIndex(i);
        // Labels appended earlier in this loop are seen as well, so goals p, q, p add p and q once
        // each.
        if (!goal || goal->isBuiltin() || dequeHoldsLabel(labels, goal->label())) continue;
        added = labels->append(goal->label()) == kBUXStatusOK;
    }
    labels->compact();
    return added;
}

// Labels come out in the order their goals first occur. Unlike addAllUniqueLabels, a failed append
// gives null and not the labels gathered so far.
BUXCObjectDeque* DUVCPredicates::allUniquelabels() {
    BUXCObjectDeque* labels = BUXCObjectDeque::dequeWithCapacity(iDeque->count());
    if (!labels) return nullptr;
    uint64_t count = iDeque->count();
    for (uint64_t i = 0; i < count; ++i) {
        DUVCPredicate* goal = fetchAtIndex(i);
        if (!goal || goal->isBuiltin() || dequeHoldsLabel(labels, goal->label())) continue;
        if (labels->append(goal->label()) != kBUXStatusOK) return nullptr;
    }
    return labels;
}

uint32_t DUVCPredicates::hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) {
    uint32_t hash = 0;
    uint64_t count = iDeque->count();
    for (uint64_t i = 0; i < count; ++i) {
        // An empty slot feeds nothing and leaves the previous goal's result standing.
        if (DUVCPredicate* goal = fetchAtIndex(i)) hash = goal->hashCodeWithFunction_andContext(feed, context);
    }
    return hash;
}

uint32_t DUVCPredicates::hashCode() { return cachedHash(iHashCode, this); }

uint32_t DUVCPredicates::toStringBuilder(BUXCStringBuilder* builder) {
    if (!builder) return kBUXStatusMissingArgument;
    uint32_t status = kBUXStatusOK;
    uint64_t count = iDeque->count();
    for (uint64_t i = 0; status == kBUXStatusOK && i < count; ++i) {
        if (i) status = builder->appendWithChars(", ");
        DUVCPredicate* goal = fetchAtIndex(i);
        if (status == kBUXStatusOK && goal) status = goal->toStringBuilder(builder);
    }
    return status;
}

BUXCString* DUVCPredicates::toString() {
    BUXCStringBuilder* builder = BUXCStringBuilder::builderWithCapacity(128);
    if (!builder || toStringBuilder(builder) != kBUXStatusOK) return nullptr;
    return builder->toString();
}

bool DUVCPredicates::encodeWithCoder(BUXBEncoder* coder) { return coder && coder->encodeObject(iDeque); }

namespace {

// Phrased as a negative because the walk stops at a match: the first foreign object ends it and
// makes initWithCoder refuse the list.
bool isNotPredicate(BUXBObject* object, void*) { return !object->isSubclassOfClass(DUVCPredicate::staticClass()); }

}  // namespace

DUVCPredicates* DUVCPredicates::initWithCoder(BUXBDecoder* coder) {
    if (!coder || !super::init()) {
        release();
        return nullptr;
    }
    BUXBObject* deque = coder->decodeObject();
    // fetchAtIndex casts each entry to a predicate without a check, so the contents are proved
    // here, before the deque is taken.
    if (!deque || !deque->isSubclassOfClass(BUXCObjectDeque::staticClass()) ||
        static_cast<BUXCObjectDeque*>(deque)->iterateUntilMatchWithFunction_andContext(isNotPredicate, nullptr)) {
        release();
        return nullptr;
    }
    iDeque.reset(static_cast<BUXCObjectDeque*>(deque));
    return this;
}
