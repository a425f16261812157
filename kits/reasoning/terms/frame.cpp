/*
 * Implements a term that maps label symbols to value terms, all held in the one map iDictionary.
 * Slots added one at a time pass through store_forLabel, which refuses values nested too deeply
 * and keeps iDepth at least one above every stored value; decoding and copying set the map and the
 * depth themselves. The removal methods leave the receiver alone and answer a changed copy.
 * Finality is worked out on first request and then kept, so a frame is to be filled before isFinal
 * is asked. Methods that recurse into the values hold a depth guard while they do so.
 */
#include "reasoning/terms/compounds.h"
#include "reasoning/terms/conversions.h"
#include "reasoning/terms/term_support.h"

BUX_IMPLEMENT_CLASS(DUVCFrame, &BUXPEncodable, &BUXPCopyable, &BUXPHashable);

using duv_terms::cachedHash;
using duv_terms::decodeObjectOfClass;
using duv_terms::failed;

namespace {

// The caller owns the map it gets and adopts it into a BUXTRef; null when either allocation or
// initialisation fails.
BUXCObjectMap* newMap(uint64_t capacity) {
    BUXCObjectMap* map = BUXCObjectMap::alloc();
    return map ? map->initWithCapacity(capacity) : nullptr;
}

// Matches a symbol against either of two spellings, ignoring case; a term that is not a symbol
// matches neither.
bool symbolNamed(DUVBTerm* term, const char* a, const char* b) {
    DUVCSymbol* symbol = term->asSymbol();
    return symbol && (symbol->value()->compareToChars_caseSensitive(a, false) == 0 ||
                      symbol->value()->compareToChars_caseSensitive(b, false) == 0);
}

}  // namespace

// A frame is final when all its values are; labels are not looked at, and the scan stops at the
// first value that is not final. An empty frame is final.
bool DUVCFrame::isFinal() {
    uint8_t finality = iFinality.load(std::memory_order_relaxed);
    if (finality == kDUVFinalityUnknown) {
        DUVTTermDepthGuard guard;
        bool final = guard.ok();
        const uint64_t n = count();
        for (uint64_t i = 0; i < n && final; i++) {
            DUVBTerm* value = fetchAtIndex(i);
            if (value && !value->isFinal()) final = false;
        }
        finality = final ? kDUVFinalityYes : kDUVFinalityNo;
        iFinality.store(finality, std::memory_order_relaxed);
    }
    return finality == kDUVFinalityYes;
}

// The depth is checked before the map is touched, so a refused term leaves the frame as it was.
// iDepth is raised only after a successful store and is not lowered here: in a frame of depth 2,
// storing a term of depth 3 gives 4, and replacing that term with one of depth 1 still leaves 4.
// It is therefore an upper bound, not an exact measure.
uint32_t DUVCFrame::store_forLabel(DUVBTerm* term, DUVCSymbol* label) {
    if (!term || !label) return kBUXStatusMissingArgument;
    const uint32_t depth = term->depth() + 1;
    if (depth > kDUVTermMaxDepth) return kBUXStatusTooDeep;
    const uint32_t status = iDictionary->store_forKey(term, label);
    if (status == kBUXStatusOK && depth > iDepth.load(std::memory_order_relaxed))
        iDepth.store(static_cast<uint16_t>(depth), std::memory_order_relaxed);
    return status;
}

uint32_t DUVCFrame::store_forString(DUVBTerm* term, BUXCString* name) {
    if (!term || !name) return kBUXStatusMissingArgument;
    DUVCSymbol* label = DUVFMakeSymbolFromString(name);
    return label ? store_forLabel(term, label) : kBUXStatusNoMemory;
}

// The cast holds because the stores accept only terms and initWithCoder checks each decoded value.
DUVBTerm* DUVCFrame::fetchForLabel(DUVCSymbol* label) const {
    return label ? static_cast<DUVBTerm*>(iDictionary->fetchForKey(label)) : nullptr;
}

// The string itself is the lookup key although the stored keys are symbols, so this relies on the
// map matching a string with a symbol of the same characters. containsString relies on it too.
DUVBTerm* DUVCFrame::fetchForString(BUXCString* name) const {
    return name ? static_cast<DUVBTerm*>(iDictionary->fetchForKey(name)) : nullptr;
}

bool DUVCFrame::containsLabel(DUVCSymbol* label) const { return label && iDictionary->containsKey(label); }

bool DUVCFrame::containsString(BUXCString* name) const { return name && iDictionary->containsKey(name); }

bool DUVCFrame::containsValue(DUVBTerm* term) const { return term && iDictionary->contains(term); }

DUVBTerm* DUVCFrame::fetchAtIndex(uint64_t index) const { return static_cast<DUVBTerm*>(iDictionary->fetchAtIndex(index)); }

DUVBTerm* DUVCFrame::fetchAtIndex_label(uint64_t index, DUVCSymbol** label) const {
    BUXBObject* key = nullptr;
    BUXBObject* value = iDictionary->fetchAtIndex_key(index, &key);
    // With no value at the index the label is cleared, so the caller does not go on with a stale
    // pointer.
    if (label) *label = value ? static_cast<DUVCSymbol*>(key) : nullptr;
    return static_cast<DUVBTerm*>(value);
}

// Callers must use the returned frame, since the receiver keeps its slots. It is the receiver
// itself when the value is not there, an autoreleased copy without the value otherwise, and null
// when copying fails. The copy keeps the old depth, which still bounds the values that remain.
DUVCFrame* DUVCFrame::removeValue(DUVBTerm* term) {
    if (!containsValue(term)) return this;
    DUVCFrame* copied = copy();
    if (copied) copied->iDictionary->removeAll(term);
    return copied;
}

DUVCFrame* DUVCFrame::removeForLabel(DUVCSymbol* label) {
    if (!containsLabel(label)) return this;
    DUVCFrame* copied = copy();
    if (copied) copied->iDictionary->removeForKey(label);
    return copied;
}

DUVCFrame* DUVCFrame::removeAtIndex(uint64_t index) {
    if (index >= count()) return this;
    DUVCFrame* copied = copy();
    if (copied) copied->iDictionary->removeAtIndex(index);
    return copied;
}

// Values are placed by their map index, so entry i here belongs to entry i of allLabels and
// allSlots as long as the frame is not changed in between.
DUVCList* DUVCFrame::allValues() {
    const uint64_t n = count();
    DUVCList* list = DUVCList::listWithCapacity(n);
    if (!list) return nullptr;
    for (uint64_t i = 0; i < n; i++) list->terms()->store_atIndex(fetchAtIndex(i), i);
    return list;
}

DUVCList* DUVCFrame::allLabels() {
    const uint64_t n = count();
    DUVCList* list = DUVCList::listWithCapacity(n);
    if (!list) return nullptr;
    for (uint64_t i = 0; i < n; i++) list->terms()->store_atIndex(iDictionary->keyAtIndex(i), i);
    return list;
}

// Each slot is a two-element list of label and value, the form initWithSlots reads, so a frame can
// be taken apart and rebuilt through it.
DUVCList* DUVCFrame::allSlots() {
    const uint64_t n = count();
    DUVCList* list = DUVCList::listWithCapacity(n);
    if (!list) return nullptr;
    for (uint64_t i = 0; i < n; i++) {
        DUVCSymbol* label = nullptr;
        DUVBTerm* value = fetchAtIndex_label(i, &label);
        // The trailing null ends the variable argument list.
        DUVCList* slot = DUVCList::listWithTerms(label, value, nullptr);
        if (!slot) return nullptr;
        list->terms()->store_atIndex(slot, i);
    }
    return list;
}

// The return value tells whether a boolean could be read, not what it is. Numbers are converted
// with bool_, the symbols yes, true, no and false are taken in any case, and for anything else the
// caller's variable is left untouched.
bool DUVCFrame::fetchBool_forString(bool* value, BUXCString* name) const {
    DUVBTerm* term = fetchForString(name);
    if (!term) return false;
    bool result;
    if (DUVCNumber* number = term->asNumber()) result = number->bool_();
    else if (symbolNamed(term, "yes", "true")) result = true;
    else if (symbolNamed(term, "no", "false")) result = false;
    else return false;
    if (value) *value = result;
    return true;
}

bool DUVCFrame::boolForString_withDefault(BUXCString* name, bool fallback) const {
    bool value = fallback;
    return fetchBool_forString(&value, name) ? value : fallback;
}

bool DUVCFrame::fetchUint_forString(uint64_t* value, BUXCString* name) const {
    DUVBTerm* term = fetchForString(name);
    DUVCNumber* number = term ? term->asNumber() : nullptr;
    if (!number) return false;
    if (value) *value = number->uint();
    return true;
}

// Answers 0 for a missing or non-numeric slot as well as for a stored 0; fetchUint_forString tells
// these apart.
uint64_t DUVCFrame::uintForString(BUXCString* name) const {
    uint64_t value = 0;
    return fetchUint_forString(&value, name) ? value : 0;
}

bool DUVCFrame::fetchString_forString(BUXCString** value, BUXCString* name) const {
    DUVBTerm* term = fetchForString(name);
    DUVCString* string = term ? term->asString() : nullptr;
    if (!string) return false;
    // The string is handed out without a retain here, so a caller that keeps it must retain it.
    if (value) *value = string->value();
    return true;
}

// Stores the symbol yes or no, which fetchBool_forString reads back.
bool DUVCFrame::storeBool_forString(bool value, BUXCString* name) {
    DUVCSymbol* symbol = DUVCSymbol::symbolWithValue(value ? BUX_STR("yes") : BUX_STR("no"));
    return symbol && store_forString(symbol, name) == kBUXStatusOK;
}

bool DUVCFrame::storeString_forString(BUXCString* value, BUXCString* name) {
    DUVCString* string = DUVCString::stringWithValue(value);
    return string && store_forString(string, name) == kBUXStatusOK;
}

// Feeds each label and then its value, in map index order, and answers the last non-zero result:
// results of 5, 0 and 9 give 9. An empty frame, a missing feed function or nesting beyond the
// guard gives 0.
uint32_t DUVCFrame::hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) {
    DUVTTermDepthGuard guard;
    if (!feed || !guard.ok()) return 0;
    uint32_t hash = 0;
    const uint64_t n = count();
    for (uint64_t i = 0; i < n; i++) {
        BUXBObject* label = nullptr;
        BUXBObject* value = iDictionary->fetchAtIndex_key(i, &label);
        uint32_t fed = label->hashCodeWithFunction_andContext(feed, context);
        if (fed) hash = fed;
        fed = value->hashCodeWithFunction_andContext(feed, context);
        if (fed) hash = fed;
    }
    return hash;
}

uint32_t DUVCFrame::hashCode() { return cachedHash(iHashC, this); }

// Writes the form {a = 1, b = 2}, or {} for an empty frame. The first failing append ends the work
// and its status is returned; text already appended stays in the builder.
uint32_t DUVCFrame::toStringBuilder(BUXCStringBuilder* builder) {
    if (!builder) return kBUXStatusMissingArgument;
    DUVTTermDepthGuard guard;
    if (!guard.ok()) return kBUXStatusTooDeep;
    uint32_t status = builder->appendWithChars("{");
    const uint64_t n = count();
    for (uint64_t i = 0; i < n && status == kBUXStatusOK; i++) {
        DUVCSymbol* label = nullptr;
        DUVBTerm* value = fetchAtIndex_label(i, &label);
        if (i) status = builder->appendWithChars(", ");
        if (status == kBUXStatusOK) status = label->toStringBuilder(builder);
        if (status == kBUXStatusOK) status = builder->appendWithChars(" = ");
        if (status == kBUXStatusOK) status = value->toStringBuilder(builder);
    }
    return status == kBUXStatusOK ? builder->appendWithChars("}") : status;
}

// Only the map is written; initWithCoder works the depth out again from the values.
bool DUVCFrame::encodeWithCoder(BUXBEncoder* coder) {
    DUVTTermDepthGuard guard;
    return coder && guard.ok() && coder->encodeObject(iDictionary.get());
}

DUVCFrame* DUVCFrame::initWithCoder(BUXBDecoder* coder) {
    DUVTTermDepthGuard guard;
    if (!coder || !guard.ok()) return failed(this);
    BUXCObjectMap* map = decodeObjectOfClass<BUXCObjectMap>(coder);
    if (!map) return failed(this);
    // Every key must be a label symbol and every value a term that fits the depth bound.
    uint32_t depth = 1;
    const uint64_t n = map->count();
    for (uint64_t i = 0; i < n; i++) {
        BUXBObject* key = nullptr;
        BUXBObject* value = map->fetchAtIndex_key(i, &key);
        // The key's class must be exactly DUVCSymbol, so a subclass is refused too. This check
        // must come before the casts, here and in the fetch methods, that take the entries for
        // symbols and terms.
        if (!key || key->class_() != DUVCSymbol::staticClass() || !DUVFIsTerm(value)) return failed(this);
        const uint32_t d = static_cast<DUVBTerm*>(value)->depth() + 1;
        if (d > kDUVTermMaxDepth) return failed(this);
        if (d > depth) depth = d;
    }
    // The decoded map is borrowed, so reset takes a reference of its own; maps from newMap are
    // already owned and are adopted instead.
    iDictionary.reset(map);
    iDepth.store(static_cast<uint16_t>(depth), std::memory_order_relaxed);
    return this;
}

DUVCFrame* DUVCFrame::copy() {
    DUVCFrame* frame = alloc();
    return frame ? BUXFAutorelease(frame->initWithCopy_deep(this, false)) : nullptr;
}

// Same result as copy: a new map whose labels and values are shared with the original.
DUVCFrame* DUVCFrame::deepCopy() { return copy(); }

DUVCFrame* DUVCFrame::initWithCopy_deep(BUXBObject* source, bool) {
    if (!source || !source->isSubclassOfClass(staticClass())) return failed(this);
    DUVCFrame* other = static_cast<DUVCFrame*>(source);
    BUXCObjectMap* map = BUXCObjectMap::alloc();
    if (!map || !(map = map->initWithCopy_deep(other->iDictionary.get(), false))) return failed(this);
    iDictionary = BUXTRef<BUXCObjectMap>::adopt(map);
    // The depth is copied with the map, which saves a walk over the values.
    iDepth.store(other->iDepth.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return this;
}

DUVCFrame* DUVCFrame::init() { return initWithCapacity(8); }

DUVCFrame* DUVCFrame::initWithCapacity(uint64_t n) {
    BUXCObjectMap* map = newMap(n);
    if (!map) return failed(this);
    iDictionary = BUXTRef<BUXCObjectMap>::adopt(map);
    return this;
}

DUVCFrame* DUVCFrame::initWithSlots(DUVCList* slots) {
    if (!slots) return failed(this);
    const uint64_t n = slots->count();
    // On failure initWithCapacity has already passed this to failed, so it must not be done a
    // second time here.
    if (!initWithCapacity(n)) return nullptr;
    for (uint64_t i = 0; i < n; i++) {
        DUVBTerm* element = slots->fetchAtIndex(i);
        DUVCList* pair = element ? element->asList() : nullptr;
        // Elements that are not a list of at least two, or that lack a symbol label or a value,
        // are skipped, and anything after the second entry is ignored. A store that fails, for
        // instance on a value nested too deeply, makes the whole frame fail instead.
        if (!pair || pair->count() < 2) continue;
        DUVBTerm* label = pair->fetchAtIndex(0);
        DUVBTerm* value = pair->fetchAtIndex(1);
        if (!label || !label->isSymbol() || !value) continue;
        if (store_forLabel(value, label->asSymbol()) != kBUXStatusOK) return failed(this);
    }
    return this;
}

// Like the other factories, answers an autoreleased frame, which the caller must retain to keep.
DUVCFrame* DUVCFrame::frame() {
    DUVCFrame* f = alloc();
    return f ? BUXFAutorelease(f->init()) : nullptr;
}

DUVCFrame* DUVCFrame::frameWithCapacity(uint64_t n) {
    DUVCFrame* f = alloc();
    return f ? BUXFAutorelease(f->initWithCapacity(n)) : nullptr;
}

DUVCFrame* DUVCFrame::frameWithSlots(DUVCList* slots) {
    DUVCFrame* f = alloc();
    return f ? BUXFAutorelease(f->initWithSlots(slots)) : nullptr;
}
