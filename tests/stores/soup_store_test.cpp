// The soup store elemental on a real substrate: statements kept in a soup file, queries, the
// "index" property, maintenance flashes, inline and offloaded, and one open soup per file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reasoning/elementals/soup_store.h"
#include "stores/stores_support.h"

using namespace holders;
using namespace stores;

// Fixture that runs each test twice, with the store working inline and offloaded. Hooks are called
// on the store's worker through onWorker. In offloaded mode a hook can return while its work is
// still queued, so a test that looks at the soup, the statistics or the file first calls waitIdle.
class SoupStore : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { ASSERT_TRUE(world.ok()); }

    bool offloaded() const { return GetParam(); }

    // A store of label p on the file, attached, its label consumed by the probe.
    DUVCSBFStore* attach(const std::string& more = "", const std::string& name = "p.soup") {
        // The default name matters: a second attach in the same test opens the same file, which
        // the tests on persistence and sharing build on. The extra properties must begin with a
        // comma.
        std::string text = "p {filepath = \"" + (folder / name) + "\"" + (offloaded() ? ", offloaded = yes" : "") +
                           more + "}";
        DUVCSBFStore* store = make<DUVCSBFStore>(text.c_str());
        EXPECT_TRUE(store) << text;
        if (!store) return nullptr;
        EXPECT_TRUE(world.attach(store));
        world.consume("p");
        return store;
    }

    // Runs an offer hook on the store's worker.
    bool onWorker(DUVCSBFStore* store, const std::function<bool()>& hook) {
        // The answer is a local captured by reference, so this relies on world.onWorker coming
        // back only after the hook has run.
        bool answer = false;
        world.onWorker(store, [&] { answer = hook(); });
        return answer;
    }

    void assertAll(DUVCSBFStore* store, const std::vector<const char*>& statements) {
        for (const char* text : statements) {
            DUVCStatement* s = statement(text);
            // Statements go to the worker one at a time, in the order of the list. True means that
            // the store took the statement; when offloaded it may not be in the soup yet.
            EXPECT_TRUE(onWorker(store, [&] { return store->onAssertedStatement(s); })) << text;
        }
    }

    // The soup's indexed positions, read under the file's lock once the store's queue has run.
    std::string indexes(DUVCSBFStore* store) {
        EXPECT_TRUE(waitIdle(store));
        std::string out;
        world.onWorker(store, [&] {
            // Without an open soup the result is the same empty string as for a soup without
            // indexes.
            DUVCSBFStoreFile* file = store->soup();
            if (!file) return;
            BUXTObjectLockGuard guard(file);
            // The positions are read in two steps, first the count for the buffer and then the
            // list, whose result trims the buffer to what was written. The lock is held across
            // both, so they describe the same state.
            std::vector<uint32_t> positions(file->soup()->countIndexes());
            if (!positions.empty()) positions.resize(file->soup()->listIndexes(positions.data()));
            for (uint32_t p : positions) out += (out.empty() ? "" : ",") + std::to_string(p);
        });
        return out;
    }

    // Waits until the store has no offloaded action left.
    bool waitIdle(DUVCSBFStore* store) {
        // The pending action is read on the worker, where the store changes it, and the wait is
        // bounded: a store that never becomes idle gives false instead of a hanging test.
        return threaded::waitFor([&] {
            bool idle = false;
            world.onWorker(store, [&] { idle = store->pendingAction() == nullptr; });
            return idle;
        });
    }

    // Sends a command without terms to this one store by its guid. Sending does not wait for the
    // work, so callers settle the world and then wait for idle before they look at the effect.
    void flash(DUVCSBFStore* store, const char* command) {
        DUVCFunc* functor = DUVCFunc::funcWithLabel_terms(DUVCSymbol::symbolWithChars(command), DUVCList::listWithCapacity(0));
        ASSERT_TRUE(world.substrate()->flash_target(DUVCFlash::flashWithFunctor(functor), store->guid()));
    }

    // The folder is declared before the world and so destroyed after it, which keeps the soup
    // files in place until the stores are gone.
    TempFolder folder;
    World world;
};

INSTANTIATE_TEST_SUITE_P(InlineAndOffloaded, SoupStore, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Offloaded" : "Inline"; });

TEST_P(SoupStore, AnswersTheStatementsItWasGiven) {
    DUVCSBFStore* store = attach();
    ASSERT_TRUE(store);
    assertAll(store, {"p(a, 1)", "p(b, 2) := 0.5", "p(c, 1)"});
    EXPECT_EQ(shape(answers(world, store, "#p(:x, 1)")), "p(a, 1)|p(c, 1)");
    EXPECT_EQ(shape(answers(world, store, "#p(b, :n)")), "p(b, 2) := 0.50");
    EXPECT_EQ(shape(answers(world, store, "#p(d, :n)")), "");
    DUVTKnowledgeStats stats;
    // Statistics are taken from the store directly, not through a query, so the offloaded
    // assertions must be finished first or fewer than 3 statements could be counted.
    ASSERT_TRUE(waitIdle(store));
    world.onWorker(store, [&] { store->onQueryingStatistics(&stats); });
    EXPECT_EQ(stats.mKnowledges, 1u);
    EXPECT_EQ(stats.mStatements, 3u);
}

TEST_P(SoupStore, StatementsStayInTheFile) {
    DUVCSBFStore* first = attach();
    ASSERT_TRUE(first);
    assertAll(first, {"p(a, 1)", "p(b, 2)"});
    // Waiting before the detach makes sure both statements are written; the second store then
    // starts with nothing but the file to answer from.
    ASSERT_TRUE(waitIdle(first));
    world.detach(first);
    world.settle({first});
    DUVCSBFStore* second = attach();
    ASSERT_TRUE(second);
    EXPECT_EQ(shape(answers(world, second, "#p(:x, :y)")), "p(a, 1)|p(b, 2)");
}

TEST_P(SoupStore, AnswersComeInBatchesOfTheStatementsPerReply) {
    DUVCSBFStore* store = attach();
    ASSERT_TRUE(store);
    std::vector<std::string> texts;
    // The first 32 statements begin with a and the last 8 with b. Asking for everything gives 16,
    // 16 and 8, and asking for a gives two full replies with no empty one after them.
    for (int i = 0; i < 40; ++i) texts.push_back("p(" + std::string(i < 32 ? "a" : "b") + ", " + std::to_string(i) + ")");
    std::vector<const char*> all;
    // The pointers are collected in a second loop on purpose: growing the vector of texts can move
    // its strings, which would leave pointers taken earlier dangling.
    for (const std::string& text : texts) all.push_back(text.c_str());
    assertAll(store, all);
    EXPECT_EQ(batches(answers(world, store, "#p(:x, :n)")), "16,16,8");
    EXPECT_EQ(batches(answers(world, store, "#p(a, :n)")), "16,16");
}

// The zero truth reply appears only when nothing matched. It repeats the goal's terms with :y
// still unbound, while the second goal gets its statement and no extra reply.
TEST_P(SoupStore, NoMatchFailAnswersTheQuerysOwnTermsWithTruthZero) {
    DUVCSBFStore* store = attach(", no.match = Fail");
    ASSERT_TRUE(store);
    assertAll(store, {"p(a, 1)"});
    EXPECT_EQ(shape(answers(world, store, "#p(b, :y)")), "p(b, :y) := 0.00");
    EXPECT_EQ(shape(answers(world, store, "#p(a, :y)")), "p(a, 1)");
}

// The pattern p(a, :n) removes both statements of two terms that start with a. The statement p(a,
// 1, 1) stays, since terms of different length do not unify, and a pattern without variables
// removes just its equal.
TEST_P(SoupStore, RepealingAPatternRemovesEveryStatementItUnifiesWith) {
    DUVCSBFStore* store = attach();
    ASSERT_TRUE(store);
    assertAll(store, {"p(a, 1)", "p(a, 2)", "p(b, 1)", "p(a, 1, 1)"});
    DUVCStatement* pattern = statement("p(a, :n)");
    onWorker(store, [&] { return store->onRepealedStatement(pattern); });
    EXPECT_EQ(shape(answers(world, store, "#p(:x, :n)")), "p(b, 1)");
    EXPECT_EQ(shape(answers(world, store, "#p(:x, :n, :m)")), "p(a, 1, 1)");
    DUVCStatement* one = statement("p(b, 1)");
    onWorker(store, [&] { return store->onRepealedStatement(one); });
    EXPECT_EQ(shape(answers(world, store, "#p(:x, :n)")), "");
}

// The entries of the block carry no label of their own; they come back under the block's label, so
// (a, 1) is answered as p(a, 1).
TEST_P(SoupStore, AKnowledgeBlockIsAssertedInOrder) {
    DUVCSBFStore* store = attach();
    ASSERT_TRUE(store);
    DUVCManifesto* block = manifesto("p { (a, 1); (b, 2); (c, 3); }");
    ASSERT_TRUE(block);
    EXPECT_TRUE(onWorker(store, [&] { return store->onLoadingKnowledge(block->knowledge()); }));
    EXPECT_EQ(shape(answers(world, store, "#p(:x, :n)")), "p(a, 1)|p(b, 2)|p(c, 3)");
}

// Walks the property through a series of pokes, comparing the soup's real indexes after each one.
// A bare number such as 2 counts as a list of one position.
TEST_P(SoupStore, TheIndexPropertyKeepsTheIndexesInLine) {
    DUVCSBFStore* store = attach(", index = 2");
    ASSERT_TRUE(store);
    EXPECT_EQ(indexes(store), "2");
    assertAll(store, {"p(a, 1, x)", "p(b, 2, y)"});
    DUVCSubstrate* substrate = world.substrate();
    struct Step {
        const char* value;  // nothing: no value at all
        const char* indexes;
        bool talks;  // prints the reindexing lines
    } steps[] = {
        {"[0, 2]", "0,2", true},
        {"[2]", "2", true},
        {"[2]", "2", false},
        {nullptr, "", true},
        {"[]", "", false},
        {"[1, z, 0]", "0,1", true},
    };
    // Reindexing is announced only when the set of positions changes: the second "[2]" is silent,
    // and so is "[]" after the value was taken away. In "[1, z, 0]" the z is passed over and the
    // positions are listed in ascending order, as "0,1".
    for (const Step& step : steps) {
        const char* shown = step.value ? step.value : "(none)";
        std::string out = printed([&] {
            // An ASSERT inside this lambda leaves only the lambda, not the test, so the checks
            // after it still run.
            ASSERT_TRUE(substrate->poke_target_value(str("index"), store->guid(), step.value ? term(step.value) : nullptr));
            // Reading the indexes also waits for the store to be idle. Doing so inside the capture
            // keeps the output of an offloaded reindexing from being missed.
            EXPECT_EQ(indexes(store), step.indexes) << shown;
        });
        if (!offloaded() || store->verbose()) {
            EXPECT_EQ(out.find("p - (re)indexing ...") != std::string::npos, step.talks) << shown << ": " << out;
        }
    }
    // Indexes never change the answers.
    EXPECT_EQ(shape(answers(world, store, "#p(:x, 2, :z)")), "p(b, 2, y)");
    // A value that is neither a number nor a list is refused, and the old one stays.
    std::string out = printed([&] {
        // The poke itself reports success even though the store refuses the value; the refusal
        // shows only in the printed line and in the unchanged indexes.
        ASSERT_TRUE(substrate->poke_target_value(str("index"), store->guid(), term("idx")));
        EXPECT_EQ(indexes(store), "0,1");
    });
    EXPECT_NE(out.find("p - value for 'index' property must be a list or a number"), std::string::npos) << out;
    DUVBTerm* kept = nullptr;
    // What is kept is the term as it was poked, with the z still in it, not the cleaned list of
    // positions. Peeking must show the same.
    world.onWorker(store, [&] { kept = store->properties()->fetchForString(str("index")); });
    EXPECT_EQ(show(kept), "[1, z, 0]");
    DUVBTerm* peeked = nullptr;
    EXPECT_TRUE(substrate->peek_target_value(str("index"), store->guid(), &peeked));
    EXPECT_EQ(show(peeked), "[1, z, 0]");
}

TEST_P(SoupStore, MaintenanceFlashesPrintTheirLines) {
    DUVCSBFStore* store = attach(", verbose = yes");
    ASSERT_TRUE(store);
    assertAll(store, {"p(a, 1)", "p(b, 2)", "p(c, 3)"});
    struct Case {
        const char* command;
        std::vector<const char*> lines;
    } cases[] = {
        {"optimize", {"p - optimizing ...", "p - optimized in "}},
        {"compact", {"p - compacting ...", "p - compacted in "}},
        {"validate", {"p - validating ...", "p - validated in "}},
        {"stats", {"p - stats: s:3 i:0 b:"}},
    };
    for (const Case& c : cases) {
        // Settling delivers the flash and waiting for idle finishes the action it may have queued.
        // Both happen inside the capture because the closing line is printed at the end of the
        // work.
        std::string out = printed([&] {
            flash(store, c.command);
            world.settle({store});
            ASSERT_TRUE(waitIdle(store));
        });
        size_t at = 0;
        for (const char* line : c.lines) {
            // Each search starts where the previous line was found, so the lines must come in the
            // given order. Once one is missing, the position is npos and the searches after it
            // fail too.
            at = out.find(line, at);
            EXPECT_NE(at, std::string::npos) << c.command << " wants " << line << " in: " << out;
        }
    }
    // Clearing comes last because it empties the store that the statistics above expect to hold 3
    // statements. It has its own check because the opening line is spaced differently inline and
    // offloaded.
    std::string out = printed([&] {
        flash(store, "clear");
        world.settle({store});
        ASSERT_TRUE(waitIdle(store));
    });
    EXPECT_NE(out.find(offloaded() ? "p - clearing ..." : "p - clearing..."), std::string::npos) << out;
    EXPECT_NE(out.find("p - cleared in "), std::string::npos) << out;
    EXPECT_EQ(shape(answers(world, store, "#p(:x, :n)")), "");
}

TEST_P(SoupStore, StatsFollowEveryOperationQueuedBeforeThem) {
    DUVCSBFStore* store = attach();
    ASSERT_TRUE(store);
    std::vector<std::string> texts;
    for (int i = 0; i < 200; ++i) texts.push_back("p(s" + std::to_string(i) + ", " + std::to_string(i) + ")");
    std::string out = printed([&] {
        // All 200 assertions and the flash go in during one call on the worker, so nothing waits
        // for the queue in between. Statistics that overtook queued assertions would report fewer
        // than s:200.
        world.onWorker(store, [&] {
            for (const std::string& text : texts) store->onAssertedStatement(statement(text.c_str()));
            store->onReceivedFlash_withSource(
                DUVCFlash::flashWithFunctor(DUVCFunc::funcWithLabel_terms(DUVCSymbol::symbolWithChars("stats"),
                                                                          DUVCList::listWithCapacity(0))),
                nullptr);
        });
        ASSERT_TRUE(waitIdle(store));
    });
    EXPECT_NE(out.find("p - stats: s:200 i:0 b:"), std::string::npos) << out;
}

TEST_P(SoupStore, ValidateOnAttachChecksTheFile) {
    // The capture starts before the store is attached, as the validation is set off by attaching
    // and not by a flash.
    std::string out = printed([&] {
        DUVCSBFStore* store = attach(", validate = yes, verbose = yes");
        ASSERT_TRUE(store);
        ASSERT_TRUE(waitIdle(store));
    });
    EXPECT_NE(out.find("p - validating ..."), std::string::npos) << out;
    EXPECT_NE(out.find("p - validated in "), std::string::npos) << out;
}

// A store without a filepath still attaches. It refuses assertions and knowledge blocks with
// false, and it treats a query as one without matches, which no.match = fail turns into a reply of
// truth zero.
TEST_P(SoupStore, WithoutAFileNothingIsKeptAndQueriesMatchNothing) {
    DUVCSBFStore* store = make<DUVCSBFStore>(offloaded() ? "p {no.match = fail, offloaded = yes}" : "p {no.match = fail}");
    ASSERT_TRUE(store);
    ASSERT_TRUE(world.attach(store));
    world.consume("p");
    DUVCStatement* s = statement("p(a)");
    EXPECT_FALSE(onWorker(store, [&] { return store->onAssertedStatement(s); }));
    DUVCManifesto* block = manifesto("p { (a); }");
    EXPECT_FALSE(onWorker(store, [&] { return store->onLoadingKnowledge(block->knowledge()); }));
    EXPECT_EQ(shape(answers(world, store, "#p(:x)")), "p(:x) := 0.00");
}

TEST_P(SoupStore, AFileThatIsNotASoupIsNeverWritten) {
    std::string path = folder / "notes.txt";
    std::string text = "these are my notes, not a soup\n";
    writeFile(path, text);
    std::string out = printed([&] {
        DUVCSBFStore* store = attach(", no.match = fail", "notes.txt");
        ASSERT_TRUE(store);
        EXPECT_EQ(store->soup(), nullptr);
        DUVCStatement* s = statement("p(a)");
        EXPECT_FALSE(onWorker(store, [&] { return store->onAssertedStatement(s); }));
        EXPECT_EQ(shape(answers(world, store, "#p(:x)")), "p(:x) := 0.00");
        // Even a clear, which would empty a real soup, must leave this file as it was. The
        // comparison at the end covers the whole text, and a deleted file would fail it too, since
        // readFile then returns nothing.
        flash(store, "clear");
        world.settle({store});
    });
    EXPECT_NE(out.find("p - failed to open store file"), std::string::npos) << out;
    EXPECT_EQ(readFile(path), text);
}

TEST_P(SoupStore, StoresNamingOneFileShareOneOpenSoup) {
    // The count covers all open files of the process, so the test compares with the value at the
    // start and not with zero.
    uint32_t before = DUVCSBFStoreFile::openCount();
    DUVCSBFStore* first = attach();
    std::string text = "q {filepath = \"" + (folder / "p.soup") + "\"" + (offloaded() ? ", offloaded = yes" : "") + "}";
    DUVCSBFStore* second = make<DUVCSBFStore>(text.c_str());
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(world.attach(second));
    world.consume("q");
    EXPECT_EQ(DUVCSBFStoreFile::openCount(), before + 1);
    EXPECT_EQ(first->soup(), second->soup());
    assertAll(first, {"p(a)"});
    assertAll(second, {"p(b)"});
    // Each store's operations run in order on its own action; between two stores only waiting
    // orders them.
    ASSERT_TRUE(waitIdle(second));
    // The wait above covers p(b) from the other store, while p(a) precedes this query in the first
    // store's own order. Both stores show the same two statements, each under its own label, p
    // here and q below.
    EXPECT_EQ(shape(answers(world, first, "#p(:x)")), "p(b)|p(a)");  // ascending statement hash
    EXPECT_EQ(shape(answers(world, second, "#q(:x)")), "q(b)|q(a)");
    ASSERT_TRUE(waitIdle(first) && waitIdle(second));
    world.detach(first);
    world.settle({first});
    // The first store is gone but the second still uses the soup, so the file must remain open;
    // only the second detach may close it.
    EXPECT_EQ(DUVCSBFStoreFile::openCount(), before + 1);
    world.detach(second);
    world.settle({second});
    // The closing is polled because an offloaded action can hold on to the file a little after its
    // store has been settled.
    EXPECT_TRUE(threaded::waitFor([&] { return DUVCSBFStoreFile::openCount() == before; }));
}

TEST_P(SoupStore, AStoreAttachedAgainSharesTheFileItsOldActionStillHolds) {
    uint32_t before = DUVCSBFStoreFile::openCount();
    DUVCSBFStore* first = attach();
    ASSERT_TRUE(first);
    std::vector<std::string> texts;
    for (int i = 0; i < 300; ++i) texts.push_back("p(s" + std::to_string(i) + ", " + std::to_string(i) + ")");
    // Held here as an offloaded action would hold it: still open when the store comes back.
    BUXTRef<DUVCSBFStoreFile> held;
    world.onWorker(first, [&] {
        for (const std::string& text : texts) first->onAssertedStatement(statement(text.c_str()));
        // The reference is taken on the worker, right after the 300 assertions, while some of them
        // may still be waiting in the queue.
        held = BUXTRef<DUVCSBFStoreFile>::retain(first->soup());
    });
    ASSERT_TRUE(held);
    world.detach(first);
    world.settle({first});
    DUVCSBFStore* second = attach();
    ASSERT_TRUE(second);
    // The same object must come back, not a second soup opened on the same path, which would have
    // its own view of the file.
    EXPECT_EQ(second->soup(), held.get());
    EXPECT_EQ(DUVCSBFStoreFile::openCount(), before + 1);
    // The new store can be attached before the old store's queued assertions are all in the soup,
    // so the count is polled until it reaches 300.
    ASSERT_TRUE(threaded::waitFor([&] {
        DUVTKnowledgeStats stats;
        world.onWorker(second, [&] { second->onQueryingStatistics(&stats); });
        return stats.mStatements == 300;
    }));
    EXPECT_EQ(batches(answers(world, second, "#p(s7, :n)")), "1");
    // This reference has to go before the last check; as long as it is held the file stays open
    // and the count cannot return to its starting value.
    held = nullptr;
    world.detach(second);
    world.settle({second});
    EXPECT_TRUE(threaded::waitFor([&] { return DUVCSBFStoreFile::openCount() == before; }));
}
