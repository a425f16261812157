#include "reasoning/solver/solver_records.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "bux/object_memory.h"
#include "bux/toolbox.h"
#include "reasoning/terms/conversions.h"

BUX_IMPLEMENT_CLASS(DUVCBFSolverQuery);
BUX_IMPLEMENT_CLASS(DUVCBFSolverGoal, &BUXPCopyable);
BUX_IMPLEMENT_CLASS(DUVCBFSolverAction);

// --- conclusions sent ---

namespace {

// Tables of up to kBUXSmallBlockMax bytes come from the small-block lists, larger ones from the
// C library.
void* allocSlots(size_t bytes) {
    if (bytes > kBUXSmallBlockMax) return std::calloc(1, bytes);
    void* block = BUXFSmallBlockAlloc(bytes);
    if (block) std::memset(block, 0, bytes);
    return block;
}

void freeSlots(void* block, size_t bytes) {
    if (bytes > kBUXSmallBlockMax) {
        std::free(block);
    } else {
        BUXFSmallBlockFree(block, bytes);
    }
}

// A statement's hash folds each byte in by multiplication, which carries changes upward only:
// every bit is spread over the others before the slot is taken from the low bits, so that the
// high bits count too.
uint32_t spread(uint32_t hash) {
    hash ^= hash >> 16;
    hash *= 0x85ebca6bu;
    hash ^= hash >> 13;
    hash *= 0xc2b2ae35u;
    return hash ^ (hash >> 16);
}

}  // namespace

bool DUVTConclusionSet::grow() {
    uint32_t slots = iMask ? (iMask + 1) * 2 : 8;
    if (slots == 0 || slots > (UINT32_MAX / 2) / sizeof(Slot)) return false;
    auto* fresh = static_cast<Slot*>(allocSlots(size_t(slots) * sizeof(Slot)));
    if (!fresh) return false;
    uint32_t mask = slots - 1;
    if (iSlots) {
        for (uint32_t i = 0; i <= iMask; ++i) {
            if (!iSlots[i].mStatement) continue;
            uint32_t at = iSlots[i].mHash & mask;
            while (fresh[at].mStatement) at = (at + 1) & mask;
            fresh[at] = iSlots[i];
        }
        freeSlots(iSlots, (size_t(iMask) + 1) * sizeof(Slot));
    }
    iSlots = fresh;
    iMask = mask;
    return true;
}

bool DUVTConclusionSet::checkOrHold(DUVCStatement* statement, double margin) {
    if (!statement) return false;
    uint32_t hash = spread(statement->hashCode());
    if (iSlots) {
        for (uint32_t at = hash & iMask; iSlots[at].mStatement; at = (at + 1) & iMask) {
            Slot& slot = iSlots[at];
            if (slot.mHash != hash || !slot.mStatement->isSameFactAs(statement)) continue;
            float difference = std::fabs(slot.mStatement->value() - statement->value());
            if (margin > static_cast<double>(difference)) return true;
            statement->retain();
            slot.mStatement->release();
            slot.mStatement = statement;
            return false;
        }
    }
    if ((iCount + 1) * 2 > (iSlots ? iMask + 1 : 0) && !grow()) return false;
    uint32_t at = hash & iMask;
    while (iSlots[at].mStatement) at = (at + 1) & iMask;
    statement->retain();
    iSlots[at].mStatement = statement;
    iSlots[at].mHash = hash;
    ++iCount;
    return false;
}

void DUVTConclusionSet::clear() {
    Slot* slots = iSlots;
    uint32_t mask = iMask;
    iSlots = nullptr;
    iMask = 0;
    iCount = 0;
    if (!slots) return;
    for (uint32_t i = 0; i <= mask; ++i) {
        if (slots[i].mStatement) slots[i].mStatement->release();
    }
    freeSlots(slots, (size_t(mask) + 1) * sizeof(Slot));
}

// --- goal lists ---

bool DUVTBFSolverGoalList::append(DUVCBFSolverGoal* goal) {
    if (iCount == UINT32_MAX) return false;
    if (iCount == iCapacity) {
        uint32_t capacity = iCapacity <= 1 ? 4 : (iCapacity > UINT32_MAX / 2 ? UINT32_MAX : iCapacity * 2);
        if (size_t(capacity) > SIZE_MAX / sizeof(DUVCBFSolverGoal*)) return false;
        size_t bytes = size_t(capacity) * sizeof(DUVCBFSolverGoal*);
        DUVCBFSolverGoal** block;
        if (iCapacity <= 1) {
            block = static_cast<DUVCBFSolverGoal**>(BUXFSmallBlockAlloc(bytes));
            if (!block) return false;
            block[0] = iOne;
        } else {
            block = static_cast<DUVCBFSolverGoal**>(
                BUXFSmallBlockRealloc(iMany, size_t(iCapacity) * sizeof(DUVCBFSolverGoal*), bytes));
            if (!block) return false;
        }
        iMany = block;
        iCapacity = capacity;
    }
    if (goal) goal->retain();
    if (iCapacity <= 1)
        iOne = goal;
    else
        iMany[iCount] = goal;
    ++iCount;
    return true;
}

void DUVTBFSolverGoalList::empty(uint64_t index) {
    if (index >= iCount) return;
    DUVCBFSolverGoal*& slot = iCapacity <= 1 ? iOne : iMany[index];
    DUVCBFSolverGoal* goal = slot;
    slot = nullptr;
    if (goal) goal->release();
}

void DUVTBFSolverGoalList::clear() {
    // Taken out first: a goal's release never reaches its record, but stay consistent anyway.
    uint32_t count = iCount;
    uint32_t capacity = iCapacity;
    iCount = 0;
    iCapacity = 1;
    if (capacity <= 1) {
        DUVCBFSolverGoal* one = iOne;
        iOne = nullptr;
        if (count && one) one->release();
        return;
    }
    DUVCBFSolverGoal** many = iMany;
    iOne = nullptr;
    for (uint32_t i = 0; i < count; ++i)
        if (many[i]) many[i]->release();
    BUXFSmallBlockFree(many, size_t(capacity) * sizeof(DUVCBFSolverGoal*));
}

// --- records by GUID ---

uint32_t DUVTBFSolverQueryTable::hashOf(BUXCGuid* guid) {
    // A record's GUID counts up from its thread's base in its last eight bytes: both halves are
    // mixed so that every bit reaches the low bits the slot is taken from.
    uint64_t a = 0;
    uint64_t b = 0;
    std::memcpy(&a, guid->bytes(), 8);
    std::memcpy(&b, guid->bytes() + 8, 8);
    uint64_t h = (a ^ (b * 0x9e3779b97f4a7c15ull)) + (b >> 32);
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebull;
    h ^= h >> 31;
    return static_cast<uint32_t>(h);
}

void DUVTBFSolverQueryTable::letGo(DUVCBFSolverQuery* record) {
    record->iMarked = false;
    record->unfile();
    record->release();
}

void DUVTBFSolverQueryTable::freeTable(Slot* slots, uint32_t mask) {
    if (slots) freeSlots(slots, (size_t(mask) + 1) * sizeof(Slot));
}

DUVCBFSolverQuery* DUVTBFSolverQueryTable::fetch(BUXCGuid* guid) const {
    if (!guid || iCount == 0) return nullptr;
    uint32_t hash = hashOf(guid);
    for (uint32_t at = hash & iMask; iSlots[at].mRecord; at = (at + 1) & iMask) {
        const Slot& slot = iSlots[at];
        if (slot.mHash != hash) continue;
        BUXCGuid* held = slot.mRecord->iGuid.get();
        if (held == guid || std::memcmp(held->bytes(), guid->bytes(), 16) == 0) return slot.mRecord;
    }
    return nullptr;
}

void DUVTBFSolverQueryTable::place(DUVCBFSolverQuery* record, uint32_t hash) {
    uint32_t at = hash & iMask;
    while (iSlots[at].mRecord) at = (at + 1) & iMask;
    iSlots[at].mRecord = record;
    iSlots[at].mHash = hash;
}

bool DUVTBFSolverQueryTable::resize(uint32_t slots) {
    if (slots < 16 || slots > (UINT32_MAX / 2) / sizeof(Slot) + 1) return false;
    auto* fresh = static_cast<Slot*>(allocSlots(size_t(slots) * sizeof(Slot)));
    if (!fresh) return false;
    Slot* old = iSlots;
    uint32_t oldMask = iMask;
    iSlots = fresh;
    iMask = slots - 1;
    for (uint32_t i = 0; old && i <= oldMask; ++i)
        if (old[i].mRecord) place(old[i].mRecord, old[i].mHash);
    freeTable(old, oldMask);
    return true;
}

bool DUVTBFSolverQueryTable::store(DUVCBFSolverQuery* record) {
    if (!record || !record->iGuid) return false;
    BUXCGuid* guid = record->iGuid.get();
    uint32_t hash = hashOf(guid);
    for (uint32_t at = hash & iMask; iSlots && iSlots[at].mRecord; at = (at + 1) & iMask) {
        Slot& slot = iSlots[at];
        if (slot.mHash != hash) continue;
        DUVCBFSolverQuery* old = slot.mRecord;
        if (old != record && std::memcmp(old->iGuid->bytes(), guid->bytes(), 16) != 0) continue;
        if (old != record) {
            record->retain();
            slot.mRecord = record;
            letGo(old);
        }
        record->iFiled = true;
        return true;
    }
    if (size_t(iCount + 1) * 2 > (iSlots ? size_t(iMask) + 1 : 0) && !resize(iSlots ? (iMask + 1) * 2 : 16))
        return false;
    record->retain();
    place(record, hash);
    ++iCount;
    record->iFiled = true;
    return true;
}

void DUVTBFSolverQueryTable::remove(BUXCGuid* guid) {
    if (!guid || iCount == 0) return;
    uint32_t hash = hashOf(guid);
    uint32_t at = hash & iMask;
    for (;; at = (at + 1) & iMask) {
        DUVCBFSolverQuery* held = iSlots[at].mRecord;
        if (!held) return;
        if (iSlots[at].mHash == hash &&
            (held->iGuid.get() == guid || std::memcmp(held->iGuid->bytes(), guid->bytes(), 16) == 0))
            break;
    }
    DUVCBFSolverQuery* record = iSlots[at].mRecord;
    // Backward-shift deletion: each later record of the run moves into the hole when its home
    // does not lie (cyclically) between the hole and its place.
    uint32_t hole = at;
    for (uint32_t next = (hole + 1) & iMask; iSlots[next].mRecord; next = (next + 1) & iMask) {
        uint32_t home = iSlots[next].mHash & iMask;
        if (((next - home) & iMask) >= ((next - hole) & iMask)) {
            iSlots[hole] = iSlots[next];
            hole = next;
        }
    }
    iSlots[hole].mRecord = nullptr;
    --iCount;
    // A table that emptied out after a burst gives back most of its room.
    if (iMask + 1 > 64 && size_t(iCount) * 8 < size_t(iMask) + 1) resize((iMask + 1) / 2);
    // Only now, with the table consistent: the record may be the last hold on its GUID.
    letGo(record);
}

void DUVTBFSolverQueryTable::removeMarked() {
    // Marked records leave their slots; then every run is filed anew, starting after a free slot
    // (one exists: the table is at most half full), so that each record lands in its home or the
    // first free slot after it without the removed ones in between.
    std::vector<DUVCBFSolverQuery*> gone;
    uint32_t start = 0;
    for (uint32_t i = 0; i <= iMask; ++i) {
        DUVCBFSolverQuery* record = iSlots[i].mRecord;
        if (record && record->iMarked) {
            iSlots[i].mRecord = nullptr;
            --iCount;
            try {
                gone.push_back(record);
            } catch (const std::bad_alloc&) {
                letGo(record);
            }
        }
        if (!iSlots[i].mRecord) start = i;
    }
    for (uint32_t n = 0, i = (start + 1) & iMask; n < iMask; ++n, i = (i + 1) & iMask) {
        Slot slot = iSlots[i];
        if (!slot.mRecord) continue;
        iSlots[i].mRecord = nullptr;
        place(slot.mRecord, slot.mHash);
    }
    for (DUVCBFSolverQuery* record : gone) letGo(record);
}

void DUVTBFSolverQueryTable::clear() {
    drain([](DUVCBFSolverQuery*) {});
}

// --- query records ---

namespace {

// A record's GUID only has to differ from every other GUID in play: each thread draws one fresh
// GUID and counts up from it (in its last eight bytes), instead of drawing one per record, which
// costs several system calls each time.
void nextRecordGuid(uint8_t bytes[16]) {
    thread_local uint8_t tBase[16];
    thread_local uint64_t tCount = 0;
    if (tCount == 0) BUXFGenerateGuid(tBase);
    ++tCount;
    std::memcpy(bytes, tBase, 16);
    uint64_t low = 0;
    std::memcpy(&low, bytes + 8, sizeof low);
    low += tCount;
    std::memcpy(bytes + 8, &low, sizeof low);
}

}  // namespace

bool DUVCBFSolverQuery::makeParts() {
    uint8_t bytes[16];
    nextRecordGuid(bytes);
    BUXCGuid* guid = BUXCGuid::alloc();
    if (guid) guid = guid->initWithBytes(bytes);
    if (!guid) return false;
    iGuid = BUXTRef<BUXCGuid>::adopt(guid);
    iTimeStamp = BUXFNowInS();
    return true;
}

DUVCBFSolverQuery* DUVCBFSolverQuery::initWithPredicate(DUVCPredicate* predicate) {
    if (!super::init() || !makeParts()) {
        release();
        return nullptr;
    }
    iPredicate.reset(predicate);
    return this;
}

DUVCBFSolverQuery* DUVCBFSolverQuery::initWithContext(DUVCContext* context) {
    if (!super::init() || !makeParts()) {
        release();
        return nullptr;
    }
    iContext.reset(context);
    return this;
}

DUVCBFSolverQuery* DUVCBFSolverQuery::initWithQuery(DUVCQuery* query) {
    if (!super::init() || !makeParts()) {
        release();
        return nullptr;
    }
    iQuery.reset(query);
    if (query) {
        iPredicate.reset(query->predicate());
        iContext.reset(query->context());
    }
    return this;
}

bool DUVCBFSolverQuery::appendGoal(DUVCBFSolverGoal* goal) {
    if (!goal || !iGoals.append(goal)) return false;
    goal->iIndex = static_cast<uint32_t>(iGoals.count() - 1);
    return true;
}

bool DUVCBFSolverQuery::appendEmptyGoal() {
    return iGoals.append(nullptr);
}

void DUVCBFSolverQuery::emptyGoalAtIndex(uint64_t index) {
    iGoals.empty(index);
}

double DUVCBFSolverQuery::stamp() const {
    return iQuery ? iQuery->stp() : iTimeStamp;
}

float DUVCBFSolverQuery::remainingTime() const {
    return DUVFComputeNextTTL(iTTL, stamp());
}

// --- goals ---

static_assert(sizeof(void*) != 8 || sizeof(DUVCBFSolverGoal) <= 96, "a goal outgrew its 96 bytes");

bool DUVCBFSolverGoal::makeParts(DUVCPrototype* rule, uint32_t bindings) {
    if (!rule) return false;
    BUXCObjectTuple* slots = BUXCObjectTuple::alloc();
    if (slots) slots = slots->initWithCapacity(rule->predicates()->count());
    if (!slots) return false;
    iUnified = BUXTRef<BUXCObjectTuple>::adopt(slots);
    DUVCVariables* variables = DUVCVariables::alloc();
    // Room for four bindings (or for the rule's variables, when the caller counted them) keeps
    // the table in one small block; a rule with more variables grows it.
    if (variables) variables = variables->initWithCapacity(bindings ? bindings : 1);
    if (!variables) return false;
    iVariables = BUXTRef<DUVCVariables>::adopt(variables);
    iPrototype.reset(rule);
    return true;
}

void DUVCBFSolverGoal::revoke() {
    iPrototype = nullptr;
}

DUVCBFSolverGoal* DUVCBFSolverGoal::initWithCopy_deep(BUXBObject* source, bool) {
    if (!source || !source->isSubclassOfClass(staticClass()) || !super::init()) {
        release();
        return nullptr;
    }
    auto* other = static_cast<DUVCBFSolverGoal*>(source);
    BUXCObjectTuple* slots = BUXCObjectTuple::alloc();
    if (slots && other->iUnified) slots = slots->initWithCopy_deep(other->iUnified.get(), false);
    DUVCVariables* variables = DUVCVariables::alloc();
    if (variables && other->iVariables) variables = variables->initWithCopy_deep(other->iVariables.get(), false);
    if (!slots || !variables) {
        if (slots) slots->release();
        if (variables) variables->release();
        release();
        return nullptr;
    }
    iUnified = BUXTRef<BUXCObjectTuple>::adopt(slots);
    iVariables = BUXTRef<DUVCVariables>::adopt(variables);
    iPredicate = other->iPredicate;
    iFromStatement = other->iFromStatement;
    iPrototype = other->iPrototype;
    iHush = other->iHush;
    iOffset = other->iOffset;
    iOrigin = other->iOrigin;
    iForward = other->iForward;
    return this;
}

DUVCBFSolverGoal* DUVCBFSolverGoal::copy() {
    DUVCBFSolverGoal* goal = alloc();
    return goal ? BUXFAutorelease(goal->initWithCopy_deep(this, false)) : nullptr;
}

DUVCBFSolverGoal* DUVCBFSolverGoal::deepCopy() {
    return copy();
}

DUVCBFSolverGoal* DUVCBFSolverGoal::initWithStatement_offset_andPrototype(DUVCStatement* statement, uint64_t offset,
                                                                         DUVCPrototype* rule, uint32_t bindings) {
    if (!super::init() || !makeParts(rule, bindings)) {
        release();
        return nullptr;
    }
    if (offset >= rule->predicates()->count()) {
        release();
        return nullptr;
    }
    iFromStatement = statement != nullptr;
    iOrigin = static_cast<uint32_t>(offset);
    iOffset = iOrigin;
    iForward = offset == 0;
    iUnified->store_atIndex(statement, offset);
    return this;
}

DUVCBFSolverGoal* DUVCBFSolverGoal::initWithPredicate_context_andPrototype(DUVCPredicate* predicate, DUVCContext*,
                                                                          DUVCPrototype* rule) {
    if (!super::init() || !makeParts(rule)) {
        release();
        return nullptr;
    }
    iPredicate.reset(predicate);
    return this;
}

DUVCBFSolverGoal* DUVCBFSolverGoal::initWithContext_andPrototype(DUVCContext*, DUVCPrototype* rule) {
    if (!super::init() || !makeParts(rule)) {
        release();
        return nullptr;
    }
    return this;
}

// --- actions ---

DUVCBFSolverAction* DUVCBFSolverAction::initWithSubstrate_query_andFunction(DUVCSubstrate* substrate,
                                                                           DUVCQuery* query,
                                                                           DUVTPrimitiveFunction function) {
    if (!query || !super::init()) {
        release();
        return nullptr;
    }
    BUXCObjectDeque* deque = BUXCObjectDeque::alloc();
    if (deque) deque = deque->initWithCapacity(8);
    if (!deque) {
        release();
        return nullptr;
    }
    iStatements = BUXTRef<BUXCObjectDeque>::adopt(deque);
    iSubstrate = substrate;
    iQuery.reset(query);
    iFunction = function;
    return this;
}

DUVCBFSolverAction* DUVCBFSolverAction::actionWithSubstrate_query_andFunction(DUVCSubstrate* substrate,
                                                                             DUVCQuery* query,
                                                                             DUVTPrimitiveFunction function) {
    DUVCBFSolverAction* action = alloc();
    return action ? BUXFAutorelease(action->initWithSubstrate_query_andFunction(substrate, query, function))
                  : nullptr;
}

DUVCQuery* DUVCBFSolverAction::query() {
    BUXTObjectLockGuard guard(this);
    return iQuery.get();
}

BUXCObjectDeque* DUVCBFSolverAction::statements() {
    BUXTObjectLockGuard guard(this);
    return iStatements.get();
}

int32_t DUVCBFSolverAction::onExecutedBy_withAncillary(TUJCActiveScheduler*, BUXCDictionary*) {
    uint8_t flags = 0;
    BUXTObjectLockGuard guard(this);
    if (!iFunction) return static_cast<int32_t>(kBUXStatusFailure);
    return static_cast<int32_t>(iFunction(iSubstrate, nullptr, iQuery->predicate(), iStatements.get(), &flags));
}
