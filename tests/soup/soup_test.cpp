// The soup statement store: file layout, asserting, repealing, queries with and without indexes,
// wiping out, optimizing, validating, statistics, and files that are damaged or not soups.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "bux/chunk_store.h"
#include "bux/deque.h"
#include "bux/log.h"
#include "reasoning/soup/soup.h"
#include "soup/soup_support.h"

using namespace souptest;

namespace {

// Reads the file as raw bytes so that two calls can be compared to show that nothing was written
// in between. A file that cannot be opened comes back as an empty string rather than as an error.
std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Asks for `words` 32-bit words and trims the vector to what the store returned, so a chunk
// shorter than expected fails a comparison by its length instead of passing with zeros at the end.
std::vector<uint32_t> chunkWords(BUXCChunkStore* store, uint32_t chunk, uint32_t words) {
    std::vector<uint32_t> out(words);
    const uint32_t got = store->fetch_bytes_length(chunk, out.data(), words * 4);
    out.resize(got / 4);
    return out;
}

// The callback's result tells the store whether to go on. It is the incremented count compared
// with zero, so it stays true and the walk reaches the end.
uint32_t chunkCount(BUXCChunkStore* store) {
    uint32_t n = 0;
    store->iterateAllWithFunction_context(
        [](BUXCChunkStore*, const BUXTChunkInfo*, void* c) { return ++*static_cast<uint32_t*>(c) > 0; }, &n);
    return n;
}

// Kept at file scope because the log route is a plain function with no context argument. The lines
// outlive a test, so each user clears them before setting the route.
std::vector<std::string> lines;
bool captureLog(const char* line) {
    lines.push_back(line);
    return true;
}

class Soup : public testing::Test {
protected:
    // A fatal failure in here makes gtest skip the test body, so the tests may use `soup` without
    // checking it first.
    void SetUp() override { open(); }
    void open() {
        soup = BUXTRef<DUVCSoup>::retain(DUVCSoup::soupWithPath(str(path)));
        ASSERT_TRUE(soup);
    }
    // Drops the held reference before opening again, so what the test sees next comes through a
    // new soupWithPath call on the same path.
    void reopen() {
        soup = nullptr;
        open();
    }
    // The call to assert_ stands on the left of &&, so every fact is tried even after one has
    // failed; with the operands swapped, the first failure would skip the rest.
    bool assertAll(std::initializer_list<const char*> facts) {
        bool all = true;
        for (const char* text : facts) all = soup->assert_(fact(text)) && all;
        return all;
    }
    // What a query finds, printed, in the order found.
    std::vector<std::string> query(const char* text) {
        // A failed collect is reported through EXPECT, so an empty result in a passing test means
        // that the query ran and matched nothing.
        BUXCObjectDeque* found = BUXCObjectDeque::deque();
        EXPECT_TRUE(soup->collect_withSubstrate_into(goal(text), nullptr, found));
        std::vector<std::string> out;
        for (uint64_t i = 0; i < found->count(); ++i) out.push_back(show(found->atIndex(i)));
        return out;
    }
    // For results whose order does not matter. Being a multiset, it still counts repeats, so a
    // statement found twice does not pass for one found once.
    std::multiset<std::string> querySet(const char* text) {
        const std::vector<std::string> v = query(text);
        return {v.begin(), v.end()};
    }

    // The order of these members matters: path is built from folder, and soup, declared last, is
    // destroyed first, so the reference is gone before the folder is.
    TempFolder folder;
    std::string path = folder / "facts.soup";
    BUXTRef<DUVCSoup> soup;
};

}  // namespace

TEST_F(Soup, ANewFileHoldsTheHeaderAndTwoEmptyTrees) {
    EXPECT_TRUE(soup->isValid());
    EXPECT_EQ(soup->count(), 0u);
    // The soup is let go before its file is opened directly as a chunk store; the tests that edit
    // the file by hand do the same.
    soup = nullptr;
    BUXCChunkStore* store = BUXCChunkStore::storeWithPath_andBlockSize(str(path), kDUVSoupBlockPayload);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->blockSize(), 48u);
    // Words 2 and 3 of the header hold the chunk numbers of the statement tree and the index tree,
    // here 2 and 3. Later tests edit this layout by position: word 0 is the version and word 5 the
    // busy mark.
    EXPECT_EQ(chunkWords(store, 1, 7), (std::vector<uint32_t>{1, 0, 2, 3, 0, 0, 0}));
    // A tree record starts with its own chunk number. The remaining words are zero while it is
    // empty; word 4 is the root.
    EXPECT_EQ(chunkWords(store, 2, 6), (std::vector<uint32_t>{2, 0, 0, 0, 0, 0}));
    EXPECT_EQ(chunkWords(store, 3, 6), (std::vector<uint32_t>{3, 0, 0, 0, 0, 0}));
    EXPECT_EQ(chunkCount(store), 3u);
}

TEST_F(Soup, StatementsPersistAndQueriesUnify) {
    ASSERT_TRUE(assertAll({"likes(ann, bob) := 0.5", "likes(ann, cid)", "likes(bob, ann) := 0.25",
                           "likes(cid, [1, 2], f(:x))"}));
    EXPECT_EQ(soup->count(), 4u);
    reopen();
    EXPECT_EQ(soup->count(), 4u);
    // The label takes no part in matching, and results are printed under the query's label:
    // likes(ann, bob) comes back as q(ann, bob). A fact written without a truth value has 1.00.
    EXPECT_EQ(querySet("q(ann, :who)"), (std::multiset<std::string>{"q(ann, bob) := 0.50", "q(ann, cid) := 1.00"}));
    EXPECT_EQ(querySet("likes(:a, ann)"), (std::multiset<std::string>{"likes(bob, ann) := 0.25"}));
    // The variable in the stored statement matches the 3 of the query, but the result is the
    // statement as stored, still showing :x and not the value it was matched with.
    EXPECT_EQ(querySet("likes(cid, [1, :n], f(3))"), (std::multiset<std::string>{"likes(cid, [1, 2], f(:x)) := 1.00"}));
    EXPECT_TRUE(query("likes(ann)").empty());          // another term count
    EXPECT_TRUE(query("likes(zed, :w)").empty());
    EXPECT_EQ(query("likes(:a, :a)").size(), 0u);      // one variable twice
    // Three and not four, because likes(cid, [1, 2], f(:x)) has three terms.
    EXPECT_EQ(query("likes(:a, :b)").size(), 3u);
}

TEST_F(Soup, ResultsComeInAscendingStatementHash) {
    for (int i = 0; i < 40; ++i) {
        // The second term is i % 3, so n(:x, 1) matches i = 1, 4, ..., 37, which makes 13
        // statements.
        const std::string text = "n(" + std::to_string(i) + ", " + std::to_string(i % 3) + ")";
        ASSERT_TRUE(soup->assert_(fact(text.c_str())));
    }
    // The first round scans without an index and the second goes through one built over statements
    // already present. Both must give the same strictly ascending order, so callers need not know
    // whether an index exists.
    for (bool indexed : {false, true}) {
        if (indexed) {
            ASSERT_TRUE(soup->createIndexWith(1));
        }
        BUXCObjectDeque* found = BUXCObjectDeque::deque();
        ASSERT_TRUE(soup->collect_withSubstrate_into(goal("n(:x, 1)"), nullptr, found));
        ASSERT_EQ(found->count(), 13u);
        for (uint64_t i = 1; i < found->count(); ++i)
            EXPECT_LT(static_cast<DUVCStatement*>(found->atIndex(i - 1))->hashCode(),
                      static_cast<DUVCStatement*>(found->atIndex(i))->hashCode());
    }
}

TEST_F(Soup, AssertKeepsTheFirstTruthAndSameHashStatementsBothStay) {
    ASSERT_TRUE(soup->assert_(fact("p(ann) := 0.3")));
    // Asserting a statement that is already there succeeds but changes nothing: the count stays 1
    // and the truth stays 0.30.
    ASSERT_TRUE(soup->assert_(fact("p(ann) := 0.9")));
    EXPECT_EQ(soup->count(), 1u);
    EXPECT_EQ(query("p(:x)"), std::vector<std::string>{"p(ann) := 0.30"});
    // A symbol and a string of one text hash alike: two statements, one hash, both kept.
    DUVCStatement* text = fact("p(\"ann\") := 0.7");
    // The rest of the test depends on this collision, so it is checked before anything is built on
    // it.
    ASSERT_EQ(text->hashCode(), fact("p(ann)")->hashCode());
    ASSERT_TRUE(soup->assert_(text));
    EXPECT_EQ(soup->count(), 2u);
    EXPECT_EQ(querySet("p(:x)"), (std::multiset<std::string>{"p(ann) := 0.30", "p(\"ann\") := 0.70"}));
    // Equal hashes are not enough for a match: the terms themselves are compared, so the string
    // does not find the symbol.
    EXPECT_EQ(query("p(\"ann\")"), std::vector<std::string>{"p(\"ann\") := 0.70"});
    // Repealing one leaves the other.
    ASSERT_TRUE(soup->repeal(fact("p(ann)")));
    EXPECT_EQ(query("p(:x)"), std::vector<std::string>{"p(\"ann\") := 0.70"});
    // Repeal fails although a statement with the same hash is still stored, so it too compares
    // terms. It does not compare truth: the earlier repeal passed 1.00 and removed the statement
    // held at 0.30.
    EXPECT_FALSE(soup->repeal(fact("p(ann)")));
    ASSERT_TRUE(soup->repeal(text));
    EXPECT_EQ(soup->count(), 0u);
}

TEST_F(Soup, LabelsAreNotStored) {
    ASSERT_TRUE(assertAll({"a(1, 2) := 0.5", "b(1, 2) := 0.6"}));
    EXPECT_EQ(soup->count(), 2u);
    // Both statements have the terms 1 and 2 and are still counted as two, so the label does tell
    // statements apart when they are asserted. It cannot be read back, which is why both come out
    // as z.
    EXPECT_EQ(querySet("z(1, :y)"), (std::multiset<std::string>{"z(1, 2) := 0.50", "z(1, 2) := 0.60"}));
}

TEST_F(Soup, StatementsWithoutTermsAndAncillaryFrames) {
    ASSERT_TRUE(soup->assert_(fact("ready() := 0.4")));
    EXPECT_EQ(query("ready()"), std::vector<std::string>{"ready() := 0.40"});
    DUVCStatement* withFrame = fact("w(1)");
    withFrame->ancillary()->store_forString(term("x"), str("k"));
    // Without this check the last expectation would also pass if the frame had never been attached
    // to the statement.
    ASSERT_TRUE(withFrame->hasAncillary());
    ASSERT_TRUE(soup->assert_(withFrame));
    BUXCObjectDeque* found = BUXCObjectDeque::deque();
    ASSERT_TRUE(soup->collect_withSubstrate_into(goal("w(:n)"), nullptr, found));
    ASSERT_EQ(found->count(), 1u);
    EXPECT_FALSE(static_cast<DUVCStatement*>(found->atIndex(0))->hasAncillary());
}

TEST_F(Soup, StatementsWithoutAnImageAreRefusedWhole) {
    ASSERT_TRUE(soup->assert_(fact("g(1)")));
    const std::string before = fileBytes(path);
    // The guid comes last, after two terms that can be stored, so the refusal has to cover a
    // statement that is partly good.
    DUVBTerm* terms[] = {term("1"), term("two"), DUVCGuid::staticGuid()};
    DUVCStatement* guid = DUVCStatement::statementWithLabel_terms_andValue(str("g"), DUVCList::listWithTerms_length(terms, 3), 1);
    EXPECT_FALSE(soup->assert_(guid));
    EXPECT_EQ(soup->count(), 1u);
    // The bytes are compared after compacting, with a copy taken before the refused assert, so
    // neither step may leave a trace in the file.
    soup->compact();
    EXPECT_EQ(fileBytes(path), before);
}

TEST_F(Soup, CallbackSeesEachMatchAndCanStop) {
    ASSERT_TRUE(assertAll({"c(1)", "c(2)", "c(3)", "c(4)"}));
    struct Seen {
        std::vector<std::string> shown;
    } seen;
    // Returns true after the first match (1 < 2) and false after the second (2 < 2). Stopping this
    // way is not a failure: collect still returns true, with two of the four matches seen.
    auto first2 = [](DUVCPredicate* predicate, DUVCStatement* statement, void* context) {
        Seen* s = static_cast<Seen*>(context);
        s->shown.push_back(std::string(predicate->label()->chars()) + ":" + show(statement));
        return s->shown.size() < 2;
    };
    EXPECT_TRUE(soup->collect_withSubstrate_callback_andContext(goal("c(:n)"), nullptr, first2, &seen));
    EXPECT_EQ(seen.shown.size(), 2u);
    EXPECT_EQ(seen.shown[0].substr(0, 2), "c:");
}

// A fixture of statements whose terms at position 1 are plain values, variables, ranges and
// compound terms, queried with and without indexes: every index must give the same answers.
TEST_F(Soup, IndexesNeverChangeAnswers) {
    // Terms at position 1 that are not plain values can match many queries, so an index on that
    // position must offer them beside the exact value. t(i, 1) has only two terms and tests that
    // the term count still separates statements.
    ASSERT_TRUE(assertAll({"t(a, 1, x)", "t(b, 1, y)", "t(c, 2, x)", "t(d, :any, x)", "t(e, <0|5>, y)",
                           "t(f, \"1\", z)", "t(g, [1, 2], x)", "t(h, f(:q), y)", "t(i, 1)", "t(j, {}, x)",
                           "t(k, \\:v, x)", "t(l, _, z)"}));
    const char* queries[] = {"t(:n, 1, :o)", "t(:n, 2, x)", "t(:n, 7, :o)", "t(:n, \"1\", :o)",
                             "t(:n, [1, 2], :o)", "t(:n, f(3), :o)", "t(:n, :m, x)", "t(a, :m, :o)",
                             "t(:n, <1|3>, :o)", "t(:n, {}, :o)", "t(:n, 1)", "t(:n, 1, y)"};
    std::vector<std::multiset<std::string>> plain;
    // The answers are taken before any index exists and serve as the reference for every later
    // comparison.
    for (const char* q : queries) plain.push_back(querySet(q));
    // a and b, then d (variable), e (range), k (escaped variable) and l (wildcard).
    EXPECT_EQ(plain[0].size(), 6u);
    // Positions count from zero. No statement here has a term at position 5, so that index covers
    // nothing and must still lose no answers. The indexes pile up: by the last round all four
    // exist together.
    for (uint32_t position : {1u, 0u, 2u, 5u}) {
        SCOPED_TRACE(position);
        ASSERT_TRUE(soup->createIndexWith(position));
        for (size_t i = 0; i < std::size(queries); ++i) EXPECT_EQ(querySet(queries[i]), plain[i]) << queries[i];
        // Statements asserted and repealed while the index exists keep to it as well.
        const size_t before = querySet("t(:n, 1, x)").size();
        ASSERT_TRUE(soup->assert_(fact("t(m, :late, x)")));
        ASSERT_TRUE(soup->assert_(fact("t(n, 1, x)")));
        EXPECT_EQ(querySet("t(:n, 1, x)").size(), before + 2);
        ASSERT_TRUE(soup->repeal(fact("t(m, :late, x)")));
        ASSERT_TRUE(soup->repeal(fact("t(n, 1, x)")));
        for (size_t i = 0; i < std::size(queries); ++i) EXPECT_EQ(querySet(queries[i]), plain[i]) << queries[i];
        // The same answers must come from the index as it was written to the file, not only from
        // the state in memory.
        reopen();
        for (size_t i = 0; i < std::size(queries); ++i) EXPECT_EQ(querySet(queries[i]), plain[i]) << queries[i];
    }
    EXPECT_EQ(soup->countIndexes(), 4u);
    uint32_t positions[4];
    // The caller supplies the array, which needs room for as many entries as countIndexes reports.
    // Positions come back in ascending order, whatever order the indexes were created in.
    EXPECT_EQ(soup->listIndexes(positions), 4u);
    EXPECT_EQ(std::vector<uint32_t>(positions, positions + 4), (std::vector<uint32_t>{0, 1, 2, 5}));
    soup->optimize();
    EXPECT_TRUE(soup->validate());
    for (size_t i = 0; i < std::size(queries); ++i) EXPECT_EQ(querySet(queries[i]), plain[i]) << queries[i];
    // The indexes go one by one, and the last comparison shows that deleting them took no
    // statements along.
    for (uint32_t position : {1u, 0u, 2u, 5u}) ASSERT_TRUE(soup->deleteIndexWith(position));
    EXPECT_EQ(soup->countIndexes(), 0u);
    for (size_t i = 0; i < std::size(queries); ++i) EXPECT_EQ(querySet(queries[i]), plain[i]) << queries[i];
}

TEST_F(Soup, IndexOperationsAreIdempotentAndLogDeletions) {
    ASSERT_TRUE(assertAll({"r(1, a)", "r(2, a)", "r(3, b)", "r(4)"}));
    ASSERT_TRUE(soup->createIndexWith(1));
    // Creating an index that exists succeeds without adding a second one, and deleting one that
    // does not exist, as with position 0 below, succeeds as well.
    ASSERT_TRUE(soup->createIndexWith(1));
    EXPECT_TRUE(soup->isIndexedWith(1));
    EXPECT_FALSE(soup->isIndexedWith(0));
    EXPECT_EQ(soup->countIndexes(), 1u);
    EXPECT_TRUE(soup->deleteIndexWith(0));
    EXPECT_EQ(soup->countIndexes(), 1u);
    lines.clear();
    BUXFLogSetRoute(captureLog);
    EXPECT_TRUE(soup->deleteIndexWith(1));
    // The route is reset before the next ASSERT, which returns from the test on failure and would
    // otherwise leave captureLog installed for later tests.
    BUXFLogSetRoute(nullptr);
    // r(1, a) and r(2, a) share one value tree, and r(4) has no term at position 1, so four
    // statements give two lines.
    ASSERT_EQ(lines.size(), 2u);  // one line per value: a and b
    char expected[32];
    // The log names a value by the hash of its term in hexadecimal, so the expected text is built
    // from the term instead of being written out.
    snprintf(expected, sizeof expected, "deleted tree for %x", term("a")->hashCode());
    EXPECT_NE(lines[0].find(expected), std::string::npos) << lines[0];
    EXPECT_EQ(soup->countIndexes(), 0u);
}

TEST_F(Soup, EmptiedValuesStayAndTheSoupStillValidates) {
    ASSERT_TRUE(soup->createIndexWith(0));
    ASSERT_TRUE(assertAll({"v(x, 1)", "v(y, 2)"}));
    // This was the only statement under x in the index. Queries for x must then find nothing,
    // validation must accept the state, and y must be unaffected.
    ASSERT_TRUE(soup->repeal(fact("v(x, 1)")));
    EXPECT_TRUE(query("v(x, :n)").empty());
    EXPECT_TRUE(soup->validate());
    EXPECT_EQ(query("v(y, :n)"), std::vector<std::string>{"v(y, 2) := 1.00"});
}

TEST_F(Soup, WipeoutByPatternAndEverything) {
    ASSERT_TRUE(soup->createIndexWith(0));
    ASSERT_TRUE(assertAll({"w(a, 1)", "w(a, 2)", "w(b, 1)", "w(c, :v)", "w(d)"}));
    ASSERT_TRUE(soup->wipeout_withSubstrate(goal("w(a, :n)"), nullptr));
    // w(d) is still stored but does not show, since it has one term and the query has two.
    EXPECT_EQ(querySet("w(:x, :y)"), (std::multiset<std::string>{"w(b, 1) := 1.00", "w(c, :v) := 1.00"}));
    ASSERT_TRUE(soup->wipeout_withSubstrate(goal("w(:x, 1)"), nullptr));  // b and the variable c
    // The statement left is w(d), the only one that neither pattern could match.
    EXPECT_EQ(soup->count(), 1u);
    EXPECT_TRUE(query("w(c, 5)").empty());
    EXPECT_TRUE(soup->validate());
    // Without a pattern, wiping out removes the indexes as well as the statements; the wipeouts by
    // pattern above leave the index in place.
    soup->wipeout();
    EXPECT_TRUE(soup->isValid());
    EXPECT_EQ(soup->count(), 0u);
    EXPECT_EQ(soup->countIndexes(), 0u);
    // The emptied soup must take new statements and keep them in the file, not merely look empty
    // in memory.
    ASSERT_TRUE(soup->assert_(fact("w(e, 1)")));
    reopen();
    EXPECT_EQ(query("w(:x, :y)"), std::vector<std::string>{"w(e, 1) := 1.00"});
}

TEST_F(Soup, OptimizeKeepsEverythingAndStatsCount) {
    ASSERT_TRUE(soup->assert_(fact("o(1)")));
    const std::string one = fileBytes(path);
    soup->optimize();  // one statement, no index: nothing changes
    EXPECT_EQ(fileBytes(path), one);
    ASSERT_TRUE(soup->createIndexWith(0));
    // Adds 298 statements for i = 2 to 299, which with o(1) makes the 299 counted below. Those
    // with i % 50 equal to 7 are 7, 57, 107, 157, 207 and 257, hence the six matches.
    for (int i = 2; i < 300; ++i) ASSERT_TRUE(soup->assert_(fact(("o(" + std::to_string(i % 50) + ", " + std::to_string(i) + ")").c_str())));
    const std::multiset<std::string> before = querySet("o(7, :n)");
    soup->optimize();
    EXPECT_TRUE(soup->isValid());
    EXPECT_TRUE(soup->validate());
    EXPECT_EQ(querySet("o(7, :n)"), before);
    EXPECT_EQ(before.size(), 6u);
    DUVTSoupStats stats;
    soup->getStats(&stats);
    EXPECT_EQ(stats.mStatements, 299u);
    EXPECT_EQ(stats.mIndexes, 1u);
    // The bound is 1495 blocks, which asks for more than five blocks per statement on average.
    EXPECT_GT(stats.mBlocks, 299u * 5);
    EXPECT_GT(stats.mUsage, 0.9f);
}

TEST_F(Soup, AFailingIndexUndoesTheAssert) {
    ASSERT_TRUE(soup->createIndexWith(0));
    ASSERT_TRUE(soup->assert_(fact("k(a)")));
    // Point the index at a value tree that cannot be read.
    const DUVTSoupPrivate* record = soup->record();
    DUVTSoupNode index;
    // With a single index, the root of the index tree is that index's node, and its data field
    // holds the chunk number of its value tree. The cast is needed because record() gives a const
    // pointer while the node functions take a mutable one.
    ASSERT_TRUE(DUVFSoupReadNode(const_cast<DUVTSoupPrivate*>(record), record->mITree.mRoot, &index));
    const uint32_t good = index.data;
    index.data = 9999;
    ASSERT_TRUE(DUVFSoupStoreNode(const_cast<DUVTSoupPrivate*>(record), &index));
    EXPECT_FALSE(soup->assert_(fact("k(b)")));
    // The count is back at 1, so a statement that one of the indexes cannot take is not kept in
    // the statement tree either.
    EXPECT_EQ(soup->count(), 1u);
    // The old link is written back before querying, so what follows shows the state left by the
    // failed assert and not the damage made by hand.
    index.data = good;
    ASSERT_TRUE(DUVFSoupStoreNode(const_cast<DUVTSoupPrivate*>(record), &index));
    EXPECT_EQ(query("k(:x)"), std::vector<std::string>{"k(a) := 1.00"});
    EXPECT_TRUE(soup->assert_(fact("k(b)")));
}

TEST_F(Soup, AnInvalidSoupRefusesWork) {
    ASSERT_TRUE(soup->createIndexWith(0));
    ASSERT_TRUE(soup->assert_(fact("i(a)")));
    soup = nullptr;
    {
        // Give the statement tree nodes but no root.
        BUXCChunkStore* store = BUXCChunkStore::storeWithPath_andBlockSize(str(path), kDUVSoupBlockPayload);
        ASSERT_NE(store, nullptr);
        std::vector<uint32_t> tree = chunkWords(store, 2, 6);
        // Only the root is cleared. The record still claims a statement, and this contradiction is
        // what validation has to notice.
        tree[4] = 0;
        ASSERT_EQ(store->store_bytes_length(2, tree.data(), 24), 24u);
    }
    // Opening succeeds, since the header and both tree records can still be read; it is validate()
    // that returns false.
    open();
    EXPECT_FALSE(soup->validate());
    EXPECT_FALSE(soup->isValid());
    uint32_t positions[4];
    // One index was created above, yet none is listed while the soup is invalid.
    EXPECT_EQ(soup->listIndexes(positions), 0u);
    EXPECT_FALSE(soup->assert_(fact("i(b)")));
    EXPECT_FALSE(soup->repeal(fact("i(a)")));
    EXPECT_FALSE(soup->collect_withSubstrate_into(goal("i(:x)"), nullptr, BUXCObjectDeque::deque()));
    EXPECT_FALSE(soup->createIndexWith(1));
    // The count can still be read and keeps its old value, so none of the refused calls changed
    // it.
    EXPECT_EQ(soup->count(), 1u);
    soup->wipeout();  // starts afresh
    EXPECT_TRUE(soup->isValid());
}

TEST_F(Soup, FilesThatAreNotSoupsAreNeverWritten) {
    soup = nullptr;
    const std::string text = folder / "notes.txt";
    { std::ofstream(text) << "not a soup at all\n"; }
    const std::string small = folder / "tiny";
    { std::ofstream(small) << "ab"; }
    // Bytes that begin the magic without holding all of it.
    const std::string start = folder / "start";
    { std::ofstream(start) << "SkB"; }
    // Each file must be refused and also keep its bytes, because opening a path that holds no soup
    // must not turn someone's file into one.
    for (const std::string& p : {text, small, start}) {
        const std::string before = fileBytes(p);
        EXPECT_EQ(DUVCSoup::soupWithPath(str(p)), nullptr) << p;
        EXPECT_EQ(fileBytes(p), before);
    }
    // A chunk store of other content is not a soup either.
    const std::string other = folder / "other.store";
    {
        // Uses the block size of a soup, so the file opens as a chunk store and has to be told
        // apart by what its chunks hold.
        BUXCChunkStore* store = BUXCChunkStore::storeWithPath_andBlockSize(str(other), kDUVSoupBlockPayload);
        for (int i = 0; i < 5; ++i) {
            const uint32_t id = store->allotWithCapacity(10);
            store->store_bytes_length(id, "0123456789", 10);
        }
    }
    const std::string before = fileBytes(other);
    EXPECT_EQ(DUVCSoup::soupWithPath(str(other)), nullptr);
    EXPECT_EQ(fileBytes(other), before);
    // A folder is not a file.
    EXPECT_EQ(DUVCSoup::soupWithPath(str(folder / "")), nullptr);
}

TEST_F(Soup, UnreadableTreesAreLoggedAndAnotherVersionOpens) {
    ASSERT_TRUE(soup->assert_(fact("h(1)")));
    soup = nullptr;
    {
        BUXCChunkStore* store = BUXCChunkStore::storeWithPath_andBlockSize(str(path), kDUVSoupBlockPayload);
        std::vector<uint32_t> header = chunkWords(store, 1, 7);
        // The version word alone does not keep a soup from opening; the statement stored before
        // must still be found.
        header[0] = 7;  // another version
        ASSERT_EQ(store->store_bytes_length(1, header.data(), 28), 28u);
    }
    open();
    EXPECT_EQ(query("h(:x)"), std::vector<std::string>{"h(1) := 1.00"});
    soup = nullptr;
    {
        BUXCChunkStore* store = BUXCChunkStore::storeWithPath_andBlockSize(str(path), kDUVSoupBlockPayload);
        std::vector<uint32_t> header = chunkWords(store, 1, 7);
        // Word 2 is the chunk number of the statement tree. The header itself stays readable, so
        // the failure comes when the trees are fetched.
        header[2] = 4242;
        ASSERT_EQ(store->store_bytes_length(1, header.data(), 28), 28u);
    }
    lines.clear();
    BUXFLogSetRoute(captureLog);
    EXPECT_EQ(DUVCSoup::soupWithPath(str(path)), nullptr);
    BUXFLogSetRoute(nullptr);
    ASSERT_EQ(lines.size(), 1u);
    // The message gives both tree numbers, the altered 4242 and the untouched 3. The text is
    // matched letter for letter, spelling included, so it must change together with the logged
    // message.
    EXPECT_NE(lines[0].find("failed to retreive the trees 4242 3"), std::string::npos) << lines[0];
}

// A file left busy with a broken list (as an operation cut short leaves it) is repaired when
// opened: every statement stays, the indexes answer alike, leftovers are erased.
TEST_F(Soup, ABusyFileIsRepairedWhenOpened) {
    ASSERT_TRUE(soup->createIndexWith(0));
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(soup->assert_(fact(("b(" + std::to_string(i % 4) + ", " + std::to_string(i) + ")").c_str())));
    const std::multiset<std::string> all = querySet("b(:x, :y)");
    // The first term is i % 4, so this holds the seven statements with i = 2, 6, ..., 26. It tests
    // the repaired index, while `all` tests the full set.
    const std::multiset<std::string> twos = querySet("b(2, :y)");
    // The chunk count and the head are read while the soup is open and undamaged, since the edits
    // below need the head and the last checks need the count.
    const uint32_t chunks = chunkCount(const_cast<BUXCChunkStore*>(soup->record()->mStore));
    const uint32_t head = soup->record()->mSTree.mHead;
    soup = nullptr;
    {
        BUXCChunkStore* store = BUXCChunkStore::storeWithPath_andBlockSize(str(path), kDUVSoupBlockPayload);
        std::vector<uint32_t> header = chunkWords(store, 1, 7);
        header[5] = 1;  // busy
        ASSERT_EQ(store->store_bytes_length(1, header.data(), 28), 28u);
        // The head's next link lost, and a stray chunk written.
        std::vector<uint32_t> node = chunkWords(store, head, 8);
        // With this link at zero, a walk from the head ends after one node of thirty, so a repair
        // that trusted the list would lose the other statements.
        node[7] = 0;
        ASSERT_EQ(store->store_bytes_length(head, node.data(), 32), 32u);
        // No tree refers to this chunk, so only a sweep for unreferenced chunks can find it.
        const uint32_t stray = store->allotWithCapacity(40);
        store->store_bytes_length(stray, "leftover of an operation cut short......", 40);
    }
    open();
    EXPECT_TRUE(soup->wasRepaired());
    EXPECT_TRUE(soup->isValid());
    EXPECT_TRUE(soup->validate());
    EXPECT_EQ(soup->count(), 30u);
    EXPECT_EQ(querySet("b(:x, :y)"), all);
    EXPECT_EQ(querySet("b(2, :y)"), twos);
    // This is header word 5, the busy mark set above; the repair must clear it.
    EXPECT_EQ(soup->record()->mHeader._Reserved[1], 0u);
    // An equal count means that the stray chunk is gone and that rebuilding left no extra chunks
    // behind.
    EXPECT_EQ(chunkCount(const_cast<BUXCChunkStore*>(soup->record()->mStore)), chunks);
    reopen();
    // The cleared mark must have reached the file, or each opening would repair the soup again.
    EXPECT_FALSE(soup->wasRepaired());
}
