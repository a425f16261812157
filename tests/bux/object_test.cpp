/*
 * Checks reference counting, deallocation, class and selector lookup, and the per-thread stack of
 * autorelease pools. Small classes defined here act as probes: Tracked reports from its dealloc
 * through its own counter and two global pointers, and FoundObject enters a global table when set
 * up and leaves it while dying. The pool tests expect a pool to be current on the test thread
 * already, and they leave that pool current when they end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bux/object.h"
#include "bux/release_pool.h"

namespace {

// While set, receives the tag of each Tracked in the order of deallocation. The vector has no
// lock, so it suits tests that release on one thread only.
std::vector<int>* gDeallocOrder = nullptr;
// While set, receives what retain returned to a Tracked inside its own dealloc.
BUXBObject** gRetainedWhileDying = nullptr;

// Records its tag when deallocated and checks that a dead object cannot be revived.
class Tracked : public BUXBObject {
    BUX_CLASS(Tracked, BUXBObject)

public:
    int tag = 0;
    int* deallocs = nullptr;

    // Reads the members and reports first; the base dealloc ends the object and so comes last.
    void dealloc() override {
        if (gRetainedWhileDying) *gRetainedWhileDying = retain();
        if (deallocs) ++*deallocs;
        if (gDeallocOrder) gDeallocOrder->push_back(tag);
        BUXBObject::dealloc();
    }

    BUXBObject* echo(BUXBObject* a) { return a; }
    // Returns its second argument, so a call that passes the two objects in the wrong order shows
    // up in the result.
    BUXBObject* second(BUXBObject*, BUXBObject* b) { return b; }
    BUXBObject* self() { return this; }

    // Makes the three methods reachable by selector. They take no, one and two objects, which
    // covers each form of performSelector.
    static void buxRegisterMethods(BUXTClass* cls) {
        BUX_ADD_METHOD(cls, Tracked, echo);
        BUX_ADD_METHOD(cls, Tracked, second);
        BUX_ADD_METHOD(cls, Tracked, self);
    }
};
BUX_IMPLEMENT_CLASS(Tracked, &BUXPKeyable);

// A family that introduces optional hooks; subclasses implement some of them.
class HookBase : public BUXBObject {
    BUX_CLASS(HookBase, BUXBObject)

public:
    // The empty bodies let a caller invoke any hook without asking first; they do not count as
    // implementing it.
    virtual void onTick(int64_t) {}
    virtual void onStop() {}

    // D is the class being registered. Passing it along with HookBase lets an override in D, or
    // one it inherits, be told apart from the empty default.
    template <class D>
    static void buxRegisterHooks(BUXTClass* cls) {
        BUX_ADD_HOOK(cls, D, HookBase, onTick);
        BUX_ADD_HOOK(cls, D, HookBase, onStop);
    }
};
BUX_IMPLEMENT_CLASS(HookBase);

class TickOnly : public HookBase {
    BUX_CLASS(TickOnly, HookBase)

public:
    void onTick(int64_t) override {}
};
BUX_IMPLEMENT_CLASS(TickOnly);

class TickChild : public TickOnly {
    BUX_CLASS(TickChild, TickOnly)
};
BUX_IMPLEMENT_CLASS(TickChild);

TEST(Object, CountsAndDeallocatesOnce) {
    int deallocs = 0;
    // Starts as a non-null marker that is never dereferenced, so finding null at the end proves
    // that the dealloc ran and stored it.
    BUXBObject* retainedWhileDying = reinterpret_cast<BUXBObject*>(1);
    gRetainedWhileDying = &retainedWhileDying;
    Tracked* t = Tracked::new_();
    t->deallocs = &deallocs;
    EXPECT_EQ(t->retainCount(), 1u);
    EXPECT_EQ(t->retain(), t);
    EXPECT_EQ(t->retainCount(), 2u);
    t->release();
    EXPECT_EQ(deallocs, 0);
    // The count went from 1 to 2 and back to 1; this release takes it to 0 and deallocates.
    t->release();
    EXPECT_EQ(deallocs, 1);
    // The dealloc tried to retain the dying object (count 0) and got nothing.
    EXPECT_EQ(retainedWhileDying, nullptr);
    // The pointer refers to a local, so it must be reset before the test returns, or the next
    // Tracked to die would write to a dead variable.
    gRetainedWhileDying = nullptr;
}

// Holders on several threads raising and lowering one count lose no step: the count comes back
// to the references held and the last release deallocates once.
TEST(Object, CountsFromManyThreadsLoseNoStep) {
    // A plain int is enough, because a single release reaches 0 and the joins order its write
    // before the reads.
    int deallocs = 0;
    Tracked* t = Tracked::new_();
    t->deallocs = &deallocs;
    constexpr int kThreads = 4;
    constexpr int kPairs = 20000;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // Taken before the thread starts, so the object cannot die under a thread that has yet to
        // run.
        t->retain();  // the thread's own reference
        threads.emplace_back([t] {
            for (int n = 0; n < kPairs; ++n) {
                // Both releases undo retains made in the same round, so the count never falls
                // below the reference the thread was given.
                t->retain();
                t->retain();
                t->release();
                t->release();
            }
        });
    }
    // A thread must be joined before the vector is cleared, since destroying a joinable
    // std::thread ends the program.
    for (std::thread& thread : threads) thread.join();
    // The 160000 retains and 160000 releases cancel out, leaving the creator's reference and one
    // for each of the four threads, 5 in all.
    EXPECT_EQ(t->retainCount(), 1u + kThreads);
    // The references are let go on other threads, the last one included.
    threads.clear();
    // Four releases bring the count from 5 to 1, so nothing is deallocated until the single
    // release further down.
    for (int i = 0; i < kThreads; ++i) threads.emplace_back([t] { t->release(); });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(deallocs, 0);
    EXPECT_EQ(t->retainCount(), 1u);
    std::thread([t] { t->release(); }).join();
    EXPECT_EQ(deallocs, 1);
}

// An object found in a table that does not retain it, which its dealloc leaves under the table's
// lock: a finder holding no reference gets the object while it lives and nothing once its count
// has reached 0, never a dying object.
struct FoundTable {
    // Guards the map. FoundObject's dealloc locks it too, so a thread holding it must not drop
    // what may be the last reference: it would wait for itself.
    std::mutex mutex;
    // Holds plain pointers without references. An entry stays usable only because dealloc erases
    // it before the object's memory goes.
    std::unordered_map<int, BUXBObject*> objects;
};
FoundTable gFoundTable;
// Atomic because the last release, and with it the dealloc, can happen on the test thread or on
// the finder.
std::atomic<int> gFoundDeallocs{0};

class FoundObject : public BUXBObject {
    BUX_CLASS(FoundObject, BUXBObject)

public:
    int key = 0;
    std::atomic<bool> dying{false};

    FoundObject* initWithKey(int k) {
        if (!init()) return nullptr;
        buxMarkCustomCount();
        key = k;
        std::lock_guard<std::mutex> guard(gFoundTable.mutex);
        // Comes last in the setup, because from here on another thread can find and retain the
        // object.
        gFoundTable.objects[key] = this;
        return this;
    }
    void dealloc() override {
        // Set before waiting for the lock, so a finder that holds the lock can see that a dealloc
        // has begun. The entry is then erased under the lock, and only afterwards does the base
        // dealloc run.
        dying.store(true);
        {
            std::lock_guard<std::mutex> guard(gFoundTable.mutex);
            gFoundTable.objects.erase(key);
        }
        ++gFoundDeallocs;
        BUXBObject::dealloc();
    }
};
BUX_IMPLEMENT_CLASS(FoundObject);

TEST(Object, FoundWithoutAReferenceNeverRevives) {
    constexpr int kRounds = 50000;
    gFoundDeallocs = 0;
    std::atomic<bool> done{false};
    std::atomic<int> sawDying{0};
    std::thread finder([&] {
        while (!done.load()) {
            BUXBObject* held = nullptr;
            {
                std::lock_guard<std::mutex> guard(gFoundTable.mutex);
                for (auto& entry : gFoundTable.objects) {
                    // Yields null for an object whose count is already 0; the loop then tries the
                    // next entry.
                    held = entry.second->retain();
                    if (held) break;
                }
                // Held under the table's lock, which a dealloc must take: one that began with
                // the count at 0 would be seen here, waiting.
                for (int spin = 0; held && spin < 200; ++spin) {
                    if (static_cast<FoundObject*>(held)->dying.load()) {
                        ++sawDying;
                        break;
                    }
                }
            }
            // Released only after the lock is gone, since this may be the last reference and the
            // dealloc takes the same mutex.
            if (held) held->release();
        }
    });
    for (int round = 0; round < kRounds; ++round) {
        FoundObject* object = FoundObject::alloc()->initWithKey(round);
        ASSERT_NE(object, nullptr);
        // Drops the creator's reference at once, so the finder's retain keeps racing with a count
        // that falls to 0.
        object->release();
    }
    // The finder may still hold the last object, so the totals are read only after it has been
    // joined.
    done.store(true);
    finder.join();
    EXPECT_EQ(gFoundDeallocs.load(), kRounds);
    EXPECT_EQ(sawDying.load(), 0);
    EXPECT_TRUE(gFoundTable.objects.empty());
}

TEST(Object, ClassQueriesAndRegistry) {
    // Adopting takes over the reference that creation returned, so the test needs no release of
    // its own.
    BUXTRef<Tracked> t = BUXTRef<Tracked>::adopt(Tracked::new_());
    // Matches the exact class and returns the object itself or null, while isSubclassOfClass also
    // accepts any ancestor.
    EXPECT_EQ(t->isOfClass(Tracked::staticClass()), t.get());
    EXPECT_EQ(t->isOfClass(BUXBObject::staticClass()), nullptr);
    EXPECT_TRUE(t->isSubclassOfClass(BUXBObject::staticClass()));
    EXPECT_TRUE(t->isSubclassOfClass(Tracked::staticClass()));
    EXPECT_STREQ(t->className(), "Tracked");
    EXPECT_EQ(Tracked::staticClass()->superclass(), BUXBObject::staticClass());
    EXPECT_EQ(BUXBObject::staticClass()->superclass(), nullptr);

    EXPECT_EQ(BUXTClass::classNamed("Tracked"), Tracked::staticClass());
    EXPECT_EQ(BUXTClass::classNamed("BUXCAutoreleasePool"), BUXCAutoreleasePool::staticClass());
    EXPECT_EQ(BUXTClass::classNamed("NoSuchClass"), nullptr);

    BUXBObject* made = BUXTClass::classNamed("Tracked")->new_();
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->class_(), Tracked::staticClass());
    made->release();
}

TEST(Object, ProtocolConformanceFollowsAdoption) {
    BUXTRef<Tracked> t = BUXTRef<Tracked>::adopt(Tracked::new_());
    // Tracked adopts only BUXPKeyable; the three protocols that follow are met without being named
    // in its declaration.
    EXPECT_TRUE(t->conformsToProtocol(&BUXPKeyable));
    EXPECT_TRUE(t->conformsToProtocol(&BUXPHashable));
    EXPECT_TRUE(t->conformsToProtocol(&BUXPComparable));
    EXPECT_TRUE(t->conformsToProtocol(&BUXPObject));
    EXPECT_FALSE(t->conformsToProtocol(&BUXPEncodable));
    EXPECT_FALSE(t->conformsToProtocol(&BUXPCopyable));
    EXPECT_TRUE(BUXPUniqueable.includes(&BUXPComparable));
    EXPECT_FALSE(BUXPUniqueable.includes(&BUXPHashable));
}

TEST(Object, SelectorsArePerformedWithUpToTwoObjects) {
    BUXTRef<Tracked> t = BUXTRef<Tracked>::adopt(Tracked::new_());
    BUXTRef<Tracked> a = BUXTRef<Tracked>::adopt(Tracked::new_());
    BUXTRef<Tracked> b = BUXTRef<Tracked>::adopt(Tracked::new_());
    EXPECT_EQ(BUXFSelectorNamed("echo"), BUX_SEL(echo));
    EXPECT_EQ(std::string(BUXFSelectorName(BUX_SEL(echo))), "echo");
    EXPECT_TRUE(t->respondsToSelector(BUX_SEL(echo)));
    // A selector can be formed for a name that no class implements; only the lookup on the class
    // fails.
    EXPECT_FALSE(t->respondsToSelector(BUX_SEL(unknownOperation)));
    EXPECT_EQ(t->performSelector(BUX_SEL(self)), t.get());
    EXPECT_EQ(t->performSelector_withObject(BUX_SEL(echo), a), a.get());
    EXPECT_EQ(t->performSelector_withObject_withObject(BUX_SEL(second), a, b), b.get());
    EXPECT_NE(t->methodForSelector(BUX_SEL(echo)), nullptr);
    EXPECT_EQ(Tracked::staticClass()->instanceMethodForSelector(BUX_SEL(nothing)), nullptr);
}

TEST(Object, RespondsToExactlyTheHooksImplemented) {
    // The expected answers for each class: HookBase's defaults do not count, and TickChild answers
    // onTick through the override it inherits.
    struct Case {
        const BUXTClass* cls;
        bool tick, stop;
    } cases[] = {
        {HookBase::staticClass(), false, false},
        {TickOnly::staticClass(), true, false},
        {TickChild::staticClass(), true, false},
    };
    for (const Case& c : cases) {
        // Names the class in a failure message, as all three cases share the same two checks.
        SCOPED_TRACE(c.cls->className());
        EXPECT_EQ(c.cls->respondsToSelector(BUX_SEL(onTick)), c.tick);
        EXPECT_EQ(c.cls->respondsToSelector(BUX_SEL(onStop)), c.stop);
    }
}

TEST(Object, RootHasNoTextualForm) {
    BUXTRef<BUXBObject> o = BUXTRef<BUXBObject>::adopt(BUXBObject::new_());
    EXPECT_EQ(o->toString(), nullptr);
    EXPECT_EQ(o->toChars(), nullptr);
}

TEST(ReleasePool, SinksNewestChunkFirstAndPushOrderWithin) {
    std::vector<int> order;
    gDeallocOrder = &order;
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    ASSERT_EQ(BUXCAutoreleasePool::localPool(), pool);
    // One object more than fills a chunk, so the last one lands in a second chunk by itself.
    for (int i = 1; i <= 65; i++) {
        Tracked* t = Tracked::new_();
        t->tag = i;
        EXPECT_EQ(t->autorelease(), t);
    }
    EXPECT_EQ(pool->pendingCount(), 65u);
    pool->sink();
    // The newer chunk is emptied first, so 65 leads, followed by 1 to 64 in the order they were
    // pushed.
    std::vector<int> expected{65};
    for (int i = 1; i <= 64; i++) expected.push_back(i);
    EXPECT_EQ(order, expected);
    EXPECT_EQ(pool->pendingCount(), 0u);

    // An empty sink does nothing and the pool takes pushes again.
    pool->sink();
    order.clear();
    Tracked* again = Tracked::new_();
    again->tag = 99;
    again->autorelease();
    // Releasing the pool also releases what is still pending in it, so tag 99 appears without
    // another sink.
    pool->release();
    EXPECT_EQ(order, std::vector<int>{99});
    // The vector is a local, so the global must let go of it before the test ends.
    gDeallocOrder = nullptr;
}

TEST(ReleasePool, NestedPoolsAndSwap) {
    BUXCAutoreleasePool* outer = BUXCAutoreleasePool::localPool();
    BUXCAutoreleasePool* first = BUXCAutoreleasePool::new_();
    BUXCAutoreleasePool* second = BUXCAutoreleasePool::new_();
    EXPECT_EQ(BUXCAutoreleasePool::localPool(), second);
    second->release();
    EXPECT_EQ(BUXCAutoreleasePool::localPool(), first);

    // Retaining or autoreleasing a pool only logs.
    EXPECT_EQ(first->retain(), first);
    EXPECT_EQ(first->retainCount(), 1u);
    EXPECT_EQ(first->autorelease(), first);
    EXPECT_EQ(first->pendingCount(), 0u);

    // Swapping in null leaves the thread without a current pool and hands back the one that was
    // current.
    EXPECT_EQ(BUXCAutoreleasePool::swapWith(nullptr), first);
    EXPECT_EQ(BUXCAutoreleasePool::localPool(), nullptr);
    BUXTRef<BUXBObject> o = BUXTRef<BUXBObject>::adopt(BUXBObject::new_());
    EXPECT_EQ(o->autorelease(), nullptr);  // no pool: logged, not released later
    EXPECT_EQ(o->retainCount(), 1u);
    // Puts the pool back on top before it is released; its link to the outer pool survived the
    // swap, so the outer one becomes current again.
    EXPECT_EQ(BUXCAutoreleasePool::swapWith(first), nullptr);
    first->release();
    EXPECT_EQ(BUXCAutoreleasePool::localPool(), outer);
}

TEST(ReleasePool, ReleasingANonTopPoolLeavesTheCurrentOne) {
    int deallocs = 0;
    BUXCAutoreleasePool* lower = BUXCAutoreleasePool::new_();
    Tracked* t = Tracked::new_();
    t->deallocs = &deallocs;
    t->autorelease();
    BUXCAutoreleasePool* upper = BUXCAutoreleasePool::new_();
    // The message goes to standard output, so the capture encloses just the release that logs it.
    testing::internal::CaptureStdout();
    lower->release();
    std::string logged = testing::internal::GetCapturedStdout();
    EXPECT_NE(logged.find("BUXCAutoreleasePool deallocated without being the top!"), std::string::npos);
    // The lower pool still releases its pending object even though it is not on top.
    EXPECT_EQ(deallocs, 1);
    EXPECT_EQ(BUXCAutoreleasePool::localPool(), upper);
    // Nothing has been popped yet, so this is upper itself, and the last two checks say that
    // neither released pool is current.
    BUXCAutoreleasePool* below = BUXCAutoreleasePool::localPool();
    upper->release();
    // The stack skips the destroyed pool.
    EXPECT_NE(BUXCAutoreleasePool::localPool(), lower);
    EXPECT_NE(BUXCAutoreleasePool::localPool(), below);
}

TEST(ReleasePool, PoolsArePerThread) {
    BUXCAutoreleasePool* mine = BUXCAutoreleasePool::localPool();
    // The non-null marker shows that the new thread really stored null; the join makes that write
    // visible here.
    BUXCAutoreleasePool* seen = reinterpret_cast<BUXCAutoreleasePool*>(1);
    std::thread([&] { seen = BUXCAutoreleasePool::localPool(); }).join();
    EXPECT_EQ(seen, nullptr);
    EXPECT_NE(mine, nullptr);
}

}  // namespace
