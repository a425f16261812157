// The store elemental: one knowledge, queries remembered by context, assertions that are kept.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bux/array.h"
#include "bux/binary_coder.h"
#include "bux/stream.h"
#include "bux/toolbox.h"
#include "holders/holders_support.h"
#include "reasoning/elementals/store.h"

using namespace holders;

namespace {

// Gives null when the text yields no manifesto or when init refuses it, so callers must assert the
// result before using it. The store comes back autoreleased: tests that get it here never release
// it, while those that alloc a store themselves do.
DUVBStore* store(const char* text, const char* source = nullptr) {
    DUVCManifesto* made = manifesto(text, source);
    if (!made) return nullptr;
    DUVBStore* result = DUVBStore::alloc();
    // Init may hand back null, so its result replaces the pointer from alloc, and nothing touches
    // the allocated object after a failure.
    result = result ? result->initWithManifesto(made) : nullptr;
    return result ? BUXFAutorelease(result) : nullptr;
}

}  // namespace

class Store : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a world
    // that did not start.
    void SetUp() override { ASSERT_TRUE(world.ok()); }
    World world;
};

TEST_F(Store, AnswersInTheLetteredReplyFormat) {
    std::string text = "st {\n";
    for (int i = 1; i <= 10; ++i) text += "  (" + std::to_string(i) + ", a);\n";
    // Two statements that must stay out of the first answer: (:x, b) cannot match a goal ending in
    // a, and (0, a) at 0.2 lies below the goal's range of 0.5 to 1.
    text += "  (:x, b);\n  (0, a) := 0.2;\n}\n";
    DUVBStore* holder = store(text.c_str());
    ASSERT_TRUE(holder);
    ASSERT_TRUE(world.attach(holder));
    world.consume("st");
    // The bar separates answers within one reply and the slash separates replies: ten matches come
    // as eight in the first reply and two in the second.
    EXPECT_EQ(shape(world.answers(holder, "#st(:n, a) <0.5|1>")),
              "st(1, a)|st(2, a)|st(3, a)|st(4, a)|st(5, a)|st(6, a)|st(7, a)|st(8, a)/st(9, a)|st(10, a)");
    // Only a statement with variables matches: answered alone, substituted.
    EXPECT_EQ(shape(world.answers(holder, "#st(7, b)")), "st(7, b)");
}

// Every statement that matches answers, whether it holds variables or not: a final match never
// hides one with a variable, in the block or asserted into it.
TEST_F(Store, AFinalMatchNeverHidesOneWithVariables) {
    struct Case {
        const char* text;
        const char* asserted;  // nothing: none
        const char* goal;
        const char* expected;
    };
    // In the second case (:x, b) answers with x replaced by 1, so st(1, b) appears twice, once at
    // 0.40 from the final statement and once at 0.50. In the third, (1, b) drops out because :n
    // cannot be both 1 and b.
    const Case cases[] = {
        {"st { (:x, b) := 0.5; (1, b) := 0.4; }", nullptr, "#st(:n, b)", "st(1, b) := 0.40/st(:x, b) := 0.50"},
        {"st { (:x, b) := 0.5; (1, b) := 0.4; }", nullptr, "#st(1, :m)", "st(1, b) := 0.40/st(1, b) := 0.50"},
        {"st { (:x, b) := 0.5; (1, b) := 0.4; }", nullptr, "#st(:n, :n)", "st(:x, b) := 0.50"},
        {"st { (1, b) := 0.4; }", "st(:z, b) := 0.5", "#st(:n, :m)", "st(1, b) := 0.40/st(:z, b) := 0.50"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " " + c.goal);
        DUVBStore* holder = store(c.text);
        ASSERT_TRUE(holder);
        if (c.asserted) {
            // The assertion is made before the holder is attached, so it can be called directly
            // here instead of through the world's worker.
            EXPECT_TRUE(holder->onAssertedStatement(statement(c.asserted)));
        }
        ASSERT_TRUE(world.attach(holder));
        world.consume("st");
        EXPECT_EQ(shape(world.answers(holder, c.goal)), c.expected);
        // The cases share one world and one label, st. A holder left attached would still be there
        // when the next case consumes and asks.
        ASSERT_TRUE(world.detach(holder));
    }
}

TEST_F(Store, ASecondQueryOfAPendingContextIsIgnoredUntilItExpires) {
    // This test uses its own world with short times instead of the fixture's, so that a pending
    // entry can expire while the test waits.
    World quick({.ttl = 0.2f, .grace = 0.1f, .pulse = 50});
    ASSERT_TRUE(quick.ok());
    DUVBStore* holder = store("st { (1); }");
    ASSERT_TRUE(quick.attach(holder));
    quick.consume("st");
    // The same context object goes into all three queries. The store remembers queries by context,
    // so a new one each time would never count as a repeat.
    DUVCContext* context = DUVCContext::context();
    quick.askWithContext(goal("#st(:x)"), context, 0.2f);
    quick.askWithContext(goal("#st(:x)"), context, 0.2f);
    // Both queries are sent before settling, so the single reply below shows that the second was
    // dropped and not merely late.
    quick.settle({holder});
    EXPECT_EQ(shape(quick.probe()->repliesFor(context)), "st(1)");
    // The pulse lets the entry go after ttl plus grace; then the context is answered again.
    uint64_t pending = 1;
    // Polls at most 100 times with 20 ms sleeps, about 2 seconds, and stops once the count is
    // zero. Starting pending at 1 forces at least one look. The lambda writes a local variable, so
    // the loop relies on onWorker returning only after it has run.
    for (int i = 0; i < 100 && pending; ++i) {
        BUXFSnoozeMS(20);
        quick.onWorker(holder, [&] { pending = holder->pendingQueries()->count(); });
    }
    ASSERT_EQ(pending, 0u);
    quick.askWithContext(goal("#st(:x)"), context, 0.2f);
    quick.settle({holder});
    // Replies add up per context: the first query and the third each left one, and the ignored
    // second left none.
    EXPECT_EQ(shape(quick.probe()->repliesFor(context)), "st(1)/st(1)");
}

TEST_F(Store, AScrapLetsAPendingContextGo) {
    DUVBStore* holder = store("st { (1); }");
    ASSERT_TRUE(world.attach(holder));
    world.consume("st");
    DUVCContext* context = DUVCContext::context();
    world.askWithContext(goal("#st(:x)"), context);
    world.settle({holder});
    BUXCObjectArray* awaiting = BUXCObjectArray::arrayWithCapacity(2);
    // This context was never asked about, so the store has to pass over an unknown entry and still
    // release the pending one behind it.
    awaiting->append(DUVCContext::context());
    awaiting->append(context);
    ASSERT_TRUE(world.substrate()->neglect_source(DUVCScrap::scrapWithLabel_awaiting(str("st"), awaiting),
                                                  world.probe()->guid()));
    // With no expiry wait in between, only the scrap can explain why the same context is answered
    // a second time.
    world.askWithContext(goal("#st(:x)"), context);
    world.settle({holder});
    EXPECT_EQ(shape(world.probe()->repliesFor(context)), "st(1)/st(1)");
}

TEST_F(Store, NoMatch) {
    struct Case {
        const char* text;
        const char* goal;
        const char* expected;
    };
    // The property is accepted as Fail or fail. With it, an unmatched goal comes back as it was
    // asked, with truth 0.00. The third case shows that a real match suppresses this, and the last
    // that without the property there is no reply.
    const Case cases[] = {
        {"st {no.match = Fail} { }", "#st(:x, 2)", "st(:x, 2) := 0.00"},
        {"st {no.match = fail} { (1, 1); }", "#st(:x, 2)", "st(:x, 2) := 0.00"},
        {"st {no.match = fail} { (1, 2); }", "#st(:x, 2)", "st(1, 2)"},
        {"st { (1, 1); }", "#st(:x, 2)", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        DUVBStore* holder = store(c.text);
        ASSERT_TRUE(holder);
        ASSERT_TRUE(world.attach(holder));
        world.consume("st");
        EXPECT_EQ(shape(world.answers(holder, c.goal)), c.expected);
        ASSERT_TRUE(world.detach(holder));
    }
}

TEST_F(Store, AssertionsAreKeptUnlessTheLimitIsZero) {
    struct Case {
        const char* text;
        const char* asserted;
        bool taken;
        const char* answers;
    };
    // A limit of 1 still takes st(2) beside the block's own st(1). In the last case the assertion
    // repeats a statement the block already has, so it replaces its truth value and leaves one
    // answer at 0.50, not two.
    const Case cases[] = {
        {"st {s.limit = 0} { (1); }", "st(2)", false, "st(1)"},
        {"st {s.limit = 1} { (1); }", "st(2)", true, "st(1)|st(2)"},
        {"st { (1); }", "st(2)", true, "st(1)|st(2)"},
        {"st { (1); }", "st(1) := 0.5", true, "st(1) := 0.50"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " " + c.asserted);
        DUVBStore* holder = store(c.text);
        ASSERT_TRUE(holder);
        EXPECT_EQ(holder->onAssertedStatement(statement(c.asserted)), c.taken);
        // Repealing is refused in every case, even for st(1), which the block itself states. The
        // answers below confirm that it stays.
        EXPECT_FALSE(holder->onRepealedStatement(statement("st(1)")));
        ASSERT_TRUE(world.attach(holder));
        world.consume("st");
        EXPECT_EQ(shape(world.answers(holder, "#st(:x)")), c.answers);
        ASSERT_TRUE(world.detach(holder));
    }
    // Without a knowledge there is nowhere to keep it: refused, so the substrate looks further.
    DUVBStore* bare = DUVBStore::alloc();
    bare = bare->initWithGuid_label_alias_andProperties(BUXCGuid::staticGuid(), str("st"), nullptr, nullptr);
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->onAssertedStatement(statement("st(1)")));
    bare->release();
}

TEST_F(Store, TakesOneKnowledgeAndLetsItGoWithItsSource) {
    DUVBStore* holder = DUVBStore::alloc();
    holder = holder->initWithGuid_label_alias_andProperties(BUXCGuid::staticGuid(), str("st"), nullptr, nullptr);
    ASSERT_TRUE(holder);
    DUVTKnowledgeStats stats{};
    holder->onQueryingStatistics(&stats);
    // A store counts as one knowledge even while it holds none; only the statement count shows
    // that it is empty.
    EXPECT_EQ(stats.mKnowledges, 1u);
    EXPECT_EQ(stats.mStatements, 0u);
    DUVCManifesto* first = manifesto("st { (1); (2); }", "one.kb");
    EXPECT_TRUE(holder->onLoadingKnowledge(first->knowledge()));
    // The store is already taken by one.kb, so a second knowledge is refused, and the statement
    // count stays at 2.
    EXPECT_FALSE(holder->onLoadingKnowledge(manifesto("st { (3); }", "two.kb")->knowledge()));
    holder->onQueryingStatistics(&stats);
    EXPECT_EQ(stats.mStatements, 2u);
    EXPECT_EQ(stats.mPrototypes, 0u);

    ASSERT_TRUE(world.attach(holder));
    // Starting from true means the refusal for two.kb has to be written by the call. That false
    // then plays the same part for one.kb.
    bool answer = true;
    world.onWorker(holder, [&] { answer = holder->onUnloadingKnowledge(str("two.kb")); });
    EXPECT_FALSE(answer);
    world.onWorker(holder, [&] { answer = holder->onUnloadingKnowledge(str("one.kb")); });
    EXPECT_TRUE(answer);
    EXPECT_FALSE(holder->knowledge());
    // The store leaves the substrate's list some time after losing its knowledge, so this polls
    // for up to about 2 seconds. The check after the loop turns a timeout into a failure.
    for (int i = 0; i < 200 && world.substrate()->listWithLabel(str("st"))->count() != 0; ++i) BUXFSnoozeMS(10);
    EXPECT_EQ(world.substrate()->listWithLabel(str("st"))->count(), 0u);
    // Drops the test's own reference from alloc, which is needed because this store was not
    // autoreleased.
    holder->release();
}

TEST_F(Store, ConstructionAndCoderForm) {
    // A manifesto without knowledge makes no store.
    DUVBStore* none = DUVBStore::alloc();
    EXPECT_FALSE(none->initWithManifesto(
        DUVCManifesto::manifestoWithLabel_andProperties(str("st"), DUVCFrame::frameWithCapacity(1))));

    DUVBStore* holder = store("st {alias = s} { (1); (2) := 0.5; }");
    ASSERT_TRUE(holder);
    EXPECT_EQ(show(holder->alias()), "s");
    BUXBObject* decoded = roundTrip(holder);
    ASSERT_TRUE(decoded);
    auto* copy = static_cast<DUVBStore*>(decoded);
    ASSERT_TRUE(copy->knowledge());
    // Both statements must survive the trip, the plain one and the one with a truth value of 0.5.
    EXPECT_EQ(copy->knowledge()->statements()->count(), 2u);
    EXPECT_EQ(copy->pendingQueries()->count(), 0u);

    // A store without knowledge cannot be written in a form that reads back.
    DUVBStore* bare = DUVBStore::alloc();
    bare = bare->initWithGuid_label_alias_andProperties(BUXCGuid::staticGuid(), str("st"), nullptr, nullptr);
    EXPECT_FALSE(roundTrip(bare));
    bare->release();
}
