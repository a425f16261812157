// Two small random generators whose state the caller holds: pink noise over five dice, and a
// standard-normal generator (the polar method) that hands out its draws in pairs, keeping the
// second for the next call. Both draw from the process-wide C library generator (the pink one
// through `rand` directly, the normal one through BUXFRandomDraw), so seeding the foundation's
// generator makes their sequences repeatable.
//
// No lock is taken: a state shared between threads needs its owner's lock.
#pragma once

#include <cstdint>

// Pink noise: a counter of `maxKey` + 1 steps decides which dice are rolled again at each draw
// (die i every 2^i-th draw, all five when the counter wraps).
struct ZEPTRandomGeneratorPink {
    int32_t maxKey;     // the largest counter value before it wraps (31)
    int32_t key;        // the counter, 0 to maxKey
    uint32_t white[5];  // the current value of each die
    uint32_t range;     // each die takes values 0 to range / 5 - 1
};

// The standard-normal state; an all-zero record is ready for use.
struct ZEPTRandomGeneratorStnd {
    bool hasCached;  // the second value of the last pair is waiting
    double cached;   // that value
};

// Sets the range, the counter to 0 of 31, and rolls the five dice in order. A range below 5
// leaves no value for a die but 0: every die then stays 0 and no draw divides by zero.
void ZEPFRandomGeneratorPinkInit(ZEPTRandomGeneratorPink* state, uint32_t range);
// Advances the counter, rolls again the dice whose counter bit changed, and returns the sum of
// the five dice divided by 100 (whatever the range).
double ZEPFRandomGeneratorPinkDraw(ZEPTRandomGeneratorPink* state);

// Forgets a kept value (the value itself stays in the record).
void ZEPFRandomGeneratorStndInit(ZEPTRandomGeneratorStnd* state);
// The next standard-normal value: the kept one when there is one, else the first of a new pair
// (two uniform draws in [-1, 1], repeated until they fall strictly inside the unit circle).
double ZEPFRandomGeneratorStndDraw(ZEPTRandomGeneratorStnd* state);
