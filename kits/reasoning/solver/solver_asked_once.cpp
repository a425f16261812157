// A record's sub-queries asked once for all its goals asking the same (solver_asked_once.h).
#include "reasoning/solver/solver_asked_once.h"

#include <new>

#include "reasoning/terms/compounds.h"
#include "reasoning/terms/variables.h"

namespace {

// A variable that stands for any value: no constraint, no pinning.
DUVCVariable* plainVariable(DUVBTerm* term) {
    DUVCVariable* variable = term->asVariable();
    return variable && !variable->constraint() && variable->pinning() == 0 ? variable : nullptr;
}

// Two final terms match by class, hash and value; a final term never matches a variable. Plain
// variables match when both are wildcards, or when both carry equal labels, so a query asking with
// X does not match one asking with Y.
bool sameTerm(DUVBTerm* a, DUVBTerm* b) {
    if (a == b) return true;
    if (a->isFinal() || b->isFinal()) return a->isFinal() && b->isFinal() && a->class_() == b->class_() &&
                                             a->hashCode() == b->hashCode() && a->compareTo(b) == 0;
    DUVCVariable* x = plainVariable(a);
    DUVCVariable* y = plainVariable(b);
    if (!x || !y || x->isWildcard() != y->isWildcard()) return false;
    return x->isWildcard() || (x->label() && y->label() && x->label()->compareTo(y->label()) == 0);
}

// Label and limit are dereferenced unchecked, so both queries must have passed DUVFAskedOnceHashOf
// first, which turns away null ones. The terms come from the lists given, not from the predicates,
// whose own terms may differ.
bool sameAsked(DUVCPredicate* a, DUVCList* x, DUVCPredicate* b, DUVCList* y) {
    if (a == b && x == y) return true;
    if (a != b) {
        if (a->flags() != b->flags() || a->label()->compareTo(b->label()) != 0) return false;
        if (a->limit() != b->limit() && a->limit()->compareTo(b->limit()) != 0) return false;
    }
    uint64_t n = x->count();
    if (y->count() != n) return false;
    for (uint64_t i = 0; i < n; ++i)
        if (!sameTerm(x->fetchAtIndex(i), y->fetchAtIndex(i))) return false;
    return true;
}

}  // namespace

bool DUVFAskedOnceHash(DUVCPredicate* asked, uint32_t* hash) {
    return asked && DUVFAskedOnceHashOf(asked, asked->terms(), hash);
}

// Writes the hash only when it returns true.
bool DUVFAskedOnceHashOf(DUVCPredicate* asked, DUVCList* terms, uint32_t* hash) {
    if (!asked || asked->ancillary() || !asked->label() || !asked->limit() || !terms) return false;
    if (asked->terms() != terms && !asked->limit()->isFinal()) return false;
    // The limit is left out of the hash: queries differing only in it share a hash, and sameAsked
    // tells them apart.
    uint32_t h = asked->label()->hashCode() * 31u + asked->flags();
    for (uint64_t i = 0, n = terms->count(); i < n; ++i) {
        DUVBTerm* term = terms->fetchAtIndex(i);
        if (!term) return false;
        if (term->isFinal()) {
            h = h * 31u + term->hashCode();
        } else {
            DUVCVariable* variable = plainVariable(term);
            if (!variable || (!variable->isWildcard() && !variable->label())) return false;
            // Must stay in step with sameTerm: whatever that calls equal has to add the same
            // number here, or find would miss it.
            h = h * 31u + (variable->isWildcard() ? 1u : variable->label()->hashCode());
        }
    }
    *hash = h;
    return true;
}

DUVTAskedOnce::~DUVTAskedOnce() {
    // Forgotten entries are still in this list, so they are freed here too.
    for (Asked* entry : mAsked) delete entry;
}

DUVTAskedOnce::Asked* DUVTAskedOnce::find(DUVCPredicate* shape, DUVCList* terms, uint32_t hash) const {
    uint32_t at = mByHash.find(hash, [&](Asked* entry) {
        return sameAsked(entry->mAsked.get(), entry->mTerms.get(), shape, terms);
    });
    return at == mByHash.kNone ? nullptr : mByHash.valueAt(at);
}

bool DUVTAskedOnce::follow(Asked* entry, uint64_t position) {
    try {
        entry->mFollowers.push_back(position);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // A position that already follows an entry is refused as well, and the push above is undone so
    // that list and index agree.
    if (!followed(position) && mByFollower.insert(positionHash(position), Following{position, entry})) return true;
    entry->mFollowers.pop_back();
    return false;
}

// Undoes the latest follow: with followers 3, 7, 9 it drops 9. Without followers it does nothing.
void DUVTAskedOnce::unfollow(Asked* entry) {
    if (entry->mFollowers.empty()) return;
    const uint64_t position = entry->mFollowers.back();
    uint32_t at =
        mByFollower.find(positionHash(position), [position](const Following& f) { return f.mPosition == position; });
    if (at != mByFollower.kNone) mByFollower.eraseAt(at);
    entry->mFollowers.pop_back();
}

// Only the index by query loses the entry. It stays owned, and led and followed still find it for
// its leader and present followers.
void DUVTAskedOnce::forget(Asked* entry) {
    uint32_t at = mByHash.find(entry->mHash, [entry](Asked* held) { return held == entry; });
    if (at != mByHash.kNone) mByHash.eraseAt(at);
}

DUVTAskedOnce::Asked* DUVTAskedOnce::lead(DUVCPredicate* shape, DUVCList* terms, uint32_t hash, uint64_t position,
                                           uint64_t joins) {
    // A position leads at most one entry, so null does not always mean that memory ran out.
    if (led(position)) return nullptr;
    try {
        // Reserved first, so that the push_back at the end cannot throw once both indexes point at
        // the entry.
        mAsked.reserve(mAsked.size() + 1);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    Asked* entry = new (std::nothrow) Asked;
    if (!entry) return nullptr;
    entry->mAsked = BUXTRef<DUVCPredicate>::retain(shape);
    entry->mTerms = BUXTRef<DUVCList>::retain(terms);
    entry->mLeader = position;
    entry->mJoins = joins;
    entry->mHash = hash;
    if (!mByLeader.insert(positionHash(position), entry)) {
        delete entry;
        return nullptr;
    }
    if (!mByHash.insert(hash, entry)) {
        // The leader index must let go of the entry before it is deleted, or led would return a
        // dangling pointer.
        uint32_t at = mByLeader.find(positionHash(position), [entry](Asked* held) { return held == entry; });
        if (at != mByLeader.kNone) mByLeader.eraseAt(at);
        delete entry;
        return nullptr;
    }
    mAsked.push_back(entry);
    return entry;
}
