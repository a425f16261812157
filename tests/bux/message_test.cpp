/*
 * Exercises messages, routines and invocations: how they are made, written, read back, copied and
 * run. For the coder tests an encoder keeps the values it is given along with a text trace, and a
 * decoder plays those values back, so a test can compare the exact calls, make the n-th call fail
 * and check that the same object pointers return. Other tests send the object through the binary
 * coder, which builds new objects, so there payloads are compared by content. The routine section
 * also runs two threads against one routine, and the invocation section logs which route a call
 * took: function, selector or whole invocation.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "container_support.h"
#include "bux/invocation.h"
#include "bux/message.h"
#include "bux/number.h"
#include "bux/release_pool.h"
#include "bux/toolbox.h"

namespace {

// Records the coder calls as text ("u32 7", "r64", "bool 1", "object Counted") and keeps the
// values for a replay.
class MessageTestRecorder : public BUXBEncoder {
    BUX_CLASS(MessageTestRecorder, BUXBEncoder)

public:
    std::vector<std::string> calls;
    std::vector<uint32_t> words;
    std::vector<double> reals;
    std::vector<bool> bools;
    std::vector<BUXTRef<BUXBObject>> objects;
    // A refused call is not added to `calls`, so the size stays equal to failAt and later calls
    // fail as well. The default of -1 never equals a size, so nothing fails.
    int failAt = -1;  // the call (from 0) that fails

    // The value is kept before log() decides, so a refused call still leaves its value here
    // although `calls` has no line for it. Tests that use failAt therefore look at `calls` alone.
    bool encodeUint32(uint32_t value) override {
        words.push_back(value);
        return log("u32 " + std::to_string(value));
    }
    bool encodeReal64(double value) override {
        reals.push_back(value);
        return log("r64");
    }
    bool encodeBool(bool value) override {
        bools.push_back(value);
        return log(std::string("bool ") + (value ? "1" : "0"));
    }
    // Retaining keeps the payload alive as long as the recorder, and the replay hands out this
    // same pointer, which lets tests compare objects by identity. The object must not be null,
    // since its class name is read.
    bool encodeObject(BUXBObject* object) override {
        objects.push_back(BUXTRef<BUXBObject>::retain(object));
        return log(std::string("object ") + object->className());
    }

private:
    bool log(const std::string& line) {
        if (static_cast<int>(calls.size()) == failAt) return false;
        calls.push_back(line);
        return true;
    }
};
BUX_IMPLEMENT_CLASS(MessageTestRecorder);

// Replays what a recorder kept, in order; `stopAfter` calls make every later call fail.
class MessageTestReplayer : public BUXBDecoder {
    BUX_CLASS(MessageTestReplayer, BUXBDecoder)

public:
    MessageTestRecorder* source = nullptr;
    int stopAfter = 1 << 30;

    // next() counts the call before any value is looked up, so a read that finds no value left has
    // still used up one call.
    bool decodeUint32(uint32_t* value) override { return next() && take(source->words, iWord, value); }
    bool decodeReal64(double* value) override { return next() && take(source->reals, iReal, value); }
    bool decodeBool(bool* value) override {
        if (!next() || iBool >= source->bools.size()) return false;
        *value = source->bools[iBool++];
        return true;
    }
    // The pointer handed out is borrowed; the reference held by the recorder keeps the object
    // alive during the replay.
    bool decodeObject(BUXBObject** object) override {
        if (!next() || iObject >= source->objects.size()) return false;
        *object = source->objects[iObject++].get();
        return true;
    }

private:
    // With stopAfter 0 the very first call fails; with 5, calls 0 to 4 succeed and the sixth
    // fails.
    bool next() { return iCalls++ < stopAfter; }
    template <class T>
    static bool take(const std::vector<T>& values, size_t& index, T* value) {
        if (index >= values.size()) return false;
        *value = values[index++];
        return true;
    }
    int iCalls = 0;
    // There is one cursor per kind of value, so order is replayed within a kind but not across
    // kinds: a decoder that read the bool before the real would still get both. The order across
    // kinds is checked through the recorder's `calls`.
    size_t iWord = 0, iReal = 0, iBool = 0, iObject = 0;
};
BUX_IMPLEMENT_CLASS(MessageTestReplayer);

// Decodes a T from what the recorder kept. The replayer is released on return, so the decoded
// object must not go on using its coder. A refused decode comes out as nullptr, which the failure
// test relies on.
template <class T>
T* decoded(MessageTestRecorder* recorder, int stopAfter = 1 << 30) {
    BUXTRef<MessageTestReplayer> replayer = BUXTRef<MessageTestReplayer>::adopt(MessageTestReplayer::new_());
    replayer->source = recorder;
    replayer->stopAfter = stopAfter;
    return BUXFAutorelease(T::alloc()->initWithCoder(replayer));
}

// new_() returns a reference the caller owns, and adopt takes it over without adding another.
BUXTRef<MessageTestRecorder> recorder() { return BUXTRef<MessageTestRecorder>::adopt(MessageTestRecorder::new_()); }

// --- messages ---

TEST(Message, MadeWithItsCodeAndTheTime) {
    // The stamp is bracketed by two clock readings. The comparisons include equality because two
    // readings close together may be the same.
    double before = BUXFNowInS();
    BUXCMessage* m = BUXCMessage::messageWithCode_andPayload(BUXTCode::make(1, 2, 3), BUXCNumber::numberWithSint(5));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->uid(), 1u);
    EXPECT_EQ(m->tag(), 2u);
    EXPECT_EQ(m->ctx(), 3u);
    EXPECT_TRUE(m->code() == BUXTCode::make(1, 2, 3));
    EXPECT_GE(m->stamp(), before);
    EXPECT_LE(m->stamp(), BUXFNowInS());
    EXPECT_EQ(BUXCMessage::messageWithCode(BUXTCode::make(1, 2, 3))->payload(), nullptr);
}

TEST(Message, CoderFormWritesTheCodeTheStampAndAnOptionalPayload) {
    // `calls` is the exact trace expected. A payload that cannot be encoded is written like a
    // missing one, as "bool 0" with no object after it, so the message still encodes and comes
    // back without a payload.
    struct Case {
        const char* name;
        BUXBObject* payload;
        std::vector<std::string> calls;
        bool payloadBack;
    };
    Counted* counted = BUXFAutorelease(Counted::make(4));
    Opaque* opaque = BUXFAutorelease(Opaque::make());
    const Case cases[] = {
        {"encodable", counted, {"u32 10", "u32 20", "u32 30", "r64", "bool 1", "object Counted"}, true},
        {"not encodable", opaque, {"u32 10", "u32 20", "u32 30", "r64", "bool 0"}, false},
        {"none", nullptr, {"u32 10", "u32 20", "u32 30", "r64", "bool 0"}, false},
    };
    for (const Case& c : cases) {
        BUXCMessage* m = BUXCMessage::messageWithCode_andPayload(BUXTCode::make(10, 20, 30), c.payload);
        auto rec = recorder();
        ASSERT_TRUE(m->encodeWithCoder(rec)) << c.name;
        EXPECT_EQ(rec->calls, c.calls) << c.name;
        BUXCMessage* back = decoded<BUXCMessage>(rec);
        ASSERT_NE(back, nullptr) << c.name;
        EXPECT_TRUE(back->code() == m->code()) << c.name;
        EXPECT_EQ(back->stamp(), m->stamp()) << c.name;
        // Identity can be checked here because the replayer returns the recorded pointer instead
        // of building a new object.
        EXPECT_EQ(back->payload(), c.payloadBack ? c.payload : nullptr) << c.name;
    }
}

TEST(Message, CoderStopsAtTheFirstFailingCall) {
    BUXCMessage* m = BUXCMessage::messageWithCode_andPayload(BUXTCode::make(1, 2, 3), BUXFAutorelease(Counted::make(1)));
    // With an encodable payload the message makes six calls: three code words, the stamp, the
    // payload flag and the object. The values 0 to 5 thus make each of them the failing one, and
    // `calls` must hold just those before it.
    for (int failAt = 0; failAt < 6; failAt++) {
        auto rec = recorder();
        rec->failAt = failAt;
        EXPECT_FALSE(m->encodeWithCoder(rec)) << failAt;
        EXPECT_EQ(rec->calls.size(), static_cast<size_t>(failAt)) << "nothing written after the failure";
    }
    auto rec = recorder();
    ASSERT_TRUE(m->encodeWithCoder(rec));
    // The replayer makes no Counted of its own, so a changed count after the six cut-off decodes
    // would mean that a half-read message had released a payload it did not own.
    int64_t before = Counted::alive;
    for (int stopAfter = 0; stopAfter < 6; stopAfter++) {
        EXPECT_EQ(decoded<BUXCMessage>(rec.get(), stopAfter), nullptr) << stopAfter;
    }
    EXPECT_EQ(Counted::alive, before);
}

TEST(Message, ThroughTheBinaryCoder) {
    // 0xdeadbeef does not fit a signed 32-bit integer, so this also shows that the code word keeps
    // its top bit.
    BUXCMessage* m = BUXCMessage::messageWithCode_andPayload(BUXTCode::make(0xdeadbeef, 7, 9),
                                                             BUXCNumber::numberWithSint(-12));
    auto* back = static_cast<BUXCMessage*>(binaryRoundTrip(m));
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->className(), "BUXCMessage");
    EXPECT_TRUE(back->code() == m->code());
    EXPECT_EQ(back->stamp(), m->stamp());
    ASSERT_NE(back->payload(), nullptr);
    // The binary decoder builds a new number, so equality is asked of compareTo and not of the
    // pointers.
    EXPECT_EQ(back->payload()->compareTo(m->payload()), 0);
}

TEST(Message, CopiesShareOrCopyThePayload) {
    // `shared` says whether the copy must hold the very same payload object. A deep copy shares a
    // payload that has no copy form instead of failing or dropping it.
    struct Case {
        const char* name;
        BUXBObject* payload;
        bool deep;
        bool shared;
    };
    Counted* counted = BUXFAutorelease(Counted::make(8));
    Opaque* opaque = BUXFAutorelease(Opaque::make());
    const Case cases[] = {
        {"shallow", counted, false, true},
        {"deep, copyable", counted, true, false},
        {"deep, not copyable", opaque, true, true},
    };
    for (const Case& c : cases) {
        BUXCMessage* m = BUXCMessage::messageWithCode_andPayload(BUXTCode::make(5, 6, 7), c.payload);
        BUXCMessage* copy = c.deep ? m->deepCopy() : m->copy();
        ASSERT_NE(copy, nullptr) << c.name;
        EXPECT_NE(copy, m);
        EXPECT_TRUE(copy->code() == m->code()) << c.name;
        EXPECT_EQ(copy->stamp(), m->stamp()) << c.name;
        ASSERT_NE(copy->payload(), nullptr) << c.name;
        EXPECT_EQ(copy->payload() == c.payload, c.shared) << c.name;
        // Only the Counted payload is ever expected not to be shared, so the cast holds in this
        // branch. The tag shows that the copy took the content along.
        if (!c.shared) {
            EXPECT_EQ(static_cast<Counted*>(copy->payload())->tag, 8);
        }
    }
    // A copyable payload whose copy fails makes the copy fail.
    Uncopyable* broken = BUXFAutorelease(Uncopyable::alloc());
    // This differs from the Opaque case above: a payload that claims to be copyable and then
    // returns nothing must not fall back to sharing.
    EXPECT_EQ(BUXCMessage::messageWithCode_andPayload(BUXTCode{}, broken)->deepCopy(), nullptr);
}

// --- routines ---

TEST(Routine, WithInputHasTheNullCodeAndStatusZero) {
    BUXCNumber* input = BUXCNumber::numberWithUint(3);
    BUXCRoutine* r = BUXCRoutine::routineWithInput(input);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->uid(), 0u);
    EXPECT_EQ(r->tag(), 0u);
    EXPECT_EQ(r->ctx(), 0u);
    EXPECT_EQ(r->status(), 0);
    // The routine holds the object it was given, not a copy of it.
    EXPECT_EQ(r->input(), input);
    EXPECT_EQ(r->output(), nullptr);
    EXPECT_EQ(r->ref(), nullptr);
}

TEST(Routine, CoderFormLeavesTheStatusOut) {
    Counted* reference = BUXFAutorelease(Counted::make(1));
    Counted* input = BUXFAutorelease(Counted::make(2));
    // The reference, input and output are told apart by what each leaves in the trace: Counted 1
    // and Counted 2 are written as objects, while the Opaque output leaves just a flag.
    BUXCRoutine* r = BUXCRoutine::routineWithCode_andInput(BUXTCode::make(4, 5, 6), input);
    r->setRef(reference);
    r->setOutput(BUXFAutorelease(Opaque::make()));  // not encodable: written as absent
    r->setStatus(-9);
    auto rec = recorder();
    ASSERT_TRUE(r->encodeWithCoder(rec));
    // Three code words and the stamp come first as in a message, then a flag for each of
    // reference, input and output in that order, with the object following a flag of 1. That makes
    // nine calls, and the -9 of the status is in none of them.
    const std::vector<std::string> calls = {"u32 4",  "u32 5",          "u32 6",  "r64",
                                            "bool 1", "object Counted", "bool 1", "object Counted",
                                            "bool 0"};
    EXPECT_EQ(rec->calls, calls);
    BUXCRoutine* back = decoded<BUXCRoutine>(rec);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->code() == r->code());
    EXPECT_EQ(back->stamp(), r->stamp());
    // Reference and input are distinct objects, so these two checks would catch a decoder that
    // read them in the wrong order.
    EXPECT_EQ(back->ref(), reference);
    EXPECT_EQ(back->input(), input);
    EXPECT_EQ(back->output(), nullptr);
    // The status is not in the stream, so a decoded routine starts again at 0 and not at -9.
    EXPECT_EQ(back->status(), 0);

    auto* binary = static_cast<BUXCRoutine*>(binaryRoundTrip(r));
    ASSERT_NE(binary, nullptr);
    EXPECT_EQ(binary->status(), 0);
    ASSERT_NE(binary->input(), nullptr);
    EXPECT_EQ(static_cast<Counted*>(binary->input())->tag, 2);
}

// Both kinds of copy keep the stamp but start with status 0, although the source has 42. Input and
// output are shared by a shallow copy and duplicated by a deep one, while the reference is the
// same object in both.
TEST(Routine, CopiesShareTheReferenceAndRestartTheStatus) {
    Counted* reference = BUXFAutorelease(Counted::make(1));
    Counted* input = BUXFAutorelease(Counted::make(2));
    Counted* output = BUXFAutorelease(Counted::make(3));
    BUXCRoutine* r = BUXCRoutine::routineWithCode_andInput(BUXTCode::make(4, 5, 6), input);
    r->setRef(reference);
    r->setOutput(output);
    r->setStatus(42);
    for (bool deep : {false, true}) {
        BUXCRoutine* copy = deep ? r->deepCopy() : r->copy();
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->status(), 0) << deep;
        EXPECT_EQ(copy->stamp(), r->stamp()) << deep;
        EXPECT_EQ(copy->ref(), reference) << "never copied";
        EXPECT_EQ(copy->input() == input, !deep);
        EXPECT_EQ(copy->output() == output, !deep);
        // Holds for both passes: the shallow copy shares the output, and the deep one must have
        // copied its tag.
        EXPECT_EQ(static_cast<Counted*>(copy->output())->tag, 3);
    }
}

// A tagged object that counts the instances alive; made and released on any thread.
class RoutineTestValue : public BUXBObject {
    BUX_CLASS(RoutineTestValue, BUXBObject)

public:
    // Raised by the test after new_(), not by the class, and lowered in dealloc, so code that
    // makes an instance must raise it too or the count drifts. It is atomic because the last
    // release may come on either thread.
    static std::atomic<int64_t> alive;
    int32_t tag = 0;
    void dealloc() override {
        alive--;
        super::dealloc();
    }
};
BUX_IMPLEMENT_CLASS(RoutineTestValue);
std::atomic<int64_t> RoutineTestValue::alive{0};

// The serving thread replaces the output and reference while the submitter reads them.
TEST(Routine, OutputAndReferenceChangeWhileRead) {
    using Counted = RoutineTestValue;
    // The factory's result would otherwise depend on this thread's pool, which the reading loop
    // sinks every 64 rounds. `held` also outlives the writer, which has just the raw pointer and
    // is joined before the test ends.
    BUXTRef<BUXCRoutine> held = BUXTRef<BUXCRoutine>::retain(BUXCRoutine::routineWithInput(nullptr));
    BUXCRoutine* r = held.get();  // survives the pool drains below
    int64_t before = Counted::alive;
    std::thread writer([r] {
        // The writer thread uses a pool of its own and sinks it in step with its rounds, so pooled
        // objects do not pile up over 2000 of them.
        BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
        for (int i = 0; i < 2000; i++) {
            Counted* c = Counted::new_();
            c->tag = i;
            Counted::alive++;
            r->setOutput(c);
            r->setRef(c);
            // Gives up the reference from new_(). From here the value lives through the routine's
            // output and reference, and it can be destroyed as soon as the next round replaces
            // both.
            c->release();
            r->setStatus(i);
            if (i % 64 == 0) pool->sink();
        }
        pool->release();
    });
    int last = -1;
    for (int i = 0; i < 2000; i++) {
        {
            // The guard covers both reading the pointer and using its tag. ref() below is read
            // without it, and its pointer is used before the pool is sunk at the end of the round.
            BUXTObjectLockGuard guard(r);
            if (auto* out = static_cast<Counted*>(r->output())) {
                EXPECT_GE(out->tag, 0);
            }
        }
        if (auto* reference = static_cast<Counted*>(r->ref())) {
            EXPECT_GE(reference->tag, 0);
        }
        int status = r->status();
        // The writer stores 0, 1, 2 and so on, so a reader may see a status twice or skip some, as
        // in 0, 63, 63, 70, but must never see it go down.
        EXPECT_GE(status, last);
        last = status;
        if (i % 64 == 0) BUXCAutoreleasePool::localPool()->sink();
    }
    // The order matters for the count: the writer must have finished, then this thread's pool lets
    // go of what it holds, and last the routine drops its final output and reference. Only after
    // that can the number alive be back where it started.
    writer.join();
    BUXCAutoreleasePool::localPool()->sink();
    r->setOutput(nullptr);
    r->setRef(nullptr);
    EXPECT_EQ(Counted::alive, before);
}

// --- invocations ---

// Records what reaches it, by selector or as an invocation.
class InvocationTestTarget : public BUXBObject {
    BUX_CLASS(InvocationTestTarget, BUXBObject)

public:
    std::vector<std::string> log;
    // The log line says whether an object came along, which tells performing the selector with an
    // object from performing it alone.
    BUXBObject* poke(BUXBObject* object) {
        log.push_back(object ? "poke with object" : "poke");
        return nullptr;
    }
    // Registers poke by name, which is how BUX_SEL(poke) finds it at run time.
    static void buxRegisterMethods(BUXTClass* cls) { BUX_ADD_METHOD(cls, InvocationTestTarget, poke); }
};
BUX_IMPLEMENT_CLASS(InvocationTestTarget);

// It inherits poke, so both routes to it exist, and the log shows whether the selector or the
// whole invocation arrived.
class InvocationTestInvocable : public InvocationTestTarget {
    BUX_CLASS(InvocationTestInvocable, InvocationTestTarget)

public:
    bool invokeInvocation(BUXCInvocation* invocation) override {
        log.push_back(std::string("invocation ") + BUXFSelectorName(invocation->selector()));
        return true;
    }
};
BUX_IMPLEMENT_CLASS(InvocationTestInvocable, &BUXPInvocable);

struct FunctionCalls {
    int count = 0;
    BUXBObject* object = nullptr;
};

// `context` must point to a FunctionCalls. The object is noted without being retained, for
// comparison while the test still has it.
void countCall(BUXBObject* object, void* context) {
    auto* calls = static_cast<FunctionCalls*>(context);
    calls->count++;
    calls->object = object;
}

TEST(Invocation, WhatInvokingCalls) {
    struct Case {
        const char* name;
        // A number and not an object, so that each case makes a fresh target with an empty log.
        int target;  // 0 none, 1 plain, 2 invocable
        bool object;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"target performs the selector with the object", 1, true, {"poke with object"}},
        {"target performs the selector alone", 1, false, {"poke"}},
        {"invocable target gets the invocation, never the selector", 2, true, {"invocation poke"}},
        {"nothing to call", 0, true, {}},
    };
    for (const Case& c : cases) {
        InvocationTestTarget* target = c.target == 0   ? nullptr
                                       : c.target == 1 ? BUXFAutorelease(InvocationTestTarget::new_())
                                                       : BUXFAutorelease(InvocationTestInvocable::new_());
        BUXCNumber* object = c.object ? BUXCNumber::numberWithSint(1) : nullptr;
        BUXCInvocation* invocation = BUXCInvocation::invocationWithSelector_target_andObject(BUX_SEL(poke), target, object);
        ASSERT_NE(invocation, nullptr) << c.name;
        invocation->invoke();
        invocation->invoke();  // invoking does not consume it
        if (target) {
            // The expected log is the case's log twice over: {"poke"} becomes {"poke", "poke"}.
            // With no target there is no log to compare, and the case then shows just that
            // invoke() returns.
            std::vector<std::string> twice = c.log;
            twice.insert(twice.end(), c.log.begin(), c.log.end());
            EXPECT_EQ(target->log, twice) << c.name;
        }
    }
    FunctionCalls calls;
    BUXCNumber* object = BUXCNumber::numberWithSint(3);
    BUXCInvocation::invocationWithFunction_context_andObject(&countCall, &calls, object)->invoke();
    EXPECT_EQ(calls.count, 1);
    EXPECT_EQ(calls.object, object);
}

TEST(Invocation, FunctionWinsOverATargetOnTheSameInvocation) {
    FunctionCalls calls;
    auto* target = BUXFAutorelease(InvocationTestInvocable::new_());
    BUXCInvocation* invocation = BUXCInvocation::invocationWithFunction_andContext(&countCall, &calls);
    // invokeWithTarget hands a receiver to an invocation that has a function: still the function.
    invocation->invokeWithTarget(target);
    EXPECT_EQ(calls.count, 1);
    // The target is invocable and would have logged an "invocation" line had it been reached.
    EXPECT_TRUE(target->log.empty());
}

TEST(Invocation, InvokeWithObjectKeepsTheObjectAndInvokeWithTargetReplacesTheReceiver) {
    auto* stored = BUXFAutorelease(InvocationTestTarget::new_());
    auto* other = BUXFAutorelease(InvocationTestTarget::new_());
    BUXCInvocation* invocation = BUXCInvocation::invocationWithSelector_target(BUX_SEL(poke), stored);
    BUXCNumber* object = BUXCNumber::numberWithSint(2);
    // This both calls `stored` with the object and leaves the object in the invocation, so the
    // later call to `other` passes it on although none is given there.
    invocation->invokeWithObject(object);
    EXPECT_EQ(invocation->object(), object);
    invocation->invokeWithTarget(other);
    // A null receiver calls nobody, neither the one from the line before nor the original one;
    // both logs below keep their single line.
    invocation->invokeWithTarget(nullptr);
    EXPECT_EQ(stored->log, std::vector<std::string>{"poke with object"});
    EXPECT_EQ(other->log, std::vector<std::string>{"poke with object"});
}

TEST(Invocation, CopiesShareTheTargetAndCopyTheObjectWhenDeep) {
    FunctionCalls calls;
    auto* target = BUXFAutorelease(InvocationTestTarget::new_());
    Counted* object = BUXFAutorelease(Counted::make(6));
    BUXCInvocation* invocation = BUXCInvocation::invocationWithSelector_target_andObject(BUX_SEL(poke), target, object);
    for (bool deep : {false, true}) {
        BUXCInvocation* copy = deep ? invocation->deepCopy() : invocation->copy();
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->target(), target);
        EXPECT_EQ(copy->selector(), BUX_SEL(poke));
        EXPECT_EQ(copy->object() == object, !deep);
    }
    // The copy carries the same context pointer, so invoking it raises `calls` of this test. The
    // original is never invoked, which is why the count is 1.
    BUXCInvocation* function = BUXCInvocation::invocationWithFunction_context_andObject(&countCall, &calls, object);
    BUXCInvocation* copy = function->copy();
    EXPECT_EQ(copy->function(), &countCall);
    EXPECT_EQ(copy->context(), &calls);
    copy->invoke();
    EXPECT_EQ(calls.count, 1);
    EXPECT_EQ(calls.object, object);
}

}  // namespace
