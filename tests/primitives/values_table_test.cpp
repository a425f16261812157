// The primitive table's rows, and the normal draws under a real substrate's lock from several
// threads at once.
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bux/release_pool.h"
#include "primitives/values_support.h"
#include "reasoning/primitives/random.h"
#include "reasoning/primitives/table.h"
#include "reasoning/substrate/substrate.h"

namespace {

// Every name of the table has a function of its own but the aliases, so that no row holds a
// neighbour's function by a slip (that each name reaches the function its page describes is seen
// in the sessions of docs/primitives.md, which the end-to-end tests run), and none is left with
// the placeholder.
TEST(PrimitiveTable, EveryNameHasAFunctionOfItsOwnButTheAliases) {
    const std::set<std::set<std::string>> aliases = {{"eq", "are.same"}, {"neq", "are.different"}};
    uint32_t count = 0;
    const DUVTPrimitiveRow* rows = DUVFPrimitiveTable(&count);
    ASSERT_GT(count, 0u);
    std::map<DUVTPrimitiveFunction, std::set<std::string>> names;
    std::map<std::string, DUVTPrimitiveFunction> functions;
    for (uint32_t i = 0; i < count; ++i) {
        EXPECT_TRUE(functions.emplace(rows[i].mName, rows[i].mFunction).second) << "twice: " << rows[i].mName;
        EXPECT_NE(rows[i].mFunction, nullptr) << rows[i].mName;
        EXPECT_NE(rows[i].mFunction, DUVFPrimitiveUnsupported) << rows[i].mName;
        names[rows[i].mFunction].insert(rows[i].mName);
    }
    for (const auto& [function, shared] : names) {
        if (shared.size() > 1) {
            EXPECT_EQ(aliases.count(shared), 1u) << ::testing::PrintToString(shared);
        }
    }
    for (const std::set<std::string>& pair : aliases) {
        ASSERT_EQ(functions.count(*pair.begin()) + functions.count(*pair.rbegin()), 2u) << ::testing::PrintToString(pair);
        EXPECT_EQ(functions[*pair.begin()], functions[*pair.rbegin()]) << ::testing::PrintToString(pair);
    }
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
