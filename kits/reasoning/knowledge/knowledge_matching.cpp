// The knowledge base's look-ups: a goal's matching statements collected at once, handed out a
// few at a time by walks, or found in one pass (`matchFew`, `matchSameAtoms`), and the catalog a
// goal reads (`DUVFKnowledgeBaseCatalogPick`). Filing, indexes and assertions are in
// knowledge_base.cpp.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "reasoning/knowledge/knowledge_base.h"
#include "reasoning/knowledge/knowledge_base_parts.h"
#include "reasoning/terms/bindings.h"
#include "reasoning/terms/variables.h"
#include "reasoning/unify/unify.h"

using duv_knowledge_base::makeTable;
using duv_knowledge_base::statementAt;

namespace {

// --- matching a goal against candidate statements ---

// A goal's matches go to a deque, or to an array of room enough (`found`, `count`).
// `goal` gives the limit; `items`, when given, stand for its terms. `open`: the terms are
// variables that take any terms (see openTerms).
struct GoalMatch {
    DUVTTermSources* substrate;
    DUVCPredicate* goal;
    DUVCVariables* table;
    BUXCObjectDeque* out;
    DUVCStatement** found = nullptr;
    uint64_t count = 0;
    const DUVTGoalTerms* items = nullptr;
    bool open = false;
    // The positions whose terms are lone variables (see loneVariables).
    uint64_t lone = 0;
    // Every term an atom or a variable without a constraint (see loneVariables): a final
    // candidate is compared term by term, an atom it shares by identity.
    bool plain = false;
    // The goal's limit is the shared default: a candidate's value is read against [0, 1].
    bool anyTruth = false;
};

// Whether the terms are unconstrained variables none of which can share a binding with another
// (neither label nor identifier in common): they unify with any terms of their count, each
// variable bound alone (a first premise `#a(:x)` walking every fact), so a candidate needs no
// unification to be known a match.
bool openTerms(DUVCList* terms) {
    constexpr uint64_t kFew = 8;
    uint64_t n = terms ? terms->count() : 0;
    if (n == 0 || n > kFew) return false;
    for (uint64_t i = 0; i < n; ++i) {
        DUVBTerm* term = terms->fetchAtIndex(i);
        if (!term || term->ttid() != kDUVTtidVariable) return false;
        auto* variable = static_cast<DUVCVariable*>(term);
        if (variable->constraint() || !variable->label()) return false;
        for (uint64_t j = 0; j < i; ++j)
            if (variable->sharesName(static_cast<DUVCVariable*>(terms->fetchAtIndex(j)))) return false;
    }
    return true;
}

// For a goal of at most 64 terms, each an atom or a variable without a constraint: the positions
// of the variables that share a name with no other. Met by a candidate without variables, such a
// variable takes the candidate's term whatever it is, bound under a key that nothing else unified
// with that candidate looks up; the table is cleared after each candidate and read by nobody, so
// the binding is not made (a sub-query `#parent(p3, :y)` compares its key alone). None for any
// other goal. `plain` tells whether the goal is of that kind (with or without lone variables).
uint64_t loneVariables(const DUVTGoalTerms& terms, bool* plain = nullptr) {
    if (plain) *plain = false;
    const uint64_t n = terms.count();
    if (n > 64) return 0;
    // One look at each term's kind: any term but an atom or a variable may hold a variable.
    uint64_t variables = 0;
    for (uint64_t i = 0; i < n; ++i) {
        DUVBTerm* term = terms.at(i);
        if (!term) return 0;
        switch (term->ttid()) {
            case kDUVTtidVariable: {
                auto* variable = static_cast<DUVCVariable*>(term);
                if (variable->constraint() || !variable->label()) return 0;
                variables |= uint64_t{1} << i;
                break;
            }
            case kDUVTtidNumber:
            case kDUVTtidSymbol:
            case kDUVTtidString:
            case kDUVTtidBinary:
            case kDUVTtidGuid: break;
            default: return 0;
        }
    }
    if (plain) *plain = true;
    if (!variables) return 0;
    uint64_t lone = variables;
    for (uint64_t i = 0; i < n; ++i) {
        if (!((variables >> i) & 1u)) continue;
        for (uint64_t j = i + 1; j < n; ++j) {
            if (!((variables >> j) & 1u)) continue;
            if (static_cast<DUVCVariable*>(terms.at(i))->sharesName(static_cast<DUVCVariable*>(terms.at(j))))
                lone &= ~((uint64_t{1} << i) | (uint64_t{1} << j));
        }
    }
    return lone;
}

// A final candidate's terms against the goal's, the lone variables' positions passed over.
bool unifyFinalSkippingLone(const GoalMatch* match, const DUVTGoalTerms& terms, DUVCList* offered) {
    for (uint64_t i = 0, n = terms.count(); i < n; ++i) {
        if (i < 64 && ((match->lone >> i) & 1u)) continue;
        DUVBTerm* x = terms.at(i);
        DUVBTerm* y = offered->fetchAtIndex(i);
        if (x == y && x && (x->isSymbol() || x->isString())) continue;
        if (!DUVFUnifyTerms(match->substrate, x, y, match->table)) return false;
    }
    return true;
}

bool offerCandidate(DUVCStatement* statement, void* context) {
    auto* match = static_cast<GoalMatch*>(context);
    const DUVTGoalTerms* items = match->items && !match->items->mList ? match->items : nullptr;
    DUVCList* terms = items ? nullptr : match->items ? match->items->mList : match->goal->terms();
    DUVCList* offered = statement->terms();
    uint64_t count = items ? items->mCount : terms->count();
    const float value = statement->value();
    if (offered->count() == count &&
        (match->anyTruth ? 0.0f <= value && value <= 1.0f : match->goal->checkValueAgaintLimit(value)) &&
        (match->open ||
         (match->plain && offered->isFinal()
              ? unifyFinalSkippingLone(match, items ? *items : DUVTGoalTerms::of(terms), offered)
              : items ? DUVFUnifyRowWithList(match->substrate, items->mItems, items->mCount, offered, match->table)
                      : DUVFUnifyLists(match->substrate, terms, offered, match->table)))) {
        if (match->found)
            match->found[match->count++] = statement;
        else
            match->out->append(statement);
    }
    match->table->clear();
    return true;
}

}  // namespace

// Where a catalog part of a walk stands: the bucket of the goal's key and the loose statements,
// each read up to the end the walk began with, and merged in filing order. The bucket is found
// again at each step (adding to the catalog may move it); its statements and the loose ones keep
// their filing order, so the positions stay good while statements are only added.
struct DUVTCatalogSpan {
    const DUVTCatalogBucket* bucket = nullptr;
    const DUVTCatalogBucket* loose = nullptr;
    uint64_t nb = 0;
    uint64_t nl = 0;

    DUVTCatalogSpan(const DUVTMatchWalk::Part& part, DUVCPredicate* goal) {
        DUVCCatalog* catalog = part.mCatalog.get();
        bucket = part.mBucketEnd ? catalog->locateWithValue(goal->terms()->fetchAtIndex(catalog->index())) : nullptr;
        loose = catalog->loose();
        nb = bucket ? (bucket->count() < part.mBucketEnd ? bucket->count() : part.mBucketEnd) : 0;
        nl = loose->count() < part.mLooseEnd ? loose->count() : part.mLooseEnd;
    }
    bool more(uint64_t b, uint64_t l) const { return b < nb || l < nl; }
    // The next candidate in filing order, moving on the position it came from.
    DUVCStatement* next(uint64_t& b, uint64_t& l) const {
        bool fromBucket = l >= nl || (b < nb && bucket->ordinalAtIndex(b) < loose->ordinalAtIndex(l));
        return fromBucket ? bucket->fetchAtIndex(b++) : loose->fetchAtIndex(l++);
    }
};

// ---------------------------------------------------------------------------------------------
// Matching

bool DUVCKnowledgeBase::collectAllMatchingStatements_with(BUXCObjectDeque* deque, DUVCPredicate* goal) {
    if (!deque || !goal || iKnowledges.mCount == 0) return true;
    DUVCVariables* table = makeTable(goal->terms()->count());
    if (!table) return true;
    GoalMatch match{iSubstrate, goal, table, deque};
    match.lone = loneVariables(DUVTGoalTerms::of(goal->terms()), &match.plain);
    for (uint32_t i = 0; i < iKnowledges.mWidth; ++i) {
        DUVTKnowledgeBaseSlot* slot = &iKnowledges.mArray[i];
        if (!slot->mKnowledge) continue;
        syncSlot(slot);
        const DUVTCatalogBucket* bucket = nullptr;
        DUVCCatalog* catalog = catalogForGoal(slot, DUVTGoalTerms::of(goal->terms()), &bucket);
        if (catalog) {
            DUVFCatalogWalk(bucket, catalog->loose(), offerCandidate, &match);
            continue;
        }
        BUXCObjectDeque* statements = slot->mKnowledge->statements();
        for (uint64_t j = 0, n = statements->count(); j < n; ++j) offerCandidate(statementAt(statements, j), &match);
    }
    return true;
}

void DUVTMatchWalk::clear() {
    iGoal = nullptr;
    if (iTable) iTable->clear();
    iParts.clear();
    iNext = 0;
    iHeld = nullptr;
    iHeldAt = 0;
}

bool DUVCKnowledgeBase::beginMatching_with(DUVTMatchWalk* walk, DUVCPredicate* goal) {
    if (!walk) return false;
    walk->iGoal = nullptr;
    walk->iParts.clear();
    walk->iNext = 0;
    walk->iHeld = nullptr;
    walk->iHeldAt = 0;
    if (!goal) return false;
    walk->iGoal = BUXTRef<DUVCPredicate>::retain(goal);
    if (!walk->iTable) {
        walk->iTable = BUXTRef<DUVCVariables>::retain(makeTable(goal->terms()->count()));
        if (!walk->iTable) return false;
    }
    walk->iTable->clear();
    for (uint32_t i = 0; i < iKnowledges.mWidth; ++i) {
        DUVTKnowledgeBaseSlot* slot = &iKnowledges.mArray[i];
        if (!slot->mKnowledge) continue;
        syncSlot(slot);
        const DUVTCatalogBucket* bucket = nullptr;
        DUVCCatalog* catalog = catalogForGoal(slot, DUVTGoalTerms::of(goal->terms()), &bucket);
        DUVTMatchWalk::Part part;
        part.mSlot = i;
        part.mKnowledge = BUXTRef<DUVCKnowledge>::retain(slot->mKnowledge);
        if (catalog) {
            part.mCatalog = BUXTRef<DUVCCatalog>::retain(catalog);
            part.mBucketEnd = bucket ? bucket->count() : 0;
            part.mLooseEnd = catalog->loose()->count();
        } else {
            part.mLooseEnd = slot->mKnowledge->statements()->count();
        }
        if (part.mBucketEnd == 0 && part.mLooseEnd == 0) continue;
        walk->iParts.push_back(std::move(part));
    }
    return true;
}

bool DUVCKnowledgeBase::continueMatching_into_limit_budget(DUVTMatchWalk* walk, BUXCObjectDeque* deque,
                                                           uint64_t limit, uint64_t budget) {
    if (!walk || !deque || !walk->iGoal || !walk->iTable) {
        if (walk) walk->iNext = walk->iParts.size();
        return false;
    }
    GoalMatch match{iSubstrate, walk->iGoal.get(), walk->iTable.get(), deque};
    match.open = openTerms(walk->iGoal->terms());
    if (!match.open) match.lone = loneVariables(DUVTGoalTerms::of(walk->iGoal->terms()), &match.plain);
    uint64_t wanted = deque->count() + limit;
    uint64_t looked = 0;
    if (BUXCObjectDeque* held = walk->iHeld.get()) {
        uint64_t& at = walk->iHeldAt;
        const uint64_t n = held->count();
        while (at < n && deque->count() < wanted && looked < budget) {
            DUVCStatement* statement = statementAt(held, at++);
            if (contains(statement)) offerCandidate(statement, &match);
            ++looked;
        }
        return at < n;
    }
    while (walk->iNext < walk->iParts.size()) {
        DUVTMatchWalk::Part* part = &walk->iParts[walk->iNext];
        DUVCKnowledge* knowledge =
            part->mSlot < iKnowledges.mWidth ? iKnowledges.mArray[part->mSlot].mKnowledge : nullptr;
        if (knowledge && knowledge == part->mKnowledge) {
            if (part->mCatalog) {
                const DUVTCatalogSpan span(*part, walk->iGoal.get());
                uint64_t& b = part->mBucketAt;
                uint64_t& l = part->mLooseAt;
                while (span.more(b, l) && deque->count() < wanted && looked < budget) {
                    offerCandidate(span.next(b, l), &match);
                    ++looked;
                }
                if (span.more(b, l)) return true;
            } else {
                BUXCObjectDeque* statements = knowledge->statements();
                uint64_t n = statements->count() < part->mLooseEnd ? statements->count() : part->mLooseEnd;
                uint64_t& j = part->mLooseAt;
                while (j < n && deque->count() < wanted && looked < budget) {
                    offerCandidate(statementAt(statements, j++), &match);
                    ++looked;
                }
                if (j < n) return true;
            }
        }
        part->mCatalog = nullptr;
        part->mKnowledge = nullptr;
        ++walk->iNext;
        if (deque->count() >= wanted || looked >= budget) return walk->iNext < walk->iParts.size();
    }
    return false;
}

bool DUVCKnowledgeBase::holdMatching(DUVTMatchWalk* walk) {
    if (!walk || walk->iHeld || !walk->iGoal) return true;
    // The candidates left, read as `continueMatching_into_limit_budget` would read them now.
    uint64_t left = 0;
    for (size_t p = walk->iNext; p < walk->iParts.size(); ++p) {
        const DUVTMatchWalk::Part& part = walk->iParts[p];
        left += part.mBucketEnd - part.mBucketAt + part.mLooseEnd - part.mLooseAt;
    }
    BUXCObjectDeque* deque = BUXCObjectDeque::alloc();
    BUXTRef<BUXCObjectDeque> held =
        BUXTRef<BUXCObjectDeque>::adopt(deque ? deque->initWithCapacity(left ? left : 1) : nullptr);
    if (!held) return false;
    for (size_t p = walk->iNext; p < walk->iParts.size(); ++p) {
        DUVTMatchWalk::Part* part = &walk->iParts[p];
        DUVCKnowledge* knowledge =
            part->mSlot < iKnowledges.mWidth ? iKnowledges.mArray[part->mSlot].mKnowledge : nullptr;
        if (!knowledge || knowledge != part->mKnowledge) continue;
        if (part->mCatalog) {
            const DUVTCatalogSpan span(*part, walk->iGoal.get());
            uint64_t b = part->mBucketAt, l = part->mLooseAt;
            while (span.more(b, l)) {
                if (held->append(span.next(b, l)) != kBUXStatusOK) return false;
            }
        } else {
            BUXCObjectDeque* statements = knowledge->statements();
            uint64_t n = statements->count() < part->mLooseEnd ? statements->count() : part->mLooseEnd;
            for (uint64_t j = part->mLooseAt; j < n; ++j)
                if (held->append(statements->fetchAtIndex(j)) != kBUXStatusOK) return false;
        }
    }
    walk->iParts.clear();
    walk->iNext = 0;
    walk->iHeld = std::move(held);
    walk->iHeldAt = 0;
    return true;
}

bool DUVCKnowledgeBase::matchFew_into_room_count(DUVCPredicate* goal, DUVCStatement** found, uint64_t room,
                                                 uint64_t* count) {
    *count = 0;
    return goal && matchFew_terms_into_room_count(goal, DUVTGoalTerms::of(goal->terms()), found, room, count);
}

bool DUVCKnowledgeBase::matchFew_terms_into_room_count(DUVCPredicate* shape, const DUVTGoalTerms& terms,
                                                       DUVCStatement** found, uint64_t room, uint64_t* count) {
    *count = 0;
    if (!shape || !terms.valid() || !found) return false;
    if (terms.mFinal)
        if (int same = matchSameAtoms(shape, terms, found, room, count); same >= 0) return same != 0;
    const uint64_t arity = terms.count();
    if (!iProbe) {
        iProbe = BUXTRef<DUVCVariables>::retain(makeTable(arity));
        if (!iProbe) return false;
    }
    DUVCVariables* table = iProbe.get();
    table->clear();
    GoalMatch match{iSubstrate, shape, table, nullptr, found, 0, &terms};
    match.lone = loneVariables(terms, &match.plain);
    match.anyTruth = shape->limit() == DUVFPredicateDefaultLimit();
    uint64_t looked = 0;
    for (uint32_t i = 0; i < iKnowledges.mWidth; ++i) {
        DUVTKnowledgeBaseSlot* slot = &iKnowledges.mArray[i];
        if (!slot->mKnowledge) continue;
        syncSlot(slot);
        const DUVTCatalogBucket* bucket = nullptr;
        DUVCCatalog* catalog = onlyCatalogForGoal(slot, terms, &bucket);
        if (!catalog) catalog = catalogForGoal(slot, terms, &bucket);
        if (catalog) {
            const DUVTCatalogBucket* loose = catalog->loose();
            const uint64_t nb = bucket ? bucket->count() : 0, nl = loose->count();
            looked += nb + nl;
            if (looked > room) return false;
            // Without loose statements the bucket alone is in filing order.
            if (nl == 0) {
                for (uint64_t b = 0; b < nb; ++b) offerCandidate(bucket->fetchAtIndex(b), &match);
            } else {
                DUVFCatalogWalk(bucket, loose, offerCandidate, &match);
            }
            continue;
        }
        BUXCObjectDeque* statements = slot->mKnowledge->statements();
        const uint64_t ns = statements->count();
        looked += ns;
        if (looked > room) return false;
        for (uint64_t j = 0; j < ns; ++j) offerCandidate(statementAt(statements, j), &match);
    }
    *count = match.count;
    return true;
}

// A look-up's terms when they are all symbols and strings (at most kDUVSameAtomsMax): their
// count, 0 otherwise.
constexpr uint64_t kDUVSameAtomsMax = 8;
static inline uint64_t sameAtomsOfTerms(const DUVTGoalTerms& terms, DUVBTerm** atoms) {
    const uint64_t n = terms.count();
    if (n == 0 || n > kDUVSameAtomsMax) return 0;
    for (uint64_t i = 0; i < n; ++i) {
        DUVBTerm* term = terms.at(i);
        const uint32_t kind = term ? term->ttid() : 0;
        if (kind != kDUVTtidSymbol && kind != kDUVTtidString) return 0;
        atoms[i] = term;
    }
    return n;
}

// A bucket's candidates of the atoms' count, each a match on its value alone when it holds those
// very atoms (appended to `found` at *k); false at a candidate holding any other term, which the
// general look-up must judge.
static inline bool takeSameAtomsOfBucket(const DUVTCatalogBucket* bucket, uint64_t nb, DUVBTerm* const* atoms,
                                         uint64_t n, DUVCPredicate* shape, bool anyTruth, DUVCStatement** found,
                                         uint64_t* k) {
    for (uint64_t b = 0; b < nb; ++b) {
        DUVCStatement* statement = bucket->fetchAtIndex(b);
        DUVCList* offered = statement->terms();
        if (offered->count() != n) continue;
        for (uint64_t i = 0; i < n; ++i)
            if (offered->fetchAtIndex(i) != atoms[i]) return false;
        const float value = statement->value();
        if (anyTruth ? 0.0f <= value && value <= 1.0f : shape->checkValueAgaintLimit(value)) found[(*k)++] = statement;
    }
    return true;
}

int DUVCKnowledgeBase::matchSameAtoms(DUVCPredicate* shape, const DUVTGoalTerms& terms, DUVCStatement** found,
                                      uint64_t room, uint64_t* count) {
    // Symbols and strings unify with a candidate's very same objects, binding nothing, and such a
    // candidate is final: the general look-up finds it a match on its count and value alone (a
    // candidate holding any other term is left to it).
    DUVBTerm* atoms[kDUVSameAtomsMax];
    const uint64_t n = sameAtomsOfTerms(terms, atoms);
    if (n == 0) return -1;
    const bool anyTruth = shape->limit() == DUVFPredicateDefaultLimit();
    uint64_t looked = 0, k = 0;
    for (uint32_t s = 0; s < iKnowledges.mWidth; ++s) {
        DUVTKnowledgeBaseSlot* slot = &iKnowledges.mArray[s];
        if (!slot->mKnowledge) continue;
        syncSlot(slot);
        // The general look-up's choice of catalog, where it is the slot's only one.
        const DUVTCatalogBucket* bucket = nullptr;
        DUVCCatalog* catalog = onlyCatalogForGoal(slot, terms, &bucket);
        if (!catalog || catalog->loose()->count() != 0) return -1;
        const uint64_t nb = bucket ? bucket->count() : 0;
        looked += nb;
        if (looked > room) return 0;
        if (!takeSameAtomsOfBucket(bucket, nb, atoms, n, shape, anyTruth, found, &k)) return -1;
    }
    *count = k;
    return 1;
}

bool DUVCKnowledgeBase::noteSameAtoms(DUVTSameAtomsNote* note) const {
    if (!note || iKnowledges.mCount != 1) return false;
    for (uint32_t s = 0; s < iKnowledges.mWidth; ++s) {
        const DUVTKnowledgeBaseSlot* slot = &iKnowledges.mArray[s];
        if (!slot->mKnowledge) continue;
        // A slot behind its knowledge is filed again by the look-up that finds it so.
        BUXCObjectTable* catalogs = slot->mCatalogs;
        if (slot->mFiled != slot->mKnowledge->statements()->count() || !catalogs || catalogs->count() != 1)
            return false;
        auto* catalog = static_cast<DUVCCatalog*>(catalogs->fetchAtIndex(0));
        if (catalog->loose()->count() != 0) return false;
        note->mKnowledge = slot->mKnowledge;
        note->mCatalog = catalog;
        note->mLayout = iLayout;
        note->mSlot = s;
        return true;
    }
    return false;
}

int DUVCKnowledgeBase::matchNotedAtoms(const DUVTSameAtomsNote& note, DUVCPredicate* shape,
                                       const DUVTGoalTerms& terms, DUVCStatement** found, uint64_t room,
                                       uint64_t* count) const {
    *count = 0;
    // The base as noted: matchSameAtoms would read this one slot, filed as it is, from this catalog.
    // An unchanged layout keeps the slot, its knowledge and its only catalog without loose
    // statements as they were noted; statements put into the knowledge behind the base's back are
    // told by the slot's filing falling behind.
    DUVCCatalog* catalog = note.mCatalog;
    if (note.mLayout != iLayout || !catalog ||
        iKnowledges.mArray[note.mSlot].mFiled != note.mKnowledge->statements()->count())
        return -1;
    DUVBTerm* atoms[kDUVSameAtomsMax];
    const uint64_t n = sameAtomsOfTerms(terms, atoms);
    const uint32_t position = catalog->index();
    if (n == 0 || position >= n || !found) return -1;
    // As matchSameAtoms takes the bucket's candidates.
    const DUVTCatalogBucket* bucket = catalog->locateWithValue(atoms[position]);
    const uint64_t nb = bucket ? bucket->count() : 0;
    if (nb > room) return 0;
    const bool anyTruth = shape->limit() == DUVFPredicateDefaultLimit();
    uint64_t k = 0;
    if (!takeSameAtomsOfBucket(bucket, nb, atoms, n, shape, anyTruth, found, &k)) return -1;
    *count = k;
    return 1;
}

void DUVCKnowledgeBase::prefetchFew(const DUVTGoalTerms& terms) const {
    if (!terms.valid()) return;
    for (uint32_t i = 0; i < iKnowledges.mWidth; ++i) {
        const DUVTKnowledgeBaseSlot* slot = &iKnowledges.mArray[i];
        // A slot behind its knowledge is filed again before it is read: nothing to fetch yet.
        if (!slot->mKnowledge || !slot->mCatalogs || slot->mFiled != slot->mKnowledge->statements()->count()) continue;
        for (uint64_t c = 0, n = slot->mCatalogs->count(); c < n; ++c) {
            auto* catalog = static_cast<DUVCCatalog*>(slot->mCatalogs->fetchAtIndex(c));
            uint32_t position = catalog->index();
            if (position >= terms.count()) continue;
            DUVBTerm* term = terms.at(position);
            if (DUVFCatalogIsKeyable(term)) catalog->prefetchWithValue(term);
        }
    }
}

DUVCCatalog* DUVFKnowledgeBaseCatalogPick(BUXCObjectTable* catalogs, DUVCPredicate* goal,
                                          const DUVTCatalogBucket** bucket) {
    if (bucket) *bucket = nullptr;
    if (!goal) return nullptr;
    return DUVFKnowledgeBaseCatalogPick(catalogs, DUVTGoalTerms::of(goal->terms()), bucket);
}

DUVCCatalog* DUVFKnowledgeBaseCatalogPick(BUXCObjectTable* catalogs, const DUVTGoalTerms& terms,
                                          const DUVTCatalogBucket** bucket) {
    if (bucket) *bucket = nullptr;
    if (!catalogs) return nullptr;
    DUVCCatalog* picked = nullptr;
    const DUVTCatalogBucket* best = nullptr;
    uint64_t fewest = 0;
    for (uint64_t i = 0, n = catalogs->count(); i < n; ++i) {
        auto* catalog = static_cast<DUVCCatalog*>(catalogs->fetchAtIndex(i));
        uint32_t position = catalog->index();
        if (position >= terms.count()) continue;
        DUVBTerm* term = terms.at(position);
        if (!DUVFCatalogIsKeyable(term)) continue;
        const DUVTCatalogBucket* found = catalog->locateWithValue(term);
        uint64_t candidates = (found ? found->count() : 0) + catalog->loose()->count();
        if (!picked || candidates < fewest) {
            picked = catalog;
            best = found;
            fewest = candidates;
        }
    }
    if (bucket) *bucket = best;
    return picked;
}
