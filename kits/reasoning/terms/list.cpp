/*
 * Holds an ordered run of terms in one of two layouts, told apart by iInlineCount: kNotInline
 * means a tuple owns the elements, other values count elements kept in the object itself, the
 * first kInline in iStore.terms and the rest in trailing slots. The checked initialisers pass
 * their elements through admitTerm, which tallies finality and depth, then store both with the
 * elements. A list from initWithCapacity starts unmeasured, and settle works both out on first
 * request. Hashing, printing and encoding check the depth before walking, so a list that contains
 * itself cannot recurse without end.
 */
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "bux/array.h"
#include "bux/list.h"
#include "reasoning/terms/compounds.h"
#include "reasoning/terms/term_support.h"

BUX_IMPLEMENT_CLASS(DUVCList, &BUXPEncodable, &BUXPCopyable, &BUXPHashable);

using duv_terms::cachedHash;
using duv_terms::decodeTerm;
using duv_terms::failed;

namespace {

// Decoded counts up to this many slots are allocated at once; larger ones only as elements
// actually arrive, so a damaged count cannot make a huge allocation.
constexpr uint64_t kDecodeDirectCount = 4096;

// The tuples made on request for lists that hold their elements in place.
duv_terms::HeldAside<DUVCList, BUXCObjectTuple> gAside;

// The caller owns the result and must either release it or pass it to adoptCheckedTuple, which
// takes the reference over.
BUXCObjectTuple* newTuple(uint64_t n) {
    BUXCObjectTuple* tuple = BUXCObjectTuple::alloc();
    return tuple ? tuple->initWithCapacity(n) : nullptr;
}

// Checks one term on its way into a list: present and not too deep. Updates the running
// finality and depth.
bool admitTerm(DUVBTerm* term, bool* final, uint32_t* depth) {
    if (!term) return false;
    const uint32_t d = term->depth();
    // A term one level short of the bound still fits, giving a list of exactly kDUVTermMaxDepth.
    // An empty list has depth 1, so a list holding just an empty list has depth 2.
    if (d >= kDUVTermMaxDepth) return false;
    if (d + 1 > *depth) *depth = d + 1;
    if (*final && !term->isFinal()) *final = false;
    return true;
}

// The same for an object of any class, which must be a term.
bool admit(BUXBObject* object, bool* final, uint32_t* depth) {
    return DUVFIsTerm(object) && admitTerm(static_cast<DUVBTerm*>(object), final, depth);
}

// Collects the objects of a foundation container into a tuple, checking each.
struct Collector {
    BUXCObjectTuple* tuple;
    uint64_t index;
    bool final;
    bool ok;
    uint32_t depth;
};

void collect(BUXBObject* object, void* context) {
    Collector* c = static_cast<Collector*>(context);
    // The iteration is not stopped from here, so after one refused object the later ones are
    // passed over and `ok` stays false.
    if (!c->ok) return;
    if (!admit(object, &c->final, &c->depth)) {
        c->ok = false;
        return;
    }
    c->tuple->store_atIndex(object, c->index++);
}

}  // namespace

// Takes over the caller's reference to a tuple whose elements have already been admitted. Short
// runs move into the object, and the tuple is released only after adoptInline has the elements,
// since it may be all that keeps them alive.
DUVCList* DUVCList::adoptCheckedTuple(BUXCObjectTuple* tuple, bool final, uint32_t depth) {
    const uint64_t n = tuple->capacity();
    if (n <= kInline) {
        DUVBTerm* terms[kInline] = {};
        for (uint64_t i = 0; i < n; i++) terms[i] = static_cast<DUVBTerm*>(tuple->fetchAtIndex(i));
        adoptInline(terms, n, final, depth);
        tuple->release();
        return this;
    }
    iStore.tuple = tuple;
    iFinality.store(final ? kDUVFinalityYes : kDUVFinalityNo, std::memory_order_relaxed);
    iDepth.store(static_cast<uint16_t>(depth), std::memory_order_relaxed);
    return this;
}

// Writes only iStore.terms, so n must not exceed kInline. With `taken` the caller's references
// pass to the list; otherwise the list retains its own. A null `terms` is fine when n is 0.
DUVCList* DUVCList::adoptInline(DUVBTerm* const* terms, uint64_t n, bool final, uint32_t depth, bool taken) {
    for (uint64_t i = 0; i < n; i++) {
        iStore.terms[i] = terms[i];
        if (terms[i] && !taken) terms[i]->retain();
    }
    iInlineCount = static_cast<uint8_t>(n);
    iFinality.store(final ? kDUVFinalityYes : kDUVFinalityNo, std::memory_order_relaxed);
    iDepth.store(static_cast<uint16_t>(depth), std::memory_order_relaxed);
    return this;
}

// For a tuple-backed list this is the live store, so writing to it changes the list. For an
// in-place list it is a separate tuple with the same elements, and writing to that leaves the list
// as it was.
BUXCObjectTuple* DUVCList::terms() const {
    if (iInlineCount == kNotInline) return iStore.tuple;
    // The tuples of lists holding their elements in place, made on request; kept aside, as a
    // list has no room for one.
    return gAside.fetchOrMake(this, [this]() -> BUXCObjectTuple* {
        BUXCObjectTuple* made = newTuple(iInlineCount);
        if (made)
            for (uint64_t i = 0; i < iInlineCount; i++) made->store_atIndex(inlineTerm(i), i);
        return made;
    });
}

void DUVCList::dealloc() {
    releaseElements();
    super::dealloc();
}

// Leaves the list as kNotInline with a null tuple, so a second call finds nothing to release.
// In-place slots can be null when initInPlace failed early. The tuple set aside is looked up by
// this object's address, so it must go before the address can be reused.
void DUVCList::releaseElements() {
    if (iInlineCount == kNotInline) {
        if (iStore.tuple) iStore.tuple->release();
        iStore.tuple = nullptr;
    } else {
        for (uint64_t i = 0; i < iInlineCount; i++)
            if (DUVBTerm* term = inlineTerm(i)) term->release();
        iInlineCount = kNotInline;
        iStore.tuple = nullptr;
        gAside.dropFor(this);
    }
}

// Measures depth and finality together and stores both. Asking an element for its depth can lead
// back here, so the guard bounds the recursion; once it refuses, the list counts as not final and
// one level too deep, which is also how a list containing itself ends up. Empty slots are skipped.
void DUVCList::settle() {
    DUVTTermDepthGuard guard;
    bool final = true;
    uint32_t depth = 1;
    if (!guard.ok()) {
        final = false;
        depth = kDUVTermMaxDepth + 1;
    } else {
        const uint64_t n = count();
        for (uint64_t i = 0; i < n; i++) {
            DUVBTerm* term = fetchAtIndex(i);
            if (!term) continue;
            const uint32_t d = term->depth() + 1;
            if (d > depth) depth = d;
            if (final && !term->isFinal()) final = false;
        }
        // One past the bound is enough to mark a list as too deep, and capping there keeps the
        // value from growing with each enclosing list.
        if (depth > kDUVTermMaxDepth + 1) depth = kDUVTermMaxDepth + 1;
    }
    iDepth.store(static_cast<uint16_t>(depth), std::memory_order_relaxed);
    iFinality.store(final ? kDUVFinalityYes : kDUVFinalityNo, std::memory_order_relaxed);
}

// Threads may race to settle the same list, but with unchanged elements they store the same
// answer. Once stored it is not measured again, so a list filled through its tuple must be
// complete before this or depth() is first asked.
bool DUVCList::isFinal() {
    uint8_t finality = iFinality.load(std::memory_order_relaxed);
    if (finality == kDUVFinalityUnknown) {
        settle();
        finality = iFinality.load(std::memory_order_relaxed);
    }
    return finality == kDUVFinalityYes;
}

uint32_t DUVCList::depth() {
    uint32_t depth = iDepth.load(std::memory_order_relaxed);
    // 0 can stand for "not measured" because a measured list has a depth of at least 1.
    if (depth == 0) {
        settle();
        depth = iDepth.load(std::memory_order_relaxed);
    }
    return depth;
}

// Callers keep from + n within count(). Depth and finality are worked out afresh, since dropping
// an element can lower the one or restore the other. Reversed with from 0 and n 3, the elements
// are read at 2, 1, 0.
DUVCList* DUVCList::slice(uint64_t from, uint64_t n, bool reversed) {
    BUXCObjectTuple* tuple = newTuple(n);
    if (!tuple) return nullptr;
    bool final = true;
    uint32_t depth = 1;
    for (uint64_t i = 0; i < n; i++) {
        DUVBTerm* term = fetchAtIndex(reversed ? from + n - 1 - i : from + i);
        if (term) {
            const uint32_t d = term->depth() + 1;
            if (d > depth) depth = d;
            if (final && !term->isFinal()) final = false;
        }
        tuple->store_atIndex(term, i);
    }
    DUVCList* list = alloc();
    if (!list) {
        tuple->release();
        return nullptr;
    }
    return BUXFAutorelease(list->adoptCheckedTuple(tuple, final, depth));
}

// An empty list has no rest and answers null, whereas heads() of an empty list answers the list
// itself. For [a, b, c], rest() is [b, c] and heads() is [a, b].
DUVCList* DUVCList::rest() { return count() ? slice(1, count() - 1, false) : nullptr; }

DUVCList* DUVCList::heads() { return count() ? slice(0, count() - 1, false) : this; }

DUVCList* DUVCList::heads(uint64_t n) { return n >= count() ? this : slice(0, n, false); }

// Asking for the whole list or more returns this same object, not a copy. For [a, b, c], tails(2)
// slices from index 1 and gives [b, c].
DUVCList* DUVCList::tails(uint64_t n) { return n >= count() ? this : slice(count() - n, n, false); }

DUVCList* DUVCList::flip() { return slice(0, count(), true); }

// The count goes in first, low byte first whatever the machine's byte order. It also keeps nesting
// apart: [a, b] feeds 2, a, b while [a, [b]] feeds 2, a, 1, b.
uint32_t DUVCList::hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) {
    if (!feed) return 0;
    const uint64_t n = count();
    uint8_t bytes[8];
    for (int i = 0; i < 8; i++) bytes[i] = static_cast<uint8_t>(n >> (8 * i));
    uint32_t hash = feed(context, bytes, sizeof(bytes));
    // A list built from elements is within the bound by construction; one filled through its
    // tuple is measured (once) before it is walked.
    if (depth() > kDUVTermMaxDepth) return hash;
    for (uint64_t i = 0; i < n; i++) {
        DUVBTerm* term = fetchAtIndex(i);
        if (!term) continue;
        // A part that feeds nothing (an empty frame) answers 0; the last feed's value stands.
        const uint32_t fed = term->hashCodeWithFunction_andContext(feed, context);
        if (fed) hash = fed;
    }
    return hash;
}

uint32_t DUVCList::hashCode() { return cachedHash(iHashC, this); }

// Gives "[]" for an empty list and "[a, b]" for two elements. An empty slot or a failed append
// stops the walk with its status, and text already appended stays in the builder.
uint32_t DUVCList::toStringBuilder(BUXCStringBuilder* builder) {
    if (!builder) return kBUXStatusMissingArgument;
    if (depth() > kDUVTermMaxDepth) return kBUXStatusTooDeep;
    uint32_t status = builder->appendWithChars("[");
    const uint64_t n = count();
    for (uint64_t i = 0; i < n && status == kBUXStatusOK; i++) {
        DUVBTerm* term = fetchAtIndex(i);
        if (!term) return kBUXStatusMissingArgument;
        if (i) status = builder->appendWithChars(", ");
        if (status == kBUXStatusOK) status = term->toStringBuilder(builder);
    }
    return status == kBUXStatusOK ? builder->appendWithChars("]") : status;
}

// Writes the count as a u64 and then each element, the order initWithCoder reads. An empty slot
// fails the call after the count and earlier elements have been written, so the output is then
// incomplete.
bool DUVCList::encodeWithCoder(BUXBEncoder* coder) {
    if (!coder || depth() > kDUVTermMaxDepth) return false;
    const uint64_t n = count();
    if (!coder->encodeUint64(n)) return false;
    for (uint64_t i = 0; i < n; i++) {
        DUVBTerm* term = fetchAtIndex(i);
        if (!term || !coder->encodeObject(term)) return false;
    }
    return true;
}

DUVCList* DUVCList::initWithCoder(BUXBDecoder* coder) {
    // Elements can be lists decoded by this same method, so the guard limits how deeply a stream
    // can nest the calls.
    DUVTTermDepthGuard guard;
    uint64_t n = 0;
    if (!coder || !guard.ok() || !coder->decodeUint64(&n)) return failed(this);
    bool final = true;
    uint32_t depth = 1;
    // A count of 4096 still takes this path; 4097 goes to the gathering one.
    if (n <= kDecodeDirectCount) {
        BUXCObjectTuple* tuple = newTuple(n);
        if (!tuple) return failed(this);
        for (uint64_t i = 0; i < n; i++) {
            DUVBTerm* term = decodeTerm(coder);
            if (!term || !admit(term, &final, &depth)) {
                tuple->release();
                return failed(this);
            }
            tuple->store_atIndex(term, i);
        }
        return adoptCheckedTuple(tuple, final, depth);
    }
    // A long list: gather the elements first, so that a count the stream cannot back is refused
    // before its slots are allocated.
    BUXCObjectArray* gathered = BUXCObjectArray::alloc();
    if (!gathered || !(gathered = gathered->initWithCapacity(kDecodeDirectCount))) return failed(this);
    // From here the array is released on each way out, including the failing returns inside the
    // loop.
    BUXTRef<BUXCObjectArray> hold = BUXTRef<BUXCObjectArray>::adopt(gathered);
    for (uint64_t i = 0; i < n; i++) {
        DUVBTerm* term = decodeTerm(coder);
        if (!term || !admit(term, &final, &depth) || gathered->append(term) != kBUXStatusOK) return failed(this);
    }
    BUXCObjectTuple* tuple = newTuple(n);
    if (!tuple) return failed(this);
    for (uint64_t i = 0; i < n; i++) tuple->store_atIndex(gathered->fetchAtIndex(i), i);
    return adoptCheckedTuple(tuple, final, depth);
}

DUVCList* DUVCList::copy() {
    DUVCList* list = alloc();
    return list ? BUXFAutorelease(list->initWithCopy_deep(this, false)) : nullptr;
}

DUVCList* DUVCList::deepCopy() { return copy(); }

// Shares the elements whether deep or not; only the storage is new. The source's depth and
// finality are copied as they stand, so an unmeasured source gives an unmeasured copy. The cached
// hash is not carried over.
DUVCList* DUVCList::initWithCopy_deep(BUXBObject* source, bool) {
    if (!source || !source->isSubclassOfClass(staticClass())) return failed(this);
    DUVCList* other = static_cast<DUVCList*>(source);
    if (other->iInlineCount != kNotInline && other->iInlineCount <= kInline) {
        // The true and 1 are placeholders, overwritten by the source's own values at the end.
        adoptInline(other->iStore.terms, other->iInlineCount, true, 1);
    } else if (other->iInlineCount != kNotInline) {
        // Held in place in a larger block: the copy gets a tuple of its own.
        const uint64_t n = other->iInlineCount;
        BUXCObjectTuple* tuple = newTuple(n);
        if (!tuple) return failed(this);
        for (uint64_t i = 0; i < n; i++) tuple->store_atIndex(other->inlineTerm(i), i);
        iStore.tuple = tuple;
    } else {
        BUXCObjectTuple* held = other->iStore.tuple;
        BUXCObjectTuple* tuple = held ? newTuple(other->count()) : nullptr;
        if (!tuple) return failed(this);
        for (uint64_t i = 0; i < other->count(); i++) tuple->store_atIndex(held->fetchAtIndex(i), i);
        iStore.tuple = tuple;
    }
    iFinality.store(other->iFinality.load(std::memory_order_relaxed), std::memory_order_relaxed);
    iDepth.store(other->iDepth.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return this;
}

DUVCList* DUVCList::init() { return adoptInline(nullptr, 0, true, 1); }

// Starts with n empty slots and leaves depth and finality unmeasured. Fill it through terms()
// before anything asks for them.
DUVCList* DUVCList::initWithCapacity(uint64_t n) {
    BUXCObjectTuple* tuple = newTuple(n);
    if (!tuple) return failed(this);
    iStore.tuple = tuple;
    return this;
}

// For n above kInline the object must have been allocated with trailing room for n - kInline
// pointers. If kInline is 2, a list of five keeps elements 0 and 1 in iStore and 2 to 4 in rest[0]
// to rest[2]. kInPlaceMax has to fit the one-byte count and stay clear of kNotInline.
DUVCList* DUVCList::initInPlace(DUVBTerm* const* terms, uint64_t n) {
    if (n <= kInline || n > kInPlaceMax) return initWithTerms_length(terms, n);
    // The count first, over empty slots: whoever tears the block down after a failure reads its
    // size from it.
    DUVBTerm** rest = trailing();
    iStore.terms[0] = iStore.terms[1] = nullptr;
    for (uint64_t i = kInline; i < n; i++) rest[i - kInline] = nullptr;
    iInlineCount = static_cast<uint8_t>(n);
    if (!terms) return failed(this);
    bool final = true;
    uint32_t depth = 1;
    for (uint64_t i = 0; i < n; i++)
        if (!admitTerm(terms[i], &final, &depth)) return failed(this);
    // Nothing is retained until every term has been admitted, so a refused term leaves only null
    // slots to tear down.
    for (uint64_t i = 0; i < n; i++) {
        DUVBTerm*& slot = i < kInline ? iStore.terms[i] : rest[i - kInline];
        slot = terms[i];
        slot->retain();
    }
    iFinality.store(final ? kDUVFinalityYes : kDUVFinalityNo, std::memory_order_relaxed);
    iDepth.store(static_cast<uint16_t>(depth), std::memory_order_relaxed);
    return this;
}

// Swaps the elements of an in-place list for the same number of new ones. All are checked before
// any slot changes, so false means the list is untouched. The slots are plain pointers changed
// without a lock, so no other thread may be reading the list meanwhile.
bool DUVCList::reholdInPlace(DUVBTerm* const* terms, uint64_t n) {
    if (iInlineCount == kNotInline || iInlineCount != n || (n && !terms)) return false;
    bool final = true;
    uint32_t depth = 1;
    for (uint64_t i = 0; i < n; i++)
        if (!admitTerm(terms[i], &final, &depth)) return false;
    DUVBTerm** rest = trailing();
    for (uint64_t i = 0; i < n; i++) {
        DUVBTerm*& slot = i < kInline ? iStore.terms[i] : rest[i - kInline];
        DUVBTerm* old = slot;
        slot = terms[i];
        // The new term is retained before the old one goes, as they may be the same object or the
        // old one may hold the last reference to the new.
        slot->retain();
        if (old) old->release();
    }
    // The tuple set aside and the cached hash both describe the old elements, so they are dropped.
    gAside.dropFor(this);
    iHashC.store(0, std::memory_order_relaxed);
    iFinality.store(final ? kDUVFinalityYes : kDUVFinalityNo, std::memory_order_relaxed);
    iDepth.store(static_cast<uint16_t>(depth), std::memory_order_relaxed);
    return true;
}

DUVCList* DUVCList::initWithTerms_length(DUVBTerm* const* terms, uint64_t n) { return initFromTerms(terms, n, false); }

DUVCList* DUVCList::initTakingTerms_length(DUVBTerm* const* terms, uint64_t n) { return initFromTerms(terms, n, true); }

// On failure the caller keeps every reference it held, taking or not.
DUVCList* DUVCList::initFromTerms(DUVBTerm* const* terms, uint64_t n, bool taking) {
    if (n && !terms) return failed(this);
    bool final = true;
    uint32_t depth = 1;
    if (n <= kInline) {
        for (uint64_t i = 0; i < n; i++)
            if (!admitTerm(terms[i], &final, &depth)) return failed(this);
        return adoptInline(terms, n, final, depth, taking);
    }
    BUXCObjectTuple* tuple = newTuple(n);
    if (!tuple) return failed(this);
    for (uint64_t i = 0; i < n; i++) {
        if (!admitTerm(terms[i], &final, &depth)) {
            tuple->release();
            return failed(this);
        }
        tuple->store_atIndex(terms[i], i);
    }
    adoptCheckedTuple(tuple, final, depth);
    // The tuple holds its own references by now, so the caller's are given up, one per position; a
    // term listed twice must come with two. The short path above does the same by not retaining.
    if (taking)
        for (uint64_t i = 0; i < n; i++) terms[i]->release();
    return this;
}

DUVCList* DUVCList::initFromList(BUXCObjectList* list) {
    if (!list) return failed(this);
    Collector c = {newTuple(list->count()), 0, true, true, 1};
    if (!c.tuple) return failed(this);
    list->iterateWithFunction_andContext(collect, &c);
    // A shortfall would leave empty slots at the end of the tuple, so the number stored must match
    // the list's count.
    if (!c.ok || c.index != list->count()) {
        c.tuple->release();
        return failed(this);
    }
    return adoptCheckedTuple(c.tuple, c.final, c.depth);
}

DUVCList* DUVCList::initFromArray(BUXCObjectArray* array) {
    if (!array) return failed(this);
    const uint64_t n = array->count();
    BUXCObjectTuple* tuple = newTuple(n);
    if (!tuple) return failed(this);
    bool final = true;
    uint32_t depth = 1;
    for (uint64_t i = 0; i < n; i++) {
        BUXBObject* object = array->fetchAtIndex(i);
        if (!admit(object, &final, &depth)) {
            tuple->release();
            return failed(this);
        }
        tuple->store_atIndex(object, i);
    }
    return adoptCheckedTuple(tuple, final, depth);
}

// The arguments must end with a null pointer; a null first argument gives an empty list. They are
// walked twice, and each walk needs its own va_start and va_end.
DUVCList* DUVCList::initWithTerms(DUVBTerm* first, ...) {
    // Count the arguments first, then fill a tuple of that size.
    uint64_t n = 0;
    va_list args;
    va_start(args, first);
    for (BUXBObject* object = first; object; object = va_arg(args, BUXBObject*)) n++;
    va_end(args);
    BUXCObjectTuple* tuple = newTuple(n);
    if (!tuple) return failed(this);
    bool final = true;
    uint32_t depth = 1;
    va_start(args, first);
    uint64_t i = 0;
    bool ok = true;
    for (BUXBObject* object = first; object; object = va_arg(args, BUXBObject*)) {
        if (!admit(object, &final, &depth)) {
            ok = false;
            break;
        }
        tuple->store_atIndex(object, i++);
    }
    va_end(args);
    if (!ok) {
        tuple->release();
        return failed(this);
    }
    return adoptCheckedTuple(tuple, final, depth);
}

DUVCList* DUVCList::list() {
    DUVCList* l = alloc();
    return l ? BUXFAutorelease(l->init()) : nullptr;
}

DUVCList* DUVCList::listWithCapacity(uint64_t n) {
    DUVCList* l = alloc();
    return l ? BUXFAutorelease(l->initWithCapacity(n)) : nullptr;
}

DUVCList* DUVCList::listWithTerms_length(DUVBTerm* const* terms, uint64_t n) {
    DUVCList* l = alloc();
    return l ? BUXFAutorelease(l->initWithTerms_length(terms, n)) : nullptr;
}

DUVCList* DUVCList::listFromList(BUXCObjectList* list) {
    DUVCList* l = alloc();
    return l ? BUXFAutorelease(l->initFromList(list)) : nullptr;
}

DUVCList* DUVCList::listFromArray(BUXCObjectArray* array) {
    DUVCList* l = alloc();
    return l ? BUXFAutorelease(l->initFromArray(array)) : nullptr;
}

// The terms are only borrowed while they are gathered; the list takes its own references in
// initWithTerms_length.
DUVCList* DUVCList::listWithTerms(DUVBTerm* first, ...) {
    DUVCList* l = alloc();
    if (!l) return nullptr;
    // Gather the arguments into a local run (they end with nothing) and build from it.
    DUVBTerm* local[16] = {};
    DUVBTerm** terms = local;
    uint64_t n = 0;
    uint64_t room = 16;
    va_list args;
    va_start(args, first);
    bool ok = true;
    for (DUVBTerm* term = first; term; term = va_arg(args, DUVBTerm*)) {
        // Arguments of a variadic list are not typed: each must really be a term.
        if (!DUVFIsTerm(term)) {
            ok = false;
            break;
        }
        // The 17th term moves the run from the local array to a heap block of 32. That first
        // realloc gets a null pointer and so acts as malloc, which is why the local terms are
        // copied by hand; later ones carry the contents over.
        if (n == room) {
            DUVBTerm** grown = static_cast<DUVBTerm**>(realloc(terms == local ? nullptr : terms, sizeof(DUVBTerm*) * room * 2));
            if (!grown) {
                va_end(args);
                // A failed realloc leaves the old block allocated, so it still has to be freed
                // here.
                if (terms != local) free(terms);
                l->release();
                return nullptr;
            }
            if (terms == local) memcpy(grown, local, sizeof(local));
            terms = grown;
            room *= 2;
        }
        terms[n++] = term;
    }
    va_end(args);
    // When an argument was refused, no initialiser has run on the list, so it is released
    // directly.
    DUVCList* result = ok ? l->initWithTerms_length(terms, n) : (l->release(), nullptr);
    if (terms != local) free(terms);
    return BUXFAutorelease(result);
}
