// The substrate's knowledge operations: offering statements, rules and knowledge blocks in turn
// to the providers of their label, what happens to what nobody takes, loading manifestos and
// files, removing elementals, and freezing, kindling and saving them.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "bux/tuple.h"
#include "bux/temp_folder.h"
#include "reasoning/knowledge/reader.h"
#include "reasoning/knowledge/writer.h"
#include "reasoning/terms/prototype.h"
#include "substrate_support.h"

namespace sub {
namespace {

using threaded::waitFor;

// Runs the tests with TestHolder as the class made for statements that no provider takes, so a
// test can look up those holders through TestHolder::made() and see what they hold.
class SubstrateKnowledge : public SubstrateTest {
protected:
    void SetUp() override {
        SubstrateTest::SetUp();
        ASSERT_NE(make(0, holderOptions()), nullptr);
    }
    // Maps a kind of knowledge to the name of the class that is to hold it. The class is given by
    // name and not by pointer, so it has to be registered under "TestHolder".
    static BUXCDictionary* holderOptions() {
        BUXCDictionary* options = BUXCDictionary::dictionaryWithCapacity(1);
        options->storeObject_forKey(str("TestHolder"), str("lettered"));
        return options;
    }
    // A recorder attached as a consumer of the label, to see what is published.
    Recorder* listener(const char* label) {
        // Attached without a label, so it is no provider and is not offered the statements under
        // test. It hears squibs because it is disclosed as a consumer.
        Recorder* recorder = attached(nullptr, "listener");
        EXPECT_TRUE(mSubstrate->disclose_withGuid_andFlags(str(label), recorder->guid(), kDUVShiftConsumer));
        // Lets the disclosure take effect before the test goes on, so that the first squib is not
        // missed.
        settle();
        return recorder;
    }
    // The sources of the squibs a recorder received.
    static std::vector<std::string> squibSources(Recorder* recorder) {
        // Keeps the order and the duplicates, so a test can check both who published and how
        // often.
        std::vector<std::string> sources;
        for (const Event& event : recorder->events()) {
            if (event.mKind == 's') sources.push_back(event.mSource);
        }
        return sources;
    }
    std::vector<std::string> attachedLabels() {
        std::vector<std::string> labels;
        // Uses listAll(), so elementals that are not encodable are counted as well. The rows come
        // sorted by label, which lets the tests compare with a fixed list.
        BUXCObjectDeque* rows = mSubstrate->listAll();
        for (uint64_t i = 0; i < rows->count(); i++) {
            labels.push_back(
                text(static_cast<BUXCString*>(static_cast<BUXCObjectTuple*>(rows->atIndex(i))->fetchAtIndex(2))));
        }
        return labels;
    }
};

// Follows two statements. The first finds no provider and leads to a new holder; the second finds
// that holder as a provider. Both must end in the same place.
TEST_F(SubstrateKnowledge, AStatementNobodyTakesMakesAHolderThatTakesTheNext) {
    Recorder* heard = listener("likes");
    ASSERT_TRUE(mSubstrate->assert_(fact("likes", "a")));
    ASSERT_TRUE(waitFor([] { return TestHolder::made().size() == 1; }));
    TestHolder* holder = TestHolder::made()[0];
    ASSERT_TRUE(heard->waitFor('s', 1));
    // The squib carries the GUID of the elemental that took the statement, not of whoever asserted
    // it.
    EXPECT_EQ(squibSources(heard), (std::vector<std::string>{text(holder->guid())}));
    EXPECT_EQ(holder->held(), (std::vector<std::string>{"likes(a)"}));
    ASSERT_TRUE(holder->waitFor('a', 1));  // attached: a provider of "likes" now

    ASSERT_TRUE(mSubstrate->assert_(fact("likes", "b")));
    ASSERT_TRUE(heard->waitFor('s', 2));
    // Gives a second holder, if one were wrongly made, the time to appear before the count is
    // checked.
    settle();
    EXPECT_EQ(TestHolder::made().size(), 1u);
    EXPECT_EQ(holder->held(), (std::vector<std::string>{"likes(a)", "likes(b)"}));
    EXPECT_EQ(squibSources(heard), (std::vector<std::string>{text(holder->guid()), text(holder->guid())}));
}

// Off the workers, an assert that spawns a holder returns once the holder provides the label: the
// asserts made right after it (an import's next batches) go to that holder, not to new ones.
TEST_F(SubstrateKnowledge, StatementsAssertedInTurnOffTheWorkersShareTheHolderTheFirstMade) {
    // There is deliberately no wait between the asserts. Each must find the holder on its own, and
    // the order in which it holds the terms shows that none overtook another.
    for (const char* term : {"a", "b", "c", "d"}) ASSERT_TRUE(mSubstrate->assert_(fact("likes", term)));
    settle();
    ASSERT_EQ(TestHolder::made().size(), 1u);
    EXPECT_EQ(TestHolder::made()[0]->held(), (std::vector<std::string>{"likes(a)", "likes(b)", "likes(c)", "likes(d)"}));
}

// On the workers nothing waits for the holder an assert spawns: asserts and injects made there
// for the label before it has joined go to it all the same, none to a holder of its own.
std::atomic<int> gWorkerTerms{0};

// Called for each attached elemental, with the substrate as the argument. It makes 20 asserts and
// one inject, so both ways of adding knowledge compete for the same new label.
bool assertAndInjectForANewLabel(TUJCActiveScheduler*, TUJBActiveObject* object, BUXBObject*, BUXTCode,
                                 BUXBObject* argument, BUXCDictionary*, BUXBObject*) {
    // The holder made meanwhile is attached too: only the four recorders assert.
    if (object->isSubclassOfClass(TestHolder::staticClass())) return true;
    auto* substrate = static_cast<DUVCSubstrate*>(argument);
    for (int i = 0; i < 20; i++) {
        // The counter is atomic and shared, so no two calls get the same number whichever worker
        // they run on. The terms run from t0 to t83 over the whole test.
        std::string term = "t" + std::to_string(gWorkerTerms++);
        substrate->assert_(fact("likes", term.c_str()));
    }
    std::string term = "t" + std::to_string(gWorkerTerms++);
    DUVCKnowledge* knowledge = DUVCKnowledge::knowledgeWithLabel(str("likes"));
    knowledge->statements()->append(fact("likes", term.c_str()));
    substrate->inject(knowledge);
    return true;
}

TEST_F(SubstrateKnowledge, StatementsAssertedAtOnceOnTheWorkersShareOneHolder) {
    gWorkerTerms = 0;
    for (const char* alias : {"one", "two", "three", "four"}) attached(nullptr, alias);
    // Sends the function to the four recorders, so that several workers can meet the label while
    // it has no provider yet.
    ASSERT_TRUE(mSubstrate->scheduler()->scheduleAllWithCode_function_argument_async(
        kNullActiveCode, assertAndInjectForANewLabel, mSubstrate.get(), false));
    // Gathers over all holders, so the wait also ends when the statements were split among
    // several. The test then fails on the number of holders and not on a timeout.
    auto held = [] {
        std::vector<std::string> all;
        for (const auto& holder : TestHolder::made())
            for (const std::string& statement : holder->held()) all.push_back(statement);
        return all;
    };
    // Four recorders with 20 asserts and 1 inject make 4 * 21 = 84 statements.
    ASSERT_TRUE(waitFor([&] { return held().size() == 84; }));
    settle();
    EXPECT_EQ(TestHolder::made().size(), 1u);
    std::vector<std::string> all = held();
    // 84 different statements rule out that one was lost while another was held twice.
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 84u);
}

TEST_F(SubstrateKnowledge, EachStatementGoesToTheProviderThatTakesIt) {
    Recorder* takesA = Recorder::make("likes");
    takesA->mTakesStatements = true;
    // Limits this recorder to statements with the term a. Whichever provider is asked first, it
    // refuses one of the two statements, so at least one must be offered on to the other.
    takesA->mTakeTerm = "a";
    Recorder* takesB = Recorder::make("likes");
    takesB->mTakesStatements = true;
    takesB->mTakeTerm = "b";
    ASSERT_TRUE(mSubstrate->attach_async(takesA, false));
    ASSERT_TRUE(mSubstrate->attach_async(takesB, false));
    Recorder* heard = listener("likes");
    ASSERT_TRUE(mSubstrate->assert_(fact("likes", "a")));
    ASSERT_TRUE(mSubstrate->assert_(fact("likes", "b")));
    ASSERT_TRUE(heard->waitFor('s', 2));
    settle();
    EXPECT_EQ(takesA->taken(), (std::vector<std::string>{"likes(a)"}));
    EXPECT_EQ(takesB->taken(), (std::vector<std::string>{"likes(b)"}));
    std::vector<std::string> published = squibSources(heard);
    // A set, since the squibs of two different providers may arrive in either order.
    std::set<std::string> sources(published.begin(), published.end());
    EXPECT_EQ(sources, (std::set<std::string>{text(takesA->guid()), text(takesB->guid())}));
    // A refusal by one provider is not yet a reason to make a holder: that happens when the last
    // one has refused.
    EXPECT_TRUE(TestHolder::made().empty());
}

TEST_F(SubstrateKnowledge, AStatementTheFirstProviderTakesIsNotOfferedToTheSecond) {
    Recorder* first = Recorder::make("likes");
    Recorder* second = Recorder::make("likes");
    // Both would accept any of the statements, so an offer that went on after being taken would
    // show as a statement held twice.
    first->mTakesStatements = true;
    second->mTakesStatements = true;
    ASSERT_TRUE(mSubstrate->attach_async(first, false));
    ASSERT_TRUE(mSubstrate->attach_async(second, false));
    for (const char* term : {"a", "b", "c", "d"}) ASSERT_TRUE(mSubstrate->assert_silent(fact("likes", term), true));
    ASSERT_TRUE(waitFor([&] { return first->taken().size() + second->taken().size() == 4; }));
    // The wait above ends at four. Settling leaves time for a fifth, doubled one to arrive before
    // the sum is checked again.
    settle();
    EXPECT_EQ(first->taken().size() + second->taken().size(), 4u);
}

TEST_F(SubstrateKnowledge, AssertsOfSeveralLabelsGoToTheFirstLabelsProviders) {
    Recorder* provider = Recorder::make("likes");
    provider->mTakesStatements = true;
    ASSERT_TRUE(mSubstrate->attach_async(provider, false));
    Recorder* heard = listener("likes");
    // The second statement has another label than the first. The batch stays together and follows
    // the label of its first statement, so hates(b) ends up with the provider of likes, in its
    // place between the other two.
    BUXCObjectDeque* statements = BUXCObjectDeque::dequeWithCapacity(3);
    statements->append(fact("likes", "a"));
    statements->append(fact("hates", "b"));
    statements->append(fact("likes", "c"));
    ASSERT_TRUE(mSubstrate->asserts_silent(statements, true));
    ASSERT_TRUE(waitFor([&] { return provider->taken().size() == 3; }));
    settle();
    EXPECT_EQ(provider->taken(), (std::vector<std::string>{"likes(a)", "hates(b)", "likes(c)"}));
    EXPECT_EQ(heard->count('s'), 0u);  // silent
    EXPECT_EQ(statements->count(), 3u);  // the caller's deque is left alone
    // An empty batch has no first label to go by and is answered with false.
    EXPECT_FALSE(mSubstrate->asserts_silent(BUXCObjectDeque::dequeWithCapacity(1), false));
}

TEST_F(SubstrateKnowledge, ChangeRepealsTheOldAndOffersTheRefusedNewOnToANewHolder) {
    Recorder* provider = Recorder::make("likes");
    // It accepts the repeal of the old statement but refuses the new one, so the two halves of the
    // change must end in different places: the repeal here, the new statement in a holder.
    provider->mTakesRepeals = true;  // but no statement
    ASSERT_TRUE(mSubstrate->attach_async(provider, false));
    ASSERT_TRUE(mSubstrate->change_with_silent(fact("likes", "old"), fact("likes", "new"), true));
    ASSERT_TRUE(waitFor([] { return TestHolder::made().size() == 1; }));
    settle();
    EXPECT_EQ(provider->count('R'), 1u);
    EXPECT_EQ(TestHolder::made()[0]->held(), (std::vector<std::string>{"likes(new)"}));
}

TEST_F(SubstrateKnowledge, ChangeWithoutProvidersAsserts) {
    // With nobody to repeal from, the change still succeeds and comes down to an assert. The old
    // statement must not turn up in the new holder.
    ASSERT_TRUE(mSubstrate->change_with_silent(fact("likes", "old"), fact("likes", "new"), false));
    ASSERT_TRUE(waitFor([] { return TestHolder::made().size() == 1; }));
    EXPECT_EQ(TestHolder::made()[0]->held(), (std::vector<std::string>{"likes(new)"}));
}

TEST_F(SubstrateKnowledge, RepealsAndRulesGoToTheProvidersThatTakeThem) {
    // Taking away what nobody holds counts as done, so both calls answer true.
    EXPECT_TRUE(mSubstrate->repeal(fact("nobody", "a")));
    EXPECT_TRUE(mSubstrate->revoke_withLabel(DUVCPrototype::prototypeWithPredicates(DUVCPredicates::predicatesWithCapacity(1)),
                                             str("nobody")));
    Recorder* provider = Recorder::make("likes");
    provider->mTakesRepeals = true;
    provider->mTakesRules = true;
    ASSERT_TRUE(mSubstrate->attach_async(provider, false));
    DUVCPredicates* body = DUVCPredicates::predicatesWithCapacity(1);
    // One predicate without terms is enough of a body for a rule that can be defined and revoked.
    body->deque()->append(DUVCPredicate::predicateWithLabel_terms(str("drinks"), DUVCList::list()));
    DUVCPrototype* rule = DUVCPrototype::prototypeWithPredicates(body);
    ASSERT_NE(rule, nullptr);
    EXPECT_TRUE(mSubstrate->repeal(fact("likes", "a")));
    EXPECT_TRUE(mSubstrate->define_withLabel(rule, str("likes")));
    EXPECT_TRUE(mSubstrate->revoke_withLabel(rule, str("likes")));
    // The revoke is sent last, so once its hook has run the repeal and the define must have run
    // before it. That is why their counts are read without a wait.
    ASSERT_TRUE(provider->waitFor('V', 1));
    EXPECT_EQ(provider->count('R'), 1u);
    EXPECT_EQ(provider->count('D'), 1u);
}

TEST_F(SubstrateKnowledge, ARuleNobodyTakesMakesASolverHoldingIt) {
    // The solver is looked up by name, so the test builds without it and is skipped when the class
    // is absent.
    if (!BUXTClass::classNamed("DUVCBFSolver")) GTEST_SKIP() << "the backward-chaining solver is not linked in";
    DUVCPredicates* body = DUVCPredicates::predicatesWithCapacity(1);
    body->deque()->append(DUVCPredicate::predicateWithLabel_terms(str("drinks"), DUVCList::list()));
    ASSERT_TRUE(mSubstrate->define_withLabel(DUVCPrototype::prototypeWithPredicates(body), str("likes")));
    // The solver records no events as a Recorder does, so the statistics have to show it: one
    // elemental, holding one rule.
    ASSERT_TRUE(waitFor([&] {
        DUVTSubstrateStats s{};
        mSubstrate->queryStats(&s);
        return s.mElementals == 1 && s.mPrototypes == 1;
    }));
}

// A rule defined again before the solver made for it has joined the providers of its label is
// held already: no second solver. Once revoked, defining it again makes a new solver.
TEST_F(SubstrateKnowledge, ARuleDefinedTwiceInARowMakesOneSolver) {
    if (!BUXTClass::classNamed("DUVCBFSolver")) GTEST_SKIP() << "the backward-chaining solver is not linked in";
    DUVCPredicates* body = DUVCPredicates::predicatesWithCapacity(1);
    body->deque()->append(DUVCPredicate::predicateWithLabel_terms(str("drinks"), DUVCList::list()));
    DUVCPrototype* rule = DUVCPrototype::prototypeWithPredicates(body);
    // Elementals first, rules second. Both come from one query, so the pair describes a single
    // moment.
    auto stats = [&] {
        DUVTSubstrateStats s{};
        mSubstrate->queryStats(&s);
        return std::make_pair(s.mElementals, s.mPrototypes);
    };
    ASSERT_TRUE(mSubstrate->define_withLabel(rule, str("likes")));
    ASSERT_TRUE(mSubstrate->define_withLabel(rule, str("likes")));
    ASSERT_TRUE(waitFor([&] { return stats() == std::make_pair(1u, 1u); }));
    settle();
    // Checked again after settling, because a second solver made by mistake could join after the
    // wait above was satisfied.
    EXPECT_EQ(stats(), std::make_pair(1u, 1u));
    ASSERT_TRUE(mSubstrate->revoke_withLabel(rule, str("likes")));
    // Zero rules but still one elemental: the solver stays attached when its last rule is revoked.
    ASSERT_TRUE(waitFor([&] { return stats().second == 0; }));
    ASSERT_TRUE(mSubstrate->define_withLabel(rule, str("likes")));
    // Two elementals with one rule between them: the emptied solver and the new one. The rule is
    // not given back to the old solver.
    ASSERT_TRUE(waitFor([&] { return stats() == std::make_pair(2u, 1u); }));
}

TEST_F(SubstrateKnowledge, InjectGoesToAProviderOfTheLabelOrANewHolderAndJoinsTheSource) {
    Recorder* provider = Recorder::make("likes");
    provider->mTakesKnowledge = true;
    ASSERT_TRUE(mSubstrate->attach_async(provider, false));
    DUVCKnowledge* taken = DUVCKnowledge::knowledgeWithLabel(str("likes"));
    taken->statements()->append(fact("likes", "a"));
    // Both blocks name the same source although their labels differ, so one unload must reach the
    // elementals of both.
    taken->setSource(str("file.kb"));
    DUVCKnowledge* spawned = DUVCKnowledge::knowledgeWithLabel(str("hates"));
    spawned->statements()->append(fact("hates", "b"));
    spawned->setSource(str("file.kb"));
    // Read before the inject, to have a count with no offer under way to compare with.
    const uint32_t refs = mSubstrate->retainCount();
    ASSERT_TRUE(mSubstrate->inject(taken));
    ASSERT_TRUE(mSubstrate->inject(spawned));
    ASSERT_TRUE(provider->waitFor('L', 1));
    // The offer under way holds no reference to the substrate: its last release (and with it
    // the scheduler's end, which joins every worker) never falls to a worker.
    EXPECT_EQ(provider->mSubstrateRefs.load(), refs);
    ASSERT_TRUE(waitFor([] { return TestHolder::made().size() == 1; }));
    settle();
    EXPECT_EQ(provider->taken(), (std::vector<std::string>{"likes(a)"}));
    EXPECT_EQ(TestHolder::made()[0]->held(), (std::vector<std::string>{"hates(b)"}));
    // Both are in the source's group now: unloading the source detaches them (the base hook).
    ASSERT_TRUE(mSubstrate->unload(str("file.kb")));
    ASSERT_TRUE(provider->waitFor('d', 1));
    ASSERT_TRUE(TestHolder::made()[0]->waitFor('d', 1));
    // Spawned without an offer.
    DUVCKnowledge* more = DUVCKnowledge::knowledgeWithLabel(str("likes"));
    more->statements()->append(fact("likes", "c"));
    ASSERT_TRUE(mSubstrate->inject_spawn(more, true));
    // made() still counts the holder that was detached by the unload, so two means that one more
    // was made.
    ASSERT_TRUE(waitFor([] { return TestHolder::made().size() == 2; }));
}

// Property values are stored as symbols under their names. The knowledge block gets one fact, so
// there is something to hold whichever class is made.
DUVCManifesto* manifesto(const char* label, std::initializer_list<std::pair<const char*, const char*>> properties) {
    DUVCFrame* frame = DUVCFrame::frame();
    for (const auto& [name, value] : properties) frame->store_forString(DUVCSymbol::symbolWithValue(str(value)), str(name));
    DUVCKnowledge* knowledge = DUVCKnowledge::knowledgeWithLabel(str(label));
    knowledge->statements()->append(fact(label, "a"));
    return DUVCManifesto::manifestoWithKnowledge_andProperties(knowledge, frame);
}

TEST_F(SubstrateKnowledge, LoadMakesTheClassTheManifestoNames) {
    // An unknown class name and a class that is no elemental end differently. The first falls back
    // to the holder, as if no class had been named; the second makes the load fail and attaches
    // nothing.
    struct LoadCase {
        const char* mName;
        std::initializer_list<std::pair<const char*, const char*>> mProperties;
        bool mAnswer;
        const char* mClass;  // of the elemental made, or nothing
    } cases[] = {
        {"a class", {{"class", "Recorder"}}, true, "Recorder"},
        {"no class", {}, true, "TestHolder"},
        {"an unknown class", {{"class", "NoSuchElemental"}}, true, "TestHolder"},
        {"a class that is no elemental", {{"class", "BUXCString"}}, false, nullptr},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.mName);
        // A new substrate for each case, so that the rows counted below come from this load alone.
        ASSERT_NE(make(0, holderOptions()), nullptr);
        EXPECT_EQ(mSubstrate->load(manifesto("likes", c.mProperties)), c.mAnswer);
        settle();
        BUXCObjectDeque* rows = mSubstrate->listAll();
        ASSERT_EQ(rows->count(), c.mClass ? 1u : 0u);
        if (c.mClass) {
            auto* row = static_cast<BUXCObjectTuple*>(rows->atIndex(0));
            EXPECT_EQ(text(static_cast<BUXCString*>(row->fetchAtIndex(1))), c.mClass);
            EXPECT_EQ(text(static_cast<BUXCString*>(row->fetchAtIndex(2))), "likes");
        }
    }
}

// Spawning is the default of a load. With the property spawn set to no, the block is offered to
// the providers the label already has, and the count of one shows that no elemental was made.
TEST_F(SubstrateKnowledge, LoadWithSpawnNoInjects) {
    Recorder* provider = Recorder::make("likes");
    provider->mTakesKnowledge = true;
    ASSERT_TRUE(mSubstrate->attach_async(provider, false));
    ASSERT_TRUE(mSubstrate->load(manifesto("likes", {{"spawn", "No"}})));
    ASSERT_TRUE(provider->waitFor('L', 1));
    settle();
    EXPECT_EQ(attachedLabels().size(), 1u);
}

TEST_F(SubstrateKnowledge, AFileThatDoesNotReadLeavesTheOldKnowledge) {
    TempFolder folder;
    std::string path = folder / "likes.kb";
    auto loadFile = [&](const char* content, BUXCString** error) {
        // The temporary stream is closed at the end of this statement, so the content is on disk
        // before the reader opens the path. Writing to the same path each time keeps the source
        // the same.
        std::ofstream(path) << content;
        DUVCReader* reader = DUVCReader::reader();
        // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
        EXPECT_TRUE(reader->beginFromPath(str(path.c_str())));
        bool loaded = mSubstrate->load_source_error(reader, str(path.c_str()), error);
        // Ceased after a failed load as well, since the next call opens the same path with a new
        // reader.
        reader->cease();
        settle();
        return loaded;
    };
    BUXCString* error = nullptr;
    ASSERT_TRUE(loadFile("likes {} {\n (ann);\n (bob);\n}\nhates {} {\n (cid);\n}\n", &error));
    EXPECT_EQ(error, nullptr);
    std::vector<std::string> labels = attachedLabels();
    EXPECT_EQ(labels, (std::vector<std::string>{"hates", "likes"}));

    // The parenthesis after ann is not closed, so reading fails inside the block.
    EXPECT_FALSE(loadFile("likes {} {\n (ann;\n}\n", &error));
    EXPECT_NE(error, nullptr);
    // The old elementals are still there, so they may be detached only after the new file has been
    // read. Unloading first would lose them to a typing error.
    EXPECT_EQ(attachedLabels(), labels);

    // A good file replaces what the source loaded before.
    ASSERT_TRUE(loadFile("likes {} {\n (dan);\n}\n", &error));
    // The new file has no block for hates, so the elemental that the source loaded for it must go,
    // not just the one being replaced.
    EXPECT_EQ(attachedLabels(), (std::vector<std::string>{"likes"}));
}

// The kind of term decides how it is read: a string stands for a GUID, a symbol for an alias or a
// label. A number names nothing and is refused.
TEST_F(SubstrateKnowledge, RemoveByGuidAliasOrLabel) {
    Recorder* byGuid = attached("x");
    Recorder* byAlias = attached("y", "nick");
    attached("likes");
    attached("likes");
    EXPECT_FALSE(mSubstrate->remove(DUVCString::stringWithValue(str("not a guid"))));
    EXPECT_FALSE(mSubstrate->remove(DUVCSymbol::symbolWithValue(str("nobody"))));
    EXPECT_FALSE(mSubstrate->remove(DUVCNumber::numberWithSint(3)));
    // A well-formed GUID that is not attached fails just as a malformed one does.
    EXPECT_FALSE(mSubstrate->remove(DUVCString::stringWithValue(BUXCGuid::staticGuid()->toString())));
    EXPECT_TRUE(mSubstrate->remove(DUVCString::stringWithValue(byGuid->guid()->toString())));
    EXPECT_EQ(byGuid->count('d'), 1u);
    EXPECT_TRUE(mSubstrate->remove(DUVCSymbol::symbolWithValue(str("nick"))));
    EXPECT_EQ(byAlias->count('d'), 1u);
    EXPECT_TRUE(mSubstrate->remove(DUVCSymbol::symbolWithValue(str("likes"))));
    // Two elementals carry this label and both must go. Their removal is waited for, whereas the
    // two above are checked at once.
    ASSERT_TRUE(waitFor([&] { return attachedLabels().empty(); }));
}

TEST_F(SubstrateKnowledge, WipeAndForgetSpareWhatIsNotEncodable) {
    attached("likes");
    Recorder* kept = Recorder::make("likes", "collector");
    // Shares the label with an ordinary recorder, so the test shows that the choice is made for
    // each elemental and not for the label as a whole.
    kept->mEncodable = false;
    ASSERT_TRUE(mSubstrate->attach_async(kept, false));
    attached("hates");
    ASSERT_TRUE(mSubstrate->forget(str("likes")));
    // The likes that remains is the one that is not encodable; hates was not named and stays until
    // the wipe.
    ASSERT_TRUE(waitFor([&] { return attachedLabels() == std::vector<std::string>{"hates", "likes"}; }));
    // Forgetting a label that nobody has answers true, unlike remove(), which answers false for an
    // unknown name.
    EXPECT_TRUE(mSubstrate->forget(str("nobody")));
    ASSERT_TRUE(mSubstrate->wipe());
    ASSERT_TRUE(waitFor([&] { return attachedLabels() == std::vector<std::string>{"likes"}; }));
    EXPECT_EQ(kept->count('d'), 0u);
}

// --- freeze, kindle and save ---

TEST_F(SubstrateKnowledge, FreezeAndKindleBringTheEncodableElementalsBack) {
    TempFolder folder;
    Recorder* first = attached("likes", "fan");
    first->properties()->store_forString(DUVCNumber::numberWithSint(7), str("depth"));
    Recorder* second = attached("hates");
    Recorder* hidden = Recorder::make("secret");
    hidden->mEncodable = false;
    ASSERT_TRUE(mSubstrate->attach_async(hidden, false));
    BUXCString* path = str((folder / "frozen").c_str());
    ASSERT_TRUE(mSubstrate->freeze(path));
    // A frozen folder has one list of contents and one file per elemental, named after its GUID.
    // What is not encodable gets no file.
    EXPECT_TRUE(BUXFDoesFilePathExists((folder / "frozen/.contents.bin").c_str()));
    EXPECT_TRUE(BUXFDoesFilePathExists((folder.path() + "/frozen/" + text(first->guid()) + ".bin").c_str()));
    EXPECT_FALSE(BUXFDoesFilePathExists((folder.path() + "/frozen/" + text(hidden->guid()) + ".bin").c_str()));

    // Into a fresh substrate: the two come back with their identity and properties.
    ASSERT_NE(make(0, nullptr), nullptr);
    ASSERT_TRUE(mSubstrate->kindle(path));
    // Attached when the kindle answers: they already provide their labels.
    EXPECT_TRUE(mSubstrate->groupOfLabel_kind(str("likes"), kDUVShiftProvider));
    EXPECT_TRUE(mSubstrate->groupOfLabel_kind(str("hates"), kDUVShiftProvider));
    EXPECT_EQ(attachedLabels(), (std::vector<std::string>{"hates", "likes"}));
    DUVBTerm* depth = nullptr;
    ASSERT_TRUE(mSubstrate->peek_target_value(str("depth"), first->guid(), &depth));
    ASSERT_TRUE(depth && depth->asNumber());
    EXPECT_EQ(depth->asNumber()->value()->sint(), 7);
    // The alias is registered again and leads to the GUID from before the freeze, so references by
    // either one still work.
    BUXBObject* identifier = mSubstrate->scheduler()->dealias(str("fan"));
    ASSERT_NE(identifier, nullptr);
    EXPECT_EQ(identifier->compareTo(first->guid()), 0);
    // A second kindle attaches nothing more.
    ASSERT_TRUE(mSubstrate->kindle(path));
    settle();
    EXPECT_EQ(attachedLabels().size(), 2u);

    // A missing file: the others still come back.
    ASSERT_NE(make(0, nullptr), nullptr);
    // Deletes one elemental's file but leaves the list of contents, which still names it. The
    // kindle must skip that entry and not give up.
    ASSERT_EQ(::remove((folder.path() + "/frozen/" + text(second->guid()) + ".bin").c_str()), 0);
    ASSERT_TRUE(mSubstrate->kindle(path));
    ASSERT_TRUE(waitFor([&] { return attachedLabels().size() == 1; }));
    EXPECT_EQ(attachedLabels(), (std::vector<std::string>{"likes"}));

    // A folder that doesn't exist is a failure, in contrast to a folder with a file missing.
    EXPECT_FALSE(mSubstrate->kindle(str((folder / "nowhere").c_str())));
}

TEST_F(SubstrateKnowledge, FreezingOnlyWhatIsNotEncodableKindlesNothing) {
    TempFolder folder;
    Recorder* hidden = Recorder::make("secret");
    hidden->mEncodable = false;
    ASSERT_TRUE(mSubstrate->attach_async(hidden, false));
    BUXCString* path = str((folder / "frozen").c_str());
    // With nothing to write, the freeze must still leave a folder that kindle() accepts. An empty
    // result is a success, not an error.
    ASSERT_TRUE(mSubstrate->freeze(path));
    ASSERT_NE(make(0, nullptr), nullptr);
    EXPECT_TRUE(mSubstrate->kindle(path));
    settle();
    EXPECT_TRUE(attachedLabels().empty());
}

TEST_F(SubstrateKnowledge, SaveWritesManifestos) {
    TempFolder folder;
    Recorder* recorder = attached("likes");
    recorder->properties()->store_forString(DUVCNumber::numberWithSint(7), str("depth"));
    attached("hates");
    std::string path = folder / "saved.kb";
    DUVCWriter* writer = DUVCWriter::writer();
    ASSERT_TRUE(writer->beginIntoPath(str(path.c_str())));
    // A label without elementals saves nothing and answers true. A GUID that is not attached is an
    // error, as the save by GUID below shows.
    EXPECT_TRUE(mSubstrate->save_label(writer, str("nobody")));
    EXPECT_TRUE(mSubstrate->save_label(writer, str("likes")));
    EXPECT_FALSE(mSubstrate->save_guid(writer, BUXCGuid::staticGuid()));
    EXPECT_TRUE(mSubstrate->save_guid(writer, recorder->guid()));
    // The writer has to be ceased before the file is read back, so that what it wrote is complete
    // on disk.
    writer->cease();
    std::stringstream content;
    content << std::ifstream(path).rdbuf();
    std::string written = content.str();
    size_t first = written.find("likes");
    ASSERT_NE(first, std::string::npos);
    // The recorder was saved twice, by label and by GUID, so its label must appear a second time.
    EXPECT_NE(written.find("likes", first + 1), std::string::npos);
    // The whole text is printed when the search fails, because the position alone would not show
    // what was written instead.
    EXPECT_NE(written.find("depth = 7"), std::string::npos) << written;
    // Attached but never asked for, so it must not slip into the file along with the others.
    EXPECT_EQ(written.find("hates"), std::string::npos);
}

}  // namespace
}  // namespace sub
