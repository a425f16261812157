#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "bux/toolbox.h"
#include "numeric/random.h"

namespace {

// The values the C library generator gives after seeding with `seed`; the generator is then
// seeded again, so the code under test draws the same sequence.
std::vector<uint32_t> Replay(uint32_t seed, size_t count) {
    srand(seed);
    std::vector<uint32_t> values;
    for (size_t i = 0; i < count; ++i) values.push_back(static_cast<uint32_t>(rand()));
    srand(seed);
    return values;
}

double Uniform(uint32_t r) { return 2.0 * (r / 2147483647.0) - 1.0; }

// The first seed from `from` whose first uniform pair falls inside (or, with inside false,
// outside) the unit circle.
uint32_t SeedWithFirstPair(bool inside, uint32_t from = 1) {
    for (uint32_t seed = from;; ++seed) {
        std::vector<uint32_t> r = Replay(seed, 2);
        double u = Uniform(r[0]), v = Uniform(r[1]);
        if ((u * u + v * v < 1.0) == inside) return seed;
    }
}

// The position in `values` of the generator's next value: how many draws were consumed.
size_t Consumed(const std::vector<uint32_t>& values) {
    uint32_t next = static_cast<uint32_t>(rand());
    for (size_t i = 0; i < values.size(); ++i) {
        if (values[i] == next) return i;
    }
    return values.size();
}

TEST(RandomStnd, DrawsComeInPairsAndTheSecondDrawsNothing) {
    uint32_t seed = SeedWithFirstPair(true);
    std::vector<uint32_t> r = Replay(seed, 16);
    double u = Uniform(r[0]), v = Uniform(r[1]);
    double s = u * u + v * v;
    double f = std::sqrt(-2.0 * std::log(s) / s);

    ZEPTRandomGeneratorStnd state = {};
    EXPECT_DOUBLE_EQ(ZEPFRandomGeneratorStndDraw(&state), u * f);
    EXPECT_TRUE(state.hasCached);
    EXPECT_DOUBLE_EQ(ZEPFRandomGeneratorStndDraw(&state), v * f);
    EXPECT_FALSE(state.hasCached);
    // Only the first pair was drawn.
    EXPECT_EQ(Consumed(r), 2u);
}

TEST(RandomStnd, ThirdDrawStartsANewPair) {
    uint32_t seed = SeedWithFirstPair(true);
    std::vector<uint32_t> r = Replay(seed, 64);
    ZEPTRandomGeneratorStnd state = {};
    ZEPFRandomGeneratorStndDraw(&state);
    ZEPFRandomGeneratorStndDraw(&state);
    ZEPFRandomGeneratorStndDraw(&state);
    EXPECT_TRUE(state.hasCached);
    // At least one more pair; always an even count.
    size_t consumed = Consumed(r);
    EXPECT_GE(consumed, 4u);
    EXPECT_EQ(consumed % 2, 0u);
}

TEST(RandomStnd, PairOutsideTheCircleIsDrawnAgain) {
    uint32_t seed = SeedWithFirstPair(false);
    std::vector<uint32_t> r = Replay(seed, 64);
    // The first pair inside the circle decides the value.
    size_t at = 2;
    double u = 0, v = 0, s = 1;
    for (; at + 1 < r.size(); at += 2) {
        u = Uniform(r[at]);
        v = Uniform(r[at + 1]);
        s = u * u + v * v;
        if (s < 1.0) break;
    }
    ASSERT_LT(s, 1.0);
    ZEPTRandomGeneratorStnd state = {};
    double f = std::sqrt(-2.0 * std::log(s) / s);
    EXPECT_DOUBLE_EQ(ZEPFRandomGeneratorStndDraw(&state), u * f);
    EXPECT_EQ(Consumed(r), at + 2);
}

TEST(RandomStnd, InitForgetsTheKeptValue) {
    uint32_t seed = SeedWithFirstPair(true);
    std::vector<uint32_t> r = Replay(seed, 64);
    ZEPTRandomGeneratorStnd state = {};
    ZEPFRandomGeneratorStndDraw(&state);
    ASSERT_TRUE(state.hasCached);
    double kept = state.cached;
    ZEPFRandomGeneratorStndInit(&state);
    EXPECT_FALSE(state.hasCached);
    EXPECT_EQ(state.cached, kept);
    ZEPFRandomGeneratorStndDraw(&state);
    // The next draw made a new pair instead of answering the kept value.
    EXPECT_GE(Consumed(r), 4u);
}

TEST(RandomStnd, ValuesLookStandardNormal) {
    BUXFRandomSeed(12345);
    ZEPTRandomGeneratorStnd state = {};
    const int n = 200000;
    double sum = 0, squares = 0;
    int within1 = 0;
    for (int i = 0; i < n; ++i) {
        double z = ZEPFRandomGeneratorStndDraw(&state);
        ASSERT_TRUE(std::isfinite(z));
        sum += z;
        squares += z * z;
        if (std::fabs(z) < 1.0) ++within1;
    }
    double mean = sum / n;
    double variance = squares / n - mean * mean;
    EXPECT_NEAR(mean, 0.0, 0.02);
    EXPECT_NEAR(variance, 1.0, 0.02);
    EXPECT_NEAR(within1 / static_cast<double>(n), 0.6827, 0.01);
}

TEST(RandomPink, RangeFiveKeepsEveryDieAtZero) {
    BUXFRandomSeed(7);
    ZEPTRandomGeneratorPink state;
    ZEPFRandomGeneratorPinkInit(&state, 5);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(ZEPFRandomGeneratorPinkDraw(&state), 0.0);
}

TEST(RandomPink, RangeBelowFiveNeverDividesByZero) {
    for (uint32_t range : {0u, 1u, 4u}) {
        ZEPTRandomGeneratorPink state;
        ZEPFRandomGeneratorPinkInit(&state, range);
        for (int i = 0; i < 40; ++i) EXPECT_EQ(ZEPFRandomGeneratorPinkDraw(&state), 0.0) << range;
    }
}

TEST(RandomPink, InitSetsTheCounterAndRollsFiveDice) {
    const uint32_t range = 5 * 1000003;
    std::vector<uint32_t> r = Replay(99, 16);
    ZEPTRandomGeneratorPink state;
    ZEPFRandomGeneratorPinkInit(&state, range);
    EXPECT_EQ(state.maxKey, 31);
    EXPECT_EQ(state.key, 0);
    EXPECT_EQ(state.range, range);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(state.white[i], r[i] % 1000003) << i;
    EXPECT_EQ(Consumed(r), 5u);
}

// Each draw rolls again the dice whose counter bit changed: die i every 2^i-th draw, all five
// when the counter wraps from 31 to 0.
TEST(RandomPink, DiceAreRolledAsTheCounterBitsChange) {
    const uint32_t faces = 1000003;
    std::vector<uint32_t> r = Replay(4242, 400);
    ZEPTRandomGeneratorPink state;
    ZEPFRandomGeneratorPinkInit(&state, 5 * faces);
    uint32_t dice[5];
    size_t at = 0;
    for (uint32_t& die : dice) die = r[at++] % faces;

    struct Expect {
        int draw;      // 1-based draw after initialization
        int rerolled;  // dice rolled again by that draw
    } expected[] = {{1, 1}, {2, 2}, {4, 3}, {5, 1}, {8, 4}, {16, 5}, {32, 5}, {33, 1}, {64, 5}};
    for (int draw = 1; draw <= 64; ++draw) {
        int last = (draw - 1) % 32, key = draw % 32;
        uint32_t changed = static_cast<uint32_t>(last ^ key);
        int rerolled = 0;
        uint32_t sum = 0;
        for (int i = 0; i < 5; ++i) {
            if (changed & (1u << i)) {
                dice[i] = r[at++] % faces;
                ++rerolled;
            }
            sum += dice[i];
        }
        double value = ZEPFRandomGeneratorPinkDraw(&state);
        EXPECT_EQ(state.key, key) << draw;
        EXPECT_EQ(value, sum / 100.0) << draw;
        for (const Expect& e : expected) {
            if (e.draw == draw) {
                EXPECT_EQ(rerolled, e.rerolled) << draw;
            }
        }
    }
    EXPECT_EQ(Consumed(r), at);
}

TEST(RandomPink, DrawsStayWithinFiveDiceOverOneHundred) {
    BUXFRandomSeed(3);
    ZEPTRandomGeneratorPink state;
    ZEPFRandomGeneratorPinkInit(&state, 500);
    double highest = 0;
    for (int i = 0; i < 5000; ++i) {
        double value = ZEPFRandomGeneratorPinkDraw(&state);
        ASSERT_GE(value, 0.0);
        ASSERT_LE(value, 4.95);
        highest = std::max(highest, value);
    }
    EXPECT_GT(highest, 3.0);
}

}  // namespace
