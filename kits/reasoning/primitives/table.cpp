// The primitive table, the volatiles and the constants, and the functions that register them.
#include "reasoning/primitives/table.h"

#include <cstdlib>
#include <ctime>

#include "bux/guid.h"
#include "bux/string.h"
#include "bux/toolbox.h"
#include "reasoning/primitives/arithmetic.h"
#include "reasoning/primitives/frames.h"
#include "reasoning/primitives/functors.h"
#include "reasoning/primitives/identity.h"
#include "reasoning/primitives/knowledge.h"
#include "reasoning/primitives/lists.h"
#include "reasoning/primitives/maths.h"
#include "reasoning/primitives/properties.h"
#include "reasoning/primitives/random.h"
#include "reasoning/primitives/ranges.h"
#include "reasoning/primitives/strings.h"
#include "reasoning/primitives/symbols.h"
#include "reasoning/primitives/time.h"
#include "reasoning/primitives/truth.h"
#include "reasoning/primitives/types.h"
#include "reasoning/terms/atoms.h"

// It shares the signature of the real primitives, so it can stand in any row of the table, and it
// reads none of its arguments.
uint32_t DUVFPrimitiveUnsupported(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*) {
    return kBUXStatusNotSupported;
}

namespace {

// Every built-in name in registration order. One row per line: a family replaces the
// placeholder of its own rows (and includes its header above).
const DUVTPrimitiveRow kPrimitiveRows[] = {
    {"peek", DUVFPrimitiveSelfPeek},
    {"poke", DUVFPrimitiveSelfPoke},
    {"forget", DUVFPrimitiveForget},
    {"define", DUVFPrimitiveDefine},
    {"revoke", DUVFPrimitiveRevoke},
    {"declare", DUVFPrimitivePublish},
    {"bundle", DUVFPrimitiveBundle},
    {"assert", DUVFPrimitiveAssert},
    {"whisper", DUVFPrimitiveSilentAssert},
    {"repeal", DUVFPrimitiveRepeal},
    {"change", DUVFPrimitiveChange},
    {"true", DUVFPrimitiveTrue},
    {"false", DUVFPrimitiveFalse},
    {"fuzz", DUVFPrimitiveFuzz},
    {"set", DUVFPrimitiveSet},
    {"set.if", DUVFPrimitiveSetIf},
    {"set.if.not", DUVFPrimitiveSetIfNot},
    {"now", DUVFPrimitiveNow},
    {"then", DUVFPrimitiveThen},
    {"break", DUVFPrimitiveBreak},
    {"break.not", DUVFPrimitiveBreakNot},
    {"hush", DUVFPrimitiveHush},
    {"gid.sym", DUVFPrimitiveGuidSym},
    {"gid.str", DUVFPrimitiveGuidStr},
    {"gid.make", DUVFPrimitiveGuidMake},
    {"is.atom", DUVFPrimitiveIsAtom},
    {"is.number", DUVFPrimitiveIsNumber},
    {"is.string", DUVFPrimitiveIsString},
    {"is.symbol", DUVFPrimitiveIsSymbol},
    {"is.binary", DUVFPrimitiveIsBinary},
    {"is.list", DUVFPrimitiveIsList},
    {"is.func", DUVFPrimitiveIsFunc},
    {"is.frame", DUVFPrimitiveIsFrame},
    {"is.range", DUVFPrimitiveIsRange},
    {"is.variable", DUVFPrimitiveIsVariable},
    {"is.final", DUVFPrimitiveIsFinal},
    {"is.escaper", DUVFPrimitiveIsEscaper},
    {"is.guid", DUVFPrimitiveIsGuid},
    {"are.same", DUVFPrimitiveAreSame},
    {"are.different", DUVFPrimitiveAreDifferent},
    {"boo.or", DUVFPrimitiveBoolOR},
    {"boo.xor", DUVFPrimitiveBoolXOR},
    {"boo.and", DUVFPrimitiveBoolAND},
    {"boo.not", DUVFPrimitiveBoolNOT},
    {"add", DUVFPrimitiveAdd},
    {"sub", DUVFPrimitiveSub},
    {"mul", DUVFPrimitiveMul},
    {"div", DUVFPrimitiveDiv},
    {"div.int", DUVFPrimitiveIntDiv},
    {"inv", DUVFPrimitiveInv},
    {"sum", DUVFPrimitiveSum},
    {"mod", DUVFPrimitiveMod},
    {"sim", DUVFPrimitiveSim},
    {"gt", DUVFPrimitiveGreater},
    {"lt", DUVFPrimitiveSmaller},
    {"gte", DUVFPrimitiveGreaterOrSame},
    {"lte", DUVFPrimitiveSmallerOrSame},
    {"eq", DUVFPrimitiveAreSame},
    {"neq", DUVFPrimitiveAreDifferent},
    {"cmp", DUVFPrimitiveCompare},
    {"aeq", DUVFPrimitiveAreAlmostSame},
    {"is.even", DUVFPrimitiveIsEven},
    {"is.odd", DUVFPrimitiveIsOdd},
    {"lst.make", DUVFPrimitiveListMake},
    {"lst.length", DUVFPrimitiveListLength},
    {"lst.member", DUVFPrimitiveListMember},
    {"lst.except", DUVFPrimitiveListExcept},
    {"lst.remove", DUVFPrimitiveListRemove},
    {"lst.head", DUVFPrimitiveListHead},
    {"lst.tail", DUVFPrimitiveListTail},
    {"lst.rest", DUVFPrimitiveListRest},
    {"lst.init", DUVFPrimitiveListInit},
    {"lst.empty", DUVFPrimitiveListEmpty},
    {"lst.item", DUVFPrimitiveListItem},
    {"lst.cat", DUVFPrimitiveListCat},
    {"lst.flip", DUVFPrimitiveListFlip},
    {"lst.diff", DUVFPrimitiveListDiff},
    {"lst.span", DUVFPrimitiveListSpan},
    {"lst.swap", DUVFPrimitiveListSwap},
    {"lst.incl", DUVFPrimitiveListIncl},
    {"lst.excl", DUVFPrimitiveListExcl},
    {"lst.join", DUVFPrimitiveListJoin},
    {"fun.length", DUVFPrimitiveFuncLength},
    {"fun.member", DUVFPrimitiveFuncMember},
    {"fun.label", DUVFPrimitiveFuncLabel},
    {"fun.terms", DUVFPrimitiveFuncTerms},
    {"fun.make", DUVFPrimitiveFuncMake},
    {"frm.make", DUVFPrimitiveFrameMake},
    {"frm.length", DUVFPrimitiveFrameLength},
    {"frm.fetch", DUVFPrimitiveFrameFetch},
    {"frm.store", DUVFPrimitiveFrameStore},
    {"frm.empty", DUVFPrimitiveFrameEmpty},
    {"frm.label", DUVFPrimitiveFrameLabel},
    {"frm.labels", DUVFPrimitiveFrameLabels},
    {"frm.values", DUVFPrimitiveFrameValues},
    {"frm.pairs", DUVFPrimitiveFrameSlots},
    {"frm.cat", DUVFPrimitiveFrameCat},
    {"frm.sub", DUVFPrimitiveFrameSub},
    {"rnd.rsnd", DUVFPrimitiveRandomRealSND},
    {"rnd.real", DUVFPrimitiveRandomReal},
    {"rnd.uint", DUVFPrimitiveRandomUint},
    {"rng.uint", DUVFPrimitiveRangeUint},
    {"rng.span", DUVFPrimitiveRangeSpan},
    {"rng.union", DUVFPrimitiveRangeUnion},
    {"rng.inter", DUVFPrimitiveRangeInter},
    {"rng.min", DUVFPrimitiveRangeMin},
    {"rng.max", DUVFPrimitiveRangeMax},
    {"rng.inc", DUVFPrimitiveRangeInc},
    {"rng.clamp", DUVFPrimitiveRangeClamp},
    {"str.cat", DUVFPrimitiveStringCat},
    {"str.tokenize", DUVFPrimitiveStringTokenize},
    {"str.tosym", DUVFPrimitiveStringSymbolize},
    {"str.length", DUVFPrimitiveStringLength},
    {"str.tolower", DUVFPrimitiveStringToLower},
    {"str.toupper", DUVFPrimitiveStringToUpper},
    {"str.tonum", DUVFPrimitiveStringToNumber},
    {"str.sub", DUVFPrimitiveStringSub},
    {"str.rest", DUVFPrimitiveStringRest},
    {"str.cmp", DUVFPrimitiveStringCmp},
    {"str.trim", DUVFPrimitiveStringTrim},
    {"str.trim.head", DUVFPrimitiveStringTrimHead},
    {"str.trim.tail", DUVFPrimitiveStringTrimTail},
    {"str.head", DUVFPrimitiveStringStartWith},
    {"str.tail", DUVFPrimitiveStringEndWith},
    {"str.flip", DUVFPrimitiveStringFlip},
    {"str.find", DUVFPrimitiveStringFind},
    {"str.swap", DUVFPrimitiveStringReplace},
    {"sym.sub", DUVFPrimitiveSymbolSub},
    {"sym.cat", DUVFPrimitiveSymbolCat},
    {"sym.cmp", DUVFPrimitiveSymbolCmp},
    {"mao.abs", DUVFPrimitiveMathAbs},
    {"mao.exp", DUVFPrimitiveMathExp},
    {"mao.floor", DUVFPrimitiveMathFloor},
    {"mao.ceil", DUVFPrimitiveMathCeil},
    {"mao.round", DUVFPrimitiveMathRound},
    {"mao.log", DUVFPrimitiveMathLog},
    {"mao.log10", DUVFPrimitiveMathLog10},
    {"mao.modf", DUVFPrimitiveMathModf},
    {"mao.pow", DUVFPrimitiveMathPow},
    {"mao.sqrt", DUVFPrimitiveMathSqrt},
    {"mao.sign", DUVFPrimitiveMathSign},
    {"tme.str", DUVFPrimitiveTimeStr},
    {"qor.lst", DUVFPrimitiveQorLst},
};

// Taken from the array itself, so the count that DUVFPrimitiveTable reports follows the rows
// without separate upkeep.
constexpr uint32_t kPrimitiveRowCount = sizeof(kPrimitiveRows) / sizeof(kPrimitiveRows[0]);
// Adding or dropping a row stops the build until this number is changed as well: a 144th row fails
// here. Only the number of rows is guarded, so a misspelt or repeated name still compiles.
static_assert(kPrimitiveRowCount == 143, "the table holds the 143 built-in names");

// Kept apart from DUVTPrimitiveRow because the function type differs: a volatile takes one object
// and returns its term directly, with no predicate, results deque or status.
struct VolatileRow {
    const char* mName;
    DUVTVolatileFunction mFunction;
};

// A volatile added here is registered by the loop in makeVolatiles without further changes. Its
// function must have the DUVTVolatileFunction signature, because callers get it back from the map
// as an untyped pointer.
const VolatileRow kVolatileRows[] = {
    {"rnd", DUVFVolatileRnd},
    {"now", DUVFVolatileNow},
    {"sym", DUVFVolatileSym},
    {"gui", DUVFVolatileGui},
    {"today", DUVFVolatileToday},
};

// A pointer map of the capacity, held for the caller.
BUXTRef<BUXCPointerMap> makeMap(uint64_t capacity) {
    // Allocation and initialization can each fail, and both failures end as an empty holder.
    // Callers therefore test the holder once, before the first store.
    BUXCPointerMap* map = BUXCPointerMap::alloc();
    return BUXTRef<BUXCPointerMap>::adopt(map ? map->initWithCapacity(capacity) : nullptr);
}

// Stores a value under a name made from C text; the store's status.
uint32_t storeNamed(BUXCPointerMap* map, const char* name, void* value) {
    // The key is a temporary owned by the holder, which gives up its reference on return whether
    // or not the store succeeded. A key that cannot be made is reported as kBUXStatusNoMemory and
    // the map stays as it was.
    BUXCString* key = BUXCString::alloc();
    BUXTRef<BUXCString> held = BUXTRef<BUXCString>::adopt(key ? key->initWithChars(name) : nullptr);
    if (!held) return kBUXStatusNoMemory;
    return map->store_forKey(value, held);
}

// Hands the map out and stores it in the globals under the key.
bool publishMap(BUXCDictionary* globals, BUXCString* key, const BUXTRef<BUXCPointerMap>& map, BUXCPointerMap** out) {
    // The globals must accept the map before it is handed out. When they are null or refuse it,
    // the caller's pointer is not written, so it must not be read after a false return.
    if (!globals || globals->storeObject_forKey(map.get(), key) != kBUXStatusOK) return false;
    if (out) {
        // The caller gets a reference of its own. The holder in the registering function drops its
        // reference on return, so without this retain the caller's pointer would depend on the
        // globals keeping the map alive. A caller passing a null out pointer takes no reference
        // and has nothing to release.
        map->retain();
        *out = map.get();
    }
    return true;
}

}  // namespace

// The rows are a constant array with static storage, so the pointer stays valid for the whole run
// and must not be freed. The count may be skipped by passing null, but a caller walking the rows
// needs it, because no end marker closes the array.
const DUVTPrimitiveRow* DUVFPrimitiveTable(uint32_t* count) {
    if (count) *count = kPrimitiveRowCount;
    return kPrimitiveRows;
}

// The map is filled while only this function holds it and published as the last step, so a reader
// of the globals does not meet it halfway through the loop. When publishing fails, the holder
// releases the map on the way out.
bool makePrimitives(BUXCDictionary* globals, BUXCPointerMap** map) {
    BUXTRef<BUXCPointerMap> primitives = makeMap(60);
    if (!primitives) return false;
    for (const DUVTPrimitiveRow& row : kPrimitiveRows) {
        // The map carries untyped pointers, so the function must be cast back to exactly
        // DUVTPrimitiveFunction before it is called. Names are the keys and functions may repeat:
        // "eq" and "are.same" both lead to DUVFPrimitiveAreSame, so a name cannot be recovered
        // from its function.
        storeNamed(primitives, row.mName, reinterpret_cast<void*>(row.mFunction));
    }
    return publishMap(globals, BUX_STR("builtins"), primitives, map);
}

// Follows the same order as makePrimitives: make, fill, publish. The two maps stay separate in the
// globals because their values have different function types.
bool makeVolatiles(BUXCDictionary* globals, BUXCPointerMap** map) {
    BUXTRef<BUXCPointerMap> volatiles = makeMap(30);
    if (!volatiles) return false;
    for (const VolatileRow& row : kVolatileRows) {
        // This pointer has to be cast back to DUVTVolatileFunction. Nothing stored beside it tells
        // it from a primitive, so the key under which the map was found in the globals decides the
        // type.
        storeNamed(volatiles, row.mName, reinterpret_cast<void*>(row.mFunction));
    }
    return publishMap(globals, BUX_STR("volatiles"), volatiles, map);
}

// The map belongs to the caller and is filled in place. If the second store fails, "true" remains
// in it, so a false return does not mean the map is unchanged.
bool makeConstants(BUXCObjectMap* constants) {
    if (!constants) return false;
    // The lock covers both stores, so a thread that takes the same lock cannot look in between
    // them. It must come after the null check, since the guard works on the map itself, and it is
    // let go on each return path.
    BUXTObjectLockGuard guard(constants);
    DUVCNumber* yes = DUVCNumber::numberWithBool(true);
    if (!yes || constants->store_forKey(yes, BUX_STR("true")) != kBUXStatusOK) return false;
    DUVCNumber* no = DUVCNumber::numberWithBool(false);
    if (!no || constants->store_forKey(no, BUX_STR("false")) != kBUXStatusOK) return false;
    return true;
}

// --- volatiles ---

DUVBTerm* DUVFVolatileRnd(BUXBObject*) { return DUVCNumber::numberWithReal(BUXFRandomDraw()); }

// The clock is read at every call, so two uses within one evaluation can give different numbers. A
// caller that needs one fixed moment has to keep the term.
DUVBTerm* DUVFVolatileNow(BUXBObject*) { return DUVCNumber::numberWithReal(BUXFNowInS()); }

// Two calls do not give the same symbol, so a caller that wants to mention it twice must hold on
// to the term.
DUVBTerm* DUVFVolatileSym(BUXBObject*) { return DUVCSymbol::symbol(); }

// The GUID and its text are each tested before use, so a failure at either step gives null and not
// a string without a value.
DUVBTerm* DUVFVolatileGui(BUXBObject*) {
    BUXCGuid* guid = BUXCGuid::staticGuid();
    BUXCString* text = guid ? guid->toString() : nullptr;
    return text ? DUVCString::stringWithValue(text) : nullptr;
}

DUVBTerm* DUVFVolatileToday(BUXBObject*) {
    // One reading of the clock feeds all six fields, so the date and the time of day cannot come
    // from different moments around midnight.
    time_t now = time(nullptr);
    struct tm local;
    // The reentrant form fills the local struct, whereas localtime would share one static buffer
    // between threads. It returns null when the time cannot be expressed as calendar fields.
    if (!localtime_r(&now, &local)) return nullptr;
    // The C library counts months from 0 and years from 1900, hence the two additions: tm_mon 2
    // and tm_year 100 print as 03 and 2000. With the month first, these texts do not sort in time
    // order across years.
    BUXCString* text = BUXCString::stringWithFormat("%02d-%02d-%04d %02d:%02d:%02d", local.tm_mon + 1, local.tm_mday,
                                                    local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
    return text ? DUVCString::stringWithValue(text) : nullptr;
}
