/*
 * Keeps a set of knowledges in an array of slots and answers which facts and rules they hold. A
 * slot pairs a knowledge with two search aids built from its statements: a fact table keyed by
 * statement hash and catalogs keyed by term position. The knowledge's own deque stays the
 * authority, and mFiled records how many of its statements the aids were built for, so fact
 * lookups first go through syncSlot, which rebuilds a slot whose count has moved. Either aid may
 * be missing when memory runs out, and the search then falls back to the deque. Emptied slots stay
 * in place for reuse, so loops run over mWidth and skip slots without a knowledge. The counter
 * iLayout goes up when slots or catalogs are moved, built or dropped.
 */
#include "reasoning/knowledge/knowledge_base.h"
#include "reasoning/knowledge/knowledge_base_parts.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "bux/coder.h"
#include "reasoning/terms/bindings.h"
#include "reasoning/terms/variables.h"
#include "reasoning/unify/unify.h"

BUX_IMPLEMENT_CLASS(DUVCKnowledgeBase, &BUXPEncodable);

using duv_knowledge_base::makeTable;
using duv_knowledge_base::statementAt;

namespace {

// --- fact tables: statement hash -> the statements of that hash in the knowledge's order
// (several facts of one hash, or one fact held twice) ---

bool factsAdd(DUVTStatementTable* facts, DUVCStatement* statement) {
    return facts->add(statement->hashCode(), statement, 0);
}

void factsRemove(DUVTStatementTable* facts, DUVCStatement* statement) { facts->remove(statement->hashCode(), statement); }

// The first statement of an entry that is the same fact as s.
DUVCStatement* factsFind(DUVTStatementTable* facts, DUVCStatement* statement) {
    // The hash only narrows the search to one bucket; different facts can share a hash, so
    // isSameFactAs decides. With no bucket the count is taken as zero and the loop does not run.
    const DUVTCatalogBucket* bucket = facts->find(statement->hashCode());
    for (uint64_t i = 0, n = bucket ? bucket->count() : 0; i < n; ++i) {
        if (bucket->fetchAtIndex(i)->isSameFactAs(statement)) return bucket->fetchAtIndex(i);
    }
    return nullptr;
}

bool factsHoldsObject(DUVTStatementTable* facts, DUVCStatement* statement) {
    const DUVTCatalogBucket* bucket = facts->find(statement->hashCode());
    return bucket && bucket->containsStatement(statement);
}

// --- repealing by pattern ---

struct PatternRepeal {
    DUVTTermSources* substrate;
    DUVCStatement* pattern;
    // Scratch bindings for one candidate at a time, shared by the whole repeal to spare an
    // allocation per statement.
    DUVCVariables* table;
    // Receives the statements taken out of a deque, so that repeal can unfile them from the fact
    // table and the catalogs afterwards.
    BUXCObjectDeque* removed;
};

// Answers true for a statement that the deque should drop. Noting the statement in `removed` comes
// last, after the match is certain, because repeal unfiles and subtracts from mFiled exactly what
// is noted there.
bool matchesPattern(BUXBObject* object, void* context) {
    auto* repeal = static_cast<PatternRepeal*>(context);
    auto* candidate = static_cast<DUVCStatement*>(object);
    DUVCList* terms = repeal->pattern->terms();
    // A pattern only removes statements with as many terms as it has.
    if (candidate->terms()->count() != terms->count()) return false;
    // Bindings left by the previous candidate, even one that failed halfway, would otherwise
    // constrain this one: a variable bound to one symbol there could not match another symbol
    // here.
    repeal->table->clear();
    if (!DUVFUnifyLists(repeal->substrate, terms, candidate->terms(), repeal->table)) return false;
    // A statement that cannot be noted for its catalogs stays where it is.
    return repeal->removed->append(candidate) == kBUXStatusOK;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Life cycle

DUVCKnowledgeBase* DUVCKnowledgeBase::initWithCapacity(uint64_t n) {
    // The range check comes before the cast, so a count above UINT32_MAX is refused instead of
    // being cut short. A count of zero allocates nothing, and append makes the first slot later.
    // On failure the object releases itself, so the caller must not use the pointer it called on.
    if (!super::init() || n > UINT32_MAX || (n && !growKnowledges(static_cast<uint32_t>(n)))) {
        release();
        return nullptr;
    }
    return this;
}

DUVCKnowledgeBase* DUVCKnowledgeBase::init() { return initWithCapacity(1); }

DUVCKnowledgeBase* DUVCKnowledgeBase::base() {
    DUVCKnowledgeBase* base = alloc();
    base = base ? base->init() : nullptr;
    return base ? BUXFAutorelease(base) : nullptr;
}

DUVCKnowledgeBase* DUVCKnowledgeBase::initWithKnowledge(DUVCKnowledge* knowledge) {
    // A failed init has already released the object, so only a failed append needs the release
    // below. A null knowledge fails there too.
    if (!init()) return nullptr;
    if (!append(knowledge)) {
        release();
        return nullptr;
    }
    return this;
}

DUVCKnowledgeBase* DUVCKnowledgeBase::baseWithKnowledge(DUVCKnowledge* knowledge) {
    DUVCKnowledgeBase* base = alloc();
    base = base ? base->initWithKnowledge(knowledge) : nullptr;
    return base ? BUXFAutorelease(base) : nullptr;
}

// Gives up what the slot owns and resets it to the empty state that append looks for. The count in
// iKnowledges is left to the caller, which must lower it when the base lives on.
void DUVCKnowledgeBase::clearSlot(DUVTKnowledgeBaseSlot* slot) {
    ++iLayout;
    if (slot->mCatalogs) slot->mCatalogs->release();
    delete slot->mFacts;
    if (slot->mKnowledge) slot->mKnowledge->release();
    *slot = DUVTKnowledgeBaseSlot{};
}

void DUVCKnowledgeBase::dealloc() {
    // Goes by width, not count, since filled slots may lie beyond empty ones; an empty slot has
    // nothing to release.
    for (uint32_t i = 0; i < iKnowledges.mWidth; ++i) clearSlot(&iKnowledges.mArray[i]);
    std::free(iKnowledges.mArray);
    std::free(iIndexes.mArray);
    iKnowledges = {};
    iIndexes = {};
    iProbe = nullptr;
    super::dealloc();
}

// Widens the slot array; the width must not be below the current one. The fields change only after
// realloc succeeds, so a failure leaves the old array in use. Success may move the slots, which
// makes slot pointers taken earlier stale.
bool DUVCKnowledgeBase::growKnowledges(uint32_t width) {
    size_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<size_t>(width), sizeof(DUVTKnowledgeBaseSlot), &bytes)) return false;
    auto* grown = static_cast<DUVTKnowledgeBaseSlot*>(std::realloc(iKnowledges.mArray, bytes));
    if (!grown) return false;
    ++iLayout;
    // The tail that realloc adds is uninitialised, and append and clearSlot both rely on null
    // pointers in an empty slot.
    for (uint32_t i = iKnowledges.mWidth; i < width; ++i) grown[i] = DUVTKnowledgeBaseSlot{};
    iKnowledges.mArray = grown;
    iKnowledges.mWidth = width;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Filing statements in a slot

bool DUVCKnowledgeBase::buildCatalog(DUVTKnowledgeBaseSlot* slot, uint32_t position) {
    // Builds the catalog of one term position from all the statements of the slot's knowledge. The
    // slot must hold a knowledge, and mFiled is not touched.
    ++iLayout;
    if (!slot->mCatalogs) {
        BUXCObjectTable* table = BUXCObjectTable::alloc();
        slot->mCatalogs = table ? table->initWithCapacity(1) : nullptr;
        if (!slot->mCatalogs) return false;
    }
    DUVCCatalog* catalog = DUVCCatalog::alloc();
    catalog = catalog ? catalog->initWithIndex(position) : nullptr;
    // The reference from alloc passes to `held`, which gives it up on each way out of the method.
    BUXTRef<DUVCCatalog> held = BUXTRef<DUVCCatalog>::adopt(catalog);
    // A catalog that does not hold every statement would hide some, so a failure leaves none.
    if (!held || slot->mCatalogs->store_forKey(held, position) != kBUXStatusOK ||
        !held->appendAll(slot->mKnowledge->statements())) {
        // The table itself can stay behind empty after this, a case that indexOnDemand clears up.
        slot->mCatalogs->removeForKey(position);
        return false;
    }
    return true;
}

// Fills the fact table from scratch, reusing an existing table after emptying it. The result is
// all or nothing: on failure mFacts is null and the answer is false, which sends findFact and
// contains to the deque.
bool DUVCKnowledgeBase::buildFacts(DUVTKnowledgeBaseSlot* slot) {
    BUXCObjectDeque* statements = slot->mKnowledge->statements();
    uint64_t n = statements->count();
    if (slot->mFacts) {
        slot->mFacts->clear(true);
    } else {
        slot->mFacts = new (std::nothrow) DUVTStatementTable;
    }
    if (slot->mFacts && !slot->mFacts->reserve(n)) {
        delete slot->mFacts;
        slot->mFacts = nullptr;
    }
    // The condition tests mFacts on each round because a failed add deletes the table inside the
    // loop.
    for (uint64_t i = 0; slot->mFacts && i < n; ++i) {
        if (!factsAdd(slot->mFacts, statementAt(statements, i))) {
            // Without a complete table the slot is searched statement by statement.
            delete slot->mFacts;
            slot->mFacts = nullptr;
        }
    }
    return slot->mFacts != nullptr;
}

// Brings the slot's aids in line with its deque. False means that the fact table or a catalog of a
// created index could not be made; a failed on-demand catalog does not count.
bool DUVCKnowledgeBase::rebuildSlot(DUVTKnowledgeBaseSlot* slot) {
    uint64_t n = slot->mKnowledge->statements()->count();
    // The fact table is made when facts are first looked up by identity; one made already is
    // brought up to date.
    bool complete = !slot->mFacts || buildFacts(slot);
    for (uint32_t i = 0; i < iIndexes.mWidth; ++i) {
        if (iIndexes.mArray[i].mUsed && !buildCatalog(slot, iIndexes.mArray[i].mPosition)) complete = false;
    }
    // Catalogs made on demand are rebuilt with the rest, or dropped (a goal makes them again).
    for (uint32_t p = 0; iDemanded && p < 64; ++p) {
        // Skips positions that no goal asked for and those the loop above has just rebuilt. The
        // mask has 64 bits, hence the bound on p.
        if (!(iDemanded & (uint64_t{1} << p)) || isIndexedWith(p)) continue;
        // Only a catalog this slot already has is rebuilt, since a bit in iDemanded may have been
        // set for another slot.
        if (slot->mCatalogs && slot->mCatalogs->fetchForKey(p)) buildCatalog(slot, p);
    }
    // Set even when a part failed, so the next syncSlot does not repeat the whole rebuild until
    // the number of statements changes again.
    slot->mFiled = n;
    return complete;
}

DUVCCatalog* DUVCKnowledgeBase::catalogForGoal(DUVTKnowledgeBaseSlot* slot, const DUVTGoalTerms& terms,
                                               const DUVTCatalogBucket** bucket) {
    // Existing catalogs are tried first, and only when none suits the goal may a new one be built
    // and the pick repeated. A null result means that the goal has to be answered without a
    // catalog.
    DUVCCatalog* catalog = slot->mCatalogs ? DUVFKnowledgeBaseCatalogPick(slot->mCatalogs, terms, bucket) : nullptr;
    if (!catalog && indexOnDemand(slot, terms)) catalog = DUVFKnowledgeBaseCatalogPick(slot->mCatalogs, terms, bucket);
    return catalog;
}

DUVCCatalog* DUVCKnowledgeBase::onlyCatalogForGoal(DUVTKnowledgeBaseSlot* slot, const DUVTGoalTerms& terms,
                                                   const DUVTCatalogBucket** bucket) {
    // One catalog whose position holds a keyable term: `DUVFKnowledgeBaseCatalogPick`'s choice,
    // read without its loop. A symbol or a string is keyable without asking.
    BUXCObjectTable* catalogs = slot->mCatalogs;
    // Null from this method means only that the shortcut does not apply, not that the goal has no
    // answers. In that case `*bucket` is left as it was.
    if (!catalogs || catalogs->count() != 1) return nullptr;
    auto* catalog = static_cast<DUVCCatalog*>(catalogs->fetchAtIndex(0));
    const uint32_t position = catalog->index();
    // A goal may have fewer terms than the catalog's position needs: a catalog on position 2 is no
    // use to a goal with two terms, at positions 0 and 1.
    if (position >= terms.count()) return nullptr;
    DUVBTerm* term = terms.at(position);
    if (!term) return nullptr;
    const uint32_t kind = term->ttid();
    if (kind != kDUVTtidSymbol && kind != kDUVTtidString && !DUVFCatalogIsKeyable(term)) return nullptr;
    *bucket = catalog->locateWithValue(term);
    return catalog;
}

// Builds a catalog for the first keyable term of the goal, and true means that a new one exists.
// Later keyable terms are not tried. If the first keyable term is at position 2, that catalog is
// built and iDemanded gains the bit 1 << 2, which is 4.
bool DUVCKnowledgeBase::indexOnDemand(DUVTKnowledgeBaseSlot* slot, const DUVTGoalTerms& terms) {
    // In a knowledge with fewer statements than iDemandMinimum no catalog is built on demand.
    if (slot->mKnowledge->statements()->count() < iDemandMinimum) return false;
    for (uint64_t p = 0, n = terms.count(); p < n && p < 64; ++p) {
        if (!DUVFCatalogIsKeyable(terms.at(p))) continue;
        // The position is already catalogued, so building again would bring the goal nothing new.
        if (slot->mCatalogs && slot->mCatalogs->fetchForKey(p)) return false;
        if (!buildCatalog(slot, static_cast<uint32_t>(p))) {
            // A failed first build leaves an empty table behind. Dropping it restores the rule
            // that a slot without catalogs has a null mCatalogs.
            if (slot->mCatalogs && slot->mCatalogs->count() == 0) {
                ++iLayout;
                slot->mCatalogs->release();
                slot->mCatalogs = nullptr;
            }
            return false;
        }
        iDemanded |= uint64_t{1} << p;
        return true;
    }
    return false;
}

bool DUVCKnowledgeBase::syncSlot(DUVTKnowledgeBaseSlot* slot) {
    // Statements can reach or leave the deque without passing through this class, and the count is
    // what shows it: with 10 filed and 12 in the deque the slot is rebuilt. Only the counts are
    // compared, so code that changes the deque here must move mFiled in step.
    if (slot->mFiled == slot->mKnowledge->statements()->count()) return true;
    return rebuildSlot(slot);
}

// Adds one statement to the aids that exist. A failure can leave it filed in some of them, so the
// caller has to unfile it, and the caller also counts it in mFiled.
bool DUVCKnowledgeBase::fileStatement(DUVTKnowledgeBaseSlot* slot, DUVCStatement* statement) {
    if (slot->mFacts && !factsAdd(slot->mFacts, statement)) return false;
    if (slot->mCatalogs) {
        for (uint64_t i = 0, n = slot->mCatalogs->count(); i < n; ++i) {
            auto* catalog = static_cast<DUVCCatalog*>(slot->mCatalogs->fetchAtIndex(i));
            // The loose count is compared before and after the append, and before a failure
            // returns, so that iLayout also moves when a failed append changed it.
            const uint64_t loose = catalog->loose()->count();
            const bool filed = catalog->append(statement);
            if (catalog->loose()->count() != loose) ++iLayout;
            if (!filed) return false;
        }
    }
    return true;
}

// Asks each aid to drop the statement, including those that may not have received it: assert_ uses
// this to undo a filing that stopped halfway. Lowering mFiled is left to the caller.
void DUVCKnowledgeBase::unfileStatement(DUVTKnowledgeBaseSlot* slot, DUVCStatement* statement) {
    if (slot->mFacts) factsRemove(slot->mFacts, statement);
    if (slot->mCatalogs) {
        for (uint64_t i = 0, n = slot->mCatalogs->count(); i < n; ++i) {
            static_cast<DUVCCatalog*>(slot->mCatalogs->fetchAtIndex(i))->remove(statement);
        }
    }
}

DUVCStatement* DUVCKnowledgeBase::findFact(DUVTKnowledgeBaseSlot* slot, DUVCStatement* statement) {
    // The table is made on the first lookup rather than when the knowledge is appended. An
    // existing table is used as it is, so the slot must have been synced before the call. If no
    // table can be made, the knowledge is searched directly.
    if (slot->mFacts || buildFacts(slot)) return factsFind(slot->mFacts, statement);
    DUVCStatement* held = nullptr;
    return slot->mKnowledge->contains_statement(statement, &held) ? held : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Knowledges

int64_t DUVCKnowledgeBase::slotOf(DUVCKnowledge* knowledge) const {
    // Without this test a null argument would match the first empty slot and pass for a knowledge
    // that is held.
    if (!knowledge) return -1;
    for (uint32_t i = 0; i < iKnowledges.mWidth; ++i) {
        if (iKnowledges.mArray[i].mKnowledge == knowledge) return i;
    }
    return -1;
}

bool DUVCKnowledgeBase::append(DUVCKnowledge* knowledge) {
    // A knowledge is held at most once, compared by identity. A second slot for it would count and
    // search its statements twice.
    if (!knowledge || slotOf(knowledge) >= 0) return false;
    if (iKnowledges.mCount == iKnowledges.mWidth && !growKnowledges(iKnowledges.mWidth + 1)) return false;
    DUVTKnowledgeBaseSlot* slot = nullptr;
    // The loop needs no upper bound, because the line above made sure that fewer slots are filled
    // than exist. The first gap is taken, so order is not order of arrival: after the first of
    // three knowledges is removed, the next one appended becomes the first.
    for (uint32_t i = 0; !slot; ++i) {
        if (!iKnowledges.mArray[i].mKnowledge) slot = &iKnowledges.mArray[i];
    }
    slot->mKnowledge = static_cast<DUVCKnowledge*>(knowledge->retain());
    iKnowledges.mCount++;
    ++iLayout;
    // The fact table and the catalogs; a part that cannot be made is left out and the slot is
    // searched without it.
    rebuildSlot(slot);
    return true;
}

bool DUVCKnowledgeBase::remove(DUVCKnowledge* knowledge) {
    int64_t at = slotOf(knowledge);
    if (at < 0) return false;
    // The other slots do not move, and this one waits empty for the next append.
    clearSlot(&iKnowledges.mArray[at]);
    iKnowledges.mCount--;
    return true;
}

bool DUVCKnowledgeBase::removeAllKnowledgesWithMatchingFunction_andContext(BUXTMatchFunction fn, void* context) {
    if (!fn) return false;
    bool removed = false;
    for (uint32_t i = 0; i < iKnowledges.mWidth; ++i) {
        DUVTKnowledgeBaseSlot* slot = &iKnowledges.mArray[i];
        if (slot->mKnowledge && fn(slot->mKnowledge, context)) {
            // Clearing does not shift the later slots, so the loop goes on with the next index and
            // skips none.
            clearSlot(slot);
            iKnowledges.mCount--;
            removed = true;
        }
    }
    return removed;
}

DUVCKnowledge* DUVCKnowledgeBase::fetchAtIndex(uint64_t n) const {
    for (uint32_t i = 0; i < iKnowledges.mWidth; ++i) {
        // The decrement runs only for a filled slot, so n counts knowledges and not slots. With
        // slots A, empty, C and n = 1, A lowers n to 0, the gap is passed over and C is returned.
        if (iKnowledges.mArray[i].mKnowledge && n-- == 0) return iKnowledges.mArray[i].mKnowledge;
    }
    return nullptr;
}

void DUVCKnowledgeBase::iterateAllKnowledgesWithFunction_andContext(BUXTIterateFunction fn, void* context) {
    if (!fn) return;
    for (uint32_t i = 0; i < iKnowledges.mWidth; ++i) {
        if (DUVCKnowledge* knowledge = iKnowledges.mArray[i].mKnowledge) fn(knowledge, context);
    }
}

DUVCKnowledge* DUVCKnowledgeBase::merge() {
    if (iKnowledges.mCount == 0) return nullptr;
    DUVCKnowledge* first = fetchAtIndex(0);
    // A single knowledge is returned itself, not a copy, so changes to the result are changes to
    // the base's own knowledge. With several, a new knowledge takes the first one's label and the
    // statements and prototypes of all in slot order, with no check here for equal ones.
    if (iKnowledges.mCount == 1) return first;
    DUVCKnowledge* merged = DUVCKnowledge::knowledgeWithLabel(first->label());
    if (!merged) return nullptr;
    for (uint32_t i = 0; i < iKnowledges.mWidth; ++i) {
        DUVCKnowledge* knowledge = iKnowledges.mArray[i].mKnowledge;
        if (!knowledge) continue;
        BUXCObjectDeque* statements = knowledge->statements();
        BUXCObjectDeque* prototypes = knowledge->prototypes();
        for (uint64_t j = 0, n = statements->count(); j < n; ++j) {
            if (merged->statements()->append(statements->fetchAtIndex(j)) != kBUXStatusOK) return nullptr;
        }
        for (uint64_t j = 0, n = prototypes->count(); j < n; ++j) {
            if (merged->prototypes()->append(prototypes->fetchAtIndex(j)) != kBUXStatusOK) return nullptr;
        }
    }
    return merged;
}

BUXCObjectTable* DUVCKnowledgeBase::catalogsOf(DUVCKnowledge* knowledge) {
    int64_t at = slotOf(knowledge);
    if (at < 0) return nullptr;
    // The sync must come before mCatalogs is read, as a rebuild can create the table. The result
    // is still null when the slot has no catalogs.
    syncSlot(&iKnowledges.mArray[at]);
    return iKnowledges.mArray[at].mCatalogs;
}

// ---------------------------------------------------------------------------------------------
// Indexes

bool DUVCKnowledgeBase::isIndexedWith(uint32_t position) const {
    for (uint32_t i = 0; i < iIndexes.mWidth; ++i) {
        if (iIndexes.mArray[i].mUsed && iIndexes.mArray[i].mPosition == position) return true;
    }
    return false;
}

bool DUVCKnowledgeBase::createIndexWith(uint32_t position) {
    // An index is a promise for the whole base: the position is recorded first, and rebuilds and
    // later appends then make its catalog. The answer is true once the position is recorded, even
    // if a slot's catalog could not be built.
    if (isIndexedWith(position)) return true;
    // The array grows only when no entry is free, so the search below is certain to find an unused
    // one.
    if (iIndexes.mCount == iIndexes.mWidth) {
        uint32_t width = iIndexes.mWidth + 1;
        auto* grown = static_cast<DUVTKnowledgeBaseIndex*>(std::realloc(iIndexes.mArray, width * sizeof(DUVTKnowledgeBaseIndex)));
        if (!grown) return false;
        grown[width - 1] = DUVTKnowledgeBaseIndex{};
        iIndexes.mArray = grown;
        iIndexes.mWidth = width;
    }
    for (uint32_t i = 0; i < iIndexes.mWidth; ++i) {
        if (!iIndexes.mArray[i].mUsed) {
            iIndexes.mArray[i] = DUVTKnowledgeBaseIndex{1, position};
            iIndexes.mCount++;
            break;
        }
    }
    for (uint32_t i = 0; i < iKnowledges.mWidth; ++i) {
        DUVTKnowledgeBaseSlot* slot = &iKnowledges.mArray[i];
        if (!slot->mKnowledge) continue;
        // A slot that is behind is rebuilt whole (the new position with it); one that is up to
        // date gets the new catalog alone.
        if (slot->mFiled == slot->mKnowledge->statements()->count()) {
            // A catalog made on demand for the position is current already.
            if (!slot->mCatalogs || !slot->mCatalogs->fetchForKey(position)) buildCatalog(slot, position);
        } else {
            rebuildSlot(slot);
        }
    }
    return true;
}

bool DUVCKnowledgeBase::deleteIndexWith(uint32_t position) {
    // Drops the catalogs of this position whether they came from createIndexWith or from a goal,
    // and answers true even if there were none. A later goal may have one built again on demand.
    for (uint32_t i = 0; i < iIndexes.mWidth; ++i) {
        if (iIndexes.mArray[i].mUsed && iIndexes.mArray[i].mPosition == position) {
            iIndexes.mArray[i] = DUVTKnowledgeBaseIndex{};
            iIndexes.mCount--;
            break;
        }
    }
    // A shift by 64 or more is undefined for this type, and such positions have no bit in the
    // mask. For position 3 the bit 1 << 3, which is 8, is cleared and the others stay.
    if (position < 64) iDemanded &= ~(uint64_t{1} << position);
    for (uint32_t i = 0; i < iKnowledges.mWidth; ++i) {
        DUVTKnowledgeBaseSlot* slot = &iKnowledges.mArray[i];
        if (!slot->mCatalogs) continue;
        ++iLayout;
        slot->mCatalogs->removeForKey(position);
        if (slot->mCatalogs->count() == 0) {
            slot->mCatalogs->release();
            slot->mCatalogs = nullptr;
        }
    }
    return true;
}

uint64_t DUVCKnowledgeBase::queryIndexes(uint32_t* positions) const {
    // The caller's array must have room for all the created indexes. Null gives 0, not the number
    // needed, and positions catalogued only on demand are not listed.
    if (!positions) return 0;
    uint64_t n = 0;
    for (uint32_t i = 0; i < iIndexes.mWidth; ++i) {
        if (iIndexes.mArray[i].mUsed) positions[n++] = iIndexes.mArray[i].mPosition;
    }
    return n;
}

// ---------------------------------------------------------------------------------------------
// Facts

bool DUVCKnowledgeBase::assert_(DUVCStatement* statement) {
    // A fact already held anywhere in the base gets the new value instead of a second copy. The
    // first loop also syncs each slot that lacks the fact, and the filing below depends on this,
    // because it raises mFiled by one and expects it to have matched the deque.
    if (!statement) return false;
    for (uint32_t i = 0; i < iKnowledges.mWidth; ++i) {
        DUVTKnowledgeBaseSlot* slot = &iKnowledges.mArray[i];
        if (!slot->mKnowledge) continue;
        syncSlot(slot);
        if (DUVCStatement* held = findFact(slot, statement)) {
            float difference = statement->value() - held->value();
            // A difference within FLT_EPSILON, about 1.2e-7, counts as the same value and leaves
            // the held statement untouched; going from 0.5 to 0.7 replaces it.
            if (std::fabs(difference) > FLT_EPSILON) held->setValue(statement->value());
            return true;
        }
    }
    // Facts asserted at run time gather in the first knowledge that came from no file.
    for (uint32_t i = 0; i < iKnowledges.mWidth; ++i) {
        DUVTKnowledgeBaseSlot* slot = &iKnowledges.mArray[i];
        if (!slot->mKnowledge || slot->mKnowledge->source()) continue;
        BUXCObjectDeque* statements = slot->mKnowledge->statements();
        if (statements->append(statement) != kBUXStatusOK) return false;
        if (!fileStatement(slot, statement)) {
            // Undone whole: a statement filed in some catalogs only would be found by some goals
            // and not by others.
            unfileStatement(slot, statement);
            // The append above put the statement at the tail, so removing the tail takes back
            // exactly that one.
            statements->removeTail();
            return false;
        }
        // Keeps mFiled equal to the deque's count, so the next syncSlot does not rebuild the slot
        // for a statement that is already filed.
        slot->mFiled++;
        return true;
    }
    // Every knowledge here has a source, or there is none at all, so the statement starts a
    // knowledge of its own, and append builds its aids.
    DUVCKnowledge* knowledge = DUVCKnowledge::knowledgeWithStatement(statement);
    return knowledge && append(knowledge);
}

bool DUVCKnowledgeBase::repeal(DUVCStatement* statement) {
    if (!statement || iKnowledges.mCount == 0) return false;
    // A final statement is looked up as one fact, and the answer tells whether some knowledge gave
    // it up. Any other statement is a pattern, unified with each candidate further down.
    if (statement->isFinal()) {
        bool removed = false;
        for (uint32_t i = 0; i < iKnowledges.mWidth; ++i) {
            DUVTKnowledgeBaseSlot* slot = &iKnowledges.mArray[i];
            if (!slot->mKnowledge) continue;
            syncSlot(slot);
            // The extra reference keeps the statement alive after the deque drops it, because
            // unfiling still needs its hash. The deque goes first, so if it refuses, the aids
            // still match it.
            BUXTRef<DUVCStatement> held = BUXTRef<DUVCStatement>::retain(findFact(slot, statement));
            if (!held || slot->mKnowledge->statements()->remove(held) != kBUXStatusOK) continue;
            unfileStatement(slot, held);
            slot->mFiled--;
            removed = true;
        }
        return removed;
    }
    DUVCVariables* table = makeTable(statement->terms()->count());
    BUXCObjectDeque* removed = BUXCObjectDeque::dequeWithCapacity(16);
    if (!table || !removed) return false;
    PatternRepeal repeal{iSubstrate, statement, table, removed};
    for (uint32_t i = 0; i < iKnowledges.mWidth; ++i) {
        DUVTKnowledgeBaseSlot* slot = &iKnowledges.mArray[i];
        if (!slot->mKnowledge) continue;
        syncSlot(slot);
        // The removed statements stay alive in `removed` until they are unfiled.
        slot->mKnowledge->statements()->removeEachMatchWithFunction_andContext(matchesPattern, &repeal);
        for (uint64_t j = 0, n = removed->count(); j < n; ++j) unfileStatement(slot, statementAt(removed, j));
        slot->mFiled -= removed->count();
        // Emptied for each knowledge, because the count is subtracted from that slot's mFiled. If
        // three statements left the first knowledge and two the second, a list that was kept would
        // take five from the second.
        removed->clear();
    }
    // A pattern goes on to every provider of the label, so it never answers that it was taken.
    return false;
}

bool DUVCKnowledgeBase::contains(DUVCStatement* statement) {
    if (!statement) return false;
    for (uint32_t i = 0; i < iKnowledges.mWidth; ++i) {
        DUVTKnowledgeBaseSlot* slot = &iKnowledges.mArray[i];
        if (!slot->mKnowledge) continue;
        syncSlot(slot);
        // The condition of the choice is the whole "table exists or could be built" test, as ||
        // binds tighter than ?:. The deque is searched only when no fact table can be had.
        bool held = slot->mFacts || buildFacts(slot) ? factsHoldsObject(slot->mFacts, statement)
                                 : slot->mKnowledge->statements()->contains(statement);
        if (held) return true;
    }
    return false;
}

bool DUVCKnowledgeBase::contains_statement(DUVCStatement* statement, DUVCStatement** held) {
    if (!statement) return false;
    for (uint32_t i = 0; i < iKnowledges.mWidth; ++i) {
        DUVTKnowledgeBaseSlot* slot = &iKnowledges.mArray[i];
        if (!slot->mKnowledge) continue;
        syncSlot(slot);
        // The first knowledge in slot order that has the fact wins. `*held` is written only on
        // success, and passing null for it is allowed.
        if (DUVCStatement* found = findFact(slot, statement)) {
            if (held) *held = found;
            return true;
        }
    }
    return false;
}

bool DUVCKnowledgeBase::contains_value(DUVCStatement* statement, float* value) {
    DUVCStatement* held = nullptr;
    if (!contains_statement(statement, &held)) return false;
    if (value) *value = held->value();
    return true;
}

void DUVCKnowledgeBase::iterateAllStatementsWithFunction_andContext(BUXTIterateFunction fn, void* context) {
    if (!fn) return;
    for (uint32_t i = 0; i < iKnowledges.mWidth; ++i) {
        if (DUVCKnowledge* knowledge = iKnowledges.mArray[i].mKnowledge) {
            knowledge->statements()->iterateWithFunction_andContext(fn, context);
        }
    }
}

uint64_t DUVCKnowledgeBase::countStatements() const {
    uint64_t n = 0;
    for (uint32_t i = 0; i < iKnowledges.mWidth; ++i) {
        // Counted from the deques and not from mFiled, so the number is right even for a slot that
        // has not been synced.
        if (DUVCKnowledge* knowledge = iKnowledges.mArray[i].mKnowledge) n += knowledge->statements()->count();
    }
    return n;
}

// ---------------------------------------------------------------------------------------------
// Rules

bool DUVCKnowledgeBase::defines(DUVCPrototype* prototype) {
    if (!prototype) return false;
    for (uint32_t i = 0; i < iKnowledges.mWidth; ++i) {
        DUVCKnowledge* knowledge = iKnowledges.mArray[i].mKnowledge;
        if (!knowledge) continue;
        BUXCObjectDeque* rules = knowledge->prototypes();
        for (uint64_t j = 0, n = rules->count(); j < n; ++j) {
            if (DUVFPrototypesAreSame(static_cast<DUVCPrototype*>(rules->fetchAtIndex(j)), prototype)) return true;
        }
    }
    return false;
}

bool DUVCKnowledgeBase::revoke(DUVCPrototype* prototype) {
    if (!prototype) return false;
    bool removed = false;
    for (uint32_t i = 0; i < iKnowledges.mWidth; ++i) {
        DUVCKnowledge* knowledge = iKnowledges.mArray[i].mKnowledge;
        if (!knowledge) continue;
        BUXCObjectDeque* rules = knowledge->prototypes();
        for (uint64_t j = 0, n = rules->count(); j < n; ++j) {
            if (DUVFPrototypesAreSame(static_cast<DUVCPrototype*>(rules->fetchAtIndex(j)), prototype)) {
                if (rules->removeAtIndex(j) == kBUXStatusOK) removed = true;
                // At most one rule goes from each knowledge. Going on would also need care, since
                // a removal shifts the later rules while j and n stay as they were.
                break;
            }
        }
    }
    return removed;
}

bool DUVCKnowledgeBase::collectAllMatchingPrototypes_with(BUXCObjectDeque* deque, DUVCPredicate* goal) {
    // Having nothing to search is a success with no matches. False is kept for a table or an
    // append that failed, when the deque may hold only part of the answers.
    if (!deque || !goal || iKnowledges.mCount == 0) return true;
    DUVCList* terms = goal->terms();
    DUVCVariables* table = makeTable(terms->count());
    if (!table) return false;
    for (uint32_t i = 0; i < iKnowledges.mWidth; ++i) {
        DUVCKnowledge* knowledge = iKnowledges.mArray[i].mKnowledge;
        if (!knowledge) continue;
        BUXCObjectDeque* rules = knowledge->prototypes();
        for (uint64_t j = 0, n = rules->count(); j < n; ++j) {
            auto* rule = static_cast<DUVCPrototype*>(rules->fetchAtIndex(j));
            // The term counts are compared first, so unification runs only on lists of equal
            // length.
            bool answers = rule->entrypoint()->count() == terms->count() &&
                           DUVFUnifyLists(iSubstrate, terms, rule->entrypoint(), table);
            // Cleared whether or not the rule matched, since a failed unification may leave some
            // bindings behind. Only the fact that it matched is used; the rule is collected
            // without the bindings.
            table->clear();
            if (answers && deque->append(rule) != kBUXStatusOK) return false;
        }
    }
    return true;
}

void DUVCKnowledgeBase::iterateAllPrototypesWithFunction_andContext(BUXTIterateFunction fn, void* context) {
    if (!fn) return;
    for (uint32_t i = 0; i < iKnowledges.mWidth; ++i) {
        if (DUVCKnowledge* knowledge = iKnowledges.mArray[i].mKnowledge) {
            knowledge->prototypes()->iterateWithFunction_andContext(fn, context);
        }
    }
}

bool DUVCKnowledgeBase::collectAllPrototypesPredicateLabels(BUXCObjectDeque* labels) {
    for (uint32_t i = 0; i < iKnowledges.mWidth; ++i) {
        DUVCKnowledge* knowledge = iKnowledges.mArray[i].mKnowledge;
        // Stops at the first knowledge that fails, so `labels` may already hold those of earlier
        // ones.
        if (knowledge && !knowledge->collectAllPrototypesPredicateLabels(labels)) return false;
    }
    return true;
}

uint64_t DUVCKnowledgeBase::countPrototypes() const {
    uint64_t n = 0;
    for (uint32_t i = 0; i < iKnowledges.mWidth; ++i) {
        if (DUVCKnowledge* knowledge = iKnowledges.mArray[i].mKnowledge) n += knowledge->prototypes()->count();
    }
    return n;
}

// ---------------------------------------------------------------------------------------------
// Statistics and coding

void DUVCKnowledgeBase::stats(DUVTKnowledgeStats* stats) const {
    if (!stats) return;
    stats->mKnowledges = iKnowledges.mCount;
    stats->mStatements = static_cast<uint32_t>(countStatements());
    stats->mPrototypes = static_cast<uint32_t>(countPrototypes());
}

bool DUVCKnowledgeBase::encodeWithCoder(BUXBEncoder* coder) {
    // The count is of filled slots, and the loop writes just those, so the decoder reads as many
    // objects as were announced. Indexes, catalogs and fact tables are not written: a decoded base
    // starts without indexes, and its aids are built anew.
    if (!coder || !coder->encodeUint32(iKnowledges.mCount)) return false;
    for (uint32_t i = 0; i < iKnowledges.mWidth; ++i) {
        DUVCKnowledge* knowledge = iKnowledges.mArray[i].mKnowledge;
        if (knowledge && !coder->encodeObject(knowledge)) return false;
    }
    return true;
}

DUVCKnowledgeBase* DUVCKnowledgeBase::initWithCoder(BUXBDecoder* coder) {
    uint32_t n = 0;
    if (!coder || !super::init() || !coder->decodeUint32(&n)) {
        release();
        return nullptr;
    }
    // The slots grow as knowledges arrive rather than from the count in the stream.
    for (uint32_t i = 0; i < n; ++i) {
        BUXBObject* object = coder->decodeObject();
        // The class is checked before the cast, because the stream decides what object arrives.
        // One wrong object, or a knowledge that append refuses, such as the same object twice,
        // fails the whole decode and releases what was read so far.
        if (!object || !object->isSubclassOfClass(DUVCKnowledge::staticClass()) ||
            !append(static_cast<DUVCKnowledge*>(object))) {
            release();
            return nullptr;
        }
    }
    return this;
}
