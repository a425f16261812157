/*
 * Exercises an object array that takes null as an ordinary element: its statuses and retain
 * counts, its two callbacks, and its copying and coding. A fixture helper reads the contents back
 * as a list of tags, -1 standing for null, so one comparison checks order and count together. The
 * accept callback is asked before a change and can veto it; the change callback reports what was
 * done. Gate plays the first and a log the second. The array gets plain pointers to both, so they
 * must outlive it, and it goes when the pool is drained.
 */
#include <gtest/gtest.h>

#include "bux/array.h"
#include "bux/container_support.h"

namespace {

// Refuses whatever kind it was told to refuse, and records what it was asked.
struct Gate {
    // Kind 0 asks about an object coming in and kind 1 about one going out. The default of -1
    // matches neither, so a fresh gate lets everything through.
    int refuseKind = -1;
    BUXBObject* refuseOnly = nullptr;  // when set, refuses only this object
    std::vector<std::pair<uint32_t, BUXBObject*>> asked;

    // Has the plain function form the array calls; the gate itself arrives as the context pointer.
    // Each question is recorded before it is answered, refused or not.
    static bool accept(uint32_t kind, BUXBObject* object, void* context) {
        auto* gate = static_cast<Gate*>(context);
        gate->asked.push_back({kind, object});
        if (static_cast<int>(kind) != gate->refuseKind) return true;
        // Reached for the refused kind only. Without a chosen object this refuses them all; with
        // one, any other object still passes.
        return gate->refuseOnly && gate->refuseOnly != object;
    }
};

class ArrayTest : public ContainerTest {
protected:
    std::vector<int32_t> tags(BUXCObjectArray* array) {
        std::vector<int32_t> result;
        for (uint64_t i = 0; i < array->count(); ++i) result.push_back(tagOf(array->fetchAtIndex(i)));
        return result;
    }
};

TEST_F(ArrayTest, NullIsAnElement) {
    BUXCObjectArray* array = BUXCObjectArray::array();
    array->setChangeCallback_withContext(&ChangeLog::record, &log);
    EXPECT_EQ(array->append(nullptr), kBUXStatusOK);
    EXPECT_EQ(array->count(), 1u);
    EXPECT_TRUE(array->contains(nullptr));
    // Storing a null is reported as a change like any other, with a null object.
    ASSERT_EQ(log.events.size(), 1u);
    EXPECT_EQ(log.events[0].kind, kBUXChangeStored);
    EXPECT_EQ(log.events[0].object, nullptr);
    array->append(counted(1));
    array->prepend(nullptr);
    EXPECT_EQ(tags(array), (std::vector<int32_t>{-1, -1, 1}));
    EXPECT_EQ(array->remove(nullptr), kBUXStatusOK);  // the first null element
    EXPECT_EQ(tags(array), (std::vector<int32_t>{-1, 1}));
    // clear reports only the objects.
    log.events.clear();
    // One null and one object are left, so clearing them makes a single event.
    array->clear();
    EXPECT_EQ(log.events.size(), 1u);
    EXPECT_EQ(array->count(), 0u);
}

TEST_F(ArrayTest, InsertionAndReplacementStatuses) {
    // Room for exactly two elements, which the growth checks at the end depend on.
    BUXCObjectArray* array = BUXCObjectArray::arrayWithCapacity(2);
    Counted* a = counted(1);
    EXPECT_EQ(array->insert_atIndex(a, 0), nullptr);  // empty: no index is below the count
    EXPECT_EQ(array->store_atIndex(a, 0), nullptr);
    array->append(a);
    EXPECT_EQ(array->insert_atIndex(a, 1), nullptr);  // index = count
    Counted* b = counted(2);
    EXPECT_EQ(array->insert_atIndex(b, 0), b);
    EXPECT_EQ(array->store_atIndex(a, 2), nullptr);
    EXPECT_EQ(array->removeAtIndex(2), kBUXStatusOutOfRange);
    EXPECT_EQ(array->remove(counted(9)), kBUXStatusNotFound);
    EXPECT_EQ(tags(array), (std::vector<int32_t>{2, 1}));

    // Storing the element already in the slot keeps it alive; storing null empties the slot.
    EXPECT_EQ(array->store_atIndex(a, 1), a);
    // One reference is the test's and one the array's. Replacing an object by itself must not let
    // the count reach zero on the way.
    EXPECT_EQ(a->retainCount(), 2u);
    // Null here is the value stored, not a failure: the dropped reference and the unchanged count
    // show that the store took place.
    EXPECT_EQ(array->store_atIndex(nullptr, 1), nullptr);
    EXPECT_EQ(a->retainCount(), 1u);
    EXPECT_EQ(array->count(), 2u);
    EXPECT_EQ(array->store_atIndex(a, 1), a);

    // A factor of 0 forbids growth, so with two elements in two slots any addition fails and the
    // array stays as it was.
    array->setGrowFactor(0.0f);
    EXPECT_EQ(array->append(a), kBUXStatusFull);
    EXPECT_EQ(array->prepend(a), kBUXStatusFull);
    EXPECT_EQ(array->insert_atIndex(a, 0), nullptr);
    EXPECT_EQ(array->count(), 2u);
    // A quarter of 2 is less than one slot, yet the capacity goes to 3: growth adds at least one.
    array->setGrowFactor(0.25f);
    EXPECT_EQ(array->append(a), kBUXStatusOK);
    EXPECT_EQ(array->capacity(), 3u);
}

// An appended object whose reference the caller gives is kept by that reference alone: the
// array lets go of it as of any other, and one the array could not take stays the caller's.
TEST_F(ArrayTest, AppendGivenTakesTheCallersReference) {
    Counted* a = counted(1);
    Counted* b = counted(2);
    BUXCObjectArray* array = BUXCObjectArray::arrayWithCapacity(1);
    array->setChangeCallback_withContext(&ChangeLog::record, &log);
    // With one slot and no growth, the first append fits and the second finds the array full.
    array->setGrowFactor(0.0f);
    a->retain();  // the reference given
    EXPECT_EQ(array->appendGiven(a), kBUXStatusOK);
    // The test's reference and the one given. A count of 3 would mean that the array had taken
    // another of its own.
    EXPECT_EQ(a->retainCount(), 2u);
    ASSERT_EQ(log.events.size(), 1u);
    EXPECT_EQ(log.events[0].kind, kBUXChangeStored);
    EXPECT_EQ(array->appendGiven(b), kBUXStatusFull);
    EXPECT_EQ(b->retainCount(), 1u);
    EXPECT_EQ(tags(array), std::vector<int32_t>{1});
    // The pooled array goes here; the fixture checks that `a` is left with the test's reference.
    drain();
}

TEST_F(ArrayTest, AcceptCallbackConsultation) {
    Counted* a = counted(1);
    Counted* b = counted(2);
    struct Case {
        const char* name;
        int refuseKind;
        // Brings every operation to one form with 0 for success. Insert and store return an object
        // instead of a status, so their result is turned into 0 or 1.
        uint32_t (*run)(BUXCObjectArray*, BUXBObject*, BUXBObject*);
        uint32_t refused;  // result when refused
    } cases[] = {
        {"append", 0, [](BUXCObjectArray* r, BUXBObject* x, BUXBObject*) { return r->append(x); }, kBUXStatusRefused},
        {"prepend", 0, [](BUXCObjectArray* r, BUXBObject* x, BUXBObject*) { return r->prepend(x); }, kBUXStatusRefused},
        {"insert", 0,
         [](BUXCObjectArray* r, BUXBObject* x, BUXBObject*) { return uint32_t(r->insert_atIndex(x, 0) ? 0 : 1); }, 1},
        {"store new", 0,
         [](BUXCObjectArray* r, BUXBObject* x, BUXBObject*) { return uint32_t(r->store_atIndex(x, 0) ? 0 : 1); }, 1},
        {"store over old", 1,
         [](BUXCObjectArray* r, BUXBObject* x, BUXBObject*) { return uint32_t(r->store_atIndex(x, 0) ? 0 : 1); }, 1},
        {"removeAtIndex", 1, [](BUXCObjectArray* r, BUXBObject*, BUXBObject*) { return r->removeAtIndex(0); },
         kBUXStatusRefused},
        {"remove", 1, [](BUXCObjectArray* r, BUXBObject*, BUXBObject* held) { return r->remove(held); },
         kBUXStatusRefused},
    };
    for (const Case& c : cases) {
        ChangeLog log;  // the pooled array is gone before this goes
        Gate gate;
        BUXCObjectArray* array = BUXCObjectArray::arrayWithObjects(a, nullptr);
        array->setChangeCallback_withContext(&ChangeLog::record, &log);
        array->setAcceptCallback_withContext(&Gate::accept, &gate);
        gate.refuseKind = c.refuseKind;
        // The array holds a, and b is the object offered. After a refusal the content must be as
        // before and no change reported.
        EXPECT_EQ(c.run(array, b, a), c.refused) << c.name;
        EXPECT_EQ(tags(array), std::vector<int32_t>{1}) << c.name;
        EXPECT_TRUE(log.events.empty()) << c.name;
        // The same call with the gate open must succeed, which shows that the refusal came from
        // the gate and not from the arguments.
        gate.refuseKind = -1;
        EXPECT_EQ(c.run(array, b, a), 0u) << c.name;
        drain();
    }

    // clear and destruction are not asked.
    static Gate gate;
    // The gate refuses removals, yet clear empties the array without asking it. It is static
    // because the array stays in the pool after the test body ends.
    gate.refuseKind = 1;
    BUXCObjectArray* array = BUXCObjectArray::arrayWithObjects(a, b, nullptr);
    array->setAcceptCallback_withContext(&Gate::accept, &gate);
    array->clear();
    EXPECT_EQ(array->count(), 0u);
    EXPECT_TRUE(gate.asked.empty());
}

TEST_F(ArrayTest, MatchRemovalClosesNullsOnlyWhenSomethingWent) {
    Counted* a = counted(1);
    Counted* b = counted(2);
    Counted* c = counted(3);
    BUXCObjectArray* array = BUXCObjectArray::array();
    for (BUXBObject* o : std::initializer_list<BUXBObject*>{a, nullptr, b, nullptr, c}) array->append(o);
    auto none = [](BUXBObject*, void*) { return false; };
    // Nothing matched, so the nulls stay too and the count remains 5.
    EXPECT_FALSE(array->removeEachMatchWithFunction_andContext(none, nullptr));
    EXPECT_EQ(array->count(), 5u);

    // The accept callback keeps b; a goes; both nulls are closed up.
    static Gate gate;
    // Only the removal of b is refused; other objects may go.
    gate.refuseKind = 1;
    gate.refuseOnly = b;
    array->setAcceptCallback_withContext(&Gate::accept, &gate);
    // Casts without a null check, since the array passes only objects to a match function.
    auto small = [](BUXBObject* o, void*) { return static_cast<Counted*>(o)->tag < 3; };
    EXPECT_TRUE(array->removeEachMatchWithFunction_andContext(small, nullptr));
    // Tags 1 and 2 match, but 2 is refused and 3 does not match, so 2 and 3 remain and both nulls
    // are gone.
    EXPECT_EQ(tags(array), (std::vector<int32_t>{2, 3}));
    EXPECT_TRUE(array->removeFirstMatchWithFunction_andContext([](BUXBObject*, void*) { return true; }, nullptr));
    // The function accepts everything, but b is still protected, so the first object that can go
    // is c.
    EXPECT_EQ(tags(array), (std::vector<int32_t>{2}));

    // Iteration sees null elements; iterateUntilMatch only objects.
    array->append(nullptr);
    // The array now holds b and a null, and plain iteration visits both.
    int seen = 0;
    array->iterateWithFunction_andContext([](BUXBObject*, void* n) { ++*static_cast<int*>(n); }, &seen);
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(array->iterateUntilMatchWithFunction_andContext([](BUXBObject*, void*) { return true; }, nullptr), b);
}

TEST_F(ArrayTest, CopiesAndCoderForm) {
    Counted* a = counted(1);
    BUXCObjectArray* array = BUXCObjectArray::arrayWithObjects(a, nullptr);
    // The null that ends the argument list of arrayWithObjects cannot be an element, so this one
    // is appended separately.
    array->append(nullptr);
    array->append(counted(2));
    BUXCObjectArray* deep = array->deepCopy();
    ASSERT_NE(deep, nullptr);
    EXPECT_EQ(tags(deep), (std::vector<int32_t>{1, -1, 2}));
    EXPECT_NE(deep->fetchAtIndex(0), a);
    // One element that cannot be copied makes the whole deep copy fail, while the shallow copy
    // just shares it.
    array->append(opaque());
    EXPECT_EQ(array->deepCopy(), nullptr);
    BUXCObjectArray* shallow = array->copy();
    EXPECT_EQ(shallow->count(), 4u);
    EXPECT_EQ(shallow->capacity(), array->capacity());

    TraceEncoder* encoder = TraceEncoder::new_();
    // The array holds 1, null, 2 and the opaque object. Only the two that can be coded are
    // written, and the stored count is 2 to match, while the capacity stays 4.
    EXPECT_TRUE(array->encodeWithCoder(encoder));
    EXPECT_EQ(encoder->calls, (std::vector<std::string>{"object Counted", "object Counted", "real32 growFactor 0.25",
                                                        "uint32 count 2", "uint32 capacity 4"}));
    encoder->release();

    BUXCObjectArray* decoded = static_cast<BUXCObjectArray*>(binaryRoundTrip(array));
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoded->class_(), BUXCObjectArray::staticClass());
    EXPECT_EQ(tags(decoded), (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(decoded->capacity(), 4u);

    // A capacity of 0 in the stream reads as 16.
    TraceEncoder* stream = TraceEncoder::new_();
    // A count of 0 and a capacity of 0, written by hand because an encoded array would store its
    // real capacity.
    stream->encodeUint32_forKey(0, BUXFContainerKeyCount());
    stream->encodeUint32_forKey(0, BUXFContainerKeyCapacity());
    TraceDecoder* decoder = TraceDecoder::over(stream->records);
    BUXCObjectArray* empty = BUXCObjectArray::alloc()->initWithCoder(decoder);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->capacity(), 16u);
    empty->release();
    decoder->release();
    stream->release();
}

}  // namespace
