/*
 * Builds, hashes, prints and codes three compound terms: split lists, functors and ranges. Every
 * way of making one ends in a single initializer per class, which checks the parts and the nesting
 * depth before it sets a field; nothing here replaces a part afterwards. Hashing, printing,
 * encoding and decoding recurse through the parts under a depth guard and give up with 0, an error
 * status or failure once it refuses. Hash codes are cached, so the parts must be complete before
 * the first request, and decoding must read the parts in the order encoding wrote them.
 */
#include "reasoning/terms/compounds.h"

#include "reasoning/terms/term_support.h"
#include "reasoning/terms/variables.h"

BUX_IMPLEMENT_CLASS(DUVCSplitList, &BUXPEncodable, &BUXPCopyable, &BUXPHashable);
BUX_IMPLEMENT_CLASS(DUVCFunc, &BUXPEncodable, &BUXPCopyable, &BUXPHashable);
// Unlike the two classes above, a range is keyable: it overrides compareTo so that separately
// built ranges with alike bounds match.
BUX_IMPLEMENT_CLASS(DUVCRange, &BUXPEncodable, &BUXPCopyable, &BUXPKeyable);

using duv_terms::cachedHash;
using duv_terms::decodeObjectOfClass;
using duv_terms::decodeTerm;
using duv_terms::deeper;
using duv_terms::failed;

namespace {

// Prints the elements of a list separated by ", ".
uint32_t printElements(DUVCList* list, BUXCStringBuilder* builder) {
    uint32_t status = kBUXStatusOK;
    const uint64_t n = list->count();
    for (uint64_t i = 0; i < n && status == kBUXStatusOK; i++) {
        DUVBTerm* term = list->fetchAtIndex(i);
        // A list made with a capacity may still have an unfilled slot, which ends the printing
        // with an error.
        if (!term) return kBUXStatusMissingArgument;
        // The separator goes before each element but the first, so three elements get two
        // separators and an empty list prints nothing.
        if (i) status = builder->appendWithChars(", ");
        if (status == kBUXStatusOK) status = term->toStringBuilder(builder);
    }
    return status;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// DUVCSplitList

bool DUVCSplitList::isFinal() {
    DUVTTermDepthGuard guard;
    // Nesting past the bound answers false, the same as a term that is not final.
    return guard.ok() && iHead->isFinal() && iTail->isFinal();
}

uint32_t DUVCSplitList::hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) {
    DUVTTermDepthGuard guard;
    if (!feed || !guard.ok()) return 0;
    uint32_t hash = iHead->hashCodeWithFunction_andContext(feed, context);
    const uint32_t fed = iTail->hashCodeWithFunction_andContext(feed, context);
    // The tail's result stands for the whole because it was fed last into the same context. A tail
    // that feeds nothing, such as an empty frame, returns 0, and the head's result is used
    // instead.
    return fed ? fed : hash;
}

uint32_t DUVCSplitList::hashCode() { return cachedHash(iHashC, this); }

uint32_t DUVCSplitList::toStringBuilder(BUXCStringBuilder* builder) {
    if (!builder) return kBUXStatusMissingArgument;
    DUVTTermDepthGuard guard;
    if (!guard.ok()) return kBUXStatusTooDeep;
    uint32_t status = builder->appendWithChars("[");
    // Prints the head's elements without the list's own brackets, so a head of a and b with tail c
    // gives "[a, b| c]" and not a nested list.
    if (status == kBUXStatusOK) status = printElements(iHead.get(), builder);
    if (status == kBUXStatusOK) status = builder->appendWithChars("| ");
    if (status == kBUXStatusOK) status = iTail->toStringBuilder(builder);
    return status == kBUXStatusOK ? builder->appendWithChars("]") : status;
}

bool DUVCSplitList::encodeWithCoder(BUXBEncoder* coder) {
    DUVTTermDepthGuard guard;
    return coder && guard.ok() && coder->encodeObject(iHead.get()) && coder->encodeObject(iTail.get());
}

DUVCSplitList* DUVCSplitList::initWithCoder(BUXBDecoder* coder) {
    // Nested input re-enters this method before any depth is stored, so the guard is what bounds
    // the recursion while decoding.
    DUVTTermDepthGuard guard;
    if (!coder || !guard.ok()) return failed(this);
    DUVCList* head = decodeObjectOfClass<DUVCList>(coder);
    if (!head) return failed(this);
    // A tail that cannot be decoded arrives as null and is refused by the initializer.
    return initWithHead_andTail(head, decodeTerm(coder));
}

DUVCSplitList* DUVCSplitList::initWithHead_andTail(DUVCList* head, DUVBTerm* tail) {
    if (!head || !tail) return failed(this);
    const uint32_t depth = deeper(head->depth(), tail->depth());
    // Tested at 32 bits before the narrowing below, so a large depth cannot wrap into a small one
    // that looks acceptable.
    if (depth > kDUVTermMaxDepth) return failed(this);
    iHead.reset(head);
    iTail.reset(tail);
    iDepth = static_cast<uint16_t>(depth);
    return this;
}

DUVCSplitList* DUVCSplitList::listWithHead_andTail(DUVCList* head, DUVBTerm* tail) {
    DUVCSplitList* s = alloc();
    return s ? BUXFAutorelease(s->initWithHead_andTail(head, tail)) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// DUVCFunc

uint32_t DUVCFunc::hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) {
    DUVTTermDepthGuard guard;
    if (!feed || !guard.ok()) return 0;
    // The label's result can be dropped: the argument list feeds at least its count, so even a
    // functor without arguments has a final result covering both.
    iLabel->hashCodeWithFunction_andContext(feed, context);
    return iTerms->hashCodeWithFunction_andContext(feed, context);
}

uint32_t DUVCFunc::hashCode() { return cachedHash(iHashC, this); }

uint32_t DUVCFunc::toStringBuilder(BUXCStringBuilder* builder) {
    if (!builder) return kBUXStatusMissingArgument;
    DUVTTermDepthGuard guard;
    if (!guard.ok()) return kBUXStatusTooDeep;
    uint32_t status = builder->append(iLabel->value());
    if (status == kBUXStatusOK) status = builder->appendWithChars("(");
    if (status == kBUXStatusOK) status = printElements(iTerms.get(), builder);
    return status == kBUXStatusOK ? builder->appendWithChars(")") : status;
}

bool DUVCFunc::encodeWithCoder(BUXBEncoder* coder) {
    DUVTTermDepthGuard guard;
    return coder && guard.ok() && coder->encodeObject(iLabel.get()) && coder->encodeObject(iTerms.get());
}

DUVCFunc* DUVCFunc::initWithCoder(BUXBDecoder* coder) {
    DUVTTermDepthGuard guard;
    if (!coder || !guard.ok()) return failed(this);
    DUVCSymbol* label = decodeObjectOfClass<DUVCSymbol>(coder);
    if (!label) return failed(this);
    return initWithLabel_terms(label, decodeObjectOfClass<DUVCList>(coder));
}

// The deep flag is ignored: both kinds of copy share the label and arguments. Depth is worked out
// again and the hash cache starts empty.
DUVCFunc* DUVCFunc::initWithCopy_deep(BUXBObject* source, bool) {
    if (!source || !source->isSubclassOfClass(staticClass())) return failed(this);
    DUVCFunc* other = static_cast<DUVCFunc*>(source);
    return initWithLabel_terms(other->iLabel.get(), other->iTerms.get());
}

DUVCFunc* DUVCFunc::initWithLabel_terms(DUVCSymbol* label, DUVCList* terms) {
    if (!label || !terms) return failed(this);
    // Only the arguments count towards depth: a list of depth 3 makes a functor of depth 4, and a
    // list already at the bound is refused.
    const uint32_t depth = terms->depth() + 1;
    if (depth > kDUVTermMaxDepth) return failed(this);
    iLabel.reset(label);
    iTerms.reset(terms);
    iDepth = static_cast<uint16_t>(depth);
    return this;
}

DUVCFunc* DUVCFunc::funcWithLabel_terms(DUVCSymbol* label, DUVCList* terms) {
    DUVCFunc* f = alloc();
    return f ? BUXFAutorelease(f->initWithLabel_terms(label, terms)) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// DUVCRange

namespace {

// Bounds are alike when numbers compare equal, or variables have one identifier and kind; other
// terms when they are of one type and hash alike.
bool alikeBounds(DUVBTerm* a, DUVBTerm* b) {
    if (a == b) return true;
    // Equal type identifiers let the branches below treat b as the same kind of term as a.
    if (a->ttid() != b->ttid()) return false;
    if (DUVCNumber* n = a->asNumber()) return n->compareTo(b) == 0;
    if (DUVCVariable* v = a->asVariable()) {
        DUVCVariable* w = b->asVariable();
        // A wildcard never matches a named variable, even under the same identifier.
        return v->isWildcard() == w->isWildcard() && v->sameIdentifier(w);
    }
    return a->hashCode() == b->hashCode();
}

// Anything but a number reads as 0, so a range from a variable to 5 reads as 0 to 5, just like one
// whose minimum is the number 0. Callers that care must check the bounds themselves.
double boundAsReal(DUVBTerm* bound) {
    DUVCNumber* number = bound ? bound->asNumber() : nullptr;
    return number ? number->real() : 0.0;
}

}  // namespace

// Only the real pair is written; the integer pairs are the same bits reread, not converted bounds.
// A bound of 1 shows as 1065353216 in the unsigned pair. Narrowing to float also rounds: 16777217
// becomes 16777216.
DUVTLimit32 DUVCRange::limit32() const {
    DUVTLimit32 limit = {};
    limit.mReal.mMin = static_cast<float>(boundAsReal(iMin.get()));
    limit.mReal.mMax = static_cast<float>(boundAsReal(iMax.get()));
    return limit;
}

// Keeps the bounds as doubles, without the float rounding of limit32.
DUVTLimit64 DUVCRange::limit64() const {
    DUVTLimit64 limit = {};
    limit.mReal.mMin = boundAsReal(iMin.get());
    limit.mReal.mMax = boundAsReal(iMax.get());
    return limit;
}

int32_t DUVCRange::compareTo(BUXBObject* other) {
    if (!other || !other->isSubclassOfClass(staticClass())) return -1;
    DUVCRange* that = static_cast<DUVCRange*>(other);
    if (that == this) return 0;
    // Equal hash codes, confirmed bound by bound so that a collision never makes two ranges equal.
    if (hashCode() == that->hashCode() && alikeBounds(iMin.get(), that->iMin.get()) &&
        alikeBounds(iMax.get(), that->iMax.get()))
        return 0;
    // Two different ranges answer 1 whichever is the receiver, so the result serves to test
    // equality and cannot drive a sort.
    return 1;
}

uint32_t DUVCRange::hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) {
    DUVTTermDepthGuard guard;
    if (!feed || !guard.ok()) return 0;
    const uint32_t hash = iMin->hashCodeWithFunction_andContext(feed, context);
    const uint32_t fed = iMax->hashCodeWithFunction_andContext(feed, context);
    // As for split lists, the minimum's result is the fallback when the maximum feeds nothing.
    return fed ? fed : hash;
}

uint32_t DUVCRange::hashCode() { return cachedHash(iHsh, this); }

uint32_t DUVCRange::toStringBuilder(BUXCStringBuilder* builder) {
    if (!builder) return kBUXStatusMissingArgument;
    DUVTTermDepthGuard guard;
    if (!guard.ok()) return kBUXStatusTooDeep;
    uint32_t status = builder->appendWithChars("<");
    if (status == kBUXStatusOK) status = iMin->toStringBuilder(builder);
    if (status == kBUXStatusOK) status = builder->appendWithChars("|");
    if (status == kBUXStatusOK) status = iMax->toStringBuilder(builder);
    return status == kBUXStatusOK ? builder->appendWithChars(">") : status;
}

bool DUVCRange::encodeWithCoder(BUXBEncoder* coder) {
    DUVTTermDepthGuard guard;
    return coder && guard.ok() && coder->encodeObject(iMin.get()) && coder->encodeObject(iMax.get());
}

DUVCRange* DUVCRange::initWithCoder(BUXBDecoder* coder) {
    DUVTTermDepthGuard guard;
    if (!coder || !guard.ok()) return failed(this);
    DUVBTerm* min = decodeTerm(coder);
    // Checked before the second read, so decoding stops at a missing minimum.
    if (!min) return failed(this);
    return initWithMin_andMax(min, decodeTerm(coder));
}

// Takes terms of any type and does not compare them, so a minimum above the maximum is kept as
// given.
DUVCRange* DUVCRange::initWithMin_andMax(DUVBTerm* min, DUVBTerm* max) {
    if (!min || !max) return failed(this);
    const uint32_t depth = deeper(min->depth(), max->depth());
    if (depth > kDUVTermMaxDepth) return failed(this);
    iMin.reset(min);
    iMax.reset(max);
    iDepth = static_cast<uint16_t>(depth);
    return this;
}

DUVCRange* DUVCRange::initWithValue(DUVTLimit limit) {
    DUVCNumber* min = DUVCNumber::alloc();
    if (!min || !(min = min->initWithReal(limit.mMin))) return failed(this);
    // Holds the new number from here on, so it is released on every exit, including a failure to
    // make the maximum. The range keeps its own references to both numbers after these holders go.
    BUXTRef<DUVCNumber> holdMin = BUXTRef<DUVCNumber>::adopt(min);
    DUVCNumber* max = DUVCNumber::alloc();
    if (!max || !(max = max->initWithReal(limit.mMax))) return failed(this);
    BUXTRef<DUVCNumber> holdMax = BUXTRef<DUVCNumber>::adopt(max);
    return initWithMin_andMax(min, max);
}

DUVCRange* DUVCRange::rangeWithMin_andMax(DUVBTerm* min, DUVBTerm* max) {
    DUVCRange* r = alloc();
    return r ? BUXFAutorelease(r->initWithMin_andMax(min, max)) : nullptr;
}

DUVCRange* DUVCRange::rangeWithValue(DUVTLimit limit) {
    DUVCRange* r = alloc();
    return r ? BUXFAutorelease(r->initWithValue(limit)) : nullptr;
}
