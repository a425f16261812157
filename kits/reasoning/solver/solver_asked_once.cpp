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

bool sameTerm(DUVBTerm* a, DUVBTerm* b) {
    if (a == b) return true;
    if (a->isFinal() || b->isFinal()) return a->isFinal() && b->isFinal() && a->class_() == b->class_() &&
                                             a->hashCode() == b->hashCode() && a->compareTo(b) == 0;
    DUVCVariable* x = plainVariable(a);
    DUVCVariable* y = plainVariable(b);
    if (!x || !y || x->isWildcard() != y->isWildcard()) return false;
    return x->isWildcard() || (x->label() && y->label() && x->label()->compareTo(y->label()) == 0);
}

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

bool DUVFAskedOnceHashOf(DUVCPredicate* asked, DUVCList* terms, uint32_t* hash) {
    if (!asked || asked->ancillary() || !asked->label() || !asked->limit() || !terms) return false;
    if (asked->terms() != terms && !asked->limit()->isFinal()) return false;
    uint32_t h = asked->label()->hashCode() * 31u + asked->flags();
    for (uint64_t i = 0, n = terms->count(); i < n; ++i) {
        DUVBTerm* term = terms->fetchAtIndex(i);
        if (!term) return false;
        if (term->isFinal()) {
            h = h * 31u + term->hashCode();
        } else {
            DUVCVariable* variable = plainVariable(term);
            if (!variable || (!variable->isWildcard() && !variable->label())) return false;
            h = h * 31u + (variable->isWildcard() ? 1u : variable->label()->hashCode());
        }
    }
    *hash = h;
    return true;
}

DUVTAskedOnce::Asked* DUVTAskedOnce::find(DUVCPredicate* shape, DUVCList* terms, uint32_t hash) const {
    auto range = mByHash.equal_range(hash);
    for (auto it = range.first; it != range.second; ++it)
        if (sameAsked(it->second->mAsked.get(), it->second->mTerms.get(), shape, terms)) return it->second;
    return nullptr;
}

bool DUVTAskedOnce::follow(Asked* entry, uint64_t position) {
    try {
        entry->mFollowers.push_back(position);
    } catch (const std::bad_alloc&) {
        return false;
    }
    try {
        if (mByFollower.emplace(position, entry).second) return true;
    } catch (const std::bad_alloc&) {
    }
    entry->mFollowers.pop_back();
    return false;
}

void DUVTAskedOnce::unfollow(Asked* entry) {
    if (entry->mFollowers.empty()) return;
    mByFollower.erase(entry->mFollowers.back());
    entry->mFollowers.pop_back();
}

DUVTAskedOnce::Asked* DUVTAskedOnce::lead(DUVCPredicate* shape, DUVCList* terms, uint32_t hash, uint64_t position,
                                           uint64_t joins) {
    try {
        auto made = std::make_unique<Asked>();
        made->mAsked = BUXTRef<DUVCPredicate>::retain(shape);
        made->mTerms = BUXTRef<DUVCList>::retain(terms);
        made->mLeader = position;
        made->mJoins = joins;
        Asked* entry = made.get();
        mAsked.push_back(std::move(made));
        if (!mByLeader.emplace(position, entry).second) {
            mAsked.pop_back();
            return nullptr;
        }
        try {
            mByHash.emplace(hash, entry);
        } catch (const std::bad_alloc&) {
            mByLeader.erase(position);
            mAsked.pop_back();
            return nullptr;
        }
        return entry;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
