/*
 * Exercises a knowledge, which holds a label, an optional source, a deque of rules and a deque of
 * facts, and a manifesto, which joins a label, a property frame and a knowledge. Several tests
 * start from sample() and rely on the order of its contents. Pointer comparisons tell shared parts
 * from copied ones, and printed forms compare content. Coding is checked from three sides: the
 * recorded calls of the encoder, scripted input to the decoder, and a full trip through the binary
 * coder. The field order must agree in all three.
 */
#include <gtest/gtest.h>

#include "clause_support.h"
#include "reasoning/terms/knowledge.h"

using namespace clauses;

namespace {

DUVCPrototype* rule(std::initializer_list<DUVCPredicate*> body) {
    return DUVCPrototype::prototypeWithPredicates(goals(body));
}

// A knowledge "likes" with one rule and two facts.
DUVCKnowledge* sample() {
    // Tests address these facts by index: 0 is ann, bob with 0.8, and 1 is bob, ann with 0.4 and a
    // since slot. Every call builds a new knowledge, so changes made in one test do not reach
    // another.
    DUVCKnowledge* k = DUVCKnowledge::knowledgeWithLabel(str("likes"));
    // The third goal carries the primitive flag, which the label-collecting test needs in order to
    // show that such goals are left out.
    k->prototypes()->append(rule({goal("knows", {var("X"), var("Y")}), goal("age", {var("Y"), num(3)}),
                                  goal("gt", {var("Y"), num(1)}, kDUVPredicatePrimitive)}));
    k->statements()->append(fact("likes", {sym("ann"), sym("bob")}, 0.8f));
    k->statements()->append(fact("likes", {sym("bob"), sym("ann")}, 0.4f, frame({{"since", num(2010)}})));
    return k;
}

}  // namespace

TEST(Knowledge, Construction) {
    DUVCKnowledge* k = DUVCKnowledge::knowledgeWithLabel(str("facts"));
    ASSERT_NE(k, nullptr);
    // A new knowledge has no source, but both deques exist from the start, so callers can append
    // without creating them.
    EXPECT_EQ(k->source(), nullptr);
    EXPECT_EQ(k->prototypes()->count(), 0u);
    EXPECT_EQ(k->statements()->capacity(), 8u);
    EXPECT_EQ(DUVCKnowledge::knowledgeWithLabel(nullptr), nullptr);

    DUVCStatement* s = fact("p", {sym("a")});
    DUVCKnowledge* single = DUVCKnowledge::knowledgeWithStatement(s);
    ASSERT_NE(single, nullptr);
    // The label is shared with the statement by pointer, and the statement becomes the first fact.
    EXPECT_EQ(single->label(), s->label());
    EXPECT_EQ(single->statements()->fetchAtIndex(0), s);
    EXPECT_EQ(DUVCKnowledge::knowledgeWithStatement(nullptr), nullptr);

    BUXCObjectDeque* rules = BUXCObjectDeque::deque();
    BUXCObjectDeque* facts = BUXCObjectDeque::deque();
    // Deques passed in are adopted, not copied, so the caller's pointers keep showing the
    // knowledge's content. The label and the fact deque are both required here.
    DUVCKnowledge* given = DUVCKnowledge::knowledgeWithLabel_prototypes_andStatements(str("k"), rules, facts);
    ASSERT_NE(given, nullptr);
    EXPECT_EQ(given->prototypes(), rules);
    EXPECT_EQ(given->statements(), facts);
    EXPECT_EQ(DUVCKnowledge::knowledgeWithLabel_prototypes_andStatements(str("k"), rules, nullptr), nullptr);
    EXPECT_EQ(DUVCKnowledge::knowledgeWithLabel_prototypes_andStatements(nullptr, rules, facts), nullptr);
}

TEST(Knowledge, FindsTheSameFactNotJustTheSameHash) {
    DUVCKnowledge* k = sample();
    // The probe's own value, 0.1, plays no part in the match. The value reported is that of the
    // held fact, 0.8.
    DUVCStatement* probe = fact("likes", {sym("ann"), sym("bob")}, 0.1f);
    EXPECT_TRUE(k->contains(probe));
    float value = 0.0f;
    EXPECT_TRUE(k->contains_value(probe, &value));
    EXPECT_EQ(value, 0.8f);
    DUVCStatement* held = nullptr;
    // This probe has no ancillary frame while the held fact has {since = 2010}, so ancillary slots
    // do not count in the match either.
    EXPECT_TRUE(k->contains_statement(fact("likes", {sym("bob"), sym("ann")}), &held));
    EXPECT_EQ(held, k->statements()->fetchAtIndex(1));

    // A string of the same text hashes like the symbol, yet is another fact.
    DUVCStatement* lookalike = fact("likes", {sym("ann"), text("bob")});
    // The equal hashes are a precondition: without them the lookups below could miss on the hash
    // alone and would never test the comparison of terms.
    ASSERT_EQ(lookalike->hashCode(), probe->hashCode());
    // A value outside the ones in use shows that a failed lookup leaves the caller's variable as
    // it was.
    value = -1.0f;
    EXPECT_FALSE(k->contains_value(lookalike, &value));
    EXPECT_EQ(value, -1.0f);
    EXPECT_FALSE(k->contains(fact("likes", {sym("ann")})));
    EXPECT_FALSE(k->contains(nullptr));
}

TEST(Knowledge, FirstOfTwoEqualFactsAnswers) {
    DUVCKnowledge* k = DUVCKnowledge::knowledgeWithLabel(str("p"));
    k->statements()->append(fact("p", {num(1)}, 0.2f));
    k->statements()->append(fact("p", {real(1.0)}, 0.7f));
    float value = 0.0f;
    EXPECT_TRUE(k->contains_value(fact("p", {num(1)}), &value));
    // The search stops at the earlier fact: 0.2 is reported, and the later 0.7 neither replaces it
    // nor is combined with it.
    EXPECT_EQ(value, 0.2f);
}

TEST(Knowledge, SourceIsSetAndReplaced) {
    DUVCKnowledge* k = sample();
    k->setSource(str("a.txt"));
    EXPECT_STREQ(k->source()->chars(), "a.txt");
    k->setSource(str("b.txt"));
    EXPECT_STREQ(k->source()->chars(), "b.txt");
    // Null is a valid argument and clears the source.
    k->setSource(nullptr);
    EXPECT_EQ(k->source(), nullptr);
}

TEST(Knowledge, Copies) {
    DUVCKnowledge* k = sample();
    // The source is set so that the loop can show that neither kind of copy carries it over.
    k->setSource(str("a.txt"));
    for (bool deep : {false, true}) {
        DUVCKnowledge* copy = deep ? k->deepCopy() : k->copy();
        ASSERT_NE(copy, nullptr) << deep;
        EXPECT_EQ(copy->label(), k->label()) << deep;
        EXPECT_EQ(copy->source(), nullptr) << deep;
        EXPECT_NE(copy->statements(), k->statements()) << deep;
        EXPECT_NE(copy->prototypes(), k->prototypes()) << deep;
        ASSERT_EQ(copy->statements()->count(), 2u) << deep;
        ASSERT_EQ(copy->prototypes()->count(), 1u) << deep;
        // Even a deep copy shares the rule objects with the original; only the deque around them
        // is new. Changing a rule through a copy would change it for both.
        EXPECT_EQ(copy->prototypes()->fetchAtIndex(0), k->prototypes()->fetchAtIndex(0)) << deep;
        // Dropping a fact from the copy's deque must leave the original's two in place, which
        // proves the deques are separate and not merely at different addresses.
        copy->statements()->removeHead();
        EXPECT_EQ(k->statements()->count(), 2u) << deep;
    }

    // A shallow copy shares the facts; a deep one has facts of its own, whose values change apart.
    auto* original = static_cast<DUVCStatement*>(k->statements()->fetchAtIndex(1));
    EXPECT_EQ(k->copy()->statements()->fetchAtIndex(1), original);
    auto* own = static_cast<DUVCStatement*>(k->deepCopy()->statements()->fetchAtIndex(1));
    ASSERT_NE(own, original);
    EXPECT_TRUE(own->isSameFactAs(original));
    EXPECT_EQ(printed(own), printed(original));
    // Both edits go to the deep copy. The original must still print 0.40 and the since slot alone.
    own->setValue(0.1f);
    own->ancillary()->store_forString(num(1), str("extra"));
    EXPECT_EQ(printed(original), "likes(bob, ann) {since = 2010} := 0.40");
}

TEST(Knowledge, CollectsGoalLabelsOfAllRules) {
    DUVCKnowledge* k = sample();
    // Together the rules name knows, age, gt, then age, likes, knows. The result is knows, age,
    // likes: the primitive gt is skipped, repeats are dropped, and labels stay in order of first
    // appearance.
    k->prototypes()->append(rule({goal("age", {var("Z")}), goal("likes", {var("Z")}), goal("knows", {var("Z")})}));
    BUXCObjectDeque* labels = BUXCObjectDeque::deque();
    ASSERT_TRUE(k->collectAllPrototypesPredicateLabels(labels));
    ASSERT_EQ(labels->count(), 3u);
    EXPECT_EQ(printed(labels->fetchAtIndex(0)), "knows");
    EXPECT_EQ(printed(labels->fetchAtIndex(1)), "age");
    EXPECT_EQ(printed(labels->fetchAtIndex(2)), "likes");
    EXPECT_FALSE(k->collectAllPrototypesPredicateLabels(nullptr));
}

TEST(Knowledge, CoderFieldOrder) {
    DUVCKnowledge* k = sample();
    k->setSource(str("a.txt"));
    RecordingEncoder* coder = BUXFAutorelease(RecordingEncoder::new_());
    ASSERT_TRUE(k->encodeWithCoder(coder));
    // The order is label, source flag, source, rule count, rules, fact count, facts. Each count
    // precedes its items because the decoder needs it to know how many objects to read.
    std::vector<std::string> expected = {"object BUXCString",    "bool 1",          "object BUXCString",
                                         "uint64 1",             "object DUVCPrototype", "uint64 2",
                                         "object DUVCStatement", "object DUVCStatement"};
    EXPECT_EQ(coder->calls, expected);

    RecordingEncoder* bare = BUXFAutorelease(RecordingEncoder::new_());
    ASSERT_TRUE(DUVCKnowledge::knowledgeWithLabel(str("k"))->encodeWithCoder(bare));
    // Without a source the flag is 0 and no source object follows, while both counts are written
    // even when they are zero.
    expected = {"object BUXCString", "bool 0", "uint64 0", "uint64 0"};
    EXPECT_EQ(bare->calls, expected);

    // The full knowledge makes exactly eight calls, so allowing 0 to 7 of them makes each call
    // fail in turn. Every failure must reach the caller as false.
    for (size_t ok = 0; ok < 8; ++ok) {
        RecordingEncoder* failing = BUXFAutorelease(RecordingEncoder::new_());
        failing->failAfter = ok;
        EXPECT_FALSE(k->encodeWithCoder(failing)) << ok;
    }
}

TEST(Knowledge, RoundTrip) {
    DUVCKnowledge* k = sample();
    k->setSource(str("kb/likes.txt"));
    auto* read = static_cast<DUVCKnowledge*>(roundTrip(k));
    ASSERT_NE(read, nullptr);
    // Strings come back as new objects, so they are compared by text.
    EXPECT_STREQ(read->label()->chars(), "likes");
    ASSERT_NE(read->source(), nullptr);
    EXPECT_STREQ(read->source()->chars(), "kb/likes.txt");
    ASSERT_EQ(read->prototypes()->count(), 1u);
    EXPECT_EQ(printed(read->prototypes()->fetchAtIndex(0)), printed(k->prototypes()->fetchAtIndex(0)));
    ASSERT_EQ(read->statements()->count(), 2u);
    // The second fact is the one checked since it covers the most: two arguments, a frame and a
    // value other than 1.
    EXPECT_EQ(printed(read->statements()->fetchAtIndex(1)), "likes(bob, ann) {since = 2010} := 0.40");

    // The empty case shows that a missing source stays missing and that the deques are still
    // created when nothing is read into them.
    auto* empty = static_cast<DUVCKnowledge*>(roundTrip(DUVCKnowledge::knowledgeWithLabel(str("none"))));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->source(), nullptr);
    EXPECT_EQ(empty->prototypes()->count(), 0u);
    EXPECT_EQ(empty->statements()->count(), 0u);
}

TEST(Knowledge, DecodingRefusesShortOrForeignContent) {
    using D = ScriptedDecoder;
    DUVCPrototype* r = rule({goal("p", {})});
    DUVCStatement* s = fact("p", {});
    // Each script follows the encoder's field order and breaks it at one point. With a count of 2
    // and a single rule, for example, the second read finds the script used up and gets null.
    struct Case {
        const char* name;
        std::initializer_list<D::Item> script;
    } cases[] = {
        {"no label", {}},
        {"no source flag", {D::object(str("k"))}},
        {"fewer rules than counted", {D::object(str("k")), D::boolean(false), D::uint64(2), D::object(r)}},
        {"a fact among the rules",
         {D::object(str("k")), D::boolean(false), D::uint64(1), D::object(s), D::uint64(0)}},
        {"a rule among the facts",
         {D::object(str("k")), D::boolean(false), D::uint64(0), D::uint64(1), D::object(r)}},
        {"no fact count", {D::object(str("k")), D::boolean(false), D::uint64(0)}},
        // A count no stream could hold must not be trusted with an allocation.
        {"huge count", {D::object(str("k")), D::boolean(false), D::uint64(UINT64_MAX / 2), D::object(r)}},
    };
    for (const Case& c : cases) {
        // A refused script makes initWithCoder return null, so no half-filled knowledge is handed
        // out.
        EXPECT_EQ(DUVCKnowledge::alloc()->initWithCoder(D::with(c.script)), nullptr) << c.name;
    }
    // A flagged source that does not come back leaves the knowledge without one.
    DUVCKnowledge* k = DUVCKnowledge::alloc()->initWithCoder(
        D::with({D::object(str("k")), D::boolean(true), D::uint64(0), D::uint64(1), D::object(s)}));
    // The flag promises a source, but the next item is the uint64 0. The object read fails without
    // moving on, so that 0 is then read as the rule count, 1 as the fact count, and s as the fact.
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->source(), nullptr);
    EXPECT_EQ(k->statements()->count(), 1u);
    // This knowledge came straight from alloc and was not autoreleased, so the test must give up
    // its own reference.
    k->release();
}

// --- manifestos ---

TEST(Manifesto, ConstructionAndCopies) {
    DUVCKnowledge* k = sample();
    DUVCFrame* props = frame({{"class", sym("DUVCLettered")}});

    DUVCManifesto* bare = DUVCManifesto::manifestoWithLabel(str("m"));
    ASSERT_NE(bare, nullptr);
    // Properties and knowledge may both be absent, but then copy() answers null.
    EXPECT_EQ(bare->properties(), nullptr);
    EXPECT_EQ(bare->knowledge(), nullptr);
    EXPECT_EQ(bare->copy(), nullptr);
    EXPECT_EQ(DUVCManifesto::manifestoWithLabel(nullptr), nullptr);

    DUVCManifesto* withProps = DUVCManifesto::manifestoWithLabel_andProperties(str("m"), props);
    ASSERT_NE(withProps, nullptr);
    EXPECT_EQ(withProps->copy(), nullptr) << "a copy needs a knowledge too";
    // Null is refused for a part that the factory takes by name; leaving a part out requires the
    // shorter factory.
    EXPECT_EQ(DUVCManifesto::manifestoWithLabel_andProperties(str("m"), nullptr), nullptr);
    EXPECT_EQ(DUVCManifesto::manifestoWithLabel_properties_andKnowledge(str("m"), props, nullptr), nullptr);
    EXPECT_EQ(DUVCManifesto::manifestoWithLabel_properties_andKnowledge(str("m"), nullptr, k), nullptr);

    DUVCManifesto* fromKnowledge = DUVCManifesto::manifestoWithKnowledge(k);
    ASSERT_NE(fromKnowledge, nullptr);
    EXPECT_EQ(fromKnowledge->label(), k->label());
    ASSERT_NE(fromKnowledge->properties(), nullptr);
    // The properties default to an empty frame and not to null, which sets this factory apart from
    // the one that takes a label alone.
    EXPECT_EQ(fromKnowledge->properties()->count(), 0u);
    EXPECT_EQ(fromKnowledge->knowledge(), k);
    EXPECT_EQ(DUVCManifesto::manifestoWithKnowledge(nullptr), nullptr);
    EXPECT_EQ(DUVCManifesto::manifestoWithKnowledge_andProperties(k, nullptr), nullptr);

    DUVCManifesto* full = DUVCManifesto::manifestoWithLabel_properties_andKnowledge(str("m"), props, k);
    ASSERT_NE(full, nullptr);
    // Both kinds of copy share the label but get their own frame and their own knowledge. The
    // printed frame and the fact count confirm that the contents came along.
    for (DUVCManifesto* copy : {full->copy(), full->deepCopy()}) {
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->label(), full->label());
        EXPECT_NE(copy->properties(), props);
        EXPECT_EQ(printed(copy->properties()), "{class = DUVCLettered}");
        EXPECT_NE(copy->knowledge(), k);
        EXPECT_EQ(copy->knowledge()->statements()->count(), 2u);
    }
}
