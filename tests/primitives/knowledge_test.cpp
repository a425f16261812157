// The knowledge-base primitives against a real substrate: what reaches the providers (and the
// consumers) of a label for each form of description, and the shapes that are malformed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "primitives/elemental_support.h"
#include "primitives/primitive_support.h"
#include "reasoning/primitives/knowledge.h"

namespace {

// One row for run() below. A null event means that the call must cause none, which run() finds out
// from the number of events at the end.
struct KnowledgeCase {
    const char* text;
    const char* expected;  // the call's summary
    const char* event;     // the provider's event it causes, or nothing
};

// One substrate and its recorders serve all tests of the suite, so events and options left by one
// test would be seen by the next. SetUp therefore clears them before each test. sK and sJ provide
// the labels k and j, and sW, under a label of its own, consumes what is published under both.
class KnowledgePrimitives : public ::testing::Test {
protected:
    // A recorder is attached before it joins any consumers, because Host::consume takes an
    // attached elemental.
    static void SetUpTestSuite() {
        sHost = new prim::Host();
        sK = PrimitiveRecorder::make("k");
        sJ = PrimitiveRecorder::make("j");
        sW = PrimitiveRecorder::make("watch");
        ASSERT_TRUE(sHost->attach(sK));
        ASSERT_TRUE(sHost->attach(sJ));
        ASSERT_TRUE(sHost->attach(sW));
        ASSERT_TRUE(sHost->consume(sW, "k"));
        ASSERT_TRUE(sHost->consume(sW, "j"));
    }
    static void TearDownTestSuite() {
        // The host goes first, so that the references held here outlast the substrate that calls
        // the recorders. The recorders came from make() and belong to the caller, hence the
        // releases.
        delete sHost;
        sK->release();
        sJ->release();
        sW->release();
    }
    void SetUp() override {
        // Waiting comes before clearing: an event of the previous test that arrived after the
        // clear would be counted in this one.
        settle();
        sK->clear();
        sJ->clear();
        sW->clear();
        // Restores the batch size, which DeclarePublishesInBatches sets to 0 in the shared
        // options.
        sHost->options()->storeUint_forKey(8, BUX_STR("sspr"));
    }
    // Lets work still on its way arrive before the next step looks.
    static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

    // The owner is the elemental that the call is made for. Most tests here need none and leave it
    // null.
    prim::Outcome call(DUVTPrimitiveFunction function, const char* text, DUVBElemental* owner = nullptr) {
        return prim::call(function, text, sHost->substrate(), owner);
    }
    // Runs each case; a case that causes an event waits for it, in order.
    void run(DUVTPrimitiveFunction function, const KnowledgeCase* cases, size_t count, const char* prefix,
             PrimitiveRecorder* recorder = sK) {
        // Counts the events since the recorder was last cleared. The recorder must therefore hold
        // none with this prefix when run() starts, or the waits below would end too early.
        size_t expected = 0;
        for (size_t i = 0; i < count; i++) {
            const KnowledgeCase& c = cases[i];
            EXPECT_EQ(prim::summary(call(function, c.text)), c.expected) << c.text;
            if (!c.event) continue;
            expected++;
            // Events are written by a worker thread, possibly after the call has returned. Waiting
            // for the exact number before the next row keeps rows and events in step, so the
            // newest event belongs to this row.
            ASSERT_TRUE(recorder->waitFor(prefix, expected)) << c.text;
            EXPECT_EQ(recorder->events(prefix).back(), c.event) << c.text;
        }
        // Gives a refused row's event time to arrive. The total must then equal the number of rows
        // that name an event, which proves that the others caused none.
        settle();
        EXPECT_EQ(recorder->events(prefix).size(), expected);
    }

    static prim::Host* sHost;
    static PrimitiveRecorder* sK;
    static PrimitiveRecorder* sJ;
    // Consumes k and j: receives what is published under them.
    static PrimitiveRecorder* sW;
};

prim::Host* KnowledgePrimitives::sHost = nullptr;
PrimitiveRecorder* KnowledgePrimitives::sK = nullptr;
PrimitiveRecorder* KnowledgePrimitives::sJ = nullptr;
PrimitiveRecorder* KnowledgePrimitives::sW = nullptr;

TEST_F(KnowledgePrimitives, AssertForms) {
    // The statement is a functor, or a label followed by a list of terms. A truth value and a
    // frame may follow. A wrong one is refused only as the last term of the goal: assert(k(b),
    // high) is malformed, but with a frame after it, high is passed over and the truth is 1.00. In
    // the same way a wrong frame is dropped when more terms follow. Variables are refused in the
    // functor form but accepted in the list form.
    const KnowledgeCase cases[] = {
        {"assert(k(1))", "1", "assert k(1) := 1.00"},
        {"assert(k(b), 0.5)", "1", "assert k(b) := 0.50"},
        {"assert(k(b), high)", "status 12", nullptr},
        {"assert(k(c), high, {source = web})", "1", "assert k(c) {source = web} := 1.00"},
        {"assert(k(c), 0.25, {source = web})", "1", "assert k(c) {source = web} := 0.25"},
        {"assert(k(c), 0.5, web)", "status 12", nullptr},
        {"assert(k(d), 0.25, {w = 1}, extra)", "1", "assert k(d) := 0.25"},
        {"assert(k(d), x, y, z)", "1", "assert k(d) := 1.00"},
        {"assert(k(ann, :x))", "status 12", nullptr},
        {"assert(k, [ann, :x])", "1", "assert k(ann, :x) := 1.00"},
        {"assert(k, [e], 0.5)", "1", "assert k(e) := 0.50"},
        {"assert(k, [e], x)", "status 12", nullptr},
        {"assert(k, [e], x, {a = 1})", "1", "assert k(e) {a = 1} := 1.00"},
        {"assert(k, [e], 0.5, frame)", "status 12", nullptr},
        {"assert(k, [e], 0.5, frame, more)", "1", "assert k(e) := 0.50"},
        {"assert(k, e)", "status 12", nullptr},
        {"assert(k)", "status 12", nullptr},
        {"assert(\"k\", [e])", "status 12", nullptr},
        {"assert([k], [e])", "status 12", nullptr},
        {"assert(:k, [e])", "status 12", nullptr},
        {"assert", "status 12", nullptr},
    };
    run(DUVFPrimitiveAssert, cases, sizeof cases / sizeof cases[0], "assert");
    // An accepted assert is published to the label's consumers.
    ASSERT_TRUE(sW->waitFor("squib", 1));
    // The rows ran one after another, so the first squib is that of the first row.
    EXPECT_EQ(sW->events("squib").front(), "squib 1 k(1) := 1.00");
}

TEST_F(KnowledgePrimitives, WhisperIsNotPublished) {
    // The provider must get the statement just as from an assert. Only the way to the consumers
    // differs.
    EXPECT_EQ(prim::summary(call(DUVFPrimitiveSilentAssert, "whisper(k(2))")), "1");
    ASSERT_TRUE(sK->waitFor("assert", 1));
    EXPECT_EQ(sK->events("assert").back(), "assert k(2) := 1.00");
    // A published one after it shows that the whisper's squib would have come by now.
    EXPECT_EQ(prim::summary(call(DUVFPrimitiveAssert, "assert(k(3))")), "1");
    ASSERT_TRUE(sW->waitFor("squib", 1));
    settle();
    std::vector<std::string> squibs = sW->events("squib");
    // A squib for k(2) would have made two, with k(2) in front of k(3).
    ASSERT_EQ(squibs.size(), 1u);
    EXPECT_EQ(squibs[0], "squib 1 k(3) := 1.00");
    EXPECT_EQ(prim::summary(call(DUVFPrimitiveSilentAssert, "whisper(k(:x))")), "status 12");
    EXPECT_EQ(prim::summary(call(DUVFPrimitiveSilentAssert, "whisper(k(1), 0.5, {a = 1})")), "1");
}

TEST_F(KnowledgePrimitives, RepealForms) {
    // Unlike assert, repeal takes variables in both forms, as a pattern for what is to go. The
    // truth value falls back to 1.00 in the same way when more terms follow a wrong one. A frame
    // is accepted, but the repealed statement does not carry it.
    const KnowledgeCase cases[] = {
        {"repeal(k(1))", "1", "repeal k(1) := 1.00"},
        {"repeal(k(:x))", "1", "repeal k(:x) := 1.00"},
        {"repeal(k(1), 0.5)", "1", "repeal k(1) := 0.50"},
        {"repeal(k(1), x)", "status 12", nullptr},
        {"repeal(k(1), x, y)", "1", "repeal k(1) := 1.00"},
        {"repeal(k, [1, :y])", "1", "repeal k(1, :y) := 1.00"},
        {"repeal(k, [1], x)", "status 12", nullptr},
        {"repeal(k, [1], 0.5, {a = 1})", "1", "repeal k(1) := 0.50"},
        {"repeal(3)", "status 12", nullptr},
    };
    run(DUVFPrimitiveRepeal, cases, sizeof cases / sizeof cases[0], "repeal");
}

TEST_F(KnowledgePrimitives, ChangeReplaces) {
    EXPECT_EQ(prim::summary(call(DUVFPrimitiveChange, "change([k(1)], [k(2)])")), "1");
    // Only the assert is waited for. The repeal is looked at right after it and must already be
    // there, so this also holds change to its order: first repeal, then assert.
    ASSERT_TRUE(sK->waitFor("assert", 1));
    EXPECT_EQ(sK->events("repeal"), std::vector<std::string>{"repeal k(1) := 1.00"});
    EXPECT_EQ(sK->events("assert"), std::vector<std::string>{"assert k(2) := 1.00"});
    sK->clear();
    // Each list takes the same terms as a repeal or an assert would: here label, terms and truth
    // for the old statement, and a frame as well for the new one.
    EXPECT_EQ(prim::summary(call(DUVFPrimitiveChange, "change([k, [:x], 0.5], [k, [3], 0.75, {s = 1}])")), "1");
    ASSERT_TRUE(sK->waitFor("assert", 1));
    EXPECT_EQ(sK->events("repeal"), std::vector<std::string>{"repeal k(:x) := 0.50"});
    EXPECT_EQ(sK->events("assert"), std::vector<std::string>{"assert k(3) {s = 1} := 0.75"});

    // The old statement may hold variables, but the new one may not in its functor form. Both
    // lists must be present and not empty, and the truth and frame inside them are checked as
    // strictly as the last terms of an assert.
    const struct {
        const char* text;
        const char* expected;
    } refused[] = {
        {"change([k, [1]], [k, [2], 0.5, other])", "status 12"},
        {"change([k, [1]], [k, [2], x])", "status 12"},
        {"change([k(1), x], [k(2)])", "status 12"},
        {"change([k(1)], [k(:x)])", "status 12"},
        {"change([], [k(2)])", "status 12"},
        {"change([k(1)], [])", "status 12"},
        {"change([k(1)])", "status 12"},
    };
    for (const auto& c : refused) EXPECT_EQ(prim::summary(call(DUVFPrimitiveChange, c.text)), c.expected) << c.text;
    prim::Outcome out;
    // The refusal also prints a message. The call runs inside the function passed to
    // prim::printed, which returns the text, so the outcome has to be carried out through a
    // variable declared before.
    std::string printed = prim::printed([&] { out = call(DUVFPrimitiveChange, "change(k(1), k(2))"); });
    EXPECT_EQ(printed, "change : sorry, the terms must be both be lists\n");
    EXPECT_EQ(out.status, kBUXStatusMalformed);
}

TEST_F(KnowledgePrimitives, DefineAndRevokeRules) {
    // The terms are the label, the rule's arguments, its options and its body, where the body has
    // the [options, goal] entries that DUVFPrototypeProcessBody reads. The same text serves define
    // and revoke, so both must describe the same rule to the provider.
    const char* rule = "(k, [:x], [cut], [[[], p(:x)], [[negate], q(:x)]])";
    char text[160];
    std::snprintf(text, sizeof text, "define%s", rule);
    EXPECT_EQ(prim::summary(call(DUVFPrimitiveDefine, text)), "1");
    ASSERT_TRUE(sK->waitFor("define", 1));
    // The option cut shows as "^" after the arguments. The label k is not part of the printed
    // rule.
    EXPECT_EQ(sK->events("define").back(), "define (:x) ^ :- #p(:x), !#q(:x);");
    std::snprintf(text, sizeof text, "revoke%s", rule);
    EXPECT_EQ(prim::summary(call(DUVFPrimitiveRevoke, text)), "1");
    ASSERT_TRUE(sK->waitFor("revoke", 1));
    EXPECT_EQ(sK->events("revoke").back(), "revoke (:x) ^ :- #p(:x), !#q(:x);");

    // The first two rows have one bad entry in the body: a goal without its options, and an entry
    // with a third element. Either spoils the whole rule. The rows after them give one term the
    // wrong type or leave out the body.
    const struct {
        DUVTPrimitiveFunction function;
        const char* text;
        const char* expected;
    } refused[] = {
        {DUVFPrimitiveDefine, "define(k, [:x], [], [[[], p(:x)], [q(:x)]])", "status 12"},
        {DUVFPrimitiveDefine, "define(k, [:x], [], [[[], p(:x), x]])", "status 12"},
        {DUVFPrimitiveDefine, "define(3, [:x], [], [])", "status 12"},
        {DUVFPrimitiveDefine, "define(k, :x, [], [])", "status 12"},
        {DUVFPrimitiveDefine, "define(k, [:x], cut, [])", "status 12"},
        {DUVFPrimitiveDefine, "define(k, [:x], [], p)", "status 12"},
        {DUVFPrimitiveDefine, "define(k, [:x], [])", "status 12"},
        {DUVFPrimitiveRevoke, "revoke(k, [:x], [], [[[], 3]])", "status 12"},
    };
    for (const auto& c : refused) EXPECT_EQ(prim::summary(call(c.function, c.text)), c.expected) << c.text;
}

TEST_F(KnowledgePrimitives, BundleGathersBursts) {
    // A burst of size 3 is injected at its third statement.
    for (int i = 1; i <= 3; i++) {
        // The terms after the statement are the truth, the frame and the burst size. The size is
        // given on each call, and the three calls must still end up in one burst.
        char text[64];
        std::snprintf(text, sizeof text, "bundle(k(%d), 1.0, {}, 3)", i);
        EXPECT_EQ(prim::summary(call(DUVFPrimitiveBundle, text)), "1") << text;
    }
    ASSERT_TRUE(sK->waitFor("inject", 1));
    // One event with all three statements, in the order of the calls, shows that they were held
    // back and injected together.
    EXPECT_EQ(sK->events("inject").front(), "inject k(1) := 1.00; k(2) := 1.00; k(3) := 1.00");
    sK->clear();
    // With the configured size the idle burst goes after the burst time-out.
    EXPECT_EQ(prim::summary(call(DUVFPrimitiveBundle, "bundle(k(9))")), "1");
    // Nothing more is added to this burst, so the wait has to last longer than the burst time-out.
    ASSERT_TRUE(sK->waitFor("inject", 1));
    EXPECT_EQ(sK->events("inject").front(), "inject k(9) := 1.00");

    // The optional terms follow the rule of assert: a wrong one is refused in last place and
    // passed over when more terms follow, as in the last row. Variables are again accepted in the
    // list form only.
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"bundle(k(:x))", "status 12"},
        {"bundle(k(1), x)", "status 12"},
        {"bundle(k(1), 1.0, x)", "status 12"},
        {"bundle(k(1), 1.0, {}, x)", "status 12"},
        {"bundle(k, [1], 1.0, {}, x)", "status 12"},
        {"bundle(k, [:x])", "1"},
        {"bundle(k(1), x, y, 0, z)", "1"},
    };
    for (const auto& c : cases) EXPECT_EQ(prim::summary(call(DUVFPrimitiveBundle, c.text)), c.expected) << c.text;
}

TEST_F(KnowledgePrimitives, DeclarePublishesInBatches) {
    // 20 statements of one label, sspr 8: squibs of 8, 8 and 4 in that order.
    std::string text = "declare([";
    for (int i = 1; i <= 20; i++) {
        char description[32];
        std::snprintf(description, sizeof description, "%s[k(%d), 1.0]", i > 1 ? ", " : "", i);
        text += description;
    }
    text += "])";
    // The call is made for sJ while the statements carry the label k. sW sees them because it
    // consumes k, whoever publishes.
    EXPECT_EQ(prim::summary(call(DUVFPrimitivePublish, text.c_str(), sJ)), "1");
    ASSERT_TRUE(sW->waitFor("squib", 3));
    std::vector<std::string> squibs = sW->events("squib");
    ASSERT_EQ(squibs.size(), 3u);
    // Only the start of each line is compared: the number of statements and the first one. With
    // batches of 8 the first statements are k(1), k(9) and k(17), which leaves 20 - 16 = 4 for the
    // last squib. The third text is one character longer because of the two-digit number.
    EXPECT_EQ(squibs[0].substr(0, 19), "squib 8 k(1) := 1.0");
    EXPECT_EQ(squibs[1].substr(0, 19), "squib 8 k(9) := 1.0");
    EXPECT_EQ(squibs[2].substr(0, 20), "squib 4 k(17) := 1.0");

    // sspr 0: one squib of everything at the end.
    sW->clear();
    // The option is changed on the running substrate and must count for the next call. SetUp puts
    // 8 back for the other tests.
    sHost->options()->storeUint_forKey(0, BUX_STR("sspr"));
    EXPECT_EQ(prim::summary(call(DUVFPrimitivePublish, text.c_str())), "1");
    ASSERT_TRUE(sW->waitFor("squib", 1));
    // The wait above ends at the first squib, so a second one needs time to show up before they
    // are counted.
    settle();
    squibs = sW->events("squib");
    ASSERT_EQ(squibs.size(), 1u);
    EXPECT_EQ(squibs[0].substr(0, 20), "squib 20 k(1) := 1.0");
}

TEST_F(KnowledgePrimitives, DeclareGroupsByLabel) {
    // k(1) and k(3) share a squib although j(2) stands between them. The squibs come in the order
    // in which their labels first appear.
    EXPECT_EQ(prim::summary(call(DUVFPrimitivePublish, "declare([k(1)], [j, [2]], [k(3)])")), "1");
    ASSERT_TRUE(sW->waitFor("squib", 2));
    settle();
    EXPECT_EQ(sW->events("squib"),
              (std::vector<std::string>{"squib 2 k(1) := 1.00; k(3) := 1.00", "squib 1 j(2) := 1.00"}));

    // Without lists of descriptions, declare takes a single statement in either form. It accepts a
    // variable even in the functor form, where assert refuses it. A wrong truth as the last term
    // is refused after a functor, but after a label and a list it is passed over and gives 1.00.
    // The two ways of calling cannot be mixed, as [k(1)] followed by k(2) shows.
    const KnowledgeCase cases[] = {
        {"declare(k(4), 0.5)", "1", "squib 1 k(4) := 0.50"},
        {"declare(k(5), 0.5, {a = 1}, ignored)", "1", "squib 1 k(5) {a = 1} := 0.50"},
        {"declare(k, [6], x)", "1", "squib 1 k(6) := 1.00"},
        {"declare(k, [7], 0.25, {b = 2})", "1", "squib 1 k(7) {b = 2} := 0.25"},
        {"declare(k(:v))", "1", "squib 1 k(:v) := 1.00"},
        {"declare(k(1), x)", "status 12", nullptr},
        {"declare(k(1), 0.5, x)", "status 12", nullptr},
        {"declare(k)", "status 12", nullptr},
        {"declare(k, 6)", "status 12", nullptr},
        {"declare([k(1)], k(2))", "status 12", nullptr},
        {"declare(\"k\", [1])", "status 12", nullptr},
        {"declare", "status 12", nullptr},
    };
    // run() counts from zero, so the two squibs from above must go first.
    sW->clear();
    // Squibs go to the consumers of a label, so the rows are checked on sW and not on the provider
    // sK, which is the default.
    run(DUVFPrimitivePublish, cases, sizeof cases / sizeof cases[0], "squib", sW);
}

TEST_F(KnowledgePrimitives, DeclareNeedsTheOptions) {
    // A second host without options, because the suite's host was made with them. declare takes
    // its batch size from there, so it fails with a status other than the 12 of a malformed goal.
    prim::Host bare(false);
    ASSERT_NE(bare.substrate(), nullptr);
    EXPECT_EQ(prim::summary(prim::call(DUVFPrimitivePublish, "declare(k(1))", bare.substrate())), "status 7");
}

// Has a host of its own, since forget detaches elementals and would take the shared recorders away
// from the other tests.
TEST(ForgetPrimitive, ForgetsInOrderUntilAMalformedTerm) {
    prim::Host host;
    // make() hands its reference to the caller, and adopt takes that one over, so no release is
    // needed at the end.
    BUXTRef<PrimitiveRecorder> a = BUXTRef<PrimitiveRecorder>::adopt(PrimitiveRecorder::make("fa"));
    BUXTRef<PrimitiveRecorder> b = BUXTRef<PrimitiveRecorder>::adopt(PrimitiveRecorder::make("fb"));
    BUXTRef<PrimitiveRecorder> c = BUXTRef<PrimitiveRecorder>::adopt(PrimitiveRecorder::make("fc"));
    ASSERT_TRUE(host.attach(a.get()) && host.attach(b.get()) && host.attach(c.get()));
    // The terms are handled from left to right: fa is already detached when the 3 is found to be
    // malformed, and that is not undone. fb comes after it and must stay attached.
    EXPECT_EQ(prim::summary(prim::call(DUVFPrimitiveForget, "forget(fa, 3, fb)", host.substrate())), "status 12");
    EXPECT_TRUE(a->waitFor("detached", 1));
    // A label that no elemental has does not make the call fail: the answer is still 1, and fc is
    // detached.
    EXPECT_EQ(prim::summary(prim::call(DUVFPrimitiveForget, "forget(fc, nobody)", host.substrate())), "1");
    EXPECT_TRUE(c->waitFor("detached", 1));
    // There is no event to wait for when nothing should happen, so the test allows a stray
    // detachment 50 ms to arrive before it looks.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(b->events("detached").empty());
    EXPECT_EQ(prim::summary(prim::call(DUVFPrimitiveForget, "forget", host.substrate())), "status 12");
    EXPECT_EQ(prim::callWithoutResults(DUVFPrimitiveForget, "forget(fb)", host.substrate()), kBUXStatusMalformed);
}

}  // namespace
