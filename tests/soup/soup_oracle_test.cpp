// The soup against the knowledge base: both hold the same statements, and every query shape
// (numbers of every kind, reals within the epsilon, ranges, variables, lists, functors, frames)
// must find the same statements in both, and a pattern must remove the same ones, with and
// without indexes on either side. The knowledge base's unification is the reference.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "bux/chunk_store.h"
#include "bux/deque.h"
#include "reasoning/knowledge/knowledge_base.h"
#include "reasoning/soup/soup.h"
#include "reasoning/terms/knowledge.h"
#include "soup/soup_support.h"

using namespace souptest;

namespace {

// One label for everything: the soup answers with the query's label, the base with the fact's.
const char* const kFacts[] = {
    "t(a, 2)",          "t(b, 0.1)",          "t(c, 3u)",           "t(d, 3.0)",
    "t(e, -4)",         "t(f, 2.00000005)",   "t(g, <1|5>)",        "t(h, :v)",
    "t(i, [1, 2])",     "t(j, [1, 2.00000005])", "t(k, {x = 1})",   "t(l, f(2))",
    "t(m, \"2\")",      "t(n, tea)",          "t(o, [tea, 3])",     "t(p, f(:w))",
    "t(q, 0.30000001)", "t(r, 7u)",           "t(s, <6|8>)",        "t(u, _)",
    "t(v, 1e10)",       "t(w, f(2.00000001))", "t(x, 10000000000u)", "t(y, {x = 1.00000001})",
    "t(z, 2, extra)",
};

const char* const kQueries[] = {
    "t(:n, <1|5>)",         "t(:n, <2|2>)",        "t(:n, <6|8>)",        "t(:n, 0.10000001)",
    "t(:n, 0.1)",           "t(:n, 0.3)",          "t(:n, 2)",            "t(:n, 2u)",
    "t(:n, 2.0)",           "t(:n, 2.00000002)",   "t(:n, 3)",            "t(:n, 3u)",
    "t(:n, 3.00000001)",    "t(:n, -4.0)",         "t(:n, 7)",            "t(:n, 7.0)",
    "t(:n, 1e10)",          "t(:n, 10000000000)",  "t(:n, [1, 2])",       "t(:n, [1, 2.00000001])",
    "t(:n, [1, :x])",       "t(:n, [tea, 3.0])",   "t(:n, f(2))",         "t(:n, f(2.0))",
    "t(:n, f(:z))",         "t(:n, {x = 1})",      "t(:n, {x = 1.00000002})", "t(:n, \"2\")",
    "t(:n, tea)",           "t(:n, :x)",           "t(a, :x)",            "t(:n, _)",
    "t(:n, 5)",             "t(g, 4)",             "t(h, zed)",           "t(:n, [:h | :t])",
    "t(:n, \\2)",         "t(:n, \\<1|5>)",
};

std::multiset<std::string> printedSet(BUXCObjectDeque* deque) {
    std::multiset<std::string> out;
    for (uint64_t i = 0; deque && i < deque->count(); ++i) out.insert(show(deque->atIndex(i)));
    return out;
}

class SoupOracle : public testing::Test {
protected:
    void SetUp() override {
        soup = BUXTRef<DUVCSoup>::retain(DUVCSoup::soupWithPath(str(folder / "t.soup")));
        ASSERT_TRUE(soup);
        fill();
    }
    // Both stores hold exactly the fixture's statements (the base a fresh knowledge of them).
    void fill() {
        soup->wipeout();
        ASSERT_EQ(soup->count(), 0u);
        base = BUXTRef<DUVCKnowledgeBase>::adopt(DUVCKnowledgeBase::alloc()->init());
        ASSERT_TRUE(base);
        DUVCKnowledge* knowledge = DUVCKnowledge::knowledgeWithLabel(str("t"));
        for (const char* text : kFacts) {
            ASSERT_TRUE(soup->assert_(fact(text))) << text;
            knowledge->statements()->append(fact(text));
        }
        ASSERT_TRUE(base->append(knowledge));
    }
    std::multiset<std::string> soupAnswers(const char* text) {
        BUXCObjectDeque* found = BUXCObjectDeque::deque();
        EXPECT_TRUE(soup->collect_withSubstrate_into(goal(text), nullptr, found));
        return printedSet(found);
    }
    std::multiset<std::string> baseAnswers(const char* text) {
        BUXCObjectDeque* found = BUXCObjectDeque::deque();
        base->collectAllMatchingStatements_with(found, goal(text));
        return printedSet(found);
    }
    std::multiset<std::string> everything(bool fromSoup) {
        return fromSoup ? soupAnswers("t(:a, :b)") : baseAnswers("t(:a, :b)");
    }

    TempFolder folder;
    BUXTRef<DUVCSoup> soup;
    BUXTRef<DUVCKnowledgeBase> base;
};

}  // namespace

// Every query shape finds the same statements in the soup as in the knowledge base, whichever of
// them is indexed; the statements asserted while an index exists are found alike.
TEST_F(SoupOracle, QueriesFindWhatTheKnowledgeBaseFinds) {
    std::vector<std::multiset<std::string>> expected;
    for (const char* q : kQueries) expected.push_back(baseAnswers(q));
    // The fixture's point: the shapes that only unification finds.
    EXPECT_EQ(expected[3], (std::multiset<std::string>{"t(b, 0.100000) := 1.00", "t(h, :v) := 1.00",
                                                       "t(u, _) := 1.00"}));
    for (int pass = 0; pass < 4; ++pass) {
        SCOPED_TRACE(pass == 0 ? "plain" : pass == 1 ? "soup indexed on 1" : pass == 2 ? "soup indexed on 0 and 1, reopened" : "base catalogued on 1");
        if (pass == 1) {
            ASSERT_TRUE(soup->createIndexWith(1));
        }
        if (pass == 2) {
            ASSERT_TRUE(soup->createIndexWith(0));
            soup = nullptr;
            soup = BUXTRef<DUVCSoup>::retain(DUVCSoup::soupWithPath(str(folder / "t.soup")));
            ASSERT_TRUE(soup);
        }
        if (pass == 3) {
            ASSERT_TRUE(base->createIndexWith(1));
        }
        for (size_t i = 0; i < std::size(kQueries); ++i) {
            EXPECT_EQ(soupAnswers(kQueries[i]), expected[i]) << kQueries[i];
            EXPECT_EQ(baseAnswers(kQueries[i]), expected[i]) << kQueries[i];
        }
    }
    // Statements that come while the indexes exist, and go again.
    const char* late[] = {"t(aa, 2.00000003)", "t(ab, <0|9>)", "t(ac, [1, 1.99999999])", "t(ad, 4)"};
    for (const char* text : late) {
        ASSERT_TRUE(soup->assert_(fact(text)));
        ASSERT_TRUE(base->assert_(fact(text)));
    }
    for (const char* q : kQueries) EXPECT_EQ(soupAnswers(q), baseAnswers(q)) << q;
    for (const char* text : late) {
        ASSERT_TRUE(soup->repeal(fact(text))) << text;
        ASSERT_TRUE(base->repeal(fact(text))) << text;
    }
    for (size_t i = 0; i < std::size(kQueries); ++i) EXPECT_EQ(soupAnswers(kQueries[i]), expected[i]) << kQueries[i];
    EXPECT_TRUE(soup->validate());
}

// A pattern removes from the soup exactly what it removes from the knowledge base.
TEST_F(SoupOracle, PatternsRemoveWhatTheKnowledgeBaseRemoves) {
    for (bool indexed : {false, true}) {
        for (const char* q : kQueries) {
            DUVCStatement* pattern = fact(q);
            if (pattern->isFinal()) continue;  // a final statement is repealed by sameness
            SCOPED_TRACE(std::string(q) + (indexed ? " (indexed)" : ""));
            fill();
            if (indexed) {
                ASSERT_TRUE(soup->createIndexWith(1));
            }
            ASSERT_TRUE(soup->wipeout_withSubstrate(goal(q), nullptr));
            base->repeal(pattern);
            EXPECT_EQ(everything(true), everything(false));
            EXPECT_EQ(soup->count(), base->countStatements());
            EXPECT_TRUE(soup->validate());
        }
    }
}

// Indexes made by an earlier build put every final term that is not a range in the value trees,
// where a query of another hash never looks. Opening a file whose header does not name the
// current rule rebuilds its indexes from the statements. Here the file's side tree is forged
// empty and its rule word cleared, as such a file would have them.
TEST_F(SoupOracle, IndexesOfAnEarlierRuleAreRebuiltWhenOpened) {
    const std::string path = folder / "t.soup";
    ASSERT_TRUE(soup->createIndexWith(1));
    const std::multiset<std::string> twos = baseAnswers("t(:n, 2)");
    ASSERT_EQ(soupAnswers("t(:n, 2)"), twos);
    ASSERT_EQ(soup->record()->mHeader._Reserved[2], 1u);
    const uint32_t side = soup->record()->mHeader._Reserved[0];
    ASSERT_NE(side, 0u);
    soup = nullptr;
    {
        BUXCChunkStore* store = BUXCChunkStore::storeWithPath_andBlockSize(str(path), kDUVSoupBlockPayload);
        ASSERT_NE(store, nullptr);
        uint32_t header[7];
        ASSERT_EQ(store->fetch_bytes_length(1, header, sizeof header), sizeof header);
        header[6] = 0;
        ASSERT_EQ(store->store_bytes_length(1, header, sizeof header), sizeof header);
        const uint32_t empty[6] = {side, 0, 0, 0, 0, 0};
        ASSERT_EQ(store->store_bytes_length(side, empty, sizeof empty), sizeof empty);
    }
    soup = BUXTRef<DUVCSoup>::retain(DUVCSoup::soupWithPath(str(path)));
    ASSERT_TRUE(soup);
    EXPECT_TRUE(soup->isValid());
    EXPECT_EQ(soup->record()->mHeader._Reserved[2], 1u);
    EXPECT_EQ(soup->record()->mHeader._Reserved[1], 0u);  // not left busy
    for (const char* q : kQueries) EXPECT_EQ(soupAnswers(q), baseAnswers(q)) << q;
    EXPECT_TRUE(soup->validate());
}
