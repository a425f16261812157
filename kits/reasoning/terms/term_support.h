// Helpers shared by the term classes' sources (not for use outside the term model).
#pragma once

#include <atomic>
#include <cstdint>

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

// One deeper than the deepest of two parts.
inline uint32_t deeper(uint32_t a, uint32_t b) { return (a > b ? a : b) + 1; }

}  // namespace duv_terms
