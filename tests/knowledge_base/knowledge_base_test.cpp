// The knowledge base: knowledges in slots, facts asserted and repealed, goals answered with and
// without indexes, rules, merging and the coder form.
#include <gtest/gtest.h>

#include <functional>
#include <unordered_map>

#include "knowledge_base/kb_support.h"
#include "reasoning/terms/bindings.h"
#include "reasoning/unify/unify.h"

using namespace kb;

namespace {

DUVCKnowledgeBase* emptyBase() { return DUVCKnowledgeBase::base(); }

// Two different facts p(k<i>) and p(k<j>) whose statement hashes are equal, found by search.
std::pair<DUVCStatement*, DUVCStatement*> collidingFacts() {
    static int first = -1, second = -1;
    if (first < 0) {
        std::unordered_map<uint32_t, int> seen;
        for (int i = 0; first < 0; ++i) {
            BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
            for (int j = i * 4096; j < (i + 1) * 4096 && first < 0; ++j) {
                std::string name = "k" + std::to_string(j);
                auto [at, fresh] = seen.emplace(fact("p", {sym(name.c_str())})->hashCode(), j);
                if (!fresh) first = at->second, second = j;
            }
            pool->release();
        }
    }
    std::string a = "k" + std::to_string(first), b = "k" + std::to_string(second);
    return {fact("p", {sym(a.c_str())}, 0.25f), fact("p", {sym(b.c_str())}, 0.75f)};
}

}  // namespace

TEST(KnowledgeBase, SlotsAreReusedInSlotOrder) {
    DUVCKnowledgeBase* base = emptyBase();
    DUVCKnowledge* a = knowledge("a", {});
    DUVCKnowledge* b = knowledge("b", {});
    DUVCKnowledge* c = knowledge("c", {});
    EXPECT_FALSE(base->append(nullptr));
    EXPECT_TRUE(base->append(a));
    EXPECT_FALSE(base->append(a));
    EXPECT_TRUE(base->append(b));
    EXPECT_TRUE(base->remove(a));
    EXPECT_FALSE(base->remove(a));
    EXPECT_TRUE(base->append(c));  // takes a's free slot, before b
    EXPECT_EQ(base->count(), 2u);
    EXPECT_EQ(base->fetchAtIndex(0), c);
    EXPECT_EQ(base->fetchAtIndex(1), b);
    EXPECT_EQ(base->fetchAtIndex(2), nullptr);

    EXPECT_TRUE(base->removeAllKnowledgesWithMatchingFunction_andContext(
        [](BUXBObject* k, void* wanted) { return k == wanted; }, b));
    EXPECT_FALSE(base->removeAllKnowledgesWithMatchingFunction_andContext(
        [](BUXBObject* k, void* wanted) { return k == wanted; }, b));
    EXPECT_EQ(base->count(), 1u);
}

TEST(KnowledgeBase, AssertUpdatesAValueOnlyBeyondFloatEpsilon) {
    DUVCKnowledgeBase* base = DUVCKnowledgeBase::baseWithKnowledge(knowledge("p", {fact("p", {sym("a")}, 0.5f)}));
    DUVCStatement* held = static_cast<DUVCStatement*>(base->fetchAtIndex(0)->statements()->fetchAtIndex(0));
    EXPECT_TRUE(base->assert_(fact("p", {sym("a")}, 0.50000006f)));
    EXPECT_EQ(held->value(), 0.5f);
    EXPECT_TRUE(base->assert_(fact("p", {sym("a")}, 0.6f)));
    EXPECT_EQ(held->value(), 0.6f);
    EXPECT_EQ(base->countStatements(), 1u);
    float value = 0;
    EXPECT_TRUE(base->contains_value(fact("p", {sym("a")}, 0.1f), &value));
    EXPECT_EQ(value, 0.6f);
    EXPECT_FALSE(base->contains(fact("p", {sym("a")})));  // the same fact, another object
    EXPECT_TRUE(base->contains(held));
}

TEST(KnowledgeBase, AssertedFactsGatherInOneKnowledgeWithoutSource) {
    DUVCKnowledgeBase* base = emptyBase();
    ASSERT_TRUE(base->append(knowledge("p", {fact("p", {sym("a")})}, "a.txt")));
    ASSERT_TRUE(base->append(knowledge("p", {fact("p", {sym("b")})}, "b.txt")));
    EXPECT_TRUE(base->assert_(fact("p", {sym("c")})));
    EXPECT_TRUE(base->assert_(fact("p", {sym("d")})));
    EXPECT_TRUE(base->assert_(fact("p", {sym("a")}, 0.3f)));  // held in a.txt: updated there
    ASSERT_EQ(base->count(), 3u);
    DUVCKnowledge* added = base->fetchAtIndex(2);
    EXPECT_EQ(added->source(), nullptr);
    EXPECT_EQ(printedAll(added->statements()), (std::vector<std::string>{"p(c) := 1.00", "p(d) := 1.00"}));
    EXPECT_EQ(printedAll(base->fetchAtIndex(0)->statements()), std::vector<std::string>{"p(a) := 0.30"});
}

// An indexed knowledge filed at once (its catalog sized for exactly its keys), then changed one
// fact at a time: a same fact asserted updates the one held, new facts make the catalog grow,
// repealed facts leave it, and every key still finds exactly its facts through the index.
TEST(KnowledgeBase, ALargeIndexedKnowledgeStillTakesAssertsAndRepeals) {
    const int n = 3000;
    auto key = [](const char* prefix, int i) { return sym((prefix + std::to_string(i)).c_str()); };
    DUVCKnowledgeBase* base = emptyBase();
    ASSERT_TRUE(base->createIndexWith(0));
    DUVCKnowledge* loaded = DUVCKnowledge::knowledgeWithLabel(str("p"));
    for (int i = 0; i < n; ++i) loaded->statements()->append(fact("p", {key("k", i), num(i)}));
    ASSERT_TRUE(base->append(loaded));
    for (int i = 0; i < n; i += 5) ASSERT_TRUE(base->assert_(fact("p", {key("k", i), num(i)}, 0.5f)));
    for (int i = 0; i < n; ++i) ASSERT_TRUE(base->assert_(fact("p", {key("x", i), num(i)})));
    for (int i = 0; i < n; i += 3) ASSERT_TRUE(base->repeal(fact("p", {key("k", i), num(i)})));
    EXPECT_EQ(base->countStatements(), uint64_t(2 * n - (n + 2) / 3));
    for (int i = 0; i < n; ++i) {
        std::string held = "p(k" + std::to_string(i) + ", " + std::to_string(i) + ") := " + (i % 5 ? "1.00" : "0.50");
        std::vector<std::string> expected;
        if (i % 3) expected.push_back(held);
        ASSERT_EQ(answers(base, goal("p", {key("k", i), var("v")})), expected) << i;
        std::string added = "p(x" + std::to_string(i) + ", " + std::to_string(i) + ") := 1.00";
        ASSERT_EQ(answers(base, goal("p", {key("x", i), var("v")})), std::vector<std::string>{added}) << i;
    }
    EXPECT_TRUE(answers(base, goal("p", {key("k", n), var("v")})).empty());
}

TEST(KnowledgeBase, RepealOfAFinalStatementTakesOneFromEachKnowledge) {
    DUVCKnowledgeBase* base = emptyBase();
    ASSERT_TRUE(base->createIndexWith(0));
    ASSERT_TRUE(base->append(knowledge("p", {fact("p", {sym("a")}), fact("p", {sym("a")}), fact("p", {sym("b")})})));
    ASSERT_TRUE(base->append(knowledge("p", {fact("p", {sym("a")})})));
    EXPECT_TRUE(base->repeal(fact("p", {sym("a")}, 0.2f)));  // truth values play no part
    EXPECT_EQ(printedAll(base->fetchAtIndex(0)->statements()), (std::vector<std::string>{"p(a) := 1.00", "p(b) := 1.00"}));
    EXPECT_EQ(base->fetchAtIndex(1)->statements()->count(), 0u);
    EXPECT_EQ(answers(base, goal("p", {sym("a")})), std::vector<std::string>{"p(a) := 1.00"});
    EXPECT_TRUE(base->repeal(fact("p", {sym("a")})));
    EXPECT_FALSE(base->repeal(fact("p", {sym("a")})));
    // With the index on position 0, the repealed fact is no longer found through it.
    EXPECT_TRUE(answers(base, goal("p", {sym("a")})).empty());
    EXPECT_FALSE(emptyBase()->repeal(fact("p", {sym("b")})));
}

TEST(KnowledgeBase, RepealOfAPatternRemovesEveryMatchWithAsManyTerms) {
    DUVCKnowledgeBase* base = emptyBase();
    ASSERT_TRUE(base->createIndexWith(1));
    ASSERT_TRUE(base->append(knowledge("p", {fact("p", {sym("a"), num(1)}), fact("p", {sym("b"), num(2)}),
                                             fact("p", {sym("a")}), fact("p", {sym("a"), num(3), num(4)}),
                                             fact("p", {sym("c"), num(5)})})));
    ASSERT_TRUE(base->append(knowledge("p", {fact("p", {sym("a"), num(6)})})));
    // Answers NO, so that the repeal goes on to every other provider of the label.
    EXPECT_FALSE(base->repeal(fact("p", {sym("a"), var("n")})));
    EXPECT_EQ(printedAll(base->fetchAtIndex(0)->statements()),
              (std::vector<std::string>{"p(b, 2) := 1.00", "p(a) := 1.00", "p(a, 3, 4) := 1.00", "p(c, 5) := 1.00"}));
    EXPECT_EQ(base->fetchAtIndex(1)->statements()->count(), 0u);
    EXPECT_TRUE(answers(base, goal("p", {var("x"), num(6)})).empty());
    EXPECT_EQ(answers(base, goal("p", {var("x"), num(5)})), std::vector<std::string>{"p(c, 5) := 1.00"});
}

TEST(KnowledgeBase, GoalsAreAnsweredByCountLimitAndUnification) {
    DUVCKnowledgeBase* base = DUVCKnowledgeBase::baseWithKnowledge(knowledge(
        "p", {fact("p", {sym("a"), num(1)}, 0.9f), fact("q", {sym("a"), num(2)}, 0.2f), fact("p", {sym("a")}),
              fact("p", {sym("b"), num(3)})}));
    // Labels are not compared: the base holds one label's facts.
    EXPECT_EQ(answers(base, goal("p", {sym("a"), var("n")})),
              (std::vector<std::string>{"p(a, 1) := 0.90", "q(a, 2) := 0.20"}));
    EXPECT_EQ(answers(base, goal("p", {sym("a"), var("n")}, range(0.5f, 1.0f))),
              std::vector<std::string>{"p(a, 1) := 0.90"});
    EXPECT_EQ(answers(base, goal("p", {var("x"), var("x")})), std::vector<std::string>{});
    EXPECT_EQ(answers(base, goal("p", {var("x")})), std::vector<std::string>{"p(a) := 1.00"});
}

// Facts of p with every kind of term at positions 0 and 1 (variables, numbers of each kind that
// compare equal, a range, lists, a functor, a frame, a string), and one of another term count.
static std::vector<DUVCStatement*> everyKindOfFact() {
    return {
        fact("p", {sym("a"), num(1)}),           fact("p", {var("x"), num(2)}),
        fact("p", {num(3), sym("c")}),           fact("p", {real(3.0), sym("d")}),
        fact("p", {real(3.00000001), sym("e")}), fact("p", {range(1, 4), sym("f")}),
        fact("p", {list({sym("a"), sym("b")}), sym("g")}), fact("p", {list({sym("a"), var("t")}), sym("h")}),
        fact("p", {func("f", {sym("a")}), sym("i")}), fact("p", {frame({{"k", sym("v")}}), sym("j")}),
        fact("p", {text("a"), sym("k")}),        fact("p", {sym("a")}),
        fact("p", {sym("b"), var("y")}),         fact("p", {unum(3), sym("l")}),
    };
}

// A knowledge whose facts have every kind of term at positions 0 and 1, and goals that reach
// them. Whatever the indexes, and whenever they were made, the answers are the same, in the same
// order.
TEST(KnowledgeBase, IndexesNeverChangeTheAnswers) {
    auto facts = [] { return everyKindOfFact(); };
    auto queries = [] {
        return std::vector<DUVCPredicate*>{
            goal("p", {sym("a"), var("v")}),        goal("p", {num(3), var("v")}),
            goal("p", {real(3.0000001), var("v")}), goal("p", {real(2.5), var("v")}),
            goal("p", {var("k"), num(2)}),          goal("p", {list({sym("a"), sym("b")}), var("v")}),
            goal("p", {list({var("h"), sym("b")}), var("v")}), goal("p", {func("f", {sym("a")}), var("v")}),
            goal("p", {frame({{"k", sym("v")}, {"z", num(1)}}), var("v")}), goal("p", {text("a"), var("v")}),
            goal("p", {range(2, 3), var("v")}),    goal("p", {sym("zz"), var("v")}),
            goal("p", {sym("b"), sym("q")}),       goal("p", {sym("a")}),
        };
    };
    auto load = [&](DUVCKnowledgeBase* base) {
        DUVCKnowledge* k = DUVCKnowledge::knowledgeWithLabel(str("p"));
        for (DUVCStatement* s : facts()) k->statements()->append(s);
        ASSERT_TRUE(base->append(k));
    };

    DUVCKnowledgeBase* plain = emptyBase();
    load(plain);
    DUVCKnowledgeBase* before = emptyBase();
    ASSERT_TRUE(before->createIndexWith(0));
    ASSERT_TRUE(before->createIndexWith(1));
    load(before);
    DUVCKnowledgeBase* after = emptyBase();
    load(after);
    ASSERT_TRUE(after->createIndexWith(1));
    ASSERT_TRUE(after->createIndexWith(0));
    DUVCKnowledgeBase* asserted = emptyBase();
    ASSERT_TRUE(asserted->createIndexWith(0));
    for (DUVCStatement* s : facts()) ASSERT_TRUE(asserted->assert_(s));
    DUVCKnowledgeBase* dropped = emptyBase();
    ASSERT_TRUE(dropped->createIndexWith(0));
    load(dropped);
    ASSERT_TRUE(dropped->deleteIndexWith(0));
    EXPECT_EQ(dropped->countIndexes(), 0u);

    for (DUVCPredicate* g : queries()) {
        std::vector<std::string> expected = answers(plain, g);
        for (DUVCKnowledgeBase* base : {before, after, asserted, dropped}) {
            EXPECT_EQ(answers(base, g), expected) << printed(g);
        }
    }
    // The variable, the range, the frame and the fraction at position 0 are found through the
    // index on it.
    EXPECT_EQ(answers(before, goal("p", {num(3), var("v")})),
              (std::vector<std::string>{"p(:x, 2) := 1.00", "p(3, c) := 1.00", "p(3, d) := 1.00",
                                        "p(3.000000, e) := 1.00", "p(<1|4>, f) := 1.00", "p(3, l) := 1.00"}));
}

TEST(KnowledgeBase, StatementsPutIntoAKnowledgeDirectlyAreStillFound) {
    DUVCKnowledge* k = knowledge("p", {fact("p", {sym("a")})});
    DUVCKnowledgeBase* base = DUVCKnowledgeBase::baseWithKnowledge(k);
    ASSERT_TRUE(base->createIndexWith(0));
    k->statements()->append(fact("p", {sym("b")}));
    EXPECT_EQ(answers(base, goal("p", {sym("b")})), std::vector<std::string>{"p(b) := 1.00"});
    EXPECT_TRUE(base->assert_(fact("p", {sym("b")}, 0.4f)));
    EXPECT_EQ(base->countStatements(), 2u);
}

TEST(KnowledgeBase, TheCatalogWithTheFewestCandidatesIsExamined) {
    // Catalog 0 files a: 3, b: 1, loose p(:v, y); catalog 1 files x: 1, y: 3 (with p(:v, y)),
    // loose nothing. A goal bound at both positions reads the catalog whose bucket and loose list
    // hold the fewer statements, and finds what a full scan finds, in its order.
    DUVCKnowledgeBase* base = emptyBase();
    ASSERT_TRUE(base->createIndexWith(0));
    ASSERT_TRUE(base->createIndexWith(1));
    ASSERT_TRUE(base->append(knowledge("p", {fact("p", {sym("a"), sym("x")}), fact("p", {sym("a"), sym("y")}),
                                             fact("p", {sym("a"), sym("z")}), fact("p", {sym("b"), sym("y")}),
                                             fact("p", {var("v"), sym("y")})})));
    DUVCKnowledge* k = base->fetchAtIndex(0);
    BUXCObjectTable* catalogs = base->catalogsOf(k);
    ASSERT_NE(catalogs, nullptr);
    struct Case {
        const char* first;
        const char* second;
        uint32_t picked;
        uint64_t bucket;  // the picked bucket's statements, 0 for none
        std::vector<std::string> found;
    };
    const std::vector<Case> cases = {
        // a: 3 + 1 loose against x: 1.
        {"a", "x", 1, 1, {"p(a, x) := 1.00"}},
        // b: 1 + 1 loose against x: 1.
        {"b", "x", 1, 1, {}},
        // a: 3 + 1 loose against y: 3 (p(:v, y) among them).
        {"a", "y", 1, 3, {"p(a, y) := 1.00", "p(:v, y) := 1.00"}},
        // No bucket for w: catalog 1 holds no candidate at all.
        {"a", "w", 1, 0, {}},
        // No bucket in either: the least loose catalog.
        {"q", "q", 1, 0, {}},
    };
    for (const Case& c : cases) {
        const DUVTCatalogBucket* bucket = nullptr;
        DUVCCatalog* picked = DUVFKnowledgeBaseCatalogPick(catalogs, goal("p", {sym(c.first), sym(c.second)}), &bucket);
        ASSERT_NE(picked, nullptr) << c.first << c.second;
        EXPECT_EQ(picked->index(), c.picked) << c.first << c.second;
        EXPECT_EQ(bucket ? bucket->count() : 0u, c.bucket) << c.first << c.second;
        EXPECT_EQ(answers(base, goal("p", {sym(c.first), sym(c.second)})), c.found) << c.first << c.second;
    }
    // No keyable term at an indexed position: everything is examined.
    const DUVTCatalogBucket* bucket = nullptr;
    EXPECT_EQ(DUVFKnowledgeBaseCatalogPick(catalogs, goal("p", {var("a"), range(0, 1)}), &bucket), nullptr);
}

TEST(KnowledgeBase, IndexesAreMadeOnceAndDroppedQuietly) {
    DUVCKnowledgeBase* base = DUVCKnowledgeBase::baseWithKnowledge(knowledge("p", {fact("p", {sym("a"), num(1)})}));
    ASSERT_TRUE(base->createIndexWith(1));
    DUVCKnowledge* k = base->fetchAtIndex(0);
    BUXBObject* catalog = base->catalogsOf(k)->fetchForKey(1);
    EXPECT_TRUE(base->createIndexWith(1));
    EXPECT_EQ(base->catalogsOf(k)->fetchForKey(1), catalog);
    EXPECT_TRUE(base->createIndexWith(0));
    EXPECT_TRUE(base->deleteIndexWith(7));
    EXPECT_EQ(base->countIndexes(), 2u);
    uint32_t positions[2] = {};
    EXPECT_EQ(base->queryIndexes(positions), 2u);
    EXPECT_EQ(positions[0], 1u);
    EXPECT_EQ(positions[1], 0u);
    EXPECT_TRUE(base->isIndexedWith(0));
    EXPECT_TRUE(base->deleteIndexWith(1));
    EXPECT_TRUE(base->deleteIndexWith(0));
    EXPECT_EQ(base->catalogsOf(k), nullptr);
    EXPECT_TRUE(base->createIndexWith(5));  // the freed index slot is reused
    EXPECT_EQ(base->queryIndexes(positions), 1u);
    EXPECT_EQ(positions[0], 5u);
}

// Goals that bind a position nobody indexed make the base index it on first use. A base that
// does and one that never does answer every goal alike, in the same order, before and after facts
// come and go: facts with a variable, a range or a fraction at the position, numbers of every kind
// that compare equal, facts asserted, repealed (one by one and by pattern) and put into the
// knowledge directly after the index was made.
TEST(KnowledgeBase, IndexesMadeOnDemandNeverChangeTheAnswers) {
    auto facts = [] {
        std::vector<DUVCStatement*> made = everyKindOfFact();
        made.push_back(fact("p", {sym("a"), num(3)}, 0.2f));
        made.push_back(fact("p", {sym("b"), real(3.0)}));
        return made;
    };
    auto queries = [] {
        return std::vector<DUVCPredicate*>{
            goal("p", {sym("a"), var("v")}),         goal("p", {num(3), var("v")}),
            goal("p", {unum(3), var("v")}),          goal("p", {real(3.0), var("v")}),
            goal("p", {real(3.0000001), var("v")}),  goal("p", {real(2.5), var("v")}),
            goal("p", {var("k"), num(2)}),           goal("p", {var("k"), unum(3)}),
            goal("p", {list({sym("a"), sym("b")}), var("v")}), goal("p", {list({var("h"), sym("b")}), var("v")}),
            goal("p", {func("f", {sym("a")}), var("v")}), goal("p", {text("a"), var("v")}),
            goal("p", {range(2, 3), var("v")}),      goal("p", {sym("zz"), var("v")}),
            goal("p", {sym("b"), sym("q")}),         goal("p", {sym("a")}),
            goal("p", {sym("a"), var("v")}, range(0.5f, 1.0f)), goal("p", {sym("q"), sym("q"), sym("q")}),
        };
    };
    auto load = [&](DUVCKnowledgeBase* base) {
        ASSERT_TRUE(base->append(knowledge("p", {})));
        for (DUVCStatement* s : facts()) base->fetchAtIndex(0)->statements()->append(s);
    };
    DUVCKnowledgeBase* scanned = emptyBase();
    scanned->setDemandMinimum(UINT64_MAX);
    load(scanned);
    DUVCKnowledgeBase* demanded = emptyBase();
    demanded->setDemandMinimum(1);
    load(demanded);
    auto same = [&](const char* when) {
        for (DUVCPredicate* g : queries()) EXPECT_EQ(answers(demanded, g), answers(scanned, g)) << when << ": " << printed(g);
    };

    same("first use");
    // The positions were indexed on demand, not as indexes anyone asked for.
    BUXCObjectTable* catalogs = demanded->catalogsOf(demanded->fetchAtIndex(0));
    ASSERT_NE(catalogs, nullptr);
    EXPECT_NE(catalogs->fetchForKey(0), nullptr);
    EXPECT_NE(catalogs->fetchForKey(1), nullptr);
    EXPECT_EQ(demanded->countIndexes(), 0u);
    EXPECT_FALSE(demanded->isIndexedWith(0));
    same("indexed");

    for (DUVCKnowledgeBase* base : {scanned, demanded}) {
        ASSERT_TRUE(base->assert_(fact("p", {sym("a"), num(9)})));
        ASSERT_TRUE(base->assert_(fact("p", {var("z"), sym("m")})));
        ASSERT_TRUE(base->assert_(fact("p", {real(3.0), sym("n")})));
        ASSERT_TRUE(base->assert_(fact("p", {sym("a"), num(1)}, 0.4f)));  // a new value only
        ASSERT_TRUE(base->repeal(fact("p", {num(3), sym("c")})));
        ASSERT_FALSE(base->repeal(fact("p", {var("w"), sym("g")})));
        base->fetchAtIndex(0)->statements()->append(fact("p", {num(3), sym("o")}));
    }
    same("after asserts and repeals");
    // Dropping a position that was only indexed on demand changes nothing either.
    EXPECT_TRUE(demanded->deleteIndexWith(0));
    same("after dropping");
    EXPECT_EQ(answers(demanded, goal("p", {unum(3), var("v")})),
              (std::vector<std::string>{"p(:x, 2) := 1.00", "p(3, d) := 1.00", "p(3.000000, e) := 1.00",
                                        "p(<1|4>, f) := 1.00", "p(3, l) := 1.00", "p(:z, m) := 1.00",
                                        "p(3, n) := 1.00", "p(3, o) := 1.00"}));
}

// A knowledge smaller than the minimum is scanned, and an explicit index over a position already
// indexed on demand takes that catalog as it is.
TEST(KnowledgeBase, SmallKnowledgesAreNotIndexedOnDemand) {
    DUVCKnowledgeBase* base = DUVCKnowledgeBase::baseWithKnowledge(knowledge("p", {fact("p", {sym("a")}), fact("p", {sym("b")})}));
    base->setDemandMinimum(3);
    EXPECT_EQ(answers(base, goal("p", {sym("b")})), std::vector<std::string>{"p(b) := 1.00"});
    EXPECT_EQ(base->catalogsOf(base->fetchAtIndex(0)), nullptr);
    ASSERT_TRUE(base->assert_(fact("p", {sym("c")})));
    EXPECT_EQ(answers(base, goal("p", {sym("c")})), std::vector<std::string>{"p(c) := 1.00"});
    BUXCObjectTable* catalogs = base->catalogsOf(base->fetchAtIndex(0));
    ASSERT_NE(catalogs, nullptr);
    BUXBObject* catalog = catalogs->fetchForKey(0);
    ASSERT_NE(catalog, nullptr);
    ASSERT_TRUE(base->createIndexWith(0));
    EXPECT_EQ(base->catalogsOf(base->fetchAtIndex(0))->fetchForKey(0), catalog);
    EXPECT_EQ(base->countIndexes(), 1u);
}

// Different facts whose hashes collide are different facts: both are kept, and each is updated,
// found and repealed alone.
TEST(KnowledgeBase, FactsWithCollidingHashesStayApart) {
    auto [first, second] = collidingFacts();
    ASSERT_EQ(first->hashCode(), second->hashCode());
    ASSERT_FALSE(first->isSameFactAs(second));
    DUVCKnowledgeBase* base = emptyBase();
    ASSERT_TRUE(base->createIndexWith(0));
    EXPECT_TRUE(base->assert_(first));
    EXPECT_TRUE(base->assert_(second));
    EXPECT_EQ(base->countStatements(), 2u);

    DUVCStatement* held = nullptr;
    ASSERT_TRUE(base->contains_statement(DUVCStatement::statementWithLabel_terms_andValue(
                                             second->label(), second->terms(), 1.0f),
                                         &held));
    EXPECT_EQ(held, second);
    EXPECT_TRUE(base->assert_(DUVCStatement::statementWithLabel_terms_andValue(first->label(), first->terms(), 0.5f)));
    EXPECT_EQ(first->value(), 0.5f);
    EXPECT_EQ(second->value(), 0.75f);

    EXPECT_TRUE(base->repeal(DUVCStatement::statementWithLabel_terms_andValue(second->label(), second->terms(), 1)));
    EXPECT_EQ(base->countStatements(), 1u);
    EXPECT_TRUE(base->contains(first));
    EXPECT_FALSE(base->repeal(DUVCStatement::statementWithLabel_terms_andValue(second->label(), second->terms(), 1)));
}

TEST(KnowledgeBase, Rules) {
    DUVCPrototype* likes = rule({var("x")}, goals({goal("likes", {var("x"), sym("bob")})}));
    DUVCPrototype* knows = rule({var("x"), var("y")}, goals({goal("knows", {var("x"), var("y")})}));
    DUVCKnowledge* k = knowledge("p", {});
    k->prototypes()->append(likes);
    k->prototypes()->append(knows);
    DUVCKnowledgeBase* base = DUVCKnowledgeBase::baseWithKnowledge(k);
    EXPECT_EQ(base->countPrototypes(), 2u);

    BUXCObjectDeque* found = BUXCObjectDeque::dequeWithCapacity(2);
    EXPECT_TRUE(base->collectAllMatchingPrototypes_with(found, goal("p", {sym("ann")})));
    ASSERT_EQ(found->count(), 1u);
    EXPECT_EQ(found->fetchAtIndex(0), likes);

    // The same rule made anew, and the same rule with the cut flag, are defined; another is not.
    DUVCPrototype* again = rule({var("x")}, goals({goal("likes", {var("x"), sym("bob")})}), 1);
    EXPECT_TRUE(base->defines(again));
    EXPECT_FALSE(base->defines(rule({var("x")}, goals({goal("likes", {var("x"), sym("ann")})}))));
    EXPECT_TRUE(base->revoke(again));
    EXPECT_FALSE(base->revoke(again));
    EXPECT_EQ(base->countPrototypes(), 1u);

    BUXCObjectDeque* labels = BUXCObjectDeque::dequeWithCapacity(2);
    EXPECT_TRUE(base->collectAllPrototypesPredicateLabels(labels));
    EXPECT_EQ(printedAll(labels), std::vector<std::string>{"knows"});
}

TEST(KnowledgeBase, MergeAndStatistics) {
    DUVCKnowledgeBase* base = emptyBase();
    EXPECT_EQ(base->merge(), nullptr);
    DUVCKnowledge* a = knowledge("a", {fact("a", {num(1)}), fact("a", {num(2)})});
    DUVCKnowledge* b = knowledge("b", {fact("b", {num(3)})});
    DUVCPrototype* ra = rule({}, goals({goal("x", {})}));
    DUVCPrototype* rb = rule({}, goals({goal("y", {})}));
    a->prototypes()->append(ra);
    b->prototypes()->append(rb);
    ASSERT_TRUE(base->append(a));
    EXPECT_EQ(base->merge(), a);
    ASSERT_TRUE(base->append(b));
    DUVCKnowledge* merged = base->merge();
    ASSERT_NE(merged, nullptr);
    EXPECT_NE(merged, a);
    EXPECT_EQ(printed(merged->label()), "a");
    EXPECT_EQ(printedAll(merged->statements()),
              (std::vector<std::string>{"a(1) := 1.00", "a(2) := 1.00", "b(3) := 1.00"}));
    ASSERT_EQ(merged->prototypes()->count(), 2u);
    EXPECT_EQ(merged->prototypes()->fetchAtIndex(0), ra);
    EXPECT_EQ(merged->prototypes()->fetchAtIndex(1), rb);

    DUVTKnowledgeStats stats{};
    base->stats(&stats);
    EXPECT_EQ(stats.mKnowledges, 2u);
    EXPECT_EQ(stats.mStatements, 3u);
    EXPECT_EQ(stats.mPrototypes, 2u);
}

TEST(KnowledgeBase, CoderFormKeepsKnowledgesNotIndexes) {
    DUVCKnowledgeBase* base = emptyBase();
    ASSERT_TRUE(base->append(knowledge("a", {fact("a", {sym("x")})}, "a.txt")));
    ASSERT_TRUE(base->append(knowledge("b", {})));
    ASSERT_TRUE(base->append(knowledge("c", {fact("c", {sym("y")}), fact("c", {sym("z")})})));
    ASSERT_TRUE(base->createIndexWith(0));
    ASSERT_TRUE(base->createIndexWith(1));
    auto* read = static_cast<DUVCKnowledgeBase*>(roundTrip(base));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->count(), 3u);
    EXPECT_EQ(read->countIndexes(), 0u);
    EXPECT_EQ(read->countStatements(), 3u);
    EXPECT_EQ(printed(read->fetchAtIndex(0)->source()), "a.txt");
    EXPECT_EQ(answers(read, goal("c", {sym("z")})), std::vector<std::string>{"c(z) := 1.00"});

    // A count of knowledges the stream does not hold gives no base.
    BUXBObject* short_ = roundTrip(Forged::as("DUVCKnowledgeBase", [](BUXBEncoder* e) {
        return e->encodeUint32(2) && e->encodeObject(knowledge("a", {}));
    }));
    EXPECT_EQ(short_, nullptr);
}

namespace {

// Everything a walk hands out for the goal, taken `limit` matches or `budget` looks at a time.
std::vector<std::string> walked(DUVCKnowledgeBase* base, DUVCPredicate* g, uint64_t limit, uint64_t budget) {
    DUVTMatchWalk walk;
    EXPECT_TRUE(base->beginMatching_with(&walk, g));
    BUXCObjectDeque* found = BUXCObjectDeque::dequeWithCapacity(8);
    std::vector<std::string> all;
    bool more = true;
    for (int steps = 0; more && steps < 1000; ++steps) {
        found->clear();
        more = base->continueMatching_into_limit_budget(&walk, found, limit, budget);
        EXPECT_LE(found->count(), limit);
        for (const std::string& s : printedAll(found)) all.push_back(s);
    }
    EXPECT_FALSE(more);
    EXPECT_FALSE(walk.going());
    return all;
}

// What the look-up without a walk finds for the goal with room for `room` candidates, with
// whether it answered at all.
std::pair<bool, std::vector<std::string>> fewFound(DUVCKnowledgeBase* base, DUVCPredicate* g, uint64_t room) {
    std::vector<DUVCStatement*> found(room + 1, nullptr);
    uint64_t count = 0;
    bool answered = base->matchFew_into_room_count(g, found.data(), room, &count);
    EXPECT_LE(count, room);
    BUXCObjectDeque* deque = BUXCObjectDeque::dequeWithCapacity(8);
    for (uint64_t i = 0; i < count; ++i) deque->append(found[i]);
    // The same goal's terms given in a row find the same.
    DUVCList* terms = g->terms();
    std::vector<DUVBTerm*> row;
    for (uint64_t i = 0; i < terms->count(); ++i) row.push_back(terms->fetchAtIndex(i));
    std::vector<DUVCStatement*> inRow(room + 1, nullptr);
    uint64_t rowCount = 0;
    EXPECT_EQ(base->matchFew_terms_into_room_count(g, DUVTGoalTerms{nullptr, row.data(), row.size()}, inRow.data(),
                                                   room, &rowCount),
              answered);
    EXPECT_EQ(rowCount, count);
    for (uint64_t i = 0; i < count && i < rowCount; ++i) EXPECT_EQ(inRow[i], found[i]) << printed(g);
    return {answered, printedAll(deque)};
}

}  // namespace

// A walk taken in small steps hands out what one collection finds, in the same order: over
// every kind of fact, through indexes (a bucket merged with the loose statements), through an
// index made on demand, and across two knowledges. So does the look-up without a walk whenever
// the candidates fit its room, and with room for every statement it always answers.
TEST(KnowledgeBase, AWalkHandsOutWhatACollectionFinds) {
    auto load = [](DUVCKnowledgeBase* base, uint64_t copies) {
        for (uint64_t c = 0; c < copies; ++c) {
            DUVCKnowledge* k = DUVCKnowledge::knowledgeWithLabel(str("p"));
            for (DUVCStatement* s : everyKindOfFact()) k->statements()->append(s);
            ASSERT_TRUE(base->append(k));
        }
    };
    DUVCKnowledgeBase* plain = emptyBase();
    load(plain, 1);
    DUVCKnowledgeBase* indexed = emptyBase();
    ASSERT_TRUE(indexed->createIndexWith(0));
    ASSERT_TRUE(indexed->createIndexWith(1));
    load(indexed, 2);
    DUVCKnowledgeBase* onDemand = emptyBase();
    onDemand->setDemandMinimum(1);
    load(onDemand, 2);
    const std::vector<DUVCPredicate*> queries = {
        goal("p", {sym("a"), var("v")}),   goal("p", {num(3), var("v")}),  goal("p", {var("k"), num(2)}),
        goal("p", {var("k"), var("v")}),   goal("p", {list({var("h"), sym("b")}), var("v")}),
        goal("p", {sym("zz"), var("v")}),  goal("p", {var("k"), sym("l")}), goal("p", {sym("a")}),
        // Variables alone: each fact of two terms matches only where no two share a binding.
        goal("p", {var("k"), var("k")}),
        goal("p", {var("x_1"), DUVCVariable::variableWithLabel_andPinning(str("x"), 1)}),
        goal("p", {DUVCVariable::variableWithLabel_andConstraint(str("k"), range(2, 4)), var("v")}),
    };
    for (DUVCKnowledgeBase* base : {plain, indexed, onDemand}) {
        for (DUVCPredicate* g : queries) {
            std::vector<std::string> expected = answers(base, g);
            for (auto [limit, budget] : {std::pair<uint64_t, uint64_t>{1, 100}, {2, 1}, {3, 2}, {100, 100}}) {
                EXPECT_EQ(walked(base, g, limit, budget), expected) << printed(g) << " " << limit << "/" << budget;
            }
            for (uint64_t room : {1, 2, 8, 1000}) {
                auto [answered, found] = fewFound(base, g, room);
                if (room == 1000) {
                    EXPECT_TRUE(answered) << printed(g);
                }
                if (answered) {
                    EXPECT_EQ(found, expected) << printed(g) << " room " << room;
                }
            }
        }
    }
}

// Every way of matching (a collection, a walk, the look-up without a walk, with an index or not)
// finds exactly the facts, in order, that the goal's terms unify with one by one in a table of
// their own: a free variable beside keys, free variables that share a name with another (a label
// twice, a pinned one whose identifier is another's label) or with a variable of the fact, a
// variable with a constraint, a wildcard, and facts that hold variables or compound terms.
TEST(KnowledgeBase, AMatchFindsWhatUnifyingEachFactFinds) {
    std::vector<DUVCStatement*> facts = everyKindOfFact();
    for (DUVCStatement* s : {fact("p", {sym("a"), sym("b"), sym("a")}), fact("p", {sym("a"), var("z"), sym("b")}),
                             fact("p", {sym("c"), sym("c"), sym("c")}), fact("p", {sym("a"), sym("a")})})
        facts.push_back(s);
    DUVCVariable* wildcard = DUVCVariable::variableAsWildcard();
    const std::vector<DUVCPredicate*> queries = {
        goal("p", {sym("a"), var("v")}),
        goal("p", {var("k"), var("v")}),
        goal("p", {var("k"), var("k")}),
        goal("p", {var("y"), sym("b")}),
        goal("p", {var("y"), sym("c")}),
        goal("p", {var("x"), num(2)}),
        goal("p", {var("x_1"), DUVCVariable::variableWithLabel_andPinning(str("x"), 1)}),
        goal("p", {DUVCVariable::variableWithLabel_andPinning(str("v"), 1), sym("c")}),
        goal("p", {DUVCVariable::variableWithLabel_andConstraint(str("k"), range(2, 4)), var("v")}),
        goal("p", {sym("a"), DUVCVariable::variableWithLabel_andConstraint(str("v"), range(0, 1))}),
        goal("p", {wildcard, var("v")}),
        goal("p", {sym("a"), var("v"), var("w")}),
        goal("p", {var("v"), var("w"), var("v")}),
        goal("p", {var("u"), var("v"), sym("b")}),
        goal("p", {list({var("h"), sym("b")}), var("h")}),
    };
    DUVCKnowledgeBase* plain = emptyBase();
    DUVCKnowledgeBase* indexed = emptyBase();
    ASSERT_TRUE(indexed->createIndexWith(0));
    for (DUVCKnowledgeBase* base : {plain, indexed}) {
        DUVCKnowledge* k = DUVCKnowledge::knowledgeWithLabel(str("p"));
        for (DUVCStatement* s : facts) k->statements()->append(s);
        ASSERT_TRUE(base->append(k));
    }
    for (DUVCPredicate* g : queries) {
        std::vector<std::string> expected;
        for (DUVCStatement* s : facts) {
            DUVCVariables* table = DUVCVariables::variablesWithCapacity(4);
            if (s->terms()->count() == g->terms()->count() && DUVFUnifyLists(nullptr, g->terms(), s->terms(), table))
                expected.push_back(printed(s));
        }
        for (DUVCKnowledgeBase* base : {plain, indexed}) {
            EXPECT_EQ(answers(base, g), expected) << printed(g);
            EXPECT_EQ(walked(base, g, 2, 100), expected) << printed(g);
            auto [answered, found] = fewFound(base, g, 1000);
            EXPECT_TRUE(answered) << printed(g);
            EXPECT_EQ(found, expected) << printed(g);
        }
    }
}

// A holder indexed on one position whose facts all have a key there is looked up in the key's
// bucket alone: it finds what the same facts unindexed give, in order, for bound keys and free
// ones, for facts holding variables beside the key, and under a limit. A fact with a variable at
// the indexed position, added later, is found by every key as well.
TEST(KnowledgeBase, ALookUpByOneKeyFindsWhatAScanFinds) {
    auto load = [](DUVCKnowledgeBase* base) {
        for (DUVCStatement* s : {fact("p", {sym("a"), num(1)}, 0.25f), fact("p", {sym("b"), num(2)}),
                                 fact("p", {sym("a"), var("y")}), fact("p", {sym("a"), num(3)}, 0.75f),
                                 fact("p", {text("a"), num(4)}), fact("p", {sym("c"), sym("c")}),
                                 fact("p", {num(7), num(5)}), fact("p", {sym("a")})})
            ASSERT_TRUE(base->assert_(s));
    };
    DUVCKnowledgeBase* indexed = emptyBase();
    ASSERT_TRUE(indexed->createIndexWith(0));
    load(indexed);
    DUVCKnowledgeBase* plain = emptyBase();
    load(plain);
    // Each goal with how many facts it finds before p(:x, 8) comes and after.
    struct Case {
        DUVCPredicate* goal;
        size_t before, after;
    };
    const std::vector<Case> cases = {
        {goal("p", {sym("a"), var("v")}), 3, 4},  {goal("p", {sym("a"), num(3)}), 2, 2},
        {goal("p", {sym("a"), num(9)}), 1, 1},    {goal("p", {sym("zz"), var("v")}), 0, 1},
        {goal("p", {text("a"), var("v")}), 1, 2}, {goal("p", {num(7), var("v")}), 1, 2},
        {goal("p", {var("k"), num(2)}), 2, 2},    {goal("p", {sym("c"), var("v")}), 1, 2},
        {goal("p", {var("k"), var("k")}), 2, 3},  {goal("p", {sym("a"), var("v")}, real(0.75)), 1, 1},
        {goal("p", {sym("a")}), 1, 1},
    };
    auto compare = [&](bool added) {
        for (const Case& c : cases) {
            auto [answered, found] = fewFound(indexed, c.goal, 1000);
            ASSERT_TRUE(answered) << printed(c.goal);
            EXPECT_EQ(found, fewFound(plain, c.goal, 1000).second) << printed(c.goal);
            EXPECT_EQ(found, answers(plain, c.goal)) << printed(c.goal);
            EXPECT_EQ(found.size(), added ? c.after : c.before) << printed(c.goal);
        }
    };
    compare(false);
    for (DUVCKnowledgeBase* base : {indexed, plain}) ASSERT_TRUE(base->assert_(fact("p", {var("x"), num(8)})));
    compare(true);
}

// Between two steps of a walk the knowledge may change: what was added after the walk began is
// not handed out, a knowledge let go is skipped, and nothing the walk holds goes stale.
TEST(KnowledgeBase, AWalkOutlivesChangesOfItsKnowledge) {
    struct Case {
        const char* name;
        std::function<void(DUVCKnowledgeBase*, DUVCKnowledge*, DUVCKnowledge*)> change;
        std::vector<std::string> rest;  // handed out after the change
    };
    auto q = [](int i) { return fact("q", {sym("a"), num(i)}); };
    auto shown = [](int i) { return "q(a, " + std::to_string(i) + ") := 1.00"; };
    const Case cases[] = {
        {"asserted", [&](DUVCKnowledgeBase* b, DUVCKnowledge*, DUVCKnowledge*) { ASSERT_TRUE(b->assert_(q(99))); },
         {shown(3), shown(4), shown(5), shown(6)}},
        {"second knowledge let go",
         [](DUVCKnowledgeBase* b, DUVCKnowledge*, DUVCKnowledge* second) { ASSERT_TRUE(b->remove(second)); },
         {shown(3), shown(4)}},
        {"first knowledge let go",
         [](DUVCKnowledgeBase* b, DUVCKnowledge* first, DUVCKnowledge*) { ASSERT_TRUE(b->remove(first)); },
         {shown(5), shown(6)}},
        {"index dropped",
         [](DUVCKnowledgeBase* b, DUVCKnowledge*, DUVCKnowledge*) { ASSERT_TRUE(b->deleteIndexWith(0)); },
         {shown(3), shown(4), shown(5), shown(6)}},
        {"everything let go",
         [](DUVCKnowledgeBase* b, DUVCKnowledge* first, DUVCKnowledge* second) {
             ASSERT_TRUE(b->remove(first));
             ASSERT_TRUE(b->remove(second));
         },
         {}},
    };
    for (bool index : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (index ? " (indexed)" : ""));
            DUVCKnowledgeBase* base = emptyBase();
            if (index) {
                ASSERT_TRUE(base->createIndexWith(0));
            }
            DUVCKnowledge* first = knowledge("q", {q(1), q(2), q(3), q(4)});
            DUVCKnowledge* second = knowledge("q", {q(5), q(6)});
            ASSERT_TRUE(base->append(first));
            ASSERT_TRUE(base->append(second));
            DUVTMatchWalk walk;
            ASSERT_TRUE(base->beginMatching_with(&walk, goal("q", {sym("a"), var("n")})));
            BUXCObjectDeque* found = BUXCObjectDeque::dequeWithCapacity(8);
            ASSERT_TRUE(base->continueMatching_into_limit_budget(&walk, found, 2, 100));
            EXPECT_EQ(printedAll(found), (std::vector<std::string>{shown(1), shown(2)}));
            c.change(base, first, second);
            found->clear();
            while (base->continueMatching_into_limit_budget(&walk, found, 2, 100)) {
            }
            EXPECT_EQ(printedAll(found), c.rest);
        }
    }
}

// A look-up whose asker says its terms are final (a join asking by the terms of an answer found
// elsewhere, the facts' own symbol and string objects) finds what the same look-up finds without
// being told: in one knowledge indexed on its key, in two, with a loose statement beside the
// buckets and without an index; over facts of other counts, a fact holding a variable, a key of
// the same text held by another object, truths at both ends of the shared limit, a limit of the
// goal's own, a miss and a room too small.
TEST(KnowledgeBase, ALookUpByAFactsOwnTermsFindsWhatAnyLookUpFinds) {
    DUVBTerm* a = sym("a");
    DUVBTerm* b = sym("b");
    DUVBTerm* c = sym("c");
    DUVBTerm* s = text("s");
    DUVBTerm* other = DUVCSymbol::symbolWithChars("a");
    const std::vector<DUVCStatement*> facts = {
        fact("p", {a, b}, 0.5f), fact("p", {a, c}), fact("p", {a, b}, 0.0f), fact("p", {b}), fact("p", {b, b}, 0.25f),
        fact("p", {c, var("z")}), fact("p", {c, a}), fact("p", {s, a}, 0.75f), fact("p", {other, s}),
        fact("p", {s, s, s}),
    };
    auto make = [&](bool index, int knowledges, bool loose) {
        DUVCKnowledgeBase* base = emptyBase();
        if (index) {
            EXPECT_TRUE(base->createIndexWith(0));
        }
        for (int k = 0; k < knowledges; ++k) {
            DUVCKnowledge* held = DUVCKnowledge::knowledgeWithLabel(str("p"));
            for (DUVCStatement* f : facts) held->statements()->append(f);
            if (loose) held->statements()->append(fact("p", {var("k"), b}));
            EXPECT_TRUE(base->append(held));
        }
        return base;
    };
    const std::vector<DUVCKnowledgeBase*> bases = {make(true, 1, false), make(true, 2, false), make(true, 1, true),
                                                   make(false, 1, false)};
    // Only a base of one knowledge whose only catalog has no loose statements is noted.
    DUVTSameAtomsNote note;
    EXPECT_TRUE(bases[0]->noteSameAtoms(&note));
    for (size_t i = 1; i < bases.size(); ++i) EXPECT_FALSE(bases[i]->noteSameAtoms(&note)) << "base " << i;
    struct Case {
        std::vector<DUVBTerm*> terms;
        DUVBTerm* limit;
    };
    const std::vector<Case> cases = {
        {{a, b}, nullptr}, {{a, c}, nullptr}, {{b}, nullptr},    {{b, b}, nullptr}, {{c, a}, nullptr},
        {{c, b}, nullptr}, {{s, a}, nullptr}, {{other, s}, nullptr}, {{a, s}, nullptr}, {{s, s, s}, nullptr},
        {{sym("zz"), b}, nullptr}, {{a, b}, range(0.2f, 1.0f)}, {{s, a}, range(0.0f, 0.5f)}, {{num(1), b}, nullptr},
    };
    for (DUVCKnowledgeBase* base : bases) {
        for (const Case& c : cases) {
            DUVCList* terms = DUVCList::listWithTerms_length(const_cast<DUVBTerm**>(c.terms.data()), c.terms.size());
            ASSERT_NE(terms, nullptr);
            DUVCPredicate* shape = goal("p", {}, c.limit);
            for (uint64_t room : {1, 2, 3, 8}) {
                std::vector<DUVCStatement*> told(room + 1, nullptr), plain(room + 1, nullptr);
                uint64_t toldCount = 0, plainCount = 0;
                DUVTGoalTerms asked = DUVTGoalTerms::of(terms);
                bool plainAnswered = base->matchFew_terms_into_room_count(shape, asked, plain.data(), room, &plainCount);
                asked.mFinal = true;
                bool toldAnswered = base->matchFew_terms_into_room_count(shape, asked, told.data(), room, &toldCount);
                EXPECT_EQ(toldAnswered, plainAnswered) << printed(terms) << " room " << room;
                EXPECT_EQ(toldCount, plainCount) << printed(terms) << " room " << room;
                for (uint64_t i = 0; i < plainCount && i < toldCount; ++i)
                    EXPECT_EQ(told[i], plain[i]) << printed(terms) << " room " << room << " at " << i;
                // Read where the base noted it reads them: the same, or declined.
                DUVTSameAtomsNote note;
                if (base->noteSameAtoms(&note)) {
                    std::vector<DUVCStatement*> noted(room + 1, nullptr);
                    uint64_t notedCount = 0;
                    int same = base->matchNotedAtoms(note, shape, asked, noted.data(), room, &notedCount);
                    if (same >= 0) {
                        EXPECT_EQ(same != 0, plainAnswered) << printed(terms) << " room " << room;
                        EXPECT_EQ(notedCount, same ? plainCount : 0) << printed(terms) << " room " << room;
                        for (uint64_t i = 0; same && i < plainCount && i < notedCount; ++i)
                            EXPECT_EQ(noted[i], plain[i]) << printed(terms) << " room " << room << " at " << i;
                    }
                }
                // And what the goal made of those terms finds in full.
                if (plainAnswered && room == 8) {
                    DUVCPredicate* whole = DUVCPredicate::predicateWithLabel_terms_andLimit_andFlags(
                        str("p"), terms, c.limit ? c.limit : DUVFPredicateDefaultLimit(), 0);
                    std::vector<std::string> found;
                    for (uint64_t i = 0; i < toldCount; ++i) found.push_back(printed(told[i]));
                    EXPECT_EQ(found, answers(base, whole)) << printed(terms);
                }
            }
        }
    }
}

// A note of where a base reads a key's very atoms is taken once for many look-ups: whatever
// changes the base between the note and a look-up (a fact asserted or repealed, an index dropped
// or added, a knowledge added or let go, a statement put into the knowledge directly), the noted
// look-up answers what the look-up itself answers then, or declines.
TEST(KnowledgeBase, ANotedLookUpSeesTheBaseAsItIsAtTheLookUp) {
    DUVBTerm* a = sym("a");
    DUVBTerm* b = sym("b");
    DUVBTerm* c = sym("c");
    DUVBTerm* d = sym("d");
    struct Case {
        const char* name;
        std::function<void(DUVCKnowledgeBase*, DUVCKnowledge*)> change;
        bool answers = false;  // the base still reads as noted: a plain key's noted look-up must answer
    };
    const Case cases[] = {
        {"nothing", [](DUVCKnowledgeBase*, DUVCKnowledge*) {}, true},
        {"asserted", [&](DUVCKnowledgeBase* base, DUVCKnowledge*) { ASSERT_TRUE(base->assert_(fact("p", {d, a}))); }, true},
        {"asserted again at another truth",
         [&](DUVCKnowledgeBase* base, DUVCKnowledge*) { ASSERT_TRUE(base->assert_(fact("p", {a, b}, 0.0f))); }, true},
        {"repealed", [&](DUVCKnowledgeBase* base, DUVCKnowledge*) { ASSERT_TRUE(base->repeal(fact("p", {a, b}))); }, true},
        {"index dropped", [](DUVCKnowledgeBase* base, DUVCKnowledge*) { ASSERT_TRUE(base->deleteIndexWith(0)); }, false},
        {"second index", [](DUVCKnowledgeBase* base, DUVCKnowledge*) { ASSERT_TRUE(base->createIndexWith(1)); }, false},
        {"index moved",
         [](DUVCKnowledgeBase* base, DUVCKnowledge*) {
             ASSERT_TRUE(base->deleteIndexWith(0));
             ASSERT_TRUE(base->createIndexWith(1));
         }, false},
        {"knowledge added",
         [&](DUVCKnowledgeBase* base, DUVCKnowledge*) {
             DUVCKnowledge* more = knowledge("p", {fact("p", {a, b}, 0.5f)});
             ASSERT_TRUE(base->append(more));
         }, false},
        {"knowledge let go", [](DUVCKnowledgeBase* base, DUVCKnowledge* held) { ASSERT_TRUE(base->remove(held)); }, false},
        {"put in directly",
         [&](DUVCKnowledgeBase*, DUVCKnowledge* held) { held->statements()->append(fact("p", {a, b}, 0.75f)); }, false},
        {"loose statement put in directly",
         [&](DUVCKnowledgeBase*, DUVCKnowledge* held) { held->statements()->append(fact("p", {var("k"), b})); }, false},
        {"loose statement put in directly, then filed",
         [&](DUVCKnowledgeBase* base, DUVCKnowledge* held) {
             held->statements()->append(fact("p", {var("k"), b}));
             ASSERT_NE(base->catalogsOf(held), nullptr);
         }, false},
        {"loose statement asserted", [&](DUVCKnowledgeBase* base, DUVCKnowledge*) { ASSERT_TRUE(base->assert_(fact("p", {var("k"), a}))); }, false},
        {"knowledge let go and taken back",
         [&](DUVCKnowledgeBase* base, DUVCKnowledge* held) {
             held->retain();
             ASSERT_TRUE(base->remove(held));
             held->statements()->append(fact("p", {var("k"), b}));
             ASSERT_TRUE(base->append(held));
             held->release();
         }, false},
    };
    // Keys whose bucket holds, among candidates of their count, only those very atoms (or none),
    // and keys whose bucket holds others (p(b, b) beside p(b, a); p(a, b) beside a miss).
    struct Key {
        std::vector<DUVBTerm*> terms;
        bool plain;
    };
    const std::vector<Key> keys = {{{a, b}, true}, {{c, c}, true}, {{d, a}, true}, {{b, a}, false}, {{a, c}, false}};
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        DUVCKnowledgeBase* base = emptyBase();
        ASSERT_TRUE(base->createIndexWith(0));
        DUVCKnowledge* held =
            knowledge("p", {fact("p", {a, b}), fact("p", {b, a}, 0.25f), fact("p", {a, b, c}), fact("p", {b, b})});
        ASSERT_TRUE(base->append(held));
        DUVTSameAtomsNote note;
        ASSERT_TRUE(base->noteSameAtoms(&note));
        each.change(base, held);
        DUVCPredicate* shape = goal("p", {});
        for (const Key& key : keys) {
            DUVCList* terms =
                DUVCList::listWithTerms_length(const_cast<DUVBTerm**>(key.terms.data()), key.terms.size());
            ASSERT_NE(terms, nullptr);
            DUVTGoalTerms asked = DUVTGoalTerms::of(terms);
            asked.mFinal = true;
            DUVCStatement* noted[8] = {};
            uint64_t notedCount = 0;
            int same = base->matchNotedAtoms(note, shape, asked, noted, 8, &notedCount);
            DUVCStatement* found[8] = {};
            uint64_t count = 0;
            ASSERT_TRUE(base->matchFew_terms_into_room_count(shape, asked, found, 8, &count)) << printed(terms);
            EXPECT_TRUE(same >= 0 || !each.answers || !key.plain) << printed(terms);
            if (same < 0) continue;
            EXPECT_EQ(same, 1) << printed(terms);
            ASSERT_EQ(notedCount, count) << printed(terms);
            for (uint64_t i = 0; i < count; ++i) EXPECT_EQ(noted[i], found[i]) << printed(terms) << " at " << i;
        }
    }
}

// Facts that hold a variable at an indexed position wait on the catalog's loose list: a look-up by
// a bound key reads that key's bucket and those facts, however many ground facts the block holds,
// and finds every one that matches (a ground fact never hides them). So too for a fact with a
// variable asserted into a block of ground facts, and through a catalog made on demand.
TEST(KnowledgeBase, ALookUpByKeyReadsItsBucketAndTheFactsWithVariablesOnly) {
    constexpr int kGround = 20000;
    for (bool onDemand : {false, true}) {
        SCOPED_TRACE(onDemand ? "indexed on demand" : "indexed");
        DUVCKnowledgeBase* base = emptyBase();
        if (!onDemand) {
            ASSERT_TRUE(base->createIndexWith(0));
        }
        DUVCKnowledge* held = DUVCKnowledge::knowledgeWithLabel(str("p"));
        held->statements()->append(fact("p", {var("any"), num(-1)}, 0.5f));
        for (int i = 0; i < kGround; ++i) {
            std::string key = "k" + std::to_string(i);
            held->statements()->append(fact("p", {sym(key.c_str()), num(i)}));
        }
        ASSERT_TRUE(base->append(held));
        ASSERT_TRUE(base->assert_(fact("p", {list({var("h"), sym("k7")}), num(-2)}, 0.25f)));
        DUVCPredicate* g = goal("p", {sym("k7"), var("n")});
        const std::vector<std::string> expected = {"p(:any, -1) := 0.50", "p(k7, 7) := 1.00"};
        DUVTMatchWalk walk;
        ASSERT_TRUE(base->beginMatching_with(&walk, g));
        // The key's one fact and the two with variables at the position.
        EXPECT_EQ(walk.candidatesLeft(), 3u);
        EXPECT_EQ(answers(base, g), expected);
        DUVCStatement* found[8] = {};
        uint64_t count = 0;
        ASSERT_TRUE(base->matchFew_into_room_count(g, found, 8, &count));
        ASSERT_EQ(count, 2u);
        EXPECT_EQ(printed(found[0]), expected[0]);
        EXPECT_EQ(printed(found[1]), expected[1]);
    }
}
