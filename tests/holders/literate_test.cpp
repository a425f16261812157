// The literate elemental: consumer registrations counted per goal label, limits, searches,
// unloading, saving and its coder form.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "bux/binary_coder.h"
#include "bux/list.h"
#include "bux/stream.h"
#include "bux/toolbox.h"
#include "holders/holders_support.h"
#include "reasoning/elementals/literate.h"
#include "reasoning/knowledge/reader.h"
#include "reasoning/knowledge/writer.h"

using namespace holders;

// A literate of its own class, to see the class name saved.
class TestReasoner : public DUVBLiterate {
    // The class adds nothing but its own class record, so whatever differs from a plain literate
    // when saved comes from the name alone.
    BUX_CLASS(TestReasoner, DUVBLiterate)
};
BUX_IMPLEMENT_CLASS(TestReasoner, &BUXPEncodable);

namespace {

// Passes on null from the manifesto or from the initializer, so a caller can test the result
// instead of crashing here. The object is autoreleased: callers must not release it, and a test
// that has to decide when a literate dies allocates one itself.
DUVBLiterate* literate(const char* text, const char* source = nullptr) {
    DUVCManifesto* made = manifesto(text, source);
    if (!made) return nullptr;
    DUVBLiterate* result = DUVBLiterate::alloc();
    result = result ? result->initWithManifesto(made) : nullptr;
    return result ? BUXFAutorelease(result) : nullptr;
}

// Joins the items in the deque's order, with "|" between them but not in front, so comparing the
// text checks order as well as content. An empty deque gives an empty string, which is how the
// search tables write "nothing found".
std::string printed(BUXCObjectDeque* deque) {
    std::string out;
    for (uint64_t i = 0; i < deque->count(); ++i) out += (i ? "|" : "") + show(deque->fetchAtIndex(i));
    return out;
}

// The consumers' group of a label exists exactly while someone consumes it.
bool consumed(World& world, const char* label) {
    return (bool)world.substrate()->groupOfLabel_kind(str(label), kDUVShiftConsumer);
}

}  // namespace

// Each test gets a fresh world. A failed assertion in SetUp keeps the test body from running, so
// the bodies need not check the world again.
class Literate : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(world.ok()); }
    World world;
};

TEST_F(Literate, GoalLabelsAreCountedOncePerRuleAndRegisteredOnce) {
    // A rule asking q twice counts once, two rules asking q count twice; built-in goals do not
    // count.
    DUVBLiterate* solver = literate("s { (:x) :- #q(:x), #q(:x, 1); (:y) :- #q(:y), #r(:y), gt(:y, 1); }");
    ASSERT_TRUE(solver);
    // The first rule asks q with one term and again with two, which adds 1, and the second rule
    // adds 1 more: 2 in all. The label alone is the key; the number of terms plays no part.
    EXPECT_EQ(solver->countForLabel(str("q")), 2u);
    EXPECT_EQ(solver->countForLabel(str("r")), 1u);
    EXPECT_EQ(solver->countForLabel(str("gt")), 0u);
    // Counted but not registered before the attach.
    EXPECT_FALSE(consumed(world, "q"));

    world.provide("q");
    world.provide("r");
    ASSERT_TRUE(world.attach(solver));
    world.settle({solver});
    // The digit is not the rule count: q is counted 2 and r is counted 1, yet both read "+2". What
    // matters is that a single "+2" appears for each label.
    EXPECT_EQ(world.probe()->shiftsOf("q"), "+2");
    EXPECT_EQ(world.probe()->shiftsOf("r"), "+2");

    DUVCManifesto* second = manifesto("s { (:z) :- #q(:z); }");
    // Once attached, the literate is changed on its worker, and settle comes before the probe is
    // read, so that the record is complete.
    world.onWorker(solver, [&] { EXPECT_TRUE(solver->append(second->knowledge())); });
    EXPECT_EQ(solver->countForLabel(str("q")), 3u);
    world.settle({solver});
    // The count went from 2 to 3, but q was consumed already, so no second "+2" may follow.
    EXPECT_EQ(world.probe()->shiftsOf("q"), "+2");

    // The first knowledge holds two rules asking q and one asking r. Removing it takes q from 3 to
    // 1 and r from 1 to 0, so just r is withdrawn, shown as "-2" after its "+2".
    DUVCKnowledge* first = solver->knowledgeBase()->fetchAtIndex(0);
    world.onWorker(solver, [&] { EXPECT_TRUE(solver->remove(first)); });
    world.settle({solver});
    EXPECT_EQ(solver->countForLabel(str("q")), 1u);
    EXPECT_EQ(solver->countForLabel(str("r")), 0u);
    EXPECT_EQ(world.probe()->shiftsOf("q"), "+2");
    EXPECT_EQ(world.probe()->shiftsOf("r"), "+2-2");

    world.onWorker(solver, [&] { EXPECT_TRUE(solver->remove(second->knowledge())); });
    world.settle({solver});
    // The last rule asking q is gone, and the step from 1 to 0 is what withdraws the label.
    EXPECT_EQ(solver->countForLabel(str("q")), 0u);
    EXPECT_EQ(world.probe()->shiftsOf("q"), "+2-2");
    // Removing a knowledge that is not held changes nothing.
    world.onWorker(solver, [&] { EXPECT_FALSE(solver->remove(second->knowledge())); });
}

TEST_F(Literate, RulesAddedToOrRemovedFromAHeldKnowledgeKeepTheCounts) {
    // This literate is not attached to a world, so its rules can be changed directly from the
    // test's thread. Counting does not depend on being attached.
    DUVBLiterate* solver = literate("s { (:x) :- #q(:x); }");
    // The knowledge is the one the literate holds, not a copy: the changes made to its rule deque
    // below must show in the literate's counts without any call on the literate.
    DUVCKnowledge* held = solver->knowledgeBase()->fetchAtIndex(0);
    BUXCObjectDeque* extra = manifesto("t { (:y) :- #q(:y), #w(:y); }")->knowledge()->prototypes();
    // The rule comes from a block labelled t, but only the labels it asks are counted: q goes from
    // 1 to 2 and w from 0 to 1. Removing the tail undoes exactly that.
    ASSERT_EQ(held->prototypes()->append(extra->fetchAtIndex(0)), kBUXStatusOK);
    EXPECT_EQ(solver->countForLabel(str("q")), 2u);
    EXPECT_EQ(solver->countForLabel(str("w")), 1u);
    ASSERT_EQ(held->prototypes()->removeTail(), kBUXStatusOK);
    EXPECT_EQ(solver->countForLabel(str("q")), 1u);
    EXPECT_EQ(solver->countForLabel(str("w")), 0u);
    // A rule revoked from a block whose other rule asks the same label leaves it asked.
    DUVBLiterate* pair = literate("p { (:x, :y) :- #e(:x, :y); (:y, :x) :- #e(:x, :y); }");
    DUVCKnowledge* block = pair->knowledgeBase()->fetchAtIndex(0);
    // Both rules have the very same goal, and each still counts. Removing one must take e from 2
    // to 1, not to 0.
    EXPECT_EQ(pair->countForLabel(str("e")), 2u);
    ASSERT_EQ(block->prototypes()->removeTail(), kBUXStatusOK);
    EXPECT_EQ(pair->countForLabel(str("e")), 1u);
}

TEST_F(Literate, AttachingDisclosesEveryCountedLabelOnceAndDetachingWithholdsThem) {
    // Two rules ask a and one asks b, yet both labels must show one disclosure and, after the
    // detach, one withdrawal.
    DUVBLiterate* solver = literate("s { (:x) :- #a(:x), #b(:x); (:x) :- #a(:x); }");
    world.provide("a");
    world.provide("b");
    ASSERT_TRUE(world.attach(solver));
    world.settle({solver});
    EXPECT_EQ(world.probe()->shiftsOf("a"), "+2");
    EXPECT_EQ(world.probe()->shiftsOf("b"), "+2");
    ASSERT_TRUE(world.detach(solver));
    // The solver has left the world, so it is not among the objects to settle.
    world.settle({});
    EXPECT_EQ(world.probe()->shiftsOf("a"), "+2-2");
    EXPECT_EQ(world.probe()->shiftsOf("b"), "+2-2");
    EXPECT_FALSE(solver->isAttached());
    // The counts stay for a later attach.
    EXPECT_EQ(solver->countForLabel(str("a")), 2u);
}

TEST_F(Literate, KnowledgeThatOutlivesItsLiterateNoLongerCallsBack) {
    DUVCManifesto* made = manifesto("s { (:x) :- #q(:x); }");
    // Allocated by hand, since the autorelease in literate() would keep the object alive past the
    // rule changes below and the test would prove nothing.
    DUVBLiterate* solver = DUVBLiterate::alloc();
    solver = solver->initWithManifesto(made);
    ASSERT_TRUE(solver);
    solver->release();
    // The manifesto's knowledge was held by the literate; changing its rules now must be safe.
    BUXCObjectDeque* rules = made->knowledge()->prototypes();
    // Appending and clearing are both changes that a living literate would have counted. With the
    // literate gone, they must reach only the deque and still succeed.
    EXPECT_EQ(rules->append(manifesto("t { (:y) :- #w(:y); }")->knowledge()->prototypes()->head()), kBUXStatusOK);
    rules->clear();
}

TEST_F(Literate, Limits) {
    struct Case {
        const char* text;
        const char* item;  // a statement, or a rule text "rule"
        bool taken;
    };
    // With a limit of 2 and two facts held, a third is refused; a limit of 0 refuses even the
    // first; a limit of 3 leaves room for one more. Without a limit, f(1) is taken although it is
    // held already with another value.
    const Case cases[] = {
        {"f {s.limit = 2} { (1); (2); }", "f(3)", false},
        {"f {s.limit = 0} { }", "f(1)", false},
        {"f {s.limit = 3} { (1); (2); }", "f(3)", true},
        {"f { (1); }", "f(1) := 0.5", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        DUVBLiterate* holder = literate(c.text);
        ASSERT_TRUE(holder);
        uint64_t before = holder->knowledgeBase()->countStatements();
        EXPECT_EQ(holder->onAssertedStatement(statement(c.item)), c.taken);
        // This is an upper bound, not an exact count, because the last case restates a fact
        // already held and need not add one.
        EXPECT_LE(holder->knowledgeBase()->countStatements(), before + 1);
    }

    // Both rules are built from manifestos of their own, so a literate that recognises one of them
    // must do so by content and not by address.
    DUVCPrototype* rule = static_cast<DUVCPrototype*>(
        manifesto("g { (:x) :- #q(:x); }")->knowledge()->prototypes()->head());
    DUVCPrototype* other = static_cast<DUVCPrototype*>(
        manifesto("g { (:x) :- #w(:x); }")->knowledge()->prototypes()->head());
    DUVBLiterate* limited = literate("g {p.limit = 1} { (:x) :- #q(:x); }");
    // One rule is held and the limit is 1, so the definition is refused even though this very rule
    // is the one held. With a limit of 5, below, the same definition is accepted.
    EXPECT_FALSE(limited->onDefinedPrototype(rule));
    EXPECT_FALSE(literate("g {p.limit = 0} { }")->onDefinedPrototype(other));
    // Without the limit a definition answers whether the rule is held already.
    DUVBLiterate* open = literate("g { (:x) :- #q(:x); }");
    EXPECT_TRUE(open->onDefinedPrototype(rule));
    EXPECT_FALSE(open->onDefinedPrototype(other));
    EXPECT_TRUE(literate("g {p.limit = 5} { (:x) :- #q(:x); }")->onDefinedPrototype(rule));
    // Revoking removes the held rule once.
    EXPECT_TRUE(open->onRevokedPrototype(rule));
    // The first revocation removed the rule, so the second finds nothing and answers false.
    EXPECT_FALSE(open->onRevokedPrototype(rule));
}

TEST_F(Literate, AnAssertionTheBaseRefusesBecomesAKnowledgeOfItsOwn) {
    // The manifesto has properties but no block of facts, so what the base holds at the end comes
    // from the two assertions. The limit of 9 is too high to interfere.
    DUVBLiterate* holder = literate("f {s.limit = 9}");
    ASSERT_TRUE(holder);
    EXPECT_TRUE(holder->onAssertedStatement(statement("f(1)")));
    EXPECT_TRUE(holder->onAssertedStatement(statement("f(1) := 0.25")));
    // The two assertions differ only in value, so they end up as one statement rather than two.
    EXPECT_EQ(holder->knowledgeBase()->countStatements(), 1u);
    DUVCStatement* held = nullptr;
    // The lookup ignores the value: f(1) carries 1.00 by default and still finds the statement
    // holding 0.25. The second argument receives the held object, so its value can be read.
    EXPECT_TRUE(holder->knowledgeBase()->contains_statement(statement("f(1)"), &held));
    EXPECT_FLOAT_EQ(held->value(), 0.25f);
}

TEST_F(Literate, Searches) {
    DUVBLiterate* holder = literate(
        "p {\n"
        "  (a, 1) := 0.3; (a, 2); (b, 1); (:v, 3); (a);\n"
        "  (:x, :y) :- #q(:x, :y);\n"
        "  (a, :y) :- @tick(:y), #q(a, :y);\n"
        "  (:x) :- #q(:x);\n"
        "}");
    ASSERT_TRUE(holder);
    struct Case {
        // The first letter tells what is searched with, p for a predicate and s for a statement.
        // The second tells what is collected: s for statements, r for rules by their head, t for
        // rules by a goal in their body.
        const char* kind;
        const char* item;
        const char* expected;
    };
    // A variable in a held fact unifies too, so #p(a, :n) also finds (:v, 3), while (b, 1) and the
    // one-term (a) fall out. The range <0.5|1> then drops the fact worth 0.30. For kind st,
    // tick(4) finds the rule with @tick, but q(4, 4) finds none although rules ask #q with two
    // terms.
    const Case cases[] = {
        {"ps", "#p(a, :n)", "p(a, 1) := 0.30|p(a, 2) := 1.00|p(:v, 3) := 1.00"},
        {"ps", "#p(a, :n) <0.5|1>", "p(a, 2) := 1.00|p(:v, 3) := 1.00"},
        {"ps", "#p(:x)", "p(a) := 1.00"},
        {"pr", "#p(a, 1)", "(:x, :y) :- #q(:x, :y);|(a, :y) :- @tick(:y), #q(a, :y);"},
        {"pr", "#p(b, 1)", "(:x, :y) :- #q(:x, :y);"},
        {"ss", "p(:x, 1)", "p(a, 1) := 0.30|p(b, 1) := 1.00"},
        {"sr", "p(b, 2)", "(:x, :y) :- #q(:x, :y);"},
        {"st", "tick(4)", "(a, :y) :- @tick(:y), #q(a, :y);"},
        {"st", "q(4, 4)", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.item);
        BUXCObjectDeque* found = BUXCObjectDeque::dequeWithCapacity(4);
        std::string kind = c.kind;
        bool answer = false;
        if (kind == "ps") answer = holder->searchWithPredicate_andCollectMatchingStatements(goal(c.item), found);
        if (kind == "pr") answer = holder->searchWithPredicate_andCollectMatchingPrototypes(goal(c.item), found);
        if (kind == "ss") answer = holder->searchWithStatement_andCollectMatchingStatements(statement(c.item), found);
        if (kind == "sr") answer = holder->searchWithStatement_andCollectMatchingPrototypes(statement(c.item), found);
        if (kind == "st") answer = holder->searchWithStatement_andCollectMatchingPredicates(statement(c.item), found);
        // True means that the search was carried out, not that it found something: the last case
        // collects nothing and must still answer true. The answer starts as false, so a kind not
        // handled above fails here.
        EXPECT_TRUE(answer);
        EXPECT_EQ(printed(found), c.expected);
    }
}

// A rule is chosen for a goal exactly when its entry point unifies with the goal's terms, whether
// the entry point is plain distinct variables (chosen without unifying) or not: a repeated
// variable, a constraint or a wildcard, against atoms, variables and compound terms.
TEST_F(Literate, SearchesByEntryPointTellHeadsApart) {
    // The order of the rules matters, because the expected lists below give the chosen rules in
    // the order they are held.
    DUVBLiterate* holder = literate(
        "p {\n"
        "  (:x, :x) :- #q(:x);\n"
        "  (:x ? [gt(10)], :y) :- #q(:y);\n"
        "  (:x, :y) :- #q(:x, :y);\n"
        "  (_, _) :- #q(0);\n"
        "}");
    ASSERT_TRUE(holder);
    const char* same = "(:x, :x) :- #q(:x);";
    const char* above = "(:x ? [gt(10)], :y) :- #q(:y);";
    const char* any = "(:x, :y) :- #q(:x, :y);";
    const char* wild = "(_, _) :- #q(0);";
    struct Case {
        const char* goal;
        std::vector<const char*> chosen;
    };
    // For #p(5, 5) the equal terms satisfy the repeated variable, but 5 is not above 10, so the
    // constrained rule is left out; #p(20, b) is the reverse. An unbound variable satisfies the
    // constraint, while an atom, a string or a compound term does not. #p(a) has one term against
    // heads of two, so nothing is chosen.
    const Case cases[] = {
        {"#p(a, b)", {any, wild}},
        {"#p(a, a)", {same, any, wild}},
        {"#p(20, b)", {above, any, wild}},
        {"#p(5, 5)", {same, any, wild}},
        {"#p(:v, :v)", {same, above, any, wild}},
        {"#p(:v, :w)", {same, above, any, wild}},
        {"#p(f(1), b)", {any, wild}},
        {"#p(\"s\", 2.5)", {any, wild}},
        {"#p(a)", {}},
    };
    // A rule keeps what it learnt of its entry point at its first search: the second pass chooses
    // by what the first kept, and must choose the same.
    for (int pass = 0; pass < 2; ++pass) {
        // The holder is the same in both passes. Building it anew for each pass would discard what
        // the rules had kept and make the second pass a repeat of the first.
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.goal) + (pass ? ", again" : ""));
            BUXCObjectDeque* found = BUXCObjectDeque::dequeWithCapacity(4);
            EXPECT_TRUE(holder->searchWithPredicate_andCollectMatchingPrototypes(goal(c.goal), found));
            std::string want;
            for (const char* rule : c.chosen) want += std::string(want.empty() ? "" : "|") + rule;
            EXPECT_EQ(printed(found), want);
        }
    }
}

TEST_F(Literate, SearchesByEntryPointStopAfterACuttingRule) {
    struct Case {
        const char* rules;
        size_t collected;
    };
    // A rule marked ^ is collected itself and ends the search: in first place it gives 1, in
    // second place 2. In the last case z does not unify with y, so the cut has no effect and the
    // two rules after it are collected.
    const Case cases[] = {
        {"(:x) ^ :- #a(:x); (:x) :- #b(:x); (:x) :- #c(:x);", 1},
        {"(:x) :- #a(:x); (:x) ^ :- #b(:x); (:x) :- #c(:x);", 2},
        {"(:x) :- #a(:x); (:x) :- #b(:x); (:x) :- #c(:x);", 3},
        // A cutting rule that does not match cuts nothing.
        {"(z) ^ :- #a(z); (:x) :- #b(:x); (:x) :- #c(:x);", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rules);
        DUVBLiterate* holder = literate((std::string("r { ") + c.rules + " }").c_str());
        // Each search fills a deque of its own, so the counts do not add up. Searching by goal and
        // by statement must stop at the same rule.
        BUXCObjectDeque* byGoal = BUXCObjectDeque::dequeWithCapacity(4);
        BUXCObjectDeque* byStatement = BUXCObjectDeque::dequeWithCapacity(4);
        EXPECT_TRUE(holder->searchWithPredicate_andCollectMatchingPrototypes(goal("#r(y)"), byGoal));
        EXPECT_TRUE(holder->searchWithStatement_andCollectMatchingPrototypes(statement("r(y)"), byStatement));
        EXPECT_EQ(byGoal->count(), c.collected);
        EXPECT_EQ(byStatement->count(), c.collected);
    }
}

TEST_F(Literate, UnloadingItsOnlySourceDetachesIt) {
    DUVBLiterate* solver = literate("s { (:x) :- #q(:x); }", "one.kb");
    ASSERT_TRUE(solver);
    ASSERT_TRUE(world.attach(solver));
    // Starts as true, so the false expected for other.kb must come from the call itself. That call
    // must leave the literate attached, since its knowledge came from one.kb.
    bool answer = true;
    world.onWorker(solver, [&] { answer = solver->onUnloadingKnowledge(str("other.kb")); });
    EXPECT_FALSE(answer);
    world.onWorker(solver, [&] { answer = solver->onUnloadingKnowledge(str("one.kb")); });
    EXPECT_TRUE(answer);
    // The unloading call returns before the detach is certain to be complete, so the substrate is
    // polled for about 2 s at most (200 times 10 ms). The loop may also end by running out of
    // time, which is why the count is checked again after it.
    for (int i = 0; i < 200 && world.substrate()->listWithLabel(str("s"))->count() != 0; ++i) BUXFSnoozeMS(10);
    EXPECT_EQ(world.substrate()->listWithLabel(str("s"))->count(), 0u);
    EXPECT_EQ(solver->knowledgeBase()->count(), 0u);
}

TEST_F(Literate, SavingAddsTheClassNameOnlyWhenMissing) {
    struct Case {
        const char* text;
        const char* properties;
    };
    const Case cases[] = {
        {"s { (:x) :- #q(:x); (1); }", "{class = TestReasoner}"},
        {"s {class = Other, alias = a} { (1); }", "{class = Other, alias = a}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Allocated by hand and released at the end of the loop body. The first case expects the
        // name of this subclass, not that of the base it inherits its saving from.
        TestReasoner* solver = TestReasoner::alloc();
        solver = static_cast<TestReasoner*>(solver->initWithManifesto(manifesto(c.text)));
        ASSERT_TRUE(solver);
        // The process id keeps test processes running at the same time from writing to the same
        // file. Both cases use the same path in turn.
        BUXCString* path = BUXCString::stringWithFormat("/tmp/quor-literate-%d.kb", (int)getpid());
        DUVCWriter* writer = DUVCWriter::writer();
        ASSERT_TRUE(writer->beginIntoPath(path));
        EXPECT_TRUE(solver->onSavingKnowledge(writer));
        // The writer has to be ceased before the file is read back, so that the reader finds it
        // finished.
        ASSERT_TRUE(writer->cease());
        BUXCString* error = nullptr;
        BUXCObjectList* read = DUVCReader::reader()->readFromPath_error(path, &error);
        // Removed right after reading, before the assertions that could leave the test and the
        // file behind.
        unlink(path->chars());
        ASSERT_TRUE(read);
        ASSERT_EQ(read->count(), 1u);
        auto* saved = static_cast<DUVCManifesto*>(read->head());
        EXPECT_EQ(show(saved->label()), "s");
        // Without properties, the class name is added. With class = Other, that name is kept
        // although the object is a TestReasoner, and the alias is kept with it.
        EXPECT_EQ(show(saved->properties()), c.properties);
        solver->release();
    }
    // An empty literate writes nothing and that is no failure.
    DUVBLiterate* empty = DUVBLiterate::alloc();
    empty = empty->initWithGuid_label_alias_andProperties(BUXCGuid::staticGuid(), str("e"), nullptr, nullptr);
    // This writer was not begun into a path, so the call has to succeed without needing an output.
    EXPECT_TRUE(empty->onSavingKnowledge(DUVCWriter::writer()));
    empty->release();
}

TEST_F(Literate, CoderFormRebuildsTheCounts) {
    DUVBLiterate* solver = literate("s {alias = ess} { (:x) :- #q(:x), #w(:x); (1); }");
    BUXBObject* decoded = roundTrip(solver);
    ASSERT_TRUE(decoded);
    // Decoding yields the base object type, so the class is checked before the cast below relies
    // on it.
    ASSERT_TRUE(decoded->isOfClass(DUVBLiterate::staticClass()));
    auto* copy = static_cast<DUVBLiterate*>(decoded);
    EXPECT_EQ(copy->countForLabel(str("q")), 1u);
    EXPECT_EQ(copy->countForLabel(str("w")), 1u);
    EXPECT_EQ(copy->knowledgeBase()->countStatements(), 1u);
    EXPECT_EQ(copy->knowledgeBase()->countPrototypes(), 1u);
    // The decoded knowledge follows its rules' changes too.
    DUVCKnowledge* held = copy->knowledgeBase()->fetchAtIndex(0);
    // Counting after decoding is not enough: a rule added to the decoded knowledge must reach the
    // copy's counts as well, as it does in a literate built from a manifesto.
    held->prototypes()->append(manifesto("t { (:y) :- #z(:y); }")->knowledge()->prototypes()->head());
    EXPECT_EQ(copy->countForLabel(str("z")), 1u);
    DUVTKnowledgeStats stats{};
    copy->onQueryingStatistics(&stats);
    EXPECT_EQ(stats.mKnowledges, 1u);
    EXPECT_EQ(stats.mStatements, 1u);
    // One rule was decoded and one appended just above. The appended rule joined the existing
    // knowledge, so the number of knowledges stays 1.
    EXPECT_EQ(stats.mPrototypes, 2u);
}
