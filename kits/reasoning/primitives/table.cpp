// The primitive table, the volatiles and the constants, and the functions that register them.
#include "reasoning/primitives/table.h"

#include <cstdlib>
#include <ctime>

#include "bux/guid.h"
#include "bux/string.h"
#include "bux/toolbox.h"
#include "reasoning/terms/atoms.h"

uint32_t DUVFPrimitiveUnsupported(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*) {
    return kBUXStatusNotSupported;
}

namespace {

// Every built-in name in registration order. One row per line: a family replaces the
// placeholder of its own rows (and includes its header above).
const DUVTPrimitiveRow kPrimitiveRows[] = {
    {"peek", DUVFPrimitiveUnsupported},
    {"poke", DUVFPrimitiveUnsupported},
    {"forget", DUVFPrimitiveUnsupported},
    {"define", DUVFPrimitiveUnsupported},
    {"revoke", DUVFPrimitiveUnsupported},
    {"declare", DUVFPrimitiveUnsupported},
    {"bundle", DUVFPrimitiveUnsupported},
    {"assert", DUVFPrimitiveUnsupported},
    {"whisper", DUVFPrimitiveUnsupported},
    {"repeal", DUVFPrimitiveUnsupported},
    {"change", DUVFPrimitiveUnsupported},
    {"true", DUVFPrimitiveUnsupported},
    {"false", DUVFPrimitiveUnsupported},
    {"fuzz", DUVFPrimitiveUnsupported},
    {"set", DUVFPrimitiveUnsupported},
    {"set.if", DUVFPrimitiveUnsupported},
    {"set.if.not", DUVFPrimitiveUnsupported},
    {"now", DUVFPrimitiveUnsupported},
    {"then", DUVFPrimitiveUnsupported},
    {"break", DUVFPrimitiveUnsupported},
    {"break.not", DUVFPrimitiveUnsupported},
    {"hush", DUVFPrimitiveUnsupported},
    {"gid.sym", DUVFPrimitiveUnsupported},
    {"gid.str", DUVFPrimitiveUnsupported},
    {"gid.make", DUVFPrimitiveUnsupported},
    {"is.atom", DUVFPrimitiveUnsupported},
    {"is.number", DUVFPrimitiveUnsupported},
    {"is.string", DUVFPrimitiveUnsupported},
    {"is.symbol", DUVFPrimitiveUnsupported},
    {"is.binary", DUVFPrimitiveUnsupported},
    {"is.list", DUVFPrimitiveUnsupported},
    {"is.func", DUVFPrimitiveUnsupported},
    {"is.frame", DUVFPrimitiveUnsupported},
    {"is.range", DUVFPrimitiveUnsupported},
    {"is.variable", DUVFPrimitiveUnsupported},
    {"is.final", DUVFPrimitiveUnsupported},
    {"is.escaper", DUVFPrimitiveUnsupported},
    {"is.guid", DUVFPrimitiveUnsupported},
    {"are.same", DUVFPrimitiveUnsupported},
    {"are.different", DUVFPrimitiveUnsupported},
    {"boo.or", DUVFPrimitiveUnsupported},
    {"boo.xor", DUVFPrimitiveUnsupported},
    {"boo.and", DUVFPrimitiveUnsupported},
    {"boo.not", DUVFPrimitiveUnsupported},
    {"add", DUVFPrimitiveUnsupported},
    {"sub", DUVFPrimitiveUnsupported},
    {"mul", DUVFPrimitiveUnsupported},
    {"div", DUVFPrimitiveUnsupported},
    {"div.int", DUVFPrimitiveUnsupported},
    {"inv", DUVFPrimitiveUnsupported},
    {"sum", DUVFPrimitiveUnsupported},
    {"mod", DUVFPrimitiveUnsupported},
    {"sim", DUVFPrimitiveUnsupported},
    {"gt", DUVFPrimitiveUnsupported},
    {"lt", DUVFPrimitiveUnsupported},
    {"gte", DUVFPrimitiveUnsupported},
    {"lte", DUVFPrimitiveUnsupported},
    {"eq", DUVFPrimitiveUnsupported},
    {"neq", DUVFPrimitiveUnsupported},
    {"cmp", DUVFPrimitiveUnsupported},
    {"aeq", DUVFPrimitiveUnsupported},
    {"is.even", DUVFPrimitiveUnsupported},
    {"is.odd", DUVFPrimitiveUnsupported},
    {"lst.make", DUVFPrimitiveUnsupported},
    {"lst.length", DUVFPrimitiveUnsupported},
    {"lst.member", DUVFPrimitiveUnsupported},
    {"lst.except", DUVFPrimitiveUnsupported},
    {"lst.remove", DUVFPrimitiveUnsupported},
    {"lst.head", DUVFPrimitiveUnsupported},
    {"lst.tail", DUVFPrimitiveUnsupported},
    {"lst.rest", DUVFPrimitiveUnsupported},
    {"lst.init", DUVFPrimitiveUnsupported},
    {"lst.empty", DUVFPrimitiveUnsupported},
    {"lst.item", DUVFPrimitiveUnsupported},
    {"lst.cat", DUVFPrimitiveUnsupported},
    {"lst.flip", DUVFPrimitiveUnsupported},
    {"lst.diff", DUVFPrimitiveUnsupported},
    {"lst.span", DUVFPrimitiveUnsupported},
    {"lst.swap", DUVFPrimitiveUnsupported},
    {"lst.incl", DUVFPrimitiveUnsupported},
    {"lst.excl", DUVFPrimitiveUnsupported},
    {"lst.join", DUVFPrimitiveUnsupported},
    {"fun.length", DUVFPrimitiveUnsupported},
    {"fun.member", DUVFPrimitiveUnsupported},
    {"fun.label", DUVFPrimitiveUnsupported},
    {"fun.terms", DUVFPrimitiveUnsupported},
    {"fun.make", DUVFPrimitiveUnsupported},
    {"frm.make", DUVFPrimitiveUnsupported},
    {"frm.length", DUVFPrimitiveUnsupported},
    {"frm.fetch", DUVFPrimitiveUnsupported},
    {"frm.store", DUVFPrimitiveUnsupported},
    {"frm.empty", DUVFPrimitiveUnsupported},
    {"frm.label", DUVFPrimitiveUnsupported},
    {"frm.labels", DUVFPrimitiveUnsupported},
    {"frm.values", DUVFPrimitiveUnsupported},
    {"frm.pairs", DUVFPrimitiveUnsupported},
    {"frm.cat", DUVFPrimitiveUnsupported},
    {"frm.sub", DUVFPrimitiveUnsupported},
    {"rnd.rsnd", DUVFPrimitiveUnsupported},
    {"rnd.real", DUVFPrimitiveUnsupported},
    {"rnd.uint", DUVFPrimitiveUnsupported},
    {"rng.uint", DUVFPrimitiveUnsupported},
    {"rng.span", DUVFPrimitiveUnsupported},
    {"rng.union", DUVFPrimitiveUnsupported},
    {"rng.inter", DUVFPrimitiveUnsupported},
    {"rng.min", DUVFPrimitiveUnsupported},
    {"rng.max", DUVFPrimitiveUnsupported},
    {"rng.inc", DUVFPrimitiveUnsupported},
    {"rng.clamp", DUVFPrimitiveUnsupported},
    {"str.cat", DUVFPrimitiveUnsupported},
    {"str.tokenize", DUVFPrimitiveUnsupported},
    {"str.tosym", DUVFPrimitiveUnsupported},
    {"str.length", DUVFPrimitiveUnsupported},
    {"str.tolower", DUVFPrimitiveUnsupported},
    {"str.toupper", DUVFPrimitiveUnsupported},
    {"str.tonum", DUVFPrimitiveUnsupported},
    {"str.sub", DUVFPrimitiveUnsupported},
    {"str.rest", DUVFPrimitiveUnsupported},
    {"str.cmp", DUVFPrimitiveUnsupported},
    {"str.trim", DUVFPrimitiveUnsupported},
    {"str.trim.head", DUVFPrimitiveUnsupported},
    {"str.trim.tail", DUVFPrimitiveUnsupported},
    {"str.head", DUVFPrimitiveUnsupported},
    {"str.tail", DUVFPrimitiveUnsupported},
    {"str.flip", DUVFPrimitiveUnsupported},
    {"str.find", DUVFPrimitiveUnsupported},
    {"str.swap", DUVFPrimitiveUnsupported},
    {"sym.sub", DUVFPrimitiveUnsupported},
    {"sym.cat", DUVFPrimitiveUnsupported},
    {"sym.cmp", DUVFPrimitiveUnsupported},
    {"mao.abs", DUVFPrimitiveUnsupported},
    {"mao.exp", DUVFPrimitiveUnsupported},
    {"mao.floor", DUVFPrimitiveUnsupported},
    {"mao.ceil", DUVFPrimitiveUnsupported},
    {"mao.round", DUVFPrimitiveUnsupported},
    {"mao.log", DUVFPrimitiveUnsupported},
    {"mao.log10", DUVFPrimitiveUnsupported},
    {"mao.modf", DUVFPrimitiveUnsupported},
    {"mao.pow", DUVFPrimitiveUnsupported},
    {"mao.sqrt", DUVFPrimitiveUnsupported},
    {"mao.sign", DUVFPrimitiveUnsupported},
    {"tme.str", DUVFPrimitiveUnsupported},
    {"qor.lst", DUVFPrimitiveUnsupported},
};

constexpr uint32_t kPrimitiveRowCount = sizeof(kPrimitiveRows) / sizeof(kPrimitiveRows[0]);
static_assert(kPrimitiveRowCount == 143, "the table holds the 143 built-in names");

struct VolatileRow {
    const char* mName;
    DUVTVolatileFunction mFunction;
};

const VolatileRow kVolatileRows[] = {
    {"rnd", DUVFVolatileRnd},
    {"now", DUVFVolatileNow},
    {"sym", DUVFVolatileSym},
    {"gui", DUVFVolatileGui},
    {"today", DUVFVolatileToday},
};

// A pointer map of the capacity, held for the caller.
BUXTRef<BUXCPointerMap> makeMap(uint64_t capacity) {
    BUXCPointerMap* map = BUXCPointerMap::alloc();
    return BUXTRef<BUXCPointerMap>::adopt(map ? map->initWithCapacity(capacity) : nullptr);
}

// Stores a value under a name made from C text; the store's status.
uint32_t storeNamed(BUXCPointerMap* map, const char* name, void* value) {
    BUXCString* key = BUXCString::alloc();
    BUXTRef<BUXCString> held = BUXTRef<BUXCString>::adopt(key ? key->initWithChars(name) : nullptr);
    if (!held) return kBUXStatusNoMemory;
    return map->store_forKey(value, held);
}

// Hands the map out and stores it in the globals under the key.
bool publishMap(BUXCDictionary* globals, BUXCString* key, const BUXTRef<BUXCPointerMap>& map, BUXCPointerMap** out) {
    if (!globals || globals->storeObject_forKey(map.get(), key) != kBUXStatusOK) return false;
    if (out) {
        map->retain();
        *out = map.get();
    }
    return true;
}

}  // namespace

const DUVTPrimitiveRow* DUVFPrimitiveTable(uint32_t* count) {
    if (count) *count = kPrimitiveRowCount;
    return kPrimitiveRows;
}

bool makePrimitives(BUXCDictionary* globals, BUXCPointerMap** map) {
    BUXTRef<BUXCPointerMap> primitives = makeMap(60);
    if (!primitives) return false;
    for (const DUVTPrimitiveRow& row : kPrimitiveRows) {
        storeNamed(primitives, row.mName, reinterpret_cast<void*>(row.mFunction));
    }
    return publishMap(globals, BUX_STR("builtins"), primitives, map);
}

bool makeVolatiles(BUXCDictionary* globals, BUXCPointerMap** map) {
    BUXTRef<BUXCPointerMap> volatiles = makeMap(30);
    if (!volatiles) return false;
    for (const VolatileRow& row : kVolatileRows) {
        storeNamed(volatiles, row.mName, reinterpret_cast<void*>(row.mFunction));
    }
    return publishMap(globals, BUX_STR("volatiles"), volatiles, map);
}

bool makeConstants(BUXCObjectMap* constants) {
    if (!constants) return false;
    BUXTObjectLockGuard guard(constants);
    DUVCNumber* yes = DUVCNumber::numberWithBool(true);
    if (!yes || constants->store_forKey(yes, BUX_STR("true")) != kBUXStatusOK) return false;
    DUVCNumber* no = DUVCNumber::numberWithBool(false);
    if (!no || constants->store_forKey(no, BUX_STR("false")) != kBUXStatusOK) return false;
    return true;
}

// --- volatiles ---

DUVBTerm* DUVFVolatileRnd(BUXBObject*) { return DUVCNumber::numberWithReal(BUXFRandomDraw()); }

DUVBTerm* DUVFVolatileNow(BUXBObject*) { return DUVCNumber::numberWithReal(BUXFNowInS()); }

DUVBTerm* DUVFVolatileSym(BUXBObject*) { return DUVCSymbol::symbol(); }

DUVBTerm* DUVFVolatileGui(BUXBObject*) {
    BUXCGuid* guid = BUXCGuid::staticGuid();
    BUXCString* text = guid ? guid->toString() : nullptr;
    return text ? DUVCString::stringWithValue(text) : nullptr;
}

DUVBTerm* DUVFVolatileToday(BUXBObject*) {
    time_t now = time(nullptr);
    struct tm local;
    if (!localtime_r(&now, &local)) return nullptr;
    BUXCString* text = BUXCString::stringWithFormat("%02d-%02d-%04d %02d:%02d:%02d", local.tm_mon + 1, local.tm_mday,
                                                    local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
    return text ? DUVCString::stringWithValue(text) : nullptr;
}
