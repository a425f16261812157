// Helpers shared by the term classes' sources (not for use outside the term model).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <unordered_map>

#include "bux/coder.h"
#include "bux/hash.h"
#include "reasoning/terms/term.h"

namespace duv_terms {

// Releases a failed initializer's instance and gives nothing.
template <class T>
inline T* failed(T* self) {
    self->release();
    return nullptr;
}

// Decodes one object of the given class; nothing when absent or of another class.
template <class T>
inline T* decodeObjectOfClass(BUXBDecoder* coder) {
    BUXBObject* object = coder ? coder->decodeObject() : nullptr;
    return object && object->isSubclassOfClass(T::staticClass()) ? static_cast<T*>(object) : nullptr;
}

// Decodes one term; nothing when absent or not a term.
inline DUVBTerm* decodeTerm(BUXBDecoder* coder) { return decodeObjectOfClass<DUVBTerm>(coder); }

// The hash of an object whose hash is cached (a term, a predicate, a statement): a fresh
// MaPrime32 state fed through its hashCodeWithFunction_andContext. What it hashes never changes,
// so threads that compute it at once store the same value and no lock is taken. A result of 0 is
// not cached (it is recomputed next time).
template <class T>
inline uint32_t cachedHash(std::atomic<uint32_t>& cache, T* object) {
    uint32_t hash = cache.load(std::memory_order_relaxed);
    if (hash) return hash;
    uint32_t state;
    BUXFHashMaPrime32Init(&state);
    hash = object->hashCodeWithFunction_andContext(BUXFHashMaPrime32Feed, &state);
    cache.store(hash, std::memory_order_relaxed);
    return hash;
}

// Objects made on request for terms that hold their parts or value in place (a list's tuple, a
// number's or a string's wrapped object), kept aside by term until the term goes, and how many
// there are (a term's teardown looks here only when there are some).
template <class Term, class Made>
class HeldAside {
public:
    constexpr HeldAside() = default;

    // What is kept for the term, made by `make` (owned) the first time; nothing when memory runs out.
    template <class Make>
    Made* fetchOrMake(const Term* term, Make make) {
        std::lock_guard<std::mutex> guard(mLock);
        if (!mHeld) mHeld = new (std::nothrow) std::unordered_map<const Term*, Made*>();
        if (!mHeld) return nullptr;
        auto at = mHeld->find(term);
        if (at != mHeld->end()) return at->second;
        Made* made = make();
        if (!made) return nullptr;
        try {
            mHeld->emplace(term, made);
        } catch (...) {
            made->release();
            return nullptr;
        }
        mCount.fetch_add(1, std::memory_order_relaxed);
        return made;
    }

    // Lets go of what was kept for a term that goes.
    void dropFor(const Term* term) {
        if (!mCount.load(std::memory_order_relaxed)) return;
        Made* value = nullptr;
        {
            std::lock_guard<std::mutex> guard(mLock);
            auto at = mHeld->find(term);  // made before the count first rose
            if (at != mHeld->end()) {
                value = at->second;
                mHeld->erase(at);
                mCount.fetch_sub(1, std::memory_order_relaxed);
            }
        }
        if (value) value->release();
    }

private:
    std::mutex mLock;
    std::unordered_map<const Term*, Made*>* mHeld = nullptr;
    std::atomic<uint64_t> mCount{0};
};

// One deeper than the deepest of two parts.
inline uint32_t deeper(uint32_t a, uint32_t b) { return (a > b ? a : b) + 1; }

}  // namespace duv_terms
