/*
 * Checks the growth arithmetic, the base container's defaults and the node pool in isolation, then
 * puts the concrete containers through one shared callback scenario. The first tests need no
 * fixture and release by hand what they create. The last one is driven by a table of captureless
 * lambdas and relies on its fixture, which keeps a reference to each inserted object and compares
 * reference and instance counts at teardown. Containers there come from the release pool, so
 * draining it is what ends their lives.
 */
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
        // Each result is the input of the next step, so one wrong rounding would shift the rest of
        // the row.
        uint64_t capacity = c.start;
        for (uint64_t want : c.expected) {
            // The product is rounded up: 25 * 1.25 = 31.25 gives 32, and 50 * 1.25 = 62.5 gives
            // 63. From 0 the product stays 0, so the minimum step of one yields 1.
            capacity = BUXFContainerGrownCapacity(capacity, 0.25f);
            EXPECT_EQ(capacity, want) << "from " << c.start;
        }
    }
    // A factor too small to show still grows by one; an overflowing step is refused.
    EXPECT_EQ(BUXFContainerGrownCapacity(1000, 1e-30f), 1001u);
    // Zero can only mean refusal, since a successful step yields at least 1, even from 0.
    EXPECT_EQ(BUXFContainerGrownCapacity(UINT64_MAX - 1, 0.25f), 0u);
}

TEST(ContainerGrowRule, StoredFactor) {
    EXPECT_EQ(BUXFContainerGrowFactor(0.5f), 0.5f);
    EXPECT_EQ(BUXFContainerGrowFactor(-1.0f), 0.0f);
    // 0.0f / 0.0f is NaN, which compares false with everything, so a plain "below zero" test would
    // let it through.
    EXPECT_EQ(BUXFContainerGrowFactor(0.0f / 0.0f), 0.0f);
}

TEST(ContainerBase, DefaultsDoNothing) {
    BUXBObjectContainer* c = BUXBObjectContainer::new_();
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->encodeWithCoder(nullptr));
    EXPECT_EQ(c->initWithCoder(nullptr), c);
    // The predicate accepts whatever it is given, so false here and null below mean that the base
    // class has no elements to offer.
    EXPECT_FALSE(c->removeEachMatchWithFunction_andContext([](BUXBObject*, void*) { return true; }, nullptr));
    EXPECT_EQ(c->iterateUntilMatchWithFunction_andContext([](BUXBObject*, void*) { return true; }, nullptr), nullptr);
    // The copy is not released here because the pool owns it; c came from new_ and is released at
    // the end.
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
    // The first argument is the number of held nodes, the second the total wanted: 5 - 3 leaves 2
    // of the 4 free ones.
    EXPECT_EQ(pool.size(), 2u);
    EXPECT_EQ(pool.resize(3, 1), kBUXStatusOK);
    // 1 - 3 would be negative; the free count stops at zero instead of wrapping around.
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_EQ(pool.resize(3, 10), kBUXStatusOK);
    // Growing allocates at once: 10 - 3 = 7 free nodes.
    EXPECT_EQ(pool.size(), 7u);
    BUXTObjectNode* node = pool.take(false);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->mObject, nullptr);
    pool.give(node);
    EXPECT_EQ(pool.size(), 7u);
    pool.freeAll();
    EXPECT_EQ(pool.take(false), nullptr);
    // With true, an empty pool allocates a node; with false, as above, it returns null.
    node = pool.take(true);
    ASSERT_NE(node, nullptr);
    // This node was never given back to the pool, so it must be freed directly.
    BUXTObjectNodePool::freeNode(node);
}

}  // namespace

#include "bux/array.h"
#include "bux/container_support.h"
#include "bux/deque.h"
#include "bux/list.h"
#include "bux/priority_queue.h"
#include "bux/stack_queue.h"
#include "bux/tuple.h"
#include "bux/vector.h"

namespace {

// Adds nothing to the fixture except a suite name of its own; the leak checks in TearDown still
// apply.
class ContainerFamilyTest : public ContainerTest {};

// Every change setter reaches the one change callback of every container; a null callback
// stops the calls.
TEST_F(ContainerFamilyTest, EveryChangeSetterReachesTheCallback) {
    // Plain function pointers suffice because the lambdas capture nothing. Each insert casts down
    // without a check, so it must be paired with the make of its own row.
    struct Kind {
        const char* name;
        BUXBObjectContainer* (*make)();
        void (*insert)(BUXBObjectContainer*, BUXBObject*);
    } kinds[] = {
        {"array", [] { return static_cast<BUXBObjectContainer*>(BUXCObjectArray::array()); },
         [](BUXBObjectContainer* c, BUXBObject* o) { static_cast<BUXCObjectArray*>(c)->append(o); }},
        {"vector", [] { return static_cast<BUXBObjectContainer*>(BUXCObjectVector::vector()); },
         [](BUXBObjectContainer* c, BUXBObject* o) { static_cast<BUXCObjectVector*>(c)->stash(o); }},
        {"deque", [] { return static_cast<BUXBObjectContainer*>(BUXCObjectDeque::deque()); },
         [](BUXBObjectContainer* c, BUXBObject* o) { static_cast<BUXCObjectDeque*>(c)->append(o); }},
        {"list", [] { return static_cast<BUXBObjectContainer*>(BUXCObjectList::list()); },
         [](BUXBObjectContainer* c, BUXBObject* o) { static_cast<BUXCObjectList*>(c)->prepend(o); }},
        {"stack", [] { return static_cast<BUXBObjectContainer*>(BUXCObjectStack::stack()); },
         [](BUXBObjectContainer* c, BUXBObject* o) { static_cast<BUXCObjectStack*>(c)->push(o); }},
        {"queue", [] { return static_cast<BUXBObjectContainer*>(BUXCObjectQueue::queue()); },
         [](BUXBObjectContainer* c, BUXBObject* o) { static_cast<BUXCObjectQueue*>(c)->push(o); }},
        {"priority queue", [] { return static_cast<BUXBObjectContainer*>(BUXCObjectPriorityQueue::queue()); },
         [](BUXBObjectContainer* c, BUXBObject* o) { static_cast<BUXCObjectPriorityQueue*>(c)->push_withPriority(o, 9); }},
        {"tuple", [] { return static_cast<BUXBObjectContainer*>(BUXCObjectTuple::tupleWithCapacity(8)); },
         [](BUXBObjectContainer* c, BUXBObject* o) { static_cast<BUXCObjectTuple*>(c)->stach(o); }},
    };
    // Static, so that the captureless callback can reach it; it therefore has to be reset before
    // each measured insertion.
    static int calls = 0;
    static void* lastContext = nullptr;
    BUXTChangeCallback callback = [](uint32_t kind, BUXBObject*, void* context) {
        if (kind == kBUXChangeStored) ++calls;
        lastContext = context;
    };
    int context = 0;
    for (const Kind& k : kinds) {
        BUXBObjectContainer* container = k.make();
        for (int setter = 0; setter < 4; ++setter) {
            switch (setter) {
                case 0: container->setCallback(callback); break;
                case 1: container->setChangeCallback(callback); break;
                case 2: container->setCallback_withContext(callback, &context); break;
                case 3: container->setChangeCallback_withContext(callback, &context); break;
            }
            calls = 0;
            k.insert(container, counted(setter));
            EXPECT_EQ(calls, 1) << k.name << ", setter " << setter;
            EXPECT_EQ(lastContext, setter < 2 ? nullptr : &context) << k.name << ", setter " << setter;
        }
        container->setChangeCallback_withContext(nullptr, nullptr);
        calls = 0;
        k.insert(container, counted(9));
        EXPECT_EQ(calls, 0) << k.name;
        // Copies start without callbacks.
        container->setCallback(callback);
        // Copied while the callback is set, so a silent insertion shows that the copy did not
        // inherit it.
        BUXBObjectContainer* copy = container->copy();
        ASSERT_NE(copy, nullptr) << k.name;
        k.insert(copy, counted(10));
        EXPECT_EQ(calls, 0) << k.name;
        container->setCallback(nullptr);
        // Ends this round's pooled container and copy while the local context still exists.
        drain();
    }
}

}  // namespace
