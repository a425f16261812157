// The set of conclusions a query record has sent: a repeated fact is found (a value within the
// margin counting as sent), another value of a fact is held beside the ones sent before (a cycle
// reaches one fact with several truths by turns), different facts stay apart
// whatever their terms hash to, and all of it holds after the set has grown many times over. And
// the record's history of them, in order, across the runs it grows by.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "reasoning/solver/solver_records.h"
#include "solver_support.h"

using namespace solvertest;

namespace {

constexpr double kMargin = 1e-4;

DUVCStatement* numbered(const char* label, int i, float value) {
    std::string text = std::string(label) + "(n" + std::to_string(i) + ", [x, f(" + std::to_string(i % 7) +
                       ")]) := " + std::to_string(value);
    return fact(text.c_str());
}

TEST(ConclusionSet, TellsTheSameFactFromAnother) {
    struct Case {
        const char* held;
        const char* asked;
        bool sent;
        uint32_t heldAfter;  // conclusions held once the asked one was taken
    };
    const Case cases[] = {
        {"p(a, b) := 1", "p(a, b) := 1", true, 1},
        {"p(a, b) := 0.5", "p(a, b) := 0.50001", true, 1},       // within the margin
        {"p(a, b) := 0.5", "p(a, b) := 0.6", false, 2},          // another value of the fact
        {"p(a, b) := 1", "p(b, a) := 1", false, 2},
        {"p(a, b) := 1", "q(a, b) := 1", false, 2},
        {"p(a) := 1", "p(a, b) := 1", false, 2},
        {"p(1) := 1", "p(1.0) := 1", true, 1},                   // numbers alike across kinds
        {"p(ann) := 1", "p(\"ann\") := 1", false, 2},            // a symbol and a string hash alike
        {"p(f(a)) := 1", "p({f = [a]}) := 1", false, 2},         // so do a functor and a frame
        {"p([a, [b, c]]) := 1", "p([a, [b, c]]) := 1", true, 1},
        {"p([a, [b, c]]) := 1", "p([a, [c, b]]) := 1", false, 2},
        {"p() := 1", "p() := 1", true, 1},
        {"p(:x) := 1", "p(:x) := 1", true, 1},
    };
    for (const Case& c : cases) {
        DUVTConclusionSet set;
        EXPECT_FALSE(set.checkOrHold(fact(c.held), kMargin, BUX_STR("p"))) << c.held;
        EXPECT_EQ(set.checkOrHold(fact(c.asked), kMargin, BUX_STR("p")), c.sent) << c.held << " then " << c.asked;
        // An unsent conclusion is held from then on, beside the values of the fact held before.
        EXPECT_TRUE(set.checkOrHold(fact(c.asked), kMargin, BUX_STR("p"))) << c.asked;
        EXPECT_TRUE(set.checkOrHold(fact(c.held), kMargin, BUX_STR("p"))) << c.held;
        EXPECT_EQ(set.count(), c.heldAfter) << c.held << " then " << c.asked;
    }
}

TEST(ConclusionSet, FindsEveryFactAfterGrowing) {
    constexpr int kFacts = 3000;
    DUVTConclusionSet set;
    for (int i = 0; i < kFacts; ++i) ASSERT_FALSE(set.checkOrHold(numbered("r", i, 1.0f), kMargin, BUX_STR("r"))) << i;
    EXPECT_EQ(set.count(), static_cast<uint32_t>(kFacts));
    // Equal facts made anew are found; another value is taken once and then found, as the first
    // one still is (values by turns, as a cycle brings them); another label is another fact.
    for (int i = 0; i < kFacts; ++i) {
        ASSERT_TRUE(set.checkOrHold(numbered("r", i, 1.0f), kMargin, BUX_STR("r"))) << i;
        if (i % 3 == 0) {
            ASSERT_FALSE(set.checkOrHold(numbered("r", i, 0.25f), kMargin, BUX_STR("r"))) << i;
            ASSERT_TRUE(set.checkOrHold(numbered("r", i, 0.25f), kMargin, BUX_STR("r"))) << i;
            ASSERT_TRUE(set.checkOrHold(numbered("r", i, 1.0f), kMargin, BUX_STR("r"))) << i;
        }
    }
    EXPECT_EQ(set.count(), static_cast<uint32_t>(kFacts + (kFacts + 2) / 3));
    // Every value of every fact is still found after the set grew with them.
    for (int i = 0; i < kFacts; ++i) {
        ASSERT_TRUE(set.checkOrHold(numbered("r", i, 1.0f), kMargin, BUX_STR("r"))) << i;
        if (i % 3 == 0) {
            ASSERT_TRUE(set.checkOrHold(numbered("r", i, 0.25f), kMargin, BUX_STR("r"))) << i;
        }
    }
    for (int i = 0; i < kFacts; i += 97) EXPECT_FALSE(set.checkOrHold(numbered("s", i, 1.0f), kMargin, BUX_STR("r"))) << i;
    set.clear();
    EXPECT_EQ(set.count(), 0u);
    EXPECT_FALSE(set.checkOrHold(numbered("r", 5, 1.0f), kMargin, BUX_STR("r")));
    EXPECT_EQ(set.count(), 1u);
}

// The index keeps no full hash of its entries: whenever a block splits it reads each one from the
// entry's spare address bits (64-bit processors) or makes it again from what the entry keeps (its
// terms, its term list or its statement). Every shape of conclusion,
// mixed in one set and in a set without the record's label, is still found after the set grew
// through many splits, and a fact that is not there is still not found.
TEST(ConclusionSet, FindsEveryShapeOfConclusionAfterGrowing) {
    constexpr int kFacts = 2500;
    auto shaped = [](int shape, int i) {
        std::string n = std::to_string(i);
        switch (shape % 5) {
            case 0: return fact(("r(n" + n + ")").c_str());                    // one term
            case 1: return fact(("r(n" + n + ", " + n + "u)").c_str());        // two terms
            case 2: return fact(("r(n" + n + ", \"" + n + "\", 1.5)").c_str());  // a term list
            case 3: return fact(("q(n" + n + ", [f(" + n + ")])").c_str());  // another label
            default: return fact(("r(" + n + ", " + n + ") := 0.5").c_str());  // another value
        }
    };
    for (BUXCString* label : {BUX_STR("r"), static_cast<BUXCString*>(nullptr)}) {
        SCOPED_TRACE(label ? "the record's label" : "no label");
        DUVTConclusionSet set;
        for (int i = 0; i < kFacts; ++i)
            ASSERT_FALSE(set.checkOrHold(shaped(i, i), kMargin, label)) << i;
        EXPECT_EQ(set.count(), static_cast<uint32_t>(kFacts));
        for (int i = 0; i < kFacts; ++i) {
            ASSERT_TRUE(set.checkOrHold(shaped(i, i), kMargin, label)) << i;
            ASSERT_EQ(set.indexOf(shaped(i, i), label), i) << i;
            // The same number in another shape was never held.
            ASSERT_EQ(set.indexOf(shaped(i + 1, i), label), -1) << i;
        }
        EXPECT_EQ(set.count(), static_cast<uint32_t>(kFacts));
    }
}

// A set told how many conclusions to expect makes its index at once for them (in steps, for a
// guess far beyond what it holds) instead of splitting a block at a time: every conclusion is
// still found at its entry, whatever the guess, whenever it comes, and whatever the entries'
// form (narrow pairs, one term, a mix kept in full, many values of one fact in one probe run),
// and one never held is not found.
TEST(ConclusionSet, FindsEveryConclusionWhenItsIndexIsMadeForAnExpectedCount) {
    constexpr int kFacts = 3000;
    auto shaped = [](int shapes, int i) {
        std::string n = std::to_string(i);
        if (shapes == 4 && i % 20 == 0)  // one fact's values, 1/256 apart
            return fact(("r(one) := " + std::to_string((i / 20 + 1) / 256.0)).c_str());
        switch (shapes >= 3 ? i % 3 : shapes) {
            case 0: return fact(("r(n" + n + ", " + n + "u)").c_str());  // two terms: narrow
            case 1: return fact(("r(n" + n + ")").c_str());              // one term
            default: return fact(("r(n" + n + ", [f(" + n + ")]) := 0.5").c_str());  // a list
        }
    };
    struct Case {
        int shapes;         // 0 pairs, 1 one term, 3 a mix of three, 4 the mix and one fact's values
        uint64_t expected;  // told to the set
        int after;          // conclusions held before it is told
    };
    const Case cases[] = {
        {0, kFacts, 0},       {1, kFacts, 0},       {3, kFacts, 0},       {0, 40, 0},
        {3, 4 * kFacts, 0},   {0, 100000000, 0},    {3, 100000000, 0},    {0, kFacts, 1000},
        {3, kFacts, 200},     {1, 2 * kFacts, 2500}, {0, kFacts, kFacts},  {4, kFacts, 0},
        {4, 100000000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("shapes " + std::to_string(c.shapes) + ", expecting " + std::to_string(c.expected) +
                     " after " + std::to_string(c.after));
        DUVTConclusionSet set;
        for (int i = 0; i < kFacts; ++i) {
            if (i == c.after) set.expect(c.expected);
            ASSERT_FALSE(set.checkOrHold(shaped(c.shapes, i), kMargin, BUX_STR("r"))) << i;
        }
        EXPECT_EQ(set.count(), static_cast<uint32_t>(kFacts));
        for (int i = 0; i < kFacts; ++i) {
            ASSERT_TRUE(set.checkOrHold(shaped(c.shapes, i), kMargin, BUX_STR("r"))) << i;
            ASSERT_EQ(set.indexOf(shaped(c.shapes, i), BUX_STR("r")), i) << i;
        }
        for (int i = kFacts; i < kFacts + 50; ++i)
            ASSERT_EQ(set.indexOf(shaped(c.shapes, i), BUX_STR("r")), -1) << i;
        EXPECT_EQ(set.count(), static_cast<uint32_t>(kFacts));
        set.clear();
        EXPECT_EQ(set.expected(), 0u);
        EXPECT_FALSE(set.checkOrHold(shaped(c.shapes, 7), kMargin, BUX_STR("r")));
        EXPECT_TRUE(set.checkOrHold(shaped(c.shapes, 7), kMargin, BUX_STR("r")));
    }
}

// A repeat told from a conclusion's terms before the statement is made: found exactly where the
// statement would be found, for every shape the set keeps by its terms and after it grew; never
// for a conclusion kept whole (another label's), for other term objects (where the statement's
// look-up reads the terms), or for a value outside the margin.
TEST(ConclusionSet, TellsARepeatFromItsTermsAsTheStatementWould) {
    constexpr int kFacts = 2000;
    auto shaped = [](int shape, int i) {
        std::string n = std::to_string(i);
        switch (shape % 4) {
            case 0: return fact(("r(n" + n + ")").c_str());
            case 1: return fact(("r(n" + n + ", " + n + "u) := 0.5").c_str());
            case 2: return fact(("r(n" + n + ", \"" + n + "\", 1.5)").c_str());
            default: return fact(("q(n" + n + ", m" + n + ")").c_str());
        }
    };
    auto holds = [](DUVTConclusionSet& set, DUVCStatement* statement, float value) {
        DUVCList* list = statement->terms();
        DUVBTerm* terms[4] = {};
        for (uint64_t i = 0; i < list->count(); ++i) terms[i] = list->fetchAtIndex(i);
        return set.holdsTerms(BUX_STR("r"), terms, static_cast<uint32_t>(list->count()), value, kMargin);
    };
    DUVTConclusionSet set;
    std::vector<DUVCStatement*> held;
    for (int i = 0; i < kFacts; ++i) {
        DUVCStatement* statement = shaped(i, i);
        statement->retain();
        held.push_back(statement);
        ASSERT_FALSE(holds(set, statement, statement->value())) << i;
        ASSERT_FALSE(set.checkOrHold(statement, kMargin, BUX_STR("r"))) << i;
    }
    for (int i = 0; i < kFacts; ++i) {
        DUVCStatement* statement = held[static_cast<size_t>(i)];
        float value = statement->value();
        bool byTerms = i % 4 != 3;  // another label's conclusion is kept whole
        EXPECT_EQ(holds(set, statement, value), byTerms) << i;
        EXPECT_EQ(holds(set, statement, value + 0.00005f), byTerms) << i;
        EXPECT_FALSE(holds(set, statement, value - 0.25f)) << i;
        // Another fact of the same terms in another order, and one whose number was read anew
        // (an equal term, another object).
        DUVCList* list = statement->terms();
        if (list->count() >= 2) {
            DUVBTerm* swapped[2] = {list->fetchAtIndex(1), list->fetchAtIndex(0)};
            EXPECT_FALSE(set.holdsTerms(BUX_STR("r"), swapped, 2, value, kMargin)) << i;
        }
        if (i % 4 == 2) {
            EXPECT_FALSE(holds(set, shaped(i, i), value)) << i;
            EXPECT_TRUE(set.checkOrHold(shaped(i, i), kMargin, BUX_STR("r"))) << i;
        }
    }
    EXPECT_EQ(set.count(), static_cast<uint32_t>(kFacts));
    for (DUVCStatement* statement : held) statement->release();
}

// A conclusion held by the hash and the free slot its terms' look-up found (no entry of its tag in
// the run): the same decision, at every step, as a set that looks each statement up itself, for
// new facts, repeats, other values of a fact, equal terms of other objects (found by the statement
// alone) and the same terms in another order, while the set grows and splits.
TEST(ConclusionSet, HoldsWhereItsTermsLookUpEndedAsTheStatementsOwnLookUpWould) {
    constexpr int kFacts = 2000;
    auto shaped = [](int i, float value) {
        std::string n = std::to_string(i);
        std::string v = " := " + std::to_string(value);
        switch (i % 3) {
            case 0: return fact(("r(n" + n + ")" + v).c_str());
            case 1: return fact(("r(n" + n + ", " + n + "u)" + v).c_str());
            default: return fact(("r(n" + n + ", \"" + n + "\", 1.5)" + v).c_str());
        }
    };
    DUVTConclusionSet plain;
    DUVTConclusionSet looked;
    auto both = [&](DUVCStatement* statement, const std::string& step) {
        DUVCList* list = statement->terms();
        DUVBTerm* terms[4] = {};
        for (uint64_t i = 0; i < list->count(); ++i) terms[i] = list->fetchAtIndex(i);
        uint32_t hash = 0;
        uint32_t absentAt = 0;
        bool held = looked.holdsTerms(BUX_STR("r"), terms, static_cast<uint32_t>(list->count()), statement->value(),
                                      kMargin, &hash, &absentAt) ||
                    looked.checkOrHoldHashed(statement, kMargin, BUX_STR("r"), hash, absentAt);
        EXPECT_EQ(held, plain.checkOrHold(statement, kMargin, BUX_STR("r"))) << step;
        EXPECT_EQ(looked.count(), plain.count()) << step;
    };
    std::vector<BUXTRef<DUVCStatement>> kept;
    for (int i = 0; i < kFacts; ++i) {
        kept.push_back(BUXTRef<DUVCStatement>::retain(shaped(i, 0.5f)));
        both(kept.back().get(), "new " + std::to_string(i));
    }
    for (int i = 0; i < kFacts; ++i) {
        std::string at = std::to_string(i);
        both(kept[size_t(i)].get(), "repeat " + at);
        both(shaped(i, 0.50004f), "read anew, within the margin " + at);
        both(shaped(i, 0.75f), "another value " + at);
        DUVCList* list = kept[size_t(i)]->terms();
        if (list->count() >= 2) {
            DUVBTerm* swapped[2] = {list->fetchAtIndex(1), list->fetchAtIndex(0)};
            DUVCList* terms = DUVCList::listWithTerms(swapped[0], swapped[1], nullptr);
            both(DUVCStatement::statementWithLabel_terms_andValue(BUX_STR("r"), terms, 0.5f), "swapped " + at);
        }
    }
    for (const auto& statement : kept) EXPECT_GE(looked.indexOf(statement.get(), BUX_STR("r")), 0);
}

// A set codes the few values it holds in its entries and writes every value out beside its entry
// once it holds more: either way each entry reads back the very value it was held with, before
// and after the change, and every value of a fact is told apart from the others.
TEST(ConclusionSet, ReadsBackEveryValueHoweverManyItHolds) {
    const float values[] = {1.0f, 0.5f, 0.25f, 0.75f, 0.125f, 0.875f, 0.0f, 0.375f, 0.625f};
    for (size_t kinds : {size_t(1), size_t(4), size_t(5), size_t(9)}) {
        SCOPED_TRACE(std::to_string(kinds) + " values");
        constexpr int kFacts = 600;
        DUVTConclusionSet set;
        // Each fact with two of the values in turn, so that a set of more values than codes
        // changes over part way.
        auto valueOf = [&](int i, int turn) { return values[(size_t(i) + size_t(turn)) % kinds]; };
        for (int turn = 0; turn < 2; ++turn)
            for (int i = 0; i < kFacts; ++i)
                set.checkOrHold(numbered("r", i, valueOf(i, turn)), kMargin, BUX_STR("r"));
        EXPECT_EQ(set.count(), static_cast<uint32_t>(kinds == 1 ? kFacts : 2 * kFacts));
        for (int turn = 0; turn < (kinds == 1 ? 1 : 2); ++turn) {
            for (int i = 0; i < kFacts; ++i) {
                DUVCStatement* asked = numbered("r", i, valueOf(i, turn));
                int64_t at = set.indexOf(asked, BUX_STR("r"));
                ASSERT_EQ(at, turn * kFacts + i) << i;
                ASSERT_EQ(show(set.statementAt(static_cast<uint32_t>(at), BUX_STR("r")).get()), show(asked)) << i;
                ASSERT_TRUE(set.holdsAt(static_cast<uint32_t>(at), asked, BUX_STR("r"))) << i;
            }
        }
        if (kinds > 2) {
            EXPECT_FALSE(set.checkOrHold(numbered("r", 0, valueOf(0, 2)), kMargin, BUX_STR("r")));
            EXPECT_EQ(set.indexOf(numbered("r", 0, 0.3f), BUX_STR("r")), -1);
        }
    }
}

// A conclusion of the record's label with one or two terms is held by its terms, so that neither
// its statement nor its term list stays alive; one with more terms by its term list, one of
// another label by its statement. Either way it is found through an equal statement made anew,
// and let go of when the set is cleared.
TEST(ConclusionSet, HoldsItsConclusionsUntilCleared) {
    BUXTRef<DUVCStatement> statement = BUXTRef<DUVCStatement>::retain(fact("p([a], [b]) := 1"));
    BUXTRef<DUVCList> terms = BUXTRef<DUVCList>::retain(statement->terms());
    BUXTRef<DUVBTerm> first = BUXTRef<DUVBTerm>::retain(terms->fetchAtIndex(0));
    BUXTRef<DUVBTerm> second = BUXTRef<DUVBTerm>::retain(terms->fetchAtIndex(1));
    BUXTRef<DUVCStatement> three = BUXTRef<DUVCStatement>::retain(fact("p(a, b, c) := 1"));
    BUXTRef<DUVCStatement> other = BUXTRef<DUVCStatement>::retain(fact("q(a) := 1"));
    uint32_t statementBefore = statement->retainCount();
    uint32_t termsBefore = terms->retainCount();
    uint32_t firstBefore = first->retainCount();
    uint32_t secondBefore = second->retainCount();
    uint32_t threeBefore = three->terms()->retainCount();
    uint32_t otherBefore = other->retainCount();
    {
        DUVTConclusionSet set;
        EXPECT_FALSE(set.checkOrHold(statement.get(), kMargin, BUX_STR("p")));
        EXPECT_EQ(statement->retainCount(), statementBefore);
        EXPECT_EQ(terms->retainCount(), termsBefore);
        EXPECT_EQ(first->retainCount(), firstBefore + 1);
        EXPECT_EQ(second->retainCount(), secondBefore + 1);
        EXPECT_FALSE(set.checkOrHold(three.get(), kMargin, BUX_STR("p")));
        EXPECT_EQ(three->terms()->retainCount(), threeBefore + 1);
        // A new value of the fact is held beside it, and another label's fact apart.
        EXPECT_FALSE(set.checkOrHold(fact("p([a], [b]) := 0.5"), kMargin, BUX_STR("p")));
        EXPECT_FALSE(set.checkOrHold(other.get(), kMargin, BUX_STR("p")));
        EXPECT_EQ(other->retainCount(), otherBefore + 1);
        EXPECT_EQ(set.count(), 4u);
        // Found through equal statements made anew (terms of their own).
        EXPECT_TRUE(set.checkOrHold(fact("p([a], [b]) := 1"), kMargin, BUX_STR("p")));
        EXPECT_TRUE(set.checkOrHold(fact("p([a], [b]) := 0.5"), kMargin, BUX_STR("p")));
        EXPECT_TRUE(set.checkOrHold(fact("p(a, b, c) := 1"), kMargin, BUX_STR("p")));
        EXPECT_TRUE(set.checkOrHold(fact("q(a) := 1"), kMargin, BUX_STR("p")));
        EXPECT_FALSE(set.checkOrHold(fact("q(a) := 0.5"), kMargin, BUX_STR("p")));
        EXPECT_FALSE(set.checkOrHold(fact("p([b], [a]) := 1"), kMargin, BUX_STR("p")));
        EXPECT_EQ(set.count(), 6u);
    }
    EXPECT_EQ(first->retainCount(), firstBefore);
    EXPECT_EQ(second->retainCount(), secondBefore);
    EXPECT_EQ(three->terms()->retainCount(), threeBefore);
    EXPECT_EQ(other->retainCount(), otherBefore);
}

// Conclusions held as known to be new (holdNew) are indexed only when the set is next looked in:
// whenever that comes (after one, after the index would have split or spread many times, with a
// guess of the count or without, in any of the entries' forms), every look-up (a check, a look-up
// by terms or by entry, a walk of a fact's values) answers as it does in a set that checked each
// conclusion as it came, and the entries read back the same in order.
TEST(ConclusionSet, ConclusionsHeldAsNewAreFoundAsCheckedOnesAre) {
    constexpr int kFacts = 2600;
    auto shaped = [](int shape, int i) {
        std::string n = std::to_string(i);
        switch (shape) {
            case 0: return fact(("r(n" + n + ")").c_str());                        // one term
            case 1: return fact(("r(n" + n + ", m" + n + ")").c_str());            // narrow pairs
            case 2: return fact(("r(n" + n + ", \"" + n + "\", s) := 0.5").c_str());  // a term list
            default:                                                                 // values by turns
                return fact(("r(n" + std::to_string(i / 3) + ") := " + std::to_string(0.25 * (1 + i % 3))).c_str());
        }
    };
    struct Case {
        int shape;
        int lookEvery;      // a look-up after every so many conclusions held (0: only at the end)
        uint64_t expected;  // the count the set is told to expect (0: none)
    };
    const Case cases[] = {{0, 0, 0}, {0, 1, 0}, {0, 97, 0}, {1, 0, 0}, {1, 500, 0}, {2, 0, kFacts},
                          {2, 61, 0}, {3, 0, 0}, {3, 250, kFacts}, {1, 0, kFacts}, {0, 1000, kFacts}};
    BUXCString* label = BUX_STR("r");
    for (const Case& c : cases) {
        SCOPED_TRACE("shape " + std::to_string(c.shape) + ", a look-up every " + std::to_string(c.lookEvery) +
                     ", expecting " + std::to_string(c.expected));
        DUVTConclusionSet held;
        DUVTConclusionSet checked;
        held.expect(c.expected);
        checked.expect(c.expected);
        auto lookUp = [&](int i) {
            // A conclusion held before, one made anew that never was, and another value of it.
            DUVCStatement* before = shaped(c.shape, i / 2);
            ASSERT_EQ(held.indexOf(before, label), checked.indexOf(before, label)) << i;
            ASSERT_TRUE(held.checkOrHold(before, kMargin, label)) << i;
            ASSERT_TRUE(checked.checkOrHold(before, kMargin, label)) << i;
            DUVCStatement* other = fact(("r(x" + std::to_string(i) + ") := 0.5").c_str());
            ASSERT_EQ(held.checkOrHold(other, kMargin, label), checked.checkOrHold(other, kMargin, label)) << i;
        };
        for (int i = 0; i < kFacts; ++i) {
            DUVCStatement* statement = shaped(c.shape, i);
            ASSERT_FALSE(checked.checkOrHold(statement, kMargin, label)) << i;
            ASSERT_TRUE(held.holdNew(statement, label)) << i;
            if (c.lookEvery && i % c.lookEvery == 0) lookUp(i);
        }
        lookUp(kFacts);
        ASSERT_EQ(held.count(), checked.count());
        for (uint32_t e = 0; e < held.count(); ++e) {
            BUXTRef<DUVCStatement> a = held.statementAt(e, label);
            BUXTRef<DUVCStatement> b = checked.statementAt(e, label);
            ASSERT_TRUE(a && b) << e;
            ASSERT_STREQ(a->toChars(), b->toChars()) << e;
            // Every value of its fact, as the walk of the questioner's notes finds them.
            std::vector<uint32_t> found[2];
            const DUVTConclusionSet* sets[2] = {&held, &checked};
            for (int k = 0; k < 2; ++k)
                sets[k]->forEachEntryOfFact(a.get(), label, [](void* into, uint32_t entry) {
                    static_cast<std::vector<uint32_t>*>(into)->push_back(entry);
                }, &found[k]);
            std::sort(found[0].begin(), found[0].end());
            std::sort(found[1].begin(), found[1].end());
            ASSERT_EQ(found[0], found[1]) << e;
            ASSERT_FALSE(found[0].empty()) << e;
            // Looked up by its own terms, as a plain conclusion is before it is made.
            DUVCList* terms = a->terms();
            std::vector<DUVBTerm*> each;
            for (uint64_t t = 0; t < terms->count(); ++t) each.push_back(terms->fetchAtIndex(t));
            ASSERT_EQ(held.holdsTerms(label, each.data(), static_cast<uint32_t>(each.size()), a->value(), kMargin),
                      checked.holdsTerms(label, each.data(), static_cast<uint32_t>(each.size()), a->value(), kMargin))
                << e;
        }
        for (int i = 0; i < kFacts; ++i) ASSERT_TRUE(held.checkOrHold(shaped(c.shape, i), kMargin, label)) << i;
        ASSERT_EQ(held.count(), checked.count());
    }
}

// Conclusions of two terms with one value (a join's) are kept narrow until one cannot be: another
// value, another shape, another label. Whether that one comes first, second or after the index
// split many times, every conclusion held before and after it is still found, read back in
// order with its value, and let go of once when the set is cleared.
TEST(ConclusionSet, ConclusionsReadTheSameWhenTheSetStopsKeepingThemNarrow) {
    auto pair = [](const char* prefix, int i) {
        std::string n = std::to_string(i);
        return fact((std::string("p(") + prefix + n + ", " + prefix + "o" + n + ")").c_str());
    };
    const char* breaks[] = {"p(x, y) := 0.5", "p(x)", "p(x, y, z)", "q(x, y)"};
    for (const char* breaking : breaks) {
        for (int before : {0, 1, 2000}) {
            SCOPED_TRACE(std::string(breaking) + " after " + std::to_string(before));
            BUXTRef<DUVCStatement> first = BUXTRef<DUVCStatement>::retain(pair("w", 0));
            DUVBTerm* watched = first->terms()->fetchAtIndex(0);
            uint32_t watchedBefore = watched->retainCount();
            std::vector<BUXTRef<DUVCStatement>> order;
            DUVTConclusionSet set;
            auto hold = [&](DUVCStatement* statement) {
                ASSERT_FALSE(set.checkOrHold(statement, kMargin, BUX_STR("p")));
                order.push_back(BUXTRef<DUVCStatement>::retain(statement));
            };
            hold(first.get());
            for (int i = 0; i < before; ++i) hold(pair("a", i));
            hold(fact(breaking));
            for (int i = 0; i < 300; ++i) hold(pair("b", i));
            ASSERT_EQ(set.count(), order.size());
            EXPECT_EQ(watched->retainCount(), watchedBefore + 1);
            for (size_t i = 0; i < order.size(); ++i) {
                DUVCStatement* held = order[i].get();
                BUXTRef<DUVCStatement> made = set.statementAt(static_cast<uint32_t>(i), BUX_STR("p"));
                ASSERT_TRUE(made && made->isSameFactAs(held)) << i;
                ASSERT_EQ(set.valueOfEntry(static_cast<uint32_t>(i)), held->value()) << i;
                // Found through an equal statement made anew.
                std::string text = show(held);
                ASSERT_TRUE(set.checkOrHold(fact(text.c_str()), kMargin, BUX_STR("p"))) << text;
                ASSERT_EQ(set.indexOf(held, BUX_STR("p")), static_cast<int64_t>(i)) << text;
            }
            EXPECT_FALSE(set.checkOrHold(pair("c", 0), kMargin, BUX_STR("p")));
            uint32_t held = watched->retainCount();
            set.clear();
            EXPECT_EQ(watched->retainCount(), held - 1);
        }
    }
}

// Pairs concluded with a few values by turns (a rule whose last test fails for some answers sends
// those with 0 beside the others' 1), then with a fifth value after none, one or many of them:
// every pair reads back with its own value, is found again with it (and not with a value it was
// not held with), and the values hold whether they are kept beside the entries or by a code.
TEST(ConclusionSet, PairsOfAFewValuesReadBackEachWithItsOwn) {
    const float values[] = {1.0f, 0.0f, 0.5f, 0.25f};
    auto pair = [&](int i, float value) {
        std::string n = std::to_string(i);
        return fact(("p(v" + n + ", vo" + n + ") := " + std::to_string(value)).c_str());
    };
    for (int fifthAfter : {0, 1, 3000, -1}) {
        SCOPED_TRACE(fifthAfter < 0 ? std::string("four values") : "a fifth after " + std::to_string(fifthAfter));
        DUVTConclusionSet set;
        std::vector<BUXTRef<DUVCStatement>> order;
        for (int i = 0; i < 3300; ++i) {
            float value = i == fifthAfter ? 0.75f : values[(i * 7 / 3) % 4];
            BUXTRef<DUVCStatement> statement = BUXTRef<DUVCStatement>::retain(pair(i, value));
            ASSERT_FALSE(set.checkOrHold(statement.get(), kMargin, BUX_STR("p"))) << i;
            order.push_back(statement);
        }
        ASSERT_EQ(set.count(), order.size());
        for (size_t i = 0; i < order.size(); ++i) {
            DUVCStatement* held = order[i].get();
            BUXTRef<DUVCStatement> made = set.statementAt(static_cast<uint32_t>(i), BUX_STR("p"));
            ASSERT_TRUE(made && made->isSameFactAs(held)) << i;
            ASSERT_EQ(made->value(), held->value()) << i;
            ASSERT_EQ(set.valueOfEntry(static_cast<uint32_t>(i)), held->value()) << i;
            ASSERT_EQ(set.indexOf(held, BUX_STR("p")), static_cast<int64_t>(i)) << i;
            std::string text = show(held);
            ASSERT_TRUE(set.checkOrHold(fact(text.c_str()), kMargin, BUX_STR("p"))) << text;
        }
        // Another value of a pair held is new; held, it reads back beside the first.
        ASSERT_FALSE(set.checkOrHold(pair(10, 0.125f), kMargin, BUX_STR("p")));
        ASSERT_EQ(set.valueOfEntry(static_cast<uint32_t>(order.size())), 0.125f);
        ASSERT_TRUE(set.checkOrHold(pair(10, 0.125f), kMargin, BUX_STR("p")));
        ASSERT_TRUE(set.checkOrHold(order[10].get(), kMargin, BUX_STR("p")));
    }
}

// The history replays what was sent in order, each with its flags, whether it keeps the
// conclusions itself or names them in the record's set (which held them just before they were
// sent). A conclusion the set does not hold (one that climbed past the record) and one with
// ancillary data (the set keeps the fact only) the history keeps itself, the latter whole.
TEST(SentHistory, KeepsEveryConclusionInOrderAndLetsGoOfThem) {
    constexpr int kSent = 700;  // past the first run's doublings and over several further runs
    for (bool withSet : {false, true}) {
        SCOPED_TRACE(withSet ? "named in the record's set" : "kept by the history");
        BUXTRef<DUVCStatement> shared = BUXTRef<DUVCStatement>::retain(numbered("r", 0, 1.0f));
        BUXTRef<DUVCStatement> other = BUXTRef<DUVCStatement>::retain(fact("p(other) := 0.25"));
        BUXTRef<DUVCStatement> noted = BUXTRef<DUVCStatement>::retain(fact("r(noted) := 0.75"));
        ASSERT_EQ(noted->ancillary()->store_forString(fact("n(1)")->terms()->fetchAtIndex(0), BUX_STR("k")),
                  kBUXStatusOK);
        DUVBTerm* sharedTerm = shared->terms()->fetchAtIndex(1);
        uint32_t before = sharedTerm->retainCount();
        uint32_t otherBefore = other->retainCount();
        uint32_t notedBefore = noted->retainCount();
        auto sentAt = [&](int i) {
            return i % 10 == 0 ? shared.get() : i % 10 == 5 ? other.get() : i == 7 ? noted.get() : numbered("r", i, 0.5f);
        };
        {
            DUVTConclusionSet set;
            DUVTSentHistory history(withSet ? &set : nullptr);
            for (int i = 0; i < kSent; ++i) {
                DUVCStatement* statement = sentAt(i);
                // Conclusions that climbed past the record (every ninth) were never held by it.
                if (withSet && i % 9 != 4) set.checkOrHold(statement, kMargin, BUX_STR("r"));
                history.push_back(statement, BUX_STR("r"), i % 3 == 0, static_cast<uint32_t>(i % 4));
                ASSERT_EQ(history.size(), static_cast<size_t>(i + 1));
            }
            // Kept once by the set, or at every sending by the history.
            EXPECT_EQ(sharedTerm->retainCount(), before + (withSet ? 1 : kSent / 10));
            EXPECT_EQ(other->retainCount(), otherBefore + (withSet ? 1 : kSent / 10));
            for (int i = 0; i < kSent; ++i) {
                ASSERT_EQ(show(history.statementAt(static_cast<size_t>(i), BUX_STR("r")).get()), show(sentAt(i))) << i;
                ASSERT_EQ(history.answeredAt(static_cast<size_t>(i)), i % 3 == 0) << i;
                ASSERT_EQ(history.climbedAt(static_cast<size_t>(i)), static_cast<uint32_t>(i % 4)) << i;
            }
            EXPECT_EQ(history.statementAt(5, BUX_STR("r")).get(), other.get());
            EXPECT_EQ(history.statementAt(7, BUX_STR("r")).get(), noted.get());
            history.setClimbed(3, 0);
            EXPECT_EQ(history.climbedAt(3), 0u);
            EXPECT_TRUE(history.answeredAt(3));
            history.clear();
            set.clear();
            EXPECT_EQ(history.size(), 0u);
            EXPECT_EQ(sharedTerm->retainCount(), before);
            EXPECT_EQ(other->retainCount(), otherBefore);
            EXPECT_EQ(noted->retainCount(), notedBefore);
            history.push_back(other.get(), BUX_STR("p"), true);
            EXPECT_EQ(show(history.statementAt(0, BUX_STR("p")).get()), show(other.get()));
        }
        EXPECT_EQ(other->retainCount(), otherBefore);
    }
}

// A history whose conclusions are all completed goals' that climbed past nothing, sent in the
// order the set held them (a join's), names them by their count alone; the first conclusion that
// breaks the run or is marked in it (a failed one, one that climbed, one the set does not hold,
// one out of order) and a change of the levels climbed leave every earlier one as it was. Conclusions named by
// their entries in the set (a batch of them at a time) read as those pushed one by one.
TEST(SentHistory, ARunOfPlainAnswersReadsTheSameWhereverItBreaks) {
    constexpr int kRun = 300;
    struct Case {
        const char* breaker;
        bool held;       // the set holds it
        bool answered;
        uint32_t climbed;
    };
    const Case cases[] = {
        {"r(failed, x) := 0", true, false, 0},
        {"r(climbed, x)", true, true, 2},
        {"r(from, below)", false, true, 0},
        {"r(n7, [x, f(0)]) := 1", true, true, 0},  // the 8th answer again: an entry out of order
    };
    for (bool byEntries : {false, true})
    for (const Case& c : cases) {
        SCOPED_TRACE(c.breaker);
        SCOPED_TRACE(byEntries ? "named by entries" : "one by one");
        DUVTConclusionSet set;
        DUVTSentHistory history(&set);
        for (int i = 0; i < kRun; ++i) {
            DUVCStatement* statement = numbered("r", i, 1.0f);
            set.checkOrHold(statement, kMargin, BUX_STR("r"));
            if (!byEntries) history.push_back(statement, BUX_STR("r"), true);
        }
        for (uint32_t from = 0; byEntries && from < kRun; from += 64)
            history.pushHeld(from, std::min<uint32_t>(64, kRun - from), true);
        history.setClimbed(3, 0);
        DUVCStatement* breaker = fact(c.breaker);
        if (c.held) set.checkOrHold(breaker, kMargin, BUX_STR("r"));
        history.push_back(breaker, BUX_STR("r"), c.answered, c.climbed);
        uint32_t next = set.count();
        ASSERT_FALSE(set.checkOrHold(numbered("r", kRun, 1.0f), kMargin, BUX_STR("r")));
        if (byEntries)
            history.pushHeld(next, 1, true);
        else
            history.push_back(numbered("r", kRun, 1.0f), BUX_STR("r"), true);
        ASSERT_EQ(history.size(), static_cast<size_t>(kRun + 2));
        for (int i = 0; i < kRun; ++i) {
            ASSERT_EQ(show(history.statementAt(static_cast<size_t>(i), BUX_STR("r")).get()),
                      show(numbered("r", i, 1.0f))) << i;
            ASSERT_TRUE(history.answeredAt(static_cast<size_t>(i))) << i;
            ASSERT_EQ(history.climbedAt(static_cast<size_t>(i)), 0u) << i;
        }
        EXPECT_EQ(show(history.statementAt(kRun, BUX_STR("r")).get()), show(breaker));
        EXPECT_EQ(history.answeredAt(kRun), c.answered);
        EXPECT_EQ(history.climbedAt(kRun), c.climbed);
        EXPECT_EQ(show(history.statementAt(kRun + 1, BUX_STR("r")).get()), show(numbered("r", kRun, 1.0f)));
        // Levels climbed change one conclusion only, inside the run or after it.
        EXPECT_TRUE(history.setClimbed(10, 5));
        EXPECT_EQ(history.climbedAt(10), 5u);
        EXPECT_EQ(history.climbedAt(9), 0u);
        EXPECT_EQ(history.climbedAt(11), 0u);
        EXPECT_TRUE(history.answeredAt(10));
    }
    // A run that nothing breaks reads the same, and a change of levels inside it spells it out.
    DUVTConclusionSet set;
    DUVTSentHistory history(&set);
    for (int i = 0; i < kRun; ++i) {
        set.checkOrHold(numbered("r", i, 1.0f), kMargin, BUX_STR("r"));
        history.push_back(numbered("r", i, 1.0f), BUX_STR("r"), true);
    }
    EXPECT_EQ(show(history.statementAt(kRun - 1, BUX_STR("r")).get()), show(numbered("r", kRun - 1, 1.0f)));
    EXPECT_TRUE(history.setClimbed(kRun - 1, 1));
    EXPECT_EQ(history.climbedAt(kRun - 1), 1u);
    EXPECT_EQ(history.climbedAt(kRun - 2), 0u);
    EXPECT_EQ(show(history.statementAt(kRun - 2, BUX_STR("r")).get()), show(numbered("r", kRun - 2, 1.0f)));
}

// Failed goals' conclusions scattered through a run (a rule whose last test fails for some of its
// answers), one by one or in batches named by their entries, keep it a run: each reads back as a
// failed one's or a completed one's as it was sent, and so it does once something breaks the run
// (a conclusion that climbed) or a change of levels spells it out.
TEST(SentHistory, FailedConclusionsInARunReadAsTheyWereSent) {
    constexpr int kRun = 600;
    auto failed = [](int i) { return i % 97 == 3 || (i >= 200 && i < 260) || i == kRun - 1; };
    for (bool byEntries : {false, true})
    for (int breakAt : {-1, 0, 1}) {
        SCOPED_TRACE(byEntries ? "named by entries" : "one by one");
        SCOPED_TRACE(breakAt < 0 ? "unbroken" : breakAt == 0 ? "broken by a climbed one" : "spelled out");
        DUVTConclusionSet set;
        DUVTSentHistory history(&set);
        for (int i = 0; i < kRun; ++i) {
            DUVCStatement* statement = numbered("r", i, failed(i) ? 0.0f : 1.0f);
            set.checkOrHold(statement, kMargin, BUX_STR("r"));
            if (!byEntries) history.push_back(statement, BUX_STR("r"), !failed(i));
        }
        // Batches as a record sends them: a failed one alone, or among completed ones (a batch of
        // any completed goal's counts as answered).
        for (int from = 0; byEntries && from < kRun;) {
            int end = from + 1;
            while (end < kRun && end - from < 16 && failed(end) == failed(from)) ++end;
            history.pushHeld(static_cast<uint32_t>(from), static_cast<uint32_t>(end - from), !failed(from));
            from = end;
        }
        if (breakAt == 0) {
            DUVCStatement* climbed = numbered("r", kRun, 1.0f);
            set.checkOrHold(climbed, kMargin, BUX_STR("r"));
            history.push_back(climbed, BUX_STR("r"), true, 2);
        } else if (breakAt == 1) {
            EXPECT_TRUE(history.setClimbed(250, 1));
        }
        ASSERT_EQ(history.size(), static_cast<size_t>(kRun + (breakAt == 0 ? 1 : 0)));
        for (int i = 0; i < kRun; ++i) {
            auto at = static_cast<size_t>(i);
            ASSERT_EQ(show(history.statementAt(at, BUX_STR("r")).get()),
                      show(numbered("r", i, failed(i) ? 0.0f : 1.0f))) << i;
            ASSERT_EQ(history.answeredAt(at), !failed(i)) << i;
            ASSERT_EQ(history.climbedAt(at), breakAt == 1 && i == 250 ? 1u : 0u) << i;
        }
        if (breakAt == 0) {
            EXPECT_TRUE(history.answeredAt(kRun));
            EXPECT_EQ(history.climbedAt(kRun), 2u);
        }
        history.clear();
        history.push_back(numbered("r", 0, 1.0f), BUX_STR("r"), true);
        EXPECT_TRUE(history.answeredAt(0));
    }
}

// A run whose conclusions each climbed past the same levels (a right recursion's level sends one
// that climbed), sent one by one or named by their entries in batches, is named by its count as a
// plain one is; what breaks it (other levels, none, a failed one, whether named by its entry or
// not) and a change of levels inside it leave every earlier one as it was.
TEST(SentHistory, ARunOfClimbedAnswersReadsTheSameWhereverItBreaks) {
    constexpr int kRun = 40;
    constexpr uint32_t kLevels = 3;
    struct Case {
        uint32_t climbed;  // the breaker's levels
        bool answered;
        bool byEntry;      // the breaker named by its entry, as a batch names them
    };
    const Case cases[] = {{kLevels + 1, true, false}, {0, true, false}, {kLevels, false, false}, {0, true, true},
                          {kLevels + 1, true, true},  {kLevels, false, true}, {kLevels, true, true}};
    for (bool runByEntries : {false, true})
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "climbed " << c.climbed << (c.answered ? "" : ", failed")
                                        << (c.byEntry ? ", by entry" : "")
                                        << (runByEntries ? ", the run by entries" : ""));
        DUVTConclusionSet set;
        DUVTSentHistory history(&set);
        for (int i = 0; i <= kRun; ++i) set.checkOrHold(numbered("r", i, 1.0f), kMargin, BUX_STR("r"));
        for (int i = 0; i < kRun && !runByEntries; ++i)
            history.push_back(numbered("r", i, 1.0f), BUX_STR("r"), true, kLevels);
        for (uint32_t from = 0; runByEntries && from < kRun; from += 7)
            history.pushHeld(from, std::min<uint32_t>(7, kRun - from), true, kLevels);
        EXPECT_TRUE(history.setClimbed(2, kLevels));
        if (c.byEntry)
            history.pushHeld(kRun, 1, c.answered, c.climbed);
        else
            history.push_back(numbered("r", kRun, 1.0f), BUX_STR("r"), c.answered, c.climbed);
        ASSERT_EQ(history.size(), static_cast<size_t>(kRun + 1));
        for (int i = 0; i <= kRun; ++i) {
            auto at = static_cast<size_t>(i);
            ASSERT_EQ(show(history.statementAt(at, BUX_STR("r")).get()), show(numbered("r", i, 1.0f))) << i;
            ASSERT_EQ(history.answeredAt(at), i < kRun || c.answered) << i;
            ASSERT_EQ(history.climbedAt(at), i < kRun ? kLevels : c.climbed) << i;
        }
        EXPECT_TRUE(history.setClimbed(5, 0));
        EXPECT_EQ(history.climbedAt(5), 0u);
        EXPECT_EQ(history.climbedAt(4), kLevels);
        EXPECT_EQ(history.climbedAt(6), kLevels);
    }
    // Unbroken, it reads the same, and a change of levels inside it spells it out.
    DUVTConclusionSet set;
    DUVTSentHistory history(&set);
    for (int i = 0; i < kRun; ++i) {
        set.checkOrHold(numbered("r", i, 1.0f), kMargin, BUX_STR("r"));
        history.push_back(numbered("r", i, 1.0f), BUX_STR("r"), true, kLevels);
    }
    EXPECT_TRUE(history.setClimbed(kRun - 1, 0));
    EXPECT_EQ(history.climbedAt(kRun - 1), 0u);
    EXPECT_EQ(history.climbedAt(kRun - 2), kLevels);
    EXPECT_EQ(show(history.statementAt(kRun - 2, BUX_STR("r")).get()), show(numbered("r", kRun - 2, 1.0f)));
    history.clear();
    history.push_back(numbered("r", 0, 1.0f), BUX_STR("r"), true);
    EXPECT_EQ(history.climbedAt(0), 0u);
}

}  // namespace

// Entries appended together lie side by side in one run, read back through the index as they were
// written, whether the first run has to double for them or a new run has to start; a group that
// would span two runs is refused with nothing appended, and the next single entry goes where it
// would have gone.
TEST(EntryRuns, EntriesAppendedTogetherLieSideBySideOrNotAtAll) {
    using Runs = DUVTRuns<uint64_t>;
    constexpr uint32_t kRun = Runs::kPerRun;
    struct Case {
        uint32_t singles;  // entries appended one by one first
        uint32_t together;
        bool fits;
    };
    const Case cases[] = {
        {0, 2, true},          {1, 2, true},  {3, 2, true},  // the first run (2 entries, then 4) doubles for the pair
        {kRun - 2, 2, true},   {kRun, 2, true},   {kRun - 1, 2, false}, {kRun - 1, 1, true},
        {2 * kRun - 3, 3, true}, {2 * kRun - 2, 3, false}, {5, kRun, false}, {kRun, kRun, true},
    };
    for (const Case& c : cases) {
        Runs runs;
        for (uint32_t i = 0; i < c.singles; ++i) *runs.append() = i;
        uint64_t* group = runs.appendTogether(c.together);
        ASSERT_EQ(group != nullptr, c.fits) << c.singles << " then " << c.together;
        EXPECT_EQ(runs.size(), c.singles + (c.fits ? c.together : 0)) << c.singles << " then " << c.together;
        if (group)
            for (uint32_t k = 0; k < c.together; ++k) group[k] = 1000 + k;
        *runs.append() = 7;
        for (uint32_t i = 0; i < c.singles; ++i) ASSERT_EQ(runs[i], i) << c.singles << " then " << c.together;
        for (uint32_t k = 0; c.fits && k < c.together; ++k) EXPECT_EQ(runs[c.singles + k], 1000 + k);
        EXPECT_EQ(runs[runs.size() - 1], 7u);
    }
    // Pairs from an even count, run after run: always side by side.
    Runs pairs;
    for (uint32_t i = 0; i < 5 * kRun; ++i) {
        uint64_t* pair = pairs.appendTogether(2);
        ASSERT_NE(pair, nullptr) << i;
        pair[0] = 2 * i;
        pair[1] = 2 * i + 1;
    }
    for (uint32_t i = 0; i < 10 * kRun; ++i) ASSERT_EQ(pairs[i], i);
}

// Entries given back (the last ones appended, one by one or a whole run's worth, as a history
// that could not spell itself out gives them back) leave their room to the next ones: appended
// again, across the first run's doubling and the runs' ends, every entry reads back where the
// index puts it, and a set swapped with another appends on where the other stopped.
TEST(EntryRuns, EntriesGivenBackLeaveTheirRoomToTheNext) {
    using Runs = DUVTRuns<uint64_t>;
    constexpr uint32_t kRun = Runs::kPerRun;
    struct Case {
        uint32_t appended;
        uint32_t givenBack;
        uint32_t again;  // appended after, one by one; a pair appended together at the end
    };
    const Case cases[] = {
        {1, 1, 6},           {4, 1, 3},           {5, 2, 40},          {kRun, 1, 2},
        {kRun + 1, 1, kRun}, {kRun + 1, 2, 3},    {3 * kRun, kRun, 2 * kRun + 5},
        {2 * kRun + 7, 2 * kRun + 7, 3 * kRun},   {kRun - 1, 0, 1},    {kRun + 5, 5, kRun - 1},
        {10, 10, kRun - 1},
    };
    for (const Case& c : cases) {
        Runs runs;
        for (uint32_t i = 0; i < c.appended; ++i) *runs.append() = i;
        for (uint32_t i = 0; i < c.givenBack; ++i) runs.dropLast();
        uint32_t kept = c.appended - c.givenBack;
        ASSERT_EQ(runs.size(), kept);
        for (uint32_t i = 0; i < c.again; ++i) *runs.append() = 10000 + i;
        uint32_t total = kept + c.again;
        // A pair goes side by side unless it would span two runs (refused, nothing appended).
        uint64_t* pair = runs.appendTogether(2);
        bool spans = total % kRun == kRun - 1;
        ASSERT_EQ(pair == nullptr, spans) << c.appended << " " << c.givenBack << " " << c.again;
        if (pair) {
            pair[0] = 90000;
            pair[1] = 90001;
            total += 2;
        }
        ASSERT_EQ(runs.size(), total);
        for (uint32_t i = 0; i < kept; ++i) ASSERT_EQ(runs[i], i) << c.appended << " " << c.givenBack;
        for (uint32_t i = 0; i < c.again; ++i) ASSERT_EQ(runs[kept + i], 10000 + i) << c.appended << " " << c.givenBack;
        if (pair) {
            EXPECT_EQ(runs[total - 2], 90000u);
            EXPECT_EQ(runs[total - 1], 90001u);
        }
        uint32_t seen = 0;
        runs.forEachRun([&](uint64_t*, uint32_t n) { seen += n; });
        EXPECT_EQ(seen, total);
        // Swapped into a fresh one, the entries append on where they stopped; the fresh one's
        // cursor goes with it.
        Runs other;
        *other.append() = 5;
        other.swap(runs);
        *other.append() = 77;
        *runs.append() = 6;
        ASSERT_EQ(other.size(), total + 1);
        EXPECT_EQ(other[total], 77u);
        for (uint32_t i = 0; i < kept; ++i) ASSERT_EQ(other[i], i);
        ASSERT_EQ(runs.size(), 2u);
        EXPECT_EQ(runs[0], 5u);
        EXPECT_EQ(runs[1], 6u);
    }
}

// A conclusion of the set's label made on a fact's own list (a join's, drawn from its answer)
// holds that fact for as long as the set holds it, checked or held as new, with one term or
// several; a repeat on that list or on equal terms of its own is found, the entry reads back as
// the conclusion, and clearing lets the fact go. One of another label is held whole, as ever.
TEST(ConclusionSet, AConclusionOnAFactsOwnListHoldsThatFact) {
    struct Case {
        const char* terms;  // the fact's terms, as a fact's text
        const char* label;  // the conclusion's label; the set's is "r"
        bool asNew;
        const char* shown;
    };
    const Case cases[] = {
        {"(k1)", "r", false, "r(k1) := 1"},
        {"(k1)", "r", true, "r(k1) := 1"},
        {"(k1, k2)", "r", false, "r(k1, k2) := 1"},
        {"(k1, \"s\", 3)", "r", true, "r(k1, \"s\", 3) := 1"},
        {"(k1)", "q", false, "q(k1) := 1"},
    };
    for (const Case& c : cases) {
        std::string text = std::string("b") + c.terms + " := 0.5";
        DUVCStatement* parsed = fact(text.c_str());
        ASSERT_NE(parsed, nullptr) << text;
        DUVCList* parsedTerms = parsed->terms();
        std::vector<DUVBTerm*> terms;
        for (uint64_t i = 0; i < parsedTerms->count(); ++i) terms.push_back(parsedTerms->fetchAtIndex(i));
        BUXTRef<DUVCStatement> own = BUXTRef<DUVCStatement>::adopt(
            DUVCStatement::newWithLabel_terms_count_andValue(BUX_STR("b"), terms.data(), terms.size(), 0.5f));
        ASSERT_TRUE(own);
        BUXCString* label = std::string(c.label) == "r" ? BUX_STR("r") : BUX_STR("q");
        uint32_t before = own->retainCount();
        {
            DUVTConclusionSet set;
            {
                DUVCStatement* made = DUVCStatement::alloc();
                BUXTRef<DUVCStatement> conclusion =
                    BUXTRef<DUVCStatement>::adopt(made->initWithLabel_terms_andValue(label, own->terms(), 1.0f));
                ASSERT_TRUE(conclusion);
                if (c.asNew)
                    EXPECT_TRUE(set.holdNew(conclusion.get(), BUX_STR("r"))) << c.terms;
                else
                    EXPECT_FALSE(set.checkOrHold(conclusion.get(), kMargin, BUX_STR("r"))) << c.terms;
            }
            // The set's hold alone keeps the fact (through its list or the conclusion kept whole).
            EXPECT_EQ(own->retainCount(), before + 1) << c.terms << " " << c.label;
            EXPECT_EQ(set.count(), 1u);
            EXPECT_EQ(show(set.statementAt(0, BUX_STR("r")).get()), show(fact(c.shown)));
            DUVCStatement* again = DUVCStatement::alloc();
            BUXTRef<DUVCStatement> repeat =
                BUXTRef<DUVCStatement>::adopt(again->initWithLabel_terms_andValue(label, own->terms(), 1.0f));
            EXPECT_TRUE(set.checkOrHold(repeat.get(), kMargin, BUX_STR("r"))) << c.terms;
            std::string equal = std::string(c.label) + c.terms + " := 1";
            EXPECT_TRUE(set.checkOrHold(fact(equal.c_str()), kMargin, BUX_STR("r"))) << equal;
            std::string lower = std::string(c.label) + c.terms + " := 0.5";
            EXPECT_FALSE(set.checkOrHold(fact(lower.c_str()), kMargin, BUX_STR("r"))) << lower;
            EXPECT_EQ(set.count(), 2u);
            EXPECT_EQ(set.indexOf(repeat.get(), BUX_STR("r")), 0);
        }
        EXPECT_EQ(own->retainCount(), before) << c.terms << " " << c.label;
    }
}

// A conclusion made in one block with its own terms (a climbed one, one passed on as it stood)
// is held by its terms where it has one or two of the set's label, so that its block goes once
// its other holders let go: each level of a recursion and each of a question's answers would
// otherwise keep a block for as long as its record lives. With more terms, or of another label,
// the set holds the block itself. Either way the conclusion reads back the same and a repeat is
// found, whichever way it was held.
TEST(ConclusionSet, AConclusionMadeInOneBlockIsHeldByItsTermsWhereItMayBe) {
    struct Case {
        const char* terms;  // as a fact's text
        const char* label;  // the conclusion's; the set's is "r"
        bool blockKept;
    };
    const Case cases[] = {
        {"(k1)", "r", false},
        {"(k1, k2)", "r", false},
        {"(k1, k2, k3)", "r", true},
        {"(k1, k2)", "q", true},
    };
    for (const Case& c : cases) {
        for (bool asNew : {false, true}) {
            std::string text = std::string("b") + c.terms + " := 1";
            DUVCStatement* parsed = fact(text.c_str());
            ASSERT_NE(parsed, nullptr) << text;
            std::vector<DUVBTerm*> terms;
            for (uint64_t i = 0; i < parsed->terms()->count(); ++i) terms.push_back(parsed->terms()->fetchAtIndex(i));
            BUXCString* label = std::string(c.label) == "r" ? BUX_STR("r") : BUX_STR("q");
            BUXTRef<DUVCStatement> made = BUXTRef<DUVCStatement>::adopt(
                DUVCStatement::newWithLabel_terms_count_andValue(label, terms.data(), terms.size(), 1.0f));
            ASSERT_TRUE(made);
            const uint32_t before = made->retainCount();
            DUVTConclusionSet set;
            if (asNew)
                EXPECT_TRUE(set.holdNew(made.get(), BUX_STR("r"))) << c.terms;
            else
                EXPECT_FALSE(set.checkOrHold(made.get(), kMargin, BUX_STR("r"))) << c.terms;
            EXPECT_EQ(made->retainCount(), before + (c.blockKept ? 1 : 0)) << c.terms << " " << c.label << " " << asNew;
            std::string shown = std::string(c.label) + c.terms + " := 1";
            EXPECT_EQ(show(set.statementAt(0, BUX_STR("r")).get()), show(fact(shown.c_str()))) << shown;
            EXPECT_TRUE(set.checkOrHold(fact(shown.c_str()), kMargin, BUX_STR("r"))) << shown;
            EXPECT_EQ(set.indexOf(made.get(), BUX_STR("r")), 0) << shown;
            set.clear();
            EXPECT_EQ(made->retainCount(), before) << shown;
        }
    }
}

// A set of a few conclusions reads them one by one and makes its index only as one more comes:
// whatever the count around that point, and whether each was held as new or checked, every
// conclusion and every value of its fact is found at its entry, a value within the margin is a
// repeat, and neither another value nor another fact is taken for one held.
TEST(ConclusionSet, AFewConclusionsAreFoundAsTheyAreIndexed) {
    BUXCString* label = BUX_STR("r");
    struct Case {
        int count;
        bool asNew;  // every other conclusion held as new, the rest checked
    };
    const Case cases[] = {{1, false}, {2, true}, {7, true}, {8, false}, {8, true}, {9, false},
                          {9, true},  {10, true}, {17, false}, {17, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + (c.asNew ? " held as new by turns" : " checked"));
        DUVTConclusionSet set;
        // Fact i / 2 with two values by turns: 1 for even i, 0.5 for odd.
        auto nth = [](int i) { return numbered("r", i / 2, i % 2 ? 0.5f : 1.0f); };
        for (int i = 0; i < c.count; ++i) {
            if (c.asNew && i % 2)
                ASSERT_TRUE(set.holdNew(nth(i), label)) << i;
            else
                ASSERT_FALSE(set.checkOrHold(nth(i), kMargin, label)) << i;
        }
        ASSERT_EQ(set.count(), static_cast<uint32_t>(c.count));
        for (int i = 0; i < c.count; ++i) {
            ASSERT_EQ(set.indexOf(nth(i), label), i) << i;
            std::vector<uint32_t> found;
            set.forEachEntryOfFact(nth(i), label, [](void* into, uint32_t entry) {
                static_cast<std::vector<uint32_t>*>(into)->push_back(entry);
            }, &found);
            std::sort(found.begin(), found.end());
            std::vector<uint32_t> values = {uint32_t(i / 2 * 2)};
            if (i / 2 * 2 + 1 < c.count) values.push_back(uint32_t(i / 2 * 2 + 1));
            ASSERT_EQ(found, values) << i;
            ASSERT_EQ(set.indexOf(numbered("r", i / 2, 0.75f), label), -1) << i;
        }
        EXPECT_FALSE(set.checkOrHold(numbered("r", c.count, 1.0f), kMargin, label));
        EXPECT_FALSE(set.checkOrHold(numbered("r", 0, 0.25f), kMargin, label));
        for (int i = 0; i < c.count; ++i) {
            ASSERT_TRUE(set.checkOrHold(nth(i), kMargin, label)) << i;
            ASSERT_TRUE(set.checkOrHold(numbered("r", i / 2, (i % 2 ? 0.5f : 1.0f) - 0.00005f), kMargin, label)) << i;
        }
        EXPECT_EQ(set.count(), static_cast<uint32_t>(c.count + 2));
    }
}
