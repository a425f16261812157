// The reporter (one current fact, published and answered) and the generalizer (acquires the
// distinct facts of a pattern, driven by flashes).
#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "bux/binary_coder.h"
#include "bux/console.h"
#include "bux/release_pool.h"
#include "bux/stream.h"
#include "bux/toolbox.h"
#include "holders/holders_support.h"
#include "reasoning/elementals/generalizer.h"
#include "reasoning/elementals/lettered.h"
#include "reasoning/elementals/reporter.h"
#include "reasoning/terms/builders.h"

using namespace holders;

namespace {

// The held statement may be null, which makes a reporter with nothing to report. The result is
// autoreleased, so callers must not release it.
DUVBReporter* reporter(const char* label, DUVCStatement* held) {
    DUVBReporter* made = DUVBReporter::alloc();
    made = made->initWithGuid_label_alias_properties_andStatement(BUXCGuid::staticGuid(), str(label), nullptr, nullptr,
                                                                 held);
    return made ? BUXFAutorelease(made) : nullptr;
}

// Returns null when the initializer refuses the properties, and the table of property shapes
// relies on that. The label is fixed to "learner", the name that the expected console lines begin
// with.
DUVBGeneralizer* generalizer(const char* properties) {
    DUVBGeneralizer* made = DUVBGeneralizer::alloc();
    made = made->initWithManifesto(manifesto((std::string("learner ") + properties).c_str()));
    return made ? BUXFAutorelease(made) : nullptr;
}

// The text has to parse as a functor, so even a flash without arguments is written with its
// parentheses, as in "acquires()".
DUVCFlash* flash(const char* text) {
    DUVBTerm* functor = term(text);
    return DUVCFlash::flashWithFunctor(functor->asFunc());
}

std::string printed(BUXCObjectDeque* deque) {
    std::string out;
    for (uint64_t i = 0; i < deque->count(); ++i) out += (i ? "|" : "") + show(deque->fetchAtIndex(i));
    return out;
}

// Waits (at most 10 s, which a busy machine may need) until the generalizer holds n statements.
bool acquired(World& world, DUVBGeneralizer* learner, uint64_t n) {
    uint64_t count = 0;
    const double start = BUXFNowInS();
    for (;;) {
        // Replies arrive on the worker, so the count is read there too and not from the test's
        // thread.
        world.onWorker(learner, [&] { count = learner->countStatements(); });
        // The test is for equality: a generalizer that gathers more than n statements runs into
        // the time limit and fails instead of passing early. The same wait serves for n = 0 after
        // a cleanup.
        if (count == n) return true;
        if (BUXFNowInS() - start > 10.0) return false;
        BUXFSnoozeMS(10);
    }
}

}  // namespace

class Reporter : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(world.ok()); }
    World world;
};

TEST_F(Reporter, AnswersQueriesWithTheHeldStatementItself) {
    DUVCStatement* held = statement("tick(3, 1700000000.0) := 0.5");
    DUVBReporter* clock = reporter("tick", held);
    ASSERT_TRUE(world.attach(clock));
    world.consume("tick");
    struct Case {
        const char* goal;
        bool answered;
    };
    // The held fact is tick(3, ...) worth 0.5. The goal with 4 fails on the first term and the
    // goal with one term on the number of terms. The range 0.9 to 1 excludes 0.5, and the range
    // 0.4 to 0.6 admits it.
    const Case cases[] = {
        {"#tick(:c, :t)", true},
        {"#tick(3, :t)", true},
        {"#tick(4, :t)", false},
        {"#tick(:c)", false},
        {"#tick(:c, :t) <0.9|1>", false},
        {"#tick(:c, :t) <0.4|0.6>", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.goal);
        std::vector<DUVCReply*> replies = world.answers(clock, c.goal);
        // Has to be an assertion that ends the test, because the first reply is indexed right
        // below.
        ASSERT_EQ(replies.size(), c.answered ? 1u : 0u);
        if (c.answered) {
            ASSERT_EQ(replies[0]->statements()->count(), 1u);
            // Compares addresses: the reply must carry the very statement the reporter holds, not
            // an equal copy.
            EXPECT_EQ(replies[0]->statements()->fetchAtIndex(0), held);
            EXPECT_EQ(show(replies[0]->label()), "tick");
        }
    }
}

TEST_F(Reporter, PublishesOnAttachAndWhenAsked) {
    world.consume("tick");
    DUVBReporter* silent = reporter("tick", nullptr);
    ASSERT_TRUE(world.attach(silent));
    world.settle({silent});
    // With no statement held, attaching publishes nothing, and the query on the next line gets no
    // reply.
    EXPECT_TRUE(world.probe()->squibs().empty());
    EXPECT_TRUE(world.answers(silent, "#tick(:c, :t)").empty());

    DUVBReporter* clock = reporter("tick", statement("tick(1, 2)"));
    ASSERT_TRUE(world.attach(clock));
    world.settle({clock});
    std::vector<DUVCSquib*> squibs = world.probe()->squibs();
    // Two reporters labelled tick are attached by now, but the silent one still has nothing to
    // publish, so one squib is expected in all.
    ASSERT_EQ(squibs.size(), 1u);
    EXPECT_EQ(show(squibs[0]->statements()->head()), "tick(1, 2) := 1.00");
    EXPECT_FLOAT_EQ(squibs[0]->ttl(), 15.0f);

    bool published = false;
    // The change and the publication run in one piece of work on the reporter's worker. Exactly
    // one more squib is expected afterwards, so replacing the statement and publishing it must not
    // send two.
    world.onWorker(clock, [&] {
        clock->setStatement(statement("tick(2, 3)"));
        published = clock->publish();
    });
    EXPECT_TRUE(published);
    world.settle({clock});
    squibs = world.probe()->squibs();
    ASSERT_EQ(squibs.size(), 2u);
    EXPECT_EQ(show(squibs[1]->statements()->head()), "tick(2, 3) := 1.00");
    // Queries follow the replacement as well: the answer is the new fact and no longer tick(1, 2).
    EXPECT_EQ(shape(world.answers(clock, "#tick(:c, :t)")), "tick(2, 3)");
}

TEST_F(Reporter, CoderForm) {
    // The cast gives both list elements the same type, without which the loop's list could not be
    // deduced. The null case checks that a reporter holding nothing survives coding, with both
    // sides shown in the same way.
    for (DUVCStatement* held : {statement("tick(1, 2) := 0.25"), static_cast<DUVCStatement*>(nullptr)}) {
        DUVBReporter* clock = reporter("tick", held);
        auto* copy = static_cast<DUVBReporter*>(roundTrip(clock));
        ASSERT_TRUE(copy);
        EXPECT_EQ(show(copy->statement()), show(held));
        EXPECT_EQ(show(copy->label()), "tick");
    }
}

class Generalizer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(world.ok()); }
    // No pulse of its own: the tests pulse the generalizer themselves and read what it printed,
    // which a pulse of the world's, landing first, would already have printed elsewhere.
    World world{WorldSetup{.pulse = 0}};
};

TEST_F(Generalizer, ShapeOfItsProperties) {
    struct Case {
        const char* properties;
        bool made;
    };
    // The query must be a functor: p alone is refused, p() is accepted with no terms. The modes
    // are either one flat list or a list of lists, each as long as the query has terms, so [[in,
    // out], [in]] fails for p(:a, :b). A variable among the modes, or a list mixed with plain
    // modes, is refused. The formatting must be flat and of the same length.
    const Case cases[] = {
        {"{query = p(:a, :b), generalize = [in, out], formatting = [real, real]}", true},
        {"{query = p(:a, :b), generalize = [in, out], formatting = [real]}", false},
        {"{query = p(:a, :b), generalize = [[in, out], [out, in]], formatting = [real, real]}", true},
        {"{query = p(:a, :b), generalize = [[in, out], [in]], formatting = [real, real]}", false},
        {"{query = p(:a, :b), generalize = [in, :x], formatting = [real, real]}", false},
        {"{query = p(:a, :b), generalize = [[in, out]], formatting = [[real, real]]}", false},
        {"{query = p(:a, :b), generalize = [in, [out]], formatting = [real, real]}", false},
        {"{query = p(:a, :b), formatting = [real, real]}", false},
        {"{query = p, generalize = [], formatting = []}", false},
        {"{query = p(), generalize = [], formatting = []}", true},
        {"{generalize = [in], formatting = [real]}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.properties);
        DUVBGeneralizer* learner = generalizer(c.properties);
        EXPECT_EQ(learner != nullptr, c.made);
        if (learner) {
            // The accepted shapes have either no terms, for p(), or two, so the printed term list
            // is enough to tell which arity to expect.
            EXPECT_EQ(learner->arity(), show(learner->pattern()->terms()) == "[]" ? 0u : 2u);
        }
    }
}

TEST_F(Generalizer, AcquiresDistinctFinalStatementsOfThePattern) {
    // Of the eight facts in the two holders, three remain: (1, 2), (3, 4) and (8, 9). The fact
    // with three terms does not fit the two-term pattern.
    DUVCLettered* facts = DUVCLettered::letteredWithManifesto(
        manifesto("p { (1, 2) := 0.3; (1, :x); (3, 4); (1, 2) := 0.9; (f(1), 2); (5, 6, 7); }"));
    DUVCLettered* twin = DUVCLettered::letteredWithManifesto(manifesto("p { (3, 4); (8, 9); }"));
    ASSERT_TRUE(world.attach(facts));
    ASSERT_TRUE(world.attach(twin));
    DUVBGeneralizer* learner =
        generalizer("{query = p(:a, :b), generalize = [in, out], formatting = [real, real]}");
    ASSERT_TRUE(learner);
    ASSERT_TRUE(world.attach(learner));
    ASSERT_TRUE(world.substrate()->flash_target(flash("acquires()"), learner->guid()));
    // (1, 2) once (the first value), (3, 4) once from two holders, no variable, no functor.
    ASSERT_TRUE(acquired(world, learner, 3u));
    // Reaching 3 does not show that the count stays there. Settling lets late replies arrive, so a
    // duplicate wrongly taken would still show in the checks below.
    world.settle({facts, twin, learner});
    std::string seen;
    world.onWorker(learner, [&] { seen = printed(learner->statements()); });
    EXPECT_NE(seen.find("p(1, 2) := 0.30"), std::string::npos);
    EXPECT_EQ(seen.find("0.90"), std::string::npos);
    EXPECT_NE(seen.find("p(3, 4)"), std::string::npos);
    EXPECT_NE(seen.find("p(8, 9)"), std::string::npos);

    // A reply under another context is not taken.
    BUXCObjectArray* stray = BUXCObjectArray::arrayWithCapacity(1);
    // p(10, 11) fits the pattern and is new, so nothing but the foreign context can keep it out.
    stray->append(statement("p(10, 11)"));
    world.onWorker(learner, [&] {
        learner->onReceivedReply_withSource(
            DUVCReply::replyWithLabel_statements_context_andTTL(str("p"), stray, DUVCContext::context(), 1.0f),
            nullptr);
        EXPECT_EQ(learner->countStatements(), 3u);
    });

    // The pulse prints the count while acquiring; cleanup forgets the statements.
    testing::internal::CaptureStdout();
    world.onWorker(learner, [&] { learner->onPulsated(); });
    // The count has not changed since the first pulse, so the second prints nothing; the expected
    // output has the line once.
    world.onWorker(learner, [&] { learner->onPulsated(); });
    // The console has to be flushed before the captured output is read, or the line could still be
    // waiting to be written.
    BUXFConsoleFlush();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "learner : received 3 statements\n");
    ASSERT_TRUE(world.substrate()->flash_target(flash("cleanup()"), learner->guid()));
    ASSERT_TRUE(acquired(world, learner, 0u));
    // After the cleanup the same three facts must be acquired again, so what was gathered before
    // may not make them count as duplicates.
    ASSERT_TRUE(world.substrate()->flash_target(flash("acquires()"), learner->guid()));
    ASSERT_TRUE(acquired(world, learner, 3u));
    world.settle({facts, twin, learner});
    testing::internal::CaptureStdout();
    world.onWorker(learner, [&] { learner->onPulsated(); });
    BUXFConsoleFlush();
    // The number is the same as in the line printed before the cleanup, yet it is printed again:
    // the cleanup also makes the generalizer forget what it last reported.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "learner : received 3 statements\n");
}

TEST_F(Generalizer, PracticeStopsListeningAndUnknownFlashesAreNamed) {
    DUVBGeneralizer* learner =
        generalizer("{query = q(:a), generalize = [in], formatting = [real]}");
    ASSERT_TRUE(world.attach(learner));
    world.provide("q");
    ASSERT_TRUE(world.substrate()->flash_target(flash("acquires()"), learner->guid()));
    // Settling between the two flashes lets the first take effect, so the disclosure stands in the
    // record before practice withdraws it, giving "+2-2".
    world.settle({learner});
    ASSERT_TRUE(world.substrate()->flash_target(flash("practice(fast)"), learner->guid()));
    world.settle({learner});
    EXPECT_EQ(world.probe()->shiftsOf("q"), "+2-2");

    testing::internal::CaptureStdout();
    // Differs from the known flash only in its capital letter: flash names are compared with
    // regard to case.
    ASSERT_TRUE(world.substrate()->flash_target(flash("Acquires()"), learner->guid()));
    world.settle({learner});
    BUXFConsoleFlush();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "learner : unknown flash received\n");
}

TEST_F(Generalizer, DifferentFactsWithTheSameHashAreBothKept) {
    // Find two statements p("k<i>") and p("k<j>") whose 32-bit hashes collide.
    std::unordered_map<uint32_t, int> seen;
    DUVCStatement* first = nullptr;
    DUVCStatement* second = nullptr;
    // A reference of its own keeps the label alive while the loop empties the autorelease pool
    // again and again.
    BUXTRef<BUXCString> label = BUXTRef<BUXCString>::retain(str("p"));
    // If the hashes spread evenly over 32 bits, 400000 statements make about 8e10 pairs against
    // 4.3e9 values, so some 19 collisions can be expected and the search normally ends long before
    // the limit.
    for (int i = 0; i < 400000 && !second; ++i) {
        char text[32];
        snprintf(text, sizeof text, "k%d", i);
        // Despite its name, this is a string term, such as "k17".
        DUVBTerm* number = DUVCString::stringWithChars(text);
        number->retain();
        DUVCStatement* candidate = DUVCStatement::alloc()->initWithLabel_terms_andValue(
            label, DUVCList::listWithTerms_length(&number, 1), 1.0f);
        // Only the hash and the index are kept, not the statement, so the candidate can be
        // released at once and the search stays small in memory.
        uint32_t hash = candidate->hashCode();
        candidate->release();
        number->release();
        // Empties the pool at intervals so that temporaries do not pile up. It runs before the two
        // results are made, and finding them ends the loop, so they are not lost to a later sink.
        if (i % 1024 == 0) BUXCAutoreleasePool::localPool()->sink();
        auto found = seen.find(hash);
        if (found == seen.end()) {
            seen.emplace(hash, i);
            continue;
        }
        char other[32];
        // The index stored with the hash is enough to rebuild the text of the earlier statement.
        snprintf(other, sizeof other, "k%d", found->second);
        first = DUVFMakeStatementWithTerm(str("p"), DUVCString::stringWithChars(other), 1.0f);
        second = DUVFMakeStatementWithTerm(str("p"), DUVCString::stringWithChars(text), 1.0f);
    }
    ASSERT_TRUE(second) << "no collision found";
    // The pair is built by another call than the candidates were, so the collision is confirmed on
    // the objects actually used.
    ASSERT_EQ(first->hashCode(), second->hashCode());

    DUVBGeneralizer* learner = generalizer("{query = p(:a), generalize = [in], formatting = [real]}");
    ASSERT_TRUE(world.attach(learner));
    ASSERT_TRUE(world.substrate()->flash_target(flash("acquires()"), learner->guid()));
    // The acquisition must have begun before its context is read below, since a reply under
    // another context is not taken.
    world.settle({learner});
    BUXCObjectArray* both = BUXCObjectArray::arrayWithCapacity(3);
    both->append(first);
    both->append(second);
    // The first statement comes twice, so the expected count of 2 checks both sides: a true
    // duplicate is dropped, while a different fact with the same hash is kept. Comparing hashes
    // alone would give 1.
    both->append(first);
    world.onWorker(learner, [&] {
        learner->onReceivedReply_withSource(
            DUVCReply::replyWithLabel_statements_context_andTTL(str("p"), both, learner->acquisition()->context(), 1.0f),
            nullptr);
        EXPECT_EQ(learner->countStatements(), 2u);
    });
}

TEST_F(Generalizer, CoderFormRebuildsFromTheProperties) {
    // The modes are given as a list holding a single list, and the copy must show that same
    // nesting instead of a flattened list.
    DUVBGeneralizer* learner =
        generalizer("{query = p(:a, :b), generalize = [[in, out]], formatting = [real, real]}");
    ASSERT_TRUE(learner);
    auto* copy = static_cast<DUVBGeneralizer*>(roundTrip(learner));
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->arity(), 2u);
    EXPECT_EQ(show(copy->generalize()), "[[in, out]]");
    EXPECT_EQ(show(copy->formatting()), "[real, real]");
    // The statements are not part of what this test expects back: the copy starts with none, and
    // its shape comes from the properties.
    EXPECT_EQ(copy->countStatements(), 0u);
}
