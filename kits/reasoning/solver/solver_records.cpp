// The solver's records: compact branches and climbs, the table of records by GUID, the records
// themselves, goals, offloaded actions, and compact starts with their table. A record's goal list
// is in solver_goal_list.cpp.

#include "reasoning/solver/solver_records.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <typeinfo>
#include <vector>

#include "bux/hash.h"
#include "bux/object_memory.h"
#include "bux/toolbox.h"
#include "reasoning/solver/solver_records_parts.h"
#include "reasoning/terms/conversions.h"

BUX_IMPLEMENT_CLASS(DUVCBFSolverQuery);
BUX_IMPLEMENT_CLASS(DUVCBFSolverGoal, &BUXPCopyable);
BUX_IMPLEMENT_CLASS(DUVCBFSolverAction);

// --- compact branches ---

DUVTBranchLayout::~DUVTBranchLayout() {
    for (uint32_t i = 0; i < mCount; ++i)
        if (mKeys[i]) mKeys[i]->release();
}

bool DUVTBranchLayout::sameAs(const DUVTBranchLayout& other) const {
    if (mCount != other.mCount) return false;
    for (uint32_t i = 0; i < mCount; ++i)
        if (mKeys[i] != other.mKeys[i] || mFrom[i] != other.mFrom[i]) return false;
    return true;
}

const DUVTBranchLayout* DUVCBFSolverQuery::layoutLike(const DUVTBranchLayout& wanted) {
    Rare* rare = makeRare();
    if (!rare) return nullptr;
    for (DUVTBranchLayout* layout = rare->mLayouts.get(); layout; layout = layout->mNext.get())
        if (layout->sameAs(wanted)) return layout;
    auto* made = new (std::nothrow) DUVTBranchLayout;
    if (!made) return nullptr;
    made->mCount = wanted.mCount;
    for (uint32_t i = 0; i < wanted.mCount; ++i) {
        made->mKeys[i] = wanted.mKeys[i];
        made->mKeys[i]->retain();
        made->mFrom[i] = wanted.mFrom[i];
    }
    made->mNext = std::move(rare->mLayouts);
    rare->mLayouts.reset(made);
    return made;
}

// --- climbs ---

DUVTBFSolverClimb* DUVTBFSolverClimb::make(uint32_t terms, uint32_t checks) {
    static_assert(alignof(DUVTBFSolverClimb) >= alignof(DUVBTerm*), "a climb's terms follow it aligned");
    if (terms > kMax || checks > kMax) return nullptr;
    // Nothing past the header is read before assign writes it.
    void* block = allocBytes(bytesFor(terms, checks));
    return block ? new (block) DUVTBFSolverClimb(terms, checks) : nullptr;
}

void DUVTBFSolverClimb::destroy(DUVTBFSolverClimb* climb) {
    if (!climb) return;
    DUVBTerm** held = climb->terms();
    for (uint32_t k = 0; k < climb->mCount; ++k)
        if (held[k]) held[k]->release();
    for (uint32_t c = 0; c < climb->mChecks; ++c) held[climb->mTermRoom + c]->release();
    size_t bytes = bytesFor(climb->mTermRoom, climb->mCheckRoom);
    climb->~DUVTBFSolverClimb();
    freeBytes(climb, bytes);
}

void DUVTBFSolverClimb::assign(DUVBTerm* const* terms, const uint8_t* from, uint32_t count,
                               DUVBTerm* const* checkTerms, const uint8_t* checkAt, uint32_t checks) {
    // The new terms are held before the old ones are let go of: they may be the same.
    for (uint32_t k = 0; k < count; ++k)
        if (terms[k]) terms[k]->retain();
    for (uint32_t c = 0; c < checks; ++c) checkTerms[c]->retain();
    DUVBTerm** held = this->terms();
    uint8_t* positions = bytes();
    for (uint32_t k = 0; k < mCount; ++k)
        if (held[k]) held[k]->release();
    for (uint32_t c = 0; c < mChecks; ++c) held[mTermRoom + c]->release();
    for (uint32_t k = 0; k < count; ++k) {
        held[k] = terms[k];
        positions[k] = from[k];
    }
    for (uint32_t c = 0; c < checks; ++c) {
        held[mTermRoom + c] = checkTerms[c];
        positions[mTermRoom + c] = checkAt[c];
    }
    mCount = static_cast<uint8_t>(count);
    mChecks = static_cast<uint8_t>(checks);
}

// --- records by GUID ---

uint32_t DUVTBFSolverQueryTable::hashOf(const uint8_t* guid) {
    // A record's GUID counts up from its thread's base in its last eight bytes: both halves are
    // mixed so that every bit reaches the low bits the slot is taken from.
    uint64_t a = 0;
    uint64_t b = 0;
    std::memcpy(&a, guid, 8);
    std::memcpy(&b, guid + 8, 8);
    uint64_t h = (a ^ (b * 0x9e3779b97f4a7c15ull)) + (b >> 32);
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebull;
    h ^= h >> 31;
    return static_cast<uint32_t>(h);
}

void DUVTBFSolverQueryTable::letGo(DUVCBFSolverQuery* record) {
    record->unfile();
    record->release();
}

DUVCBFSolverQuery* DUVTBFSolverQueryTable::fetchBytes(const uint8_t* guid) const {
    if (iIndex.empty()) return nullptr;
    uint32_t at = iIndex.find(hashOf(guid), [guid](DUVCBFSolverQuery* record) {
        return std::memcmp(record->iGuid->bytes(), guid, 16) == 0;
    });
    return at == iIndex.kNone ? nullptr : iIndex.valueAt(at);
}

bool DUVTBFSolverQueryTable::store(DUVCBFSolverQuery* record) {
    if (!record || !record->iGuid) return false;
    BUXCGuid* guid = record->iGuid.get();
    uint32_t hash = hashOf(guid->bytes());
    uint32_t at = iIndex.find(hash, [&](DUVCBFSolverQuery* old) {
        return old == record || std::memcmp(old->iGuid->bytes(), guid->bytes(), 16) == 0;
    });
    if (at != iIndex.kNone) {
        DUVCBFSolverQuery* old = iIndex.valueAt(at);
        if (old != record) {
            record->retain();
            iIndex.valueAt(at) = record;
            letGo(old);
        }
        record->iFiled = true;
        return true;
    }
    if (!iIndex.insert(hash, record)) return false;
    record->retain();
    record->iFiled = true;
    return true;
}

void DUVTBFSolverQueryTable::remove(BUXCGuid* guid) {
    if (!guid || iIndex.empty()) return;
    uint32_t at = iIndex.find(hashOf(guid->bytes()), [guid](DUVCBFSolverQuery* held) {
        return held->iGuid.get() == guid || std::memcmp(held->iGuid->bytes(), guid->bytes(), 16) == 0;
    });
    if (at == iIndex.kNone) return;
    DUVCBFSolverQuery* record = iIndex.valueAt(at);
    iIndex.eraseAt(at);
    // Only now, with the table consistent: the record may be the last hold on its GUID.
    letGo(record);
}

void DUVTBFSolverQueryTable::clear() {
    drain([](DUVCBFSolverQuery*) {});
}

// --- records ---

// A record's GUID only has to differ from every other GUID in play: each thread draws one fresh
// GUID and counts up from it (in its last eight bytes), instead of drawing one per record, which
// costs several system calls each time.
void DUVFBFSolverNextRecordGuid(uint8_t bytes[16]) {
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

// A deep recursion keeps a record per level: what few records need lives in their rare part.
static_assert(sizeof(void*) != 8 || sizeof(DUVCBFSolverQuery) <= 288, "a record outgrew its 288 bytes");

bool DUVCBFSolverQuery::makeParts(bool stamped) {
    uint8_t bytes[16];
    DUVFBFSolverNextRecordGuid(bytes);
    BUXCGuid* guid = BUXCGuid::alloc();
    if (guid) guid = guid->initWithBytes(bytes);
    if (!guid) return false;
    iGuid = BUXTRef<BUXCGuid>::adopt(guid);
    if (stamped) iTimeStamp = BUXFNowInS();
    return true;
}

DUVCBFSolverQuery* DUVCBFSolverQuery::initWithPredicate(DUVCPredicate* predicate) {
    if (!super::init() || !makeParts()) {
        release();
        return nullptr;
    }
    keep(kPredicate, predicate);
    return this;
}

DUVCBFSolverQuery* DUVCBFSolverQuery::initWithContext(DUVCContext* context) {
    if (!super::init() || !makeParts()) {
        release();
        return nullptr;
    }
    keep(kContext, context);
    return this;
}

DUVCBFSolverQuery* DUVCBFSolverQuery::initWithQuery(DUVCQuery* query) {
    // A record of a query counts its time from the query's stamp: its own is not read.
    if (!super::init() || !makeParts(!query)) {
        release();
        return nullptr;
    }
    keep(kQuery, query);
    return this;
}

DUVCBFSolverQuery* DUVCBFSolverQuery::initWithPredicate_guid_andStamp(DUVCPredicate* predicate, BUXCGuid* guid,
                                                                     double stamp) {
    if (!super::init() || !guid) {
        release();
        return nullptr;
    }
    iGuid.reset(guid);
    iTimeStamp = stamp;
    keep(kPredicate, predicate);
    return this;
}

bool DUVCBFSolverQuery::appendGoal(DUVCBFSolverGoal* goal) {
    if (!goal || !iGoals.append(goal)) return false;
    goal->setIndex(iGoals.count() - 1);
    return true;
}

void DUVCBFSolverQuery::emptyGoalAtIndex(uint64_t index) {
    iGoals.empty(index);
}

double DUVCBFSolverQuery::stamp() const {
    return iAnswers == kQuery ? static_cast<DUVCQuery*>(iWhat.get())->stp() : iTimeStamp;
}

float DUVCBFSolverQuery::remainingTime() const {
    return DUVFComputeNextTTL(iTTL, stamp());
}

// --- goals ---

static_assert(sizeof(void*) != 8 || sizeof(DUVCBFSolverGoal) <= 96, "a goal outgrew its 96 bytes");

bool DUVCBFSolverGoal::makeSlots(uint64_t count) {
    if (count > UINT16_MAX) return false;
    if (count > 1) {
        size_t bytes = static_cast<size_t>(count) * sizeof(DUVCStatement*);
        iAnswers = static_cast<DUVCStatement**>(BUXFSmallBlockAlloc(bytes));
        if (!iAnswers) return false;
        std::memset(static_cast<void*>(iAnswers), 0, bytes);
    } else {
        iOneAnswer = nullptr;
    }
    iSlotCount = static_cast<uint16_t>(count);
    return true;
}

void DUVCBFSolverGoal::storeAnswerAt(DUVCStatement* statement, uint64_t index) {
    if (index >= iSlotCount) return;
    DUVCStatement** slot = iSlotCount <= 1 ? &iOneAnswer : &iAnswers[index];
    DUVCStatement* old = *slot;
    if (statement) statement->retain();
    *slot = statement;
    if (old) old->release();
}

DUVCBFSolverGoal::~DUVCBFSolverGoal() {
    if (iSlotCount <= 1) {
        if (iOneAnswer) iOneAnswer->release();
        return;
    }
    for (uint16_t i = 0; i < iSlotCount; ++i)
        if (iAnswers[i]) iAnswers[i]->release();
    BUXFSmallBlockFree(iAnswers, static_cast<size_t>(iSlotCount) * sizeof(DUVCStatement*));
}

bool DUVCBFSolverGoal::makeParts(DUVCPrototype* rule, uint32_t bindings) {
    if (!rule) return false;
    if (!makeSlots(rule->predicates()->count())) return false;
    DUVCVariables* variables = DUVCVariables::alloc();
    // Room for four bindings (or for the rule's variables, when the caller counted them) keeps
    // the table in one small block; a rule with more variables grows it.
    if (variables) variables = variables->initWithCapacity(bindings ? bindings : 1);
    if (!variables) return false;
    // Every branch of the goal copies the table and substitutes its next premise: the unbound
    // variables substitution meets are made once for them all.
    variables->keepFreshVariables();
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
    DUVCVariables* variables = DUVCVariables::alloc();
    if (variables && other->iVariables) variables = variables->initWithCopy_deep(other->iVariables.get(), false);
    if (!variables || !makeSlots(other->iSlotCount)) {
        if (variables) variables->release();
        release();
        return nullptr;
    }
    for (uint16_t i = 0; i < iSlotCount; ++i) storeAnswerAt(other->answerAt(i), i);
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
    storeAnswerAt(statement, offset);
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

// --- compact starts ---

DUVTForwardWait* DUVTForwardWait::make(uint32_t bindings) {
    size_t bytes = sizeof(DUVTForwardWait) + size_t(bindings) * 2 * sizeof(BUXBObject*);
    void* block = allocBytes(bytes);
    if (!block) return nullptr;
    std::memset(block, 0, bytes);
    auto* wait = static_cast<DUVTForwardWait*>(block);
    wait->mBindings = static_cast<uint8_t>(bindings);
    return wait;
}

void DUVTForwardWait::destroy(DUVTForwardWait* wait) {
    if (!wait) return;
    if (wait->mStatement) wait->mStatement->release();
    BUXBObject** pairs = wait->pairs();
    for (uint32_t i = 0; i < 2u * wait->mBindings; ++i)
        if (pairs[i]) pairs[i]->release();
    freeBytes(wait, sizeof(DUVTForwardWait) + size_t(wait->mBindings) * 2 * sizeof(BUXBObject*));
}

namespace {

// A GUID's base and count (as nextRecordGuid makes them).
uint64_t guidBase(const uint8_t* guid) {
    uint64_t base = 0;
    std::memcpy(&base, guid, 8);
    return base;
}

uint64_t guidCount(const uint8_t* guid) {
    uint64_t count = 0;
    std::memcpy(&count, guid + 8, 8);
    return count;
}

// The most empty slots a start may add in front of the run or after it (a GUID far from every
// other start filed would otherwise take a slot for each count between).
constexpr uint64_t kForwardWaitGapMax = uint64_t(1) << 22;

// How much earlier than the last start queued a start may come due and still be queued behind it,
// and how much later than the first of a run it may come due and still join it (seconds). The
// deadlines of a forward closure's starts differ by the time stamps of their messages (a turn's
// time, read once for a burst of them): milliseconds, tens of them on a loaded machine. Expiry is
// looked at twice a second, so a start that comes due a fifth of a second late is not noticed.
constexpr double kDueSlack = 0.1;

}  // namespace

int64_t DUVTForwardWaitTable::slotOf(const uint8_t* guid) const {
    if (!guid || iCount == 0 || guidBase(guid) != iBase) return -1;
    uint64_t count = guidCount(guid);
    if (count < iFirst || count - iFirst >= iSlots.size()) return -1;
    return static_cast<int64_t>(count - iFirst);
}

DUVTForwardWait* DUVTForwardWaitTable::fetch(const uint8_t* guid) const {
    int64_t slot = slotOf(guid);
    return slot < 0 ? nullptr : iSlots[static_cast<size_t>(slot)];
}

bool DUVTForwardWaitTable::store(DUVTForwardWait* wait) {
    if (!wait) return false;
    uint64_t base = guidBase(wait->mGuid);
    uint64_t count = guidCount(wait->mGuid);
    try {
        if (iCount == 0) {
            iSlots.clear();
            iBase = base;
            iFirst = count;
            iSlots.push_back(wait);
            iCount = 1;
            return true;
        }
        if (base != iBase) return false;
        if (count < iFirst) {
            if (iFirst - count > kForwardWaitGapMax) return false;
            while (iFirst > count + 1) {
                iSlots.push_front(nullptr);
                --iFirst;
            }
            iSlots.push_front(wait);
            iFirst = count;
        } else {
            uint64_t at = count - iFirst;
            if (at < iSlots.size()) {
                if (iSlots[at]) return false;  // another entry has that GUID
                iSlots[at] = wait;
            } else {
                if (at - iSlots.size() > kForwardWaitGapMax) return false;
                while (iSlots.size() < at) iSlots.push_back(nullptr);
                iSlots.push_back(wait);
            }
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    ++iCount;
    return true;
}

DUVTForwardWait* DUVTForwardWaitTable::take(const uint8_t* guid) {
    int64_t slot = slotOf(guid);
    if (slot < 0 || !iSlots[static_cast<size_t>(slot)]) return nullptr;
    DUVTForwardWait* wait = iSlots[static_cast<size_t>(slot)];
    iSlots[static_cast<size_t>(slot)] = nullptr;
    --iCount;
    // The run starts and ends at a start kept.
    while (!iSlots.empty() && !iSlots.front()) {
        iSlots.pop_front();
        ++iFirst;
    }
    while (!iSlots.empty() && !iSlots.back()) iSlots.pop_back();
    return wait;
}

namespace {

struct LaterDue {
    template <class D>
    bool operator()(const D& a, const D& b) const {
        return a.mDue > b.mDue;
    }
};

}  // namespace

bool DUVTDueQueue::file(const uint8_t* guid, double due) {
    uint64_t base = guidBase(guid);
    uint64_t count = guidCount(guid);
    try {
        // The starts of one squib share a deadline, which their stamps and times to live give
        // back only within the rounding of a float: a start due a hair before the last one queued
        // waits behind it (expiry is looked at twice a second, and each start's own time decides).
        if (iDueInOrder.empty() || iDueInOrder.back().mDue - kDueSlack <= due) {
            if (!iDueInOrder.empty()) {
                Run& last = iDueInOrder.back();
                if (last.mBase == base && last.mCount + last.mLength == count && due <= last.mFirst + kDueSlack) {
                    ++last.mLength;
                    if (due > last.mDue) last.mDue = due;
                    return true;
                }
                if (due < last.mDue) due = last.mDue;
            }
            iDueInOrder.push_back(Run{due, due, base, count, 1});
            return true;
        }
        iDue.push_back(Due{due, base, count});
    } catch (const std::bad_alloc&) {
        return false;
    }
    std::push_heap(iDue.begin(), iDue.end(), LaterDue());
    return true;
}

bool DUVTDueQueue::take(double now, float grace, uint8_t* guid) {
    bool queued = !iDueInOrder.empty() && (iDue.empty() || iDueInOrder.front().mDue <= iDue.front().mDue);
    if (!queued && iDue.empty()) return false;
    double due = queued ? iDueInOrder.front().mDue : iDue.front().mDue;
    // A little early, as the records' queue: the start itself decides.
    if (!(now - due > static_cast<double>(grace) - 1e-3)) return false;
    if (queued) {
        Run& first = iDueInOrder.front();
        std::memcpy(guid, &first.mBase, 8);
        std::memcpy(guid + 8, &first.mCount, 8);
        ++first.mCount;
        if (--first.mLength == 0) iDueInOrder.pop_front();
    } else {
        std::memcpy(guid, &iDue.front().mBase, 8);
        std::memcpy(guid + 8, &iDue.front().mCount, 8);
        std::pop_heap(iDue.begin(), iDue.end(), LaterDue());
        iDue.pop_back();
    }
    return true;
}
