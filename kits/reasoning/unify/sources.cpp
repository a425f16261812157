/*
 * Finds the values of constants and volatiles by label in two maps, either of which may be absent.
 * A constant is read under its map's lock and leaves with a reference of its own, which the free
 * function at the top trades for one owned by the release pool. A volatile has no stored value:
 * its map holds a function, which is called at each lookup.
 */
#include "reasoning/unify/sources.h"

#include "bux/object_map.h"
#include "bux/pointer_map.h"
#include "bux/string.h"
#include "reasoning/terms/variables.h"

BUX_IMPLEMENT_CLASS(DUVCTermMaps);

DUVBTerm* DUVFFetchConstantValue(DUVTTermSources* sources, DUVCConstant* constant) {
    if (!sources || !constant) return nullptr;
    BUXTRef<DUVBTerm> value = sources->constantValueForLabel(constant->label());
    return value ? BUXFAutorelease(value.detach()) : nullptr;
}

DUVCTermMaps* DUVCTermMaps::initWithConstants_volatiles(BUXCObjectMap* constants, BUXCPointerMap* volatiles) {
    iConstants.reset(constants);
    iVolatiles.reset(volatiles);
    return this;
}

DUVCTermMaps* DUVCTermMaps::mapsWithConstants_volatiles(BUXCObjectMap* constants, BUXCPointerMap* volatiles) {
    DUVCTermMaps* maps = alloc();
    return maps ? BUXFAutorelease(maps->initWithConstants_volatiles(constants, volatiles)) : nullptr;
}

BUXTRef<DUVBTerm> DUVCTermMaps::constantValueForLabel(BUXCString* label) {
    if (!iConstants || !label) return nullptr;
    BUXTObjectLockGuard guard(iConstants.get());
    BUXBObject* value = iConstants->fetchForKey(label);
    if (!value || !DUVFIsTerm(value)) return nullptr;
    // The reference is taken while the guard still holds the lock, so a writer replacing the entry
    // cannot free the term in between.
    return BUXTRef<DUVBTerm>::retain(static_cast<DUVBTerm*>(value));
}

DUVBTerm* DUVCTermMaps::volatileValueForLabel(BUXCString* label) {
    if (!iVolatiles || !label) return nullptr;
    auto function = reinterpret_cast<DUVTVolatileFunction>(iVolatiles->fetchForKey(label));
    if (!function) return nullptr;
    return function(iOwner ? iOwner : this);
}
