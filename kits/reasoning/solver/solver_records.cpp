#include "reasoning/solver/solver_records.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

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

// Mixes one more word into a running hash.
uint32_t mix(uint32_t hash, uint32_t word) {
    hash ^= word;
    hash *= 0x9e3779b1u;
    return hash ^ (hash >> 15);
}

// Spreads every bit over the others before the slot is taken from the low bits, so that the high
// bits count too.
uint32_t spread(uint32_t hash) {
    hash ^= hash >> 16;
    hash *= 0x85ebca6bu;
    hash ^= hash >> 13;
    hash *= 0xc2b2ae35u;
    return hash ^ (hash >> 16);
}

// The set's own hash of a conclusion, made of the hashes its label and terms keep (computed once
// per term, and the terms of a conclusion are mostly shared ones), rather than the statement's
// hash, which feeds every byte of the label and terms again and which a conclusion handed on
// from level to level never needs otherwise. The same fact gives the same hash here: its label
// text is equal and its terms feed the same bytes to the statement's hash (a pair that is one fact
// only because the statement's hashes of different bytes collide may be sent twice; nothing is
// ever taken for a fact it is not, as sameness is still `isSameFactAs`).
uint32_t conclusionHash(DUVCStatement* statement) {
    DUVCList* terms = statement->terms();
    uint64_t n = terms->count();
    uint32_t hash = mix(statement->label()->hashCode(), static_cast<uint32_t>(n));
    for (uint64_t i = 0; i < n; ++i) {
        DUVBTerm* term = terms->fetchAtIndex(i);
        hash = mix(hash, term ? term->hashCode() : 0);
    }
    return spread(hash);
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
    uint32_t hash = conclusionHash(statement);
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
    // The statements lie anywhere in memory, and most are let go at a question's end, thousands at
    // a time: each statement, then its term list, then the list's slots are asked for ahead of the
    // releases (each step reads the line the step before it brought in).
    constexpr uint32_t kAhead = 4;
    for (uint32_t i = 0; i <= mask; ++i) {
        if (i + 3 * kAhead <= mask) {
            if (DUVCStatement* statement = slots[i + 3 * kAhead].mStatement) __builtin_prefetch(statement, 1);
        }
        if (i + 2 * kAhead <= mask) {
            if (DUVCStatement* statement = slots[i + 2 * kAhead].mStatement) __builtin_prefetch(statement->terms(), 1);
        }
        if (i + kAhead <= mask) {
            if (DUVCStatement* statement = slots[i + kAhead].mStatement) __builtin_prefetch(statement->terms()->terms(), 1);
        }
        if (slots[i].mStatement) slots[i].mStatement->release();
    }
    freeSlots(slots, (size_t(mask) + 1) * sizeof(Slot));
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
    try {
        // Most records hold a goal or two (a forward start, an incoming query with its rules).
        iGoals.reserve(4);
    } catch (const std::bad_alloc&) {
        return false;
    }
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
    if (!goal) return false;
    try {
        iGoals.push_back(BUXTRef<DUVCBFSolverGoal>::retain(goal));
    } catch (const std::bad_alloc&) {
        return false;
    }
    goal->iIndex = static_cast<uintptr_t>(iGoals.size() - 1);
    return true;
}

bool DUVCBFSolverQuery::appendEmptyGoal() {
    try {
        iGoals.emplace_back();
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void DUVCBFSolverQuery::emptyGoalAtIndex(uint64_t index) {
    if (index < iGoals.size()) iGoals[index] = nullptr;
}

double DUVCBFSolverQuery::stamp() const {
    return iQuery ? iQuery->stp() : iTimeStamp;
}

float DUVCBFSolverQuery::remainingTime() const {
    return DUVFComputeNextTTL(iTTL, stamp());
}

// --- goals ---

bool DUVCBFSolverGoal::makeParts(DUVCPrototype* rule) {
    if (!rule) return false;
    BUXCObjectTuple* slots = BUXCObjectTuple::alloc();
    if (slots) slots = slots->initWithCapacity(rule->predicates()->count());
    if (!slots) return false;
    iUnified = BUXTRef<BUXCObjectTuple>::adopt(slots);
    DUVCVariables* variables = DUVCVariables::alloc();
    // Room for four bindings keeps the table in one small block; a rule with more variables
    // grows it.
    if (variables) variables = variables->initWithCapacity(4);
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
    iStatement = other->iStatement;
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
                                                                         DUVCPrototype* rule) {
    if (!super::init() || !makeParts(rule)) {
        release();
        return nullptr;
    }
    iStatement.reset(statement);
    iOffset = iOrigin = static_cast<uintptr_t>(offset);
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
