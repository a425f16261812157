#include "reasoning/terms/bindings.h"

#include <cinttypes>

#include "bux/log.h"
#include "bux/toolbox.h"
#include "reasoning/terms/term_support.h"

BUX_IMPLEMENT_CLASS(DUVCVariables, &BUXPEncodable, &BUXPCopyable);

using duv_terms::decodeObjectOfClass;
using duv_terms::failed;

DUVBTerm* DUVCVariables::fetchAtIndex_label(uint64_t index, BUXCString** key) const {
    BUXBObject* k = nullptr;
    BUXBObject* value = iTable->fetchAtIndex_key(index, &k);
    if (key) *key = value ? static_cast<BUXCString*>(k) : nullptr;
    return static_cast<DUVBTerm*>(value);
}

void DUVCVariables::dump() {
    BUXFLog("%" PRIx64 ":", iPinning);
    const uint64_t n = iTable->count();
    for (uint64_t i = 0; i < n; i++) {
        BUXCString* key = nullptr;
        DUVBTerm* term = fetchAtIndex_label(i, &key);
        BUXCString* text = term ? term->toString() : nullptr;
        BUXFLog("\t%s = %s", key ? key->chars() : "", text ? text->chars() : "");
    }
}

DUVCVariables* DUVCVariables::copy() {
    DUVCVariables* table = alloc();
    return table ? BUXFAutorelease(table->initWithCopy_deep(this, false)) : nullptr;
}

DUVCVariables* DUVCVariables::deepCopy() { return copy(); }

DUVCVariables* DUVCVariables::initWithCopy_deep(BUXBObject* source, bool) {
    if (!source || !source->isSubclassOfClass(staticClass())) return failed(this);
    DUVCVariables* other = static_cast<DUVCVariables*>(source);
    BUXCObjectMap* map = BUXCObjectMap::alloc();
    if (!map || !(map = map->initWithCopy_deep(other->iTable.get(), false))) return failed(this);
    iTable = BUXTRef<BUXCObjectMap>::adopt(map);
    iPinning = other->iPinning;
    return this;
}

bool DUVCVariables::encodeWithCoder(BUXBEncoder* coder) { return coder && coder->encodeObject(iTable.get()); }

DUVCVariables* DUVCVariables::initWithCoder(BUXBDecoder* coder) {
    BUXCObjectMap* map = decodeObjectOfClass<BUXCObjectMap>(coder);
    if (!map) return failed(this);
    // Keys are names and values terms; anything else is not a binding table.
    const uint64_t n = map->count();
    for (uint64_t i = 0; i < n; i++) {
        BUXBObject* key = nullptr;
        BUXBObject* value = map->fetchAtIndex_key(i, &key);
        if (!key || !key->isSubclassOfClass(BUXCString::staticClass()) || !DUVFIsTerm(value)) return failed(this);
    }
    iTable.reset(map);
    iPinning = BUXFRandomDrawUint();
    return this;
}

DUVCVariables* DUVCVariables::init() { return initWithCapacity(8); }

DUVCVariables* DUVCVariables::initWithCapacity(uint64_t n) {
    BUXCObjectMap* map = BUXCObjectMap::alloc();
    if (!map || !(map = map->initWithCapacity(n))) return failed(this);
    iTable = BUXTRef<BUXCObjectMap>::adopt(map);
    iPinning = BUXFRandomDrawUint();
    return this;
}

DUVCVariables* DUVCVariables::variables() {
    DUVCVariables* table = alloc();
    return table ? BUXFAutorelease(table->init()) : nullptr;
}

DUVCVariables* DUVCVariables::variablesWithCapacity(uint64_t n) {
    DUVCVariables* table = alloc();
    return table ? BUXFAutorelease(table->initWithCapacity(n)) : nullptr;
}
