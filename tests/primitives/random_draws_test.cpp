// Random primitives. The draws are replayed: the test seeds the C library generator, notes the
// values it will give, and seeds it again before the call.
#include <cmath>
#include <cstdlib>
#include <vector>

#include "bux/toolbox.h"
#include "numeric/random.h"
#include "primitives/values_support.h"
#include "reasoning/primitives/random.h"
#include "reasoning/terms/compounds.h"

namespace {

using values::Case;

// The second srand() rewinds the generator, so the next rand() anywhere in the program gives
// values[0] again. Nothing else may draw between this call and the primitive under test, or the
// replayed values no longer line up with its draws.
std::vector<uint32_t> Replay(uint32_t seed, size_t count) {
    srand(seed);
    std::vector<uint32_t> values;
    for (size_t i = 0; i < count; ++i) values.push_back(static_cast<uint32_t>(rand()));
    srand(seed);
    return values;
}

// The drawn value is term 1 of an answer, after the count in term 0. The index must be below
// out.count() and the term must be a number, as neither is checked here.
double DrawnReal(const prim::Outcome& out, uint64_t i) {
    DUVBTerm* term = out.answer(i)->terms()->fetchAtIndex(1);
    return term->asNumber()->value()->real();
}

TEST(RandomPrimitives, RealDrawsCountValuesWithinTheBounds) {
    // Without bounds the draws lie between 0 and 1, and each answer has just the two terms of the
    // goal.
    prim::Outcome out = prim::call(DUVFPrimitiveRandomReal, "rnd.real(3, :x)");
    ASSERT_EQ(out.status, kBUXStatusOK);
    ASSERT_EQ(out.count(), 3u);
    for (uint64_t i = 0; i < 3; ++i) {
        EXPECT_EQ(out.answer(i)->terms()->count(), 2u);
        EXPECT_EQ(out.value(i), 1.0f);
        EXPECT_EQ(values::kindOf(out, "x", i), "real");
        EXPECT_GE(DrawnReal(out, i), 0.0);
        EXPECT_LE(DrawnReal(out, i), 1.0);
    }
    out = prim::call(DUVFPrimitiveRandomReal, "rnd.real(20, :x, 5, 6)");
    ASSERT_EQ(out.count(), 20u);
    for (uint64_t i = 0; i < 20; ++i) {
        // The bounds stay in the answers as they were written, at indexes 2 and 3, while the
        // variable at index 1 is replaced by the draw.
        EXPECT_EQ(prim::show(out.answer(i)->terms()->fetchAtIndex(2)), "5");
        EXPECT_EQ(prim::show(out.answer(i)->terms()->fetchAtIndex(3)), "6");
        EXPECT_GE(DrawnReal(out, i), 5.0);
        EXPECT_LE(DrawnReal(out, i), 6.0);
    }
    // The count, bounds and value are the predicate's very terms.
    EXPECT_EQ(out.answer(0)->terms()->fetchAtIndex(0), out.predicate->terms()->fetchAtIndex(0));
    EXPECT_EQ(out.answer(0)->terms()->fetchAtIndex(3), out.predicate->terms()->fetchAtIndex(3));
}

TEST(RandomPrimitives, DrawsFollowTheSharedGenerator) {
    std::vector<uint32_t> r = Replay(77, 8);
    prim::Outcome out = prim::call(DUVFPrimitiveRandomReal, "rnd.real(4, :x, 10, 20)");
    ASSERT_EQ(out.count(), 4u);
    // Each draw is scaled to 0..1, multiplied by the width of 10 and added to the minimum. A raw
    // draw of 0 gives 10 and one of 2147483647 gives exactly 20, so both bounds can occur.
    for (uint64_t i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(DrawnReal(out, i), 10.0 + r[i] / 2147483647.0 * 10.0) << i;

    r = Replay(78, 8);
    out = prim::call(DUVFPrimitiveRandomUint, "rnd.uint(4, :x, 100, 110)");
    ASSERT_EQ(out.count(), 4u);
    for (uint64_t i = 0; i < 4; ++i) {
        // The remainder is taken by the width, 110 - 100 = 10: a raw draw of 37 gives 107. Results
        // run from 100 to 109, so the upper bound never comes up, unlike with reals.
        EXPECT_EQ(out.answer(i)->terms()->fetchAtIndex(1)->asNumber()->value()->uint(), 100u + r[i] % 10) << i;
        EXPECT_EQ(values::kindOf(out, "x", i), "uint");
    }
}

TEST(RandomPrimitives, BoundValuesAreTestedAgainstEachDraw) {
    // Reals hold within 0.001 of the value.
    std::vector<uint32_t> r = Replay(5, 16);
    prim::Outcome out = prim::call(DUVFPrimitiveRandomReal, "rnd.real(10, 0.5)");
    ASSERT_EQ(out.count(), 10u);
    for (uint64_t i = 0; i < 10; ++i) {
        // The same formula as the primitive's default range of 0 to 1. A draw of 0.5004 counts as
        // equal to 0.5, one of 0.502 does not.
        bool near = std::fabs(r[i] / 2147483647.0 - 0.5) < 0.001;
        EXPECT_EQ(out.value(i), near ? 1.0f : 0.0f) << i;
        // Compares pointers: with no variable to fill, each answer shares the goal's own term
        // list. A draw that misses still gives an answer, with truth value 0.
        EXPECT_EQ(out.answer(i)->terms(), out.predicate->terms());
    }
    // Unsigned integers hold only when equal.
    r = Replay(6, 16);
    out = prim::call(DUVFPrimitiveRandomUint, "rnd.uint(12, 2, 0, 4)");
    ASSERT_EQ(out.count(), 12u);
    int holds = 0;
    for (uint64_t i = 0; i < 12; ++i) {
        // The bounds 0 and 4 give remainders 0 to 3, so a raw draw of 6 holds and one of 7 does
        // not.
        EXPECT_EQ(out.value(i), r[i] % 4 == 2 ? 1.0f : 0.0f) << i;
        holds += out.value(i) == 1.0f;
    }
    // Makes sure that the seed gives at least one hit; otherwise the loop would pass without ever
    // testing a true answer.
    EXPECT_GT(holds, 0);
}

TEST(RandomPrimitives, ConstrainedVariableKeepsOnlyMatchingDraws) {
    // A draw that fails the condition leaves no answer at all, where a bound value would give a
    // false one. About half of the 200 draws should pass; the chance that all or none do is 2 to
    // the power of -199, so both count checks hold without a fixed seed.
    prim::Outcome out = prim::call(DUVFPrimitiveRandomReal, "rnd.real(200, :x ? [gt(0.5)])");
    ASSERT_EQ(out.status, kBUXStatusOK);
    EXPECT_GT(out.count(), 0u);
    EXPECT_LT(out.count(), 200u);
    for (uint64_t i = 0; i < out.count(); ++i) EXPECT_GT(DrawnReal(out, i), 0.5);
    // The deque is shrunk to what it holds.
    EXPECT_EQ(out.answers->capacity(), out.count());
}

TEST(RandomPrimitives, ShapesAndCounts) {
    // A count of 0 is a success without answers. A count that is a variable, a bound that is no
    // number, or a value that is neither a number nor a variable makes the call fail. The normal
    // draw needs both mean and deviation, so its form with three terms fails too.
    values::expectCases({
        {DUVFPrimitiveRandomUint, "rnd.uint(0, :x)", "none"},
        {DUVFPrimitiveRandomReal, "rnd.real(0, 0.5)", "none"},
        {DUVFPrimitiveRandomReal, "rnd.real(3)", "status 12"},
        {DUVFPrimitiveRandomReal, "rnd.real(:n, :x)", "status 12"},
        {DUVFPrimitiveRandomReal, "rnd.real(3, :x, low)", "status 12"},
        {DUVFPrimitiveRandomReal, "rnd.real(3, :x, 0, \"1\")", "status 12"},
        {DUVFPrimitiveRandomUint, "rnd.uint(3, \"a\")", "status 12"},
        {DUVFPrimitiveRandomUint, "rnd.uint(3, [1])", "status 12"},
        {DUVFPrimitiveRandomRealSND, "rnd.rsnd(3, :x, 0)", "status 12"},
        {DUVFPrimitiveRandomRealSND, "rnd.rsnd(3, :x, \"0\", 1)", "status 12"},
        {DUVFPrimitiveRandomRealSND, "rnd.rsnd(3, :x, 0, :d)", "status 12"},
        {DUVFPrimitiveRandomRealSND, "rnd.rsnd(0, :x, 0, 1)", "none"},
    });
    // Terms past the fourth are not read: unbound answers have four terms, bound ones all.
    prim::Outcome out = prim::call(DUVFPrimitiveRandomUint, "rnd.uint(2, :x, 1, 9, extra, more)");
    ASSERT_EQ(out.count(), 2u);
    EXPECT_EQ(out.answer()->terms()->count(), 4u);
    out = prim::call(DUVFPrimitiveRandomUint, "rnd.uint(2, 3, 1, 9, extra)");
    ASSERT_EQ(out.count(), 2u);
    EXPECT_EQ(out.answer()->terms()->count(), 5u);
    EXPECT_EQ(prim::callWithoutResults(DUVFPrimitiveRandomReal, "rnd.real(1, :x)"), kBUXStatusMalformed);
    EXPECT_EQ(prim::callWithoutResults(DUVFPrimitiveRandomRealSND, "rnd.rsnd(1, :x, 0, 1)"), kBUXStatusMalformed);
}

TEST(RandomPrimitives, CountsBeyondTheAnswerLimitAreRefusedBeforeAnyDraw) {
    // The count is the largest 64-bit unsigned value, so the refusal has to come before any loop
    // or allocation sized by it. The second call, with 1000001, shows that the limit is not above
    // a million.
    prim::Outcome out = prim::call(DUVFPrimitiveRandomUint, "rnd.uint(18446744073709551615u, :x, 0, 1)");
    EXPECT_EQ(out.status, kBUXStatusTooMany);
    EXPECT_EQ(out.count(), 0u);
    out = prim::call(DUVFPrimitiveRandomRealSND, "rnd.rsnd(1000001, :x, 0, 1)");
    EXPECT_EQ(out.status, kBUXStatusTooMany);
    EXPECT_EQ(out.count(), 0u);
}

TEST(RandomPrimitives, NormalDrawsUseMeanAndDeviation) {
    // With a deviation of 0 every draw equals the mean, so the answers can be compared as text
    // without a seed.
    prim::Outcome out = prim::call(DUVFPrimitiveRandomRealSND, "rnd.rsnd(5, :x, 7.5, 0)");
    ASSERT_EQ(out.count(), 5u);
    for (uint64_t i = 0; i < 5; ++i) {
        EXPECT_EQ(prim::show(out.answer(i)->terms()), "[5, 7.500000, 7.500000, 0]");
        EXPECT_EQ(values::kindOf(out, "x", i), "real");
    }
    out = prim::call(DUVFPrimitiveRandomRealSND, "rnd.rsnd(2000, :x, 100, 10)");
    ASSERT_EQ(out.count(), 2000u);
    double sum = 0;
    for (uint64_t i = 0; i < out.count(); ++i) sum += DrawnReal(out, i);
    // The mean of 2000 draws with deviation 10 has a standard error of 10 / sqrt(2000), about
    // 0.22. The tolerance of 1.5 is more than six times that, so a chance failure is practically
    // ruled out.
    EXPECT_NEAR(sum / 2000.0, 100.0, 1.5);
    // A value already given is tested by the caller's unification, not by the primitive.
    out = prim::call(DUVFPrimitiveRandomRealSND, "rnd.rsnd(2, 3, 3, 0)");
    // Mean 3 with deviation 0 draws exactly the given 3, so both answers unify with the goal; a
    // different draw would show as "nomatch".
    EXPECT_EQ(prim::summary(out), "1 | 1");
}

TEST(RandomPrimitives, NormalPairsCarryOverBetweenCalls) {
    // Drops a normal value that an earlier test may have left over; otherwise the first call would
    // return that one and not draw a new pair.
    gSNDGenerator = {};
    std::vector<uint32_t> r;
    double u = 0, v = 0, s = 1;
    // A seed whose first uniform pair lies inside the unit circle.
    for (uint32_t seed = 1; s >= 1.0; ++seed) {
        // Replay leaves the generator rewound to the seed just tried, so when the loop ends the
        // first call below draws r[0] and r[1] of the accepted seed.
        r = Replay(seed, 8);
        u = 2.0 * (r[0] / 2147483647.0) - 1.0;
        v = 2.0 * (r[1] / 2147483647.0) - 1.0;
        // The polar method rejects pairs with s of 1 or more and draws again, which would shift
        // the raw values away from r[0] and r[1].
        s = u * u + v * v;
    }
    // One accepted pair yields two independent normal values, u * f and v * f.
    double f = std::sqrt(-2.0 * std::log(s) / s);
    // Two calls of one draw each, so the second half of the pair has to survive outside the first
    // call.
    prim::Outcome first = prim::call(DUVFPrimitiveRandomRealSND, "rnd.rsnd(1, :x, 0, 1)");
    prim::Outcome second = prim::call(DUVFPrimitiveRandomRealSND, "rnd.rsnd(1, :x, 0, 1)");
    EXPECT_DOUBLE_EQ(DrawnReal(first, 0), u * f);
    // Taking the spare value costs no uniform draws, so the next rand() has to be the third value
    // of the replay.
    EXPECT_DOUBLE_EQ(DrawnReal(second, 0), v * f);
    // The second call drew nothing from the uniform generator.
    EXPECT_EQ(static_cast<uint32_t>(rand()), r[2]);
}

}  // namespace
