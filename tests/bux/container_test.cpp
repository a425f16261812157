#include <gtest/gtest.h>

#include <vector>

#include "bux/container.h"

namespace {

TEST(ContainerGrowRule, CapacitiesInSinglePrecision) {
    struct Case {
        uint64_t start;
        std::vector<uint64_t> expected;
    };
    const Case cases[] = {
        {16, {20, 25, 32, 40, 50, 63, 79, 99, 124, 155}},
        {1, {2, 3, 4, 5, 7, 9, 12, 15, 19, 24}},
        {0, {1, 2}},
    };
    for (const Case& c : cases) {
        uint64_t capacity = c.start;
        for (uint64_t want : c.expected) {
            capacity = BUXFContainerGrownCapacity(capacity, 0.25f);
            EXPECT_EQ(capacity, want) << "from " << c.start;
        }
    }
    // A factor too small to show still grows by one; an overflowing step is refused.
    EXPECT_EQ(BUXFContainerGrownCapacity(1000, 1e-30f), 1001u);
    EXPECT_EQ(BUXFContainerGrownCapacity(UINT64_MAX - 1, 0.25f), 0u);
}

TEST(ContainerGrowRule, StoredFactor) {
    EXPECT_EQ(BUXFContainerGrowFactor(0.5f), 0.5f);
    EXPECT_EQ(BUXFContainerGrowFactor(-1.0f), 0.0f);
    EXPECT_EQ(BUXFContainerGrowFactor(0.0f / 0.0f), 0.0f);
}

TEST(ContainerBase, DefaultsDoNothing) {
    BUXBObjectContainer* c = BUXBObjectContainer::new_();
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->encodeWithCoder(nullptr));
    EXPECT_EQ(c->initWithCoder(nullptr), c);
    EXPECT_FALSE(c->removeEachMatchWithFunction_andContext([](BUXBObject*, void*) { return true; }, nullptr));
    EXPECT_EQ(c->iterateUntilMatchWithFunction_andContext([](BUXBObject*, void*) { return true; }, nullptr), nullptr);
    BUXBObjectContainer* copy = c->copy();
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, c);
    EXPECT_EQ(copy->class_(), BUXBObjectContainer::staticClass());
    EXPECT_EQ(copy->retainCount(), 1u);  // held by the pool only
    EXPECT_TRUE(c->conformsToProtocol(&BUXPEncodable));
    EXPECT_TRUE(c->conformsToProtocol(&BUXPCopyable));
    c->release();
}

TEST(ContainerNodePool, ResizeKeepsHeldNodes) {
    BUXTObjectNodePool pool;
    EXPECT_EQ(pool.fill(4), 4u);
    // Three nodes are "held" elsewhere: the pool may only shrink down to zero free nodes.
    EXPECT_EQ(pool.resize(3, 5), kBUXStatusOK);
    EXPECT_EQ(pool.size(), 2u);
    EXPECT_EQ(pool.resize(3, 1), kBUXStatusOK);
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_EQ(pool.resize(3, 10), kBUXStatusOK);
    EXPECT_EQ(pool.size(), 7u);
    BUXTObjectNode* node = pool.take(false);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->mObject, nullptr);
    pool.give(node);
    EXPECT_EQ(pool.size(), 7u);
    pool.freeAll();
    EXPECT_EQ(pool.take(false), nullptr);
    node = pool.take(true);
    ASSERT_NE(node, nullptr);
    free(node);
}

}  // namespace
