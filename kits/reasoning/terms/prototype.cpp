#include "reasoning/terms/prototype.h"

#include "bux/coder.h"
#include "bux/hash.h"
#include "bux/object_map.h"
#include "reasoning/terms/builders.h"

BUX_IMPLEMENT_CLASS(DUVCPrototype, &BUXPEncodable, &BUXPHashable, &BUXPCopyable);

// --- life cycle ---

DUVCPrototype* DUVCPrototype::initWithEntryPoint_predicates_andFlags(DUVCList* entryPoint,
                                                                    DUVCPredicates* predicates, uint8_t flags) {
    if (!entryPoint || !predicates || !super::init()) {
        release();
        return nullptr;
    }
    iEntryPoint.reset(entryPoint);
    iPredicates.reset(predicates);
    iFlags = flags;
    return this;
}

DUVCPrototype* DUVCPrototype::prototypeWithEntryPoint_predicates_andFlags(DUVCList* entryPoint,
                                                                         DUVCPredicates* predicates, uint8_t flags) {
    DUVCPrototype* prototype = alloc();
    return prototype ? BUXFAutorelease(prototype->initWithEntryPoint_predicates_andFlags(entryPoint, predicates, flags))
                     : nullptr;
}

DUVCPrototype* DUVCPrototype::initWithPredicates(DUVCPredicates* predicates) {
    return initWithEntryPoint_predicates_andFlags(predicates ? DUVFPrototypeMakeEntrypoint(predicates) : nullptr,
                                                  predicates, 0);
}

DUVCPrototype* DUVCPrototype::prototypeWithPredicates(DUVCPredicates* predicates) {
    DUVCPrototype* prototype = alloc();
    return prototype ? BUXFAutorelease(prototype->initWithPredicates(predicates)) : nullptr;
}

// --- identity ---

uint32_t DUVCPrototype::hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) {
    iEntryPoint->hashCodeWithFunction_andContext(feed, context);
    return iPredicates->hashCodeWithFunction_andContext(feed, context);
}

uint32_t DUVCPrototype::hashCode() {
    uint32_t hash = iHashC.load(std::memory_order_acquire);
    if (hash) return hash;
    BUXTObjectLockGuard guard(this);
    hash = iHashC.load(std::memory_order_relaxed);
    if (!hash) {
        uint32_t state;
        BUXFHashMaPrime32Init(&state);
        hash = hashCodeWithFunction_andContext(BUXFHashMaPrime32Feed, &state);
        iHashC.store(hash, std::memory_order_release);
    }
    return hash;
}

// --- printed form ---

uint32_t DUVFPrototypeAppendList(BUXCStringBuilder* builder, DUVCList* list) {
    if (!builder || !list) return kBUXStatusMissingArgument;
    uint32_t status = kBUXStatusOK;
    uint64_t count = list->count();
    for (uint64_t i = 0; status == kBUXStatusOK && i < count; ++i) {
        if (i) status = builder->appendWithChars(", ");
        DUVBTerm* term = list->fetchAtIndex(i);
        if (status == kBUXStatusOK && term) status = term->toStringBuilder(builder);
    }
    return status;
}

uint32_t DUVCPrototype::toStringBuilder(BUXCStringBuilder* builder) {
    if (!builder) return kBUXStatusMissingArgument;
    uint32_t status = builder->appendWithChars("(");
    if (status == kBUXStatusOK) status = DUVFPrototypeAppendList(builder, iEntryPoint);
    if (status == kBUXStatusOK) status = builder->appendWithChars(isCutting() ? ") ^ :- " : ") :- ");
    if (status == kBUXStatusOK) status = iPredicates->toStringBuilder(builder);
    if (status == kBUXStatusOK) status = builder->appendWithChars(";");
    return status;
}

BUXCString* DUVCPrototype::toString() {
    BUXCStringBuilder* builder = BUXCStringBuilder::builderWithCapacity(128);
    if (!builder || toStringBuilder(builder) != kBUXStatusOK) return nullptr;
    return builder->toString();
}

// --- coder form ---

bool DUVCPrototype::encodeWithCoder(BUXBEncoder* coder) {
    return coder && super::encodeWithCoder(coder) && coder->encodeObject(iEntryPoint) &&
           coder->encodeObject(iPredicates) && coder->encodeByte(iFlags);
}

DUVCPrototype* DUVCPrototype::initWithCoder(BUXBDecoder* coder) {
    if (!coder || !super::initWithCoder(coder)) return nullptr;
    BUXBObject* entryPoint = coder->decodeObject();
    BUXBObject* predicates = entryPoint ? coder->decodeObject() : nullptr;
    if (!entryPoint || !entryPoint->isSubclassOfClass(DUVCList::staticClass()) || !predicates ||
        !predicates->isSubclassOfClass(DUVCPredicates::staticClass())) {
        release();
        return nullptr;
    }
    uint8_t flags = 0;
    coder->decodeByte(&flags);
    iEntryPoint.reset(static_cast<DUVCList*>(entryPoint));
    iPredicates.reset(static_cast<DUVCPredicates*>(predicates));
    iFlags = flags;
    return this;
}

// --- entry point of a question ---

DUVCList* DUVFPrototypeMakeEntrypoint(DUVCPredicates* predicates) {
    if (!predicates) return nullptr;
    BUXCObjectMap* variables = BUXCObjectMap::mapWithCapacity(16);
    if (!variables) return nullptr;
    uint64_t count = predicates->count();
    for (uint64_t i = 0; i < count; ++i) {
        DUVCPredicate* goal = predicates->fetchAtIndex(i);
        if (!goal) continue;
        if (!DUVFCollectVariablesInList(variables, goal->terms())) return nullptr;
        if (DUVCFrame* frame = goal->ancillary()) {
            if (!DUVFCollectVariablesInFrame(variables, frame)) return nullptr;
        }
    }
    uint64_t found = variables->count();
    DUVCList* list = DUVCList::listWithCapacity(found);
    if (!list) return nullptr;
    for (uint64_t i = 0; i < found; ++i) {
        if (!list->terms()->store_atIndex(variables->fetchAtIndex(i), i)) return nullptr;
    }
    return list;
}
