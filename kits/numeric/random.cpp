#include "numeric/random.h"

#include <cmath>
#include <cstdlib>

#include "bux/toolbox.h"

namespace {

uint32_t rollDie(uint32_t range) {
    uint32_t faces = range / 5;
    if (faces == 0) return 0;
    return static_cast<uint32_t>(rand()) % faces;
}

}  // namespace

void ZEPFRandomGeneratorPinkInit(ZEPTRandomGeneratorPink* state, uint32_t range) {
    state->range = range;
    state->maxKey = 31;
    state->key = 0;
    for (uint32_t& die : state->white) die = rollDie(range);
}

double ZEPFRandomGeneratorPinkDraw(ZEPTRandomGeneratorPink* state) {
    int32_t last = state->key;
    // Counted in 64 bits: a record whose maxKey is the largest int32 must wrap, not overflow.
    int64_t next = static_cast<int64_t>(last) + 1;
    if (next > state->maxKey) next = 0;
    state->key = static_cast<int32_t>(next);
    uint32_t changed = static_cast<uint32_t>(last) ^ static_cast<uint32_t>(next);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < 5; ++i) {
        if (changed & (1u << i)) state->white[i] = rollDie(state->range);
        sum += state->white[i];
    }
    return static_cast<double>(sum) / 100.0;
}

void ZEPFRandomGeneratorStndInit(ZEPTRandomGeneratorStnd* state) { state->hasCached = false; }

double ZEPFRandomGeneratorStndDraw(ZEPTRandomGeneratorStnd* state) {
    if (state->hasCached) {
        state->hasCached = false;
        return state->cached;
    }
    double u, v, s;
    do {
        u = 2.0 * BUXFRandomDraw() - 1.0;
        v = 2.0 * BUXFRandomDraw() - 1.0;
        s = u * u + v * v;
        // s = 0 (both draws exactly one half, which the uniform draw never gives) would make the
        // logarithm infinite; it is drawn again like a pair outside the circle.
    } while (s >= 1.0 || s == 0.0);
    double f = std::sqrt(-2.0 * std::log(s) / s);
    state->cached = v * f;
    state->hasCached = true;
    return u * f;
}
