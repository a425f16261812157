// The value families in the primitive table, and the normal draws under a real substrate's lock
// from several threads at once.
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bux/release_pool.h"
#include "primitives/values_support.h"
#include "reasoning/primitives/arithmetic.h"
#include "reasoning/primitives/maths.h"
#include "reasoning/primitives/random.h"
#include "reasoning/primitives/ranges.h"
#include "reasoning/primitives/table.h"
#include "reasoning/primitives/time.h"
#include "reasoning/substrate/substrate.h"

namespace {

TEST(ValuePrimitivesTable, EachNameCallsItsFunction) {
    const std::map<std::string, DUVTPrimitiveFunction> expected = {
        {"now", DUVFPrimitiveNow},
        {"then", DUVFPrimitiveThen},
        {"tme.str", DUVFPrimitiveTimeStr},
        {"add", DUVFPrimitiveAdd},
        {"sub", DUVFPrimitiveSub},
        {"mul", DUVFPrimitiveMul},
        {"div", DUVFPrimitiveDiv},
        {"div.int", DUVFPrimitiveIntDiv},
        {"inv", DUVFPrimitiveInv},
        {"sum", DUVFPrimitiveSum},
        {"mod", DUVFPrimitiveMod},
        {"sim", DUVFPrimitiveSim},
        {"gt", DUVFPrimitiveGreater},
        {"lt", DUVFPrimitiveSmaller},
        {"gte", DUVFPrimitiveGreaterOrSame},
        {"lte", DUVFPrimitiveSmallerOrSame},
        {"rng.uint", DUVFPrimitiveRangeUint},
        {"rng.span", DUVFPrimitiveRangeSpan},
        {"rng.union", DUVFPrimitiveRangeUnion},
        {"rng.inter", DUVFPrimitiveRangeInter},
        {"rng.min", DUVFPrimitiveRangeMin},
        {"rng.max", DUVFPrimitiveRangeMax},
        {"rng.inc", DUVFPrimitiveRangeInc},
        {"rng.clamp", DUVFPrimitiveRangeClamp},
        {"rnd.rsnd", DUVFPrimitiveRandomRealSND},
        {"rnd.real", DUVFPrimitiveRandomReal},
        {"rnd.uint", DUVFPrimitiveRandomUint},
        {"mao.abs", DUVFPrimitiveMathAbs},
        {"mao.exp", DUVFPrimitiveMathExp},
        {"mao.floor", DUVFPrimitiveMathFloor},
        {"mao.ceil", DUVFPrimitiveMathCeil},
        {"mao.round", DUVFPrimitiveMathRound},
        {"mao.log", DUVFPrimitiveMathLog},
        {"mao.log10", DUVFPrimitiveMathLog10},
        {"mao.modf", DUVFPrimitiveMathModf},
        {"mao.pow", DUVFPrimitiveMathPow},
        {"mao.sqrt", DUVFPrimitiveMathSqrt},
        {"mao.sign", DUVFPrimitiveMathSign},
    };
    uint32_t count = 0;
    const DUVTPrimitiveRow* rows = DUVFPrimitiveTable(&count);
    std::map<std::string, int> seen;
    for (uint32_t i = 0; i < count; ++i) {
        auto found = expected.find(rows[i].mName);
        if (found == expected.end()) continue;
        ++seen[rows[i].mName];
        EXPECT_EQ(rows[i].mFunction, found->second) << rows[i].mName;
    }
    for (const auto& [name, function] : expected) EXPECT_EQ(seen[name], 1) << name;
}

// Normal draws from several workers of one substrate share the one generator under its lock.
TEST(ValuePrimitivesTable, NormalDrawsFromSeveralThreadsUnderTheSubstrateLock) {
    DUVTSubstrateSetup setup = kSubstrateSetup;
    setup.mRuntime.mScheduler.mCPUMask = 0;
    setup.mRuntime.mOffloader.mCPUMask = 0;
    setup.mPulse = 0;
    BUXTRef<DUVCSubstrate> substrate =
        BUXTRef<DUVCSubstrate>::adopt(DUVCSubstrate::alloc()->initWithSetup_andOptions(&setup, nullptr));
    ASSERT_TRUE(substrate);
    DUVTPrimitiveFunction function = nullptr;
    ASSERT_EQ(substrate->primitives()->fetch_forKey(reinterpret_cast<void**>(&function), BUXCString::stringWithChars("rnd.rsnd")),
              kBUXStatusOK);
    ASSERT_EQ(function, DUVFPrimitiveRandomRealSND);

    DUVCPredicate* goal = prim::predicate("rnd.rsnd(2000, :x, 0, 1)");
    std::vector<int> finite(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
            BUXCObjectDeque* results = BUXCObjectDeque::alloc()->initWithCapacity(1);
            uint8_t flags = 0;
            if (function(substrate.get(), nullptr, goal, results, &flags) == kBUXStatusOK) {
                for (uint64_t i = 0; i < results->count(); ++i) {
                    auto* answer = static_cast<DUVCStatement*>(results->fetchAtIndex(i));
                    finite[t] += std::isfinite(answer->terms()->fetchAtIndex(1)->asNumber()->value()->real());
                }
            }
            results->release();
            pool->release();
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(finite[t], 2000) << t;
    substrate->shutdown();
}

}  // namespace
