/*
 * Checks DUVCStatement, a fact made of a label, a term list, a float value and an optional frame,
 * and briefly the labelled list type DUVCStatements. Identity rests on label and terms, so
 * changing the value or the frame must leave hash and comparisons alone. A statement comes in two
 * layouts, one referring to a separate list and one holding the list in its own block; the later
 * tests build both from the same terms and hold them against each other. Encoding is watched
 * through a recording encoder, decoding is fed scripted items, and a binary round trip joins the
 * two. The last test shares a statement of each layout among eight threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "clause_support.h"

using namespace clauses;

// --- printed form ---

TEST(Statement, PrintedForms) {
    // The value prints with two decimals and is not clamped, so 1.5 gives 1.50 and -0.2 gives
    // -0.20. A frame without entries prints nothing at all, not even braces, and a quote inside a
    // string term is escaped.
    struct Case {
        const char* name;
        DUVCStatement* statement;
        const char* text;
    } cases[] = {
        {"frame and value", fact("likes", {sym("ann"), sym("bob")}, 0.8f, frame({{"since", num(2010)}})),
         "likes(ann, bob) {since = 2010} := 0.80"},
        {"no terms, true", fact("ready", {}), "ready() := 1.00"},
        {"above one kept", fact("p", {num(1)}, 1.5f), "p(1) := 1.50"},
        {"below zero kept", fact("p", {num(1)}, -0.2f), "p(1) := -0.20"},
        {"empty frame left out", fact("p", {text("a\"b"), var("x")}, 0.0f, DUVCFrame::frame()),
         "p(\"a\\\"b\", :x) := 0.00"},
    };
    for (const Case& c : cases) EXPECT_EQ(printed(c.statement), c.text) << c.name;
}

// Neither the constructor nor setValue clamps to the range 0 to 1. Both numbers, 1.5 and -0.25,
// are exact in binary, so comparing floats with EXPECT_EQ is sound.
TEST(Statement, ValueIsStoredUnchanged) {
    DUVCStatement* s = fact("p", {}, 1.5f);
    EXPECT_EQ(s->value(), 1.5f);
    s->setValue(-0.25f);
    EXPECT_EQ(s->value(), -0.25f);
}

// --- identity ---

TEST(Statement, HashFeedsTheLabelThenTheTermList) {
    DUVCStatement* s = fact("likes", {sym("ann"), sym("bob")}, 0.3f);
    // Rebuilds the hash by hand: the label's bytes without a terminator, the term count, then the
    // bytes of each symbol. The value 0.3 is not fed.
    uint32_t expected = hashOfFeeds([](uint32_t* state) {
        // The count is fed as eight bytes, lowest first, so 2 becomes a 2 and seven zeros. Another
        // width or byte order would give a different hash for the same fact.
        uint8_t count[8] = {2, 0, 0, 0, 0, 0, 0, 0};
        BUXFHashMaPrime32Feed(state, "likes", 5);
        BUXFHashMaPrime32Feed(state, count, 8);
        BUXFHashMaPrime32Feed(state, "ann", 3);
        return BUXFHashMaPrime32Feed(state, "bob", 3);
    });
    EXPECT_EQ(s->hashCode(), expected);

    // Without terms the count is still fed, as eight zero bytes after the label.
    uint32_t empty = hashOfFeeds([](uint32_t* state) {
        uint8_t count[8] = {};
        BUXFHashMaPrime32Feed(state, "ready", 5);
        return BUXFHashMaPrime32Feed(state, count, 8);
    });
    EXPECT_EQ(fact("ready", {})->hashCode(), empty);
}

TEST(Statement, SameFactWhateverTheValueAndFrame) {
    // The integer 3 and the real 3.0 count as the same term, so the two number kinds must hash
    // alike as well as compare equal; otherwise a and b would be two facts.
    DUVCStatement* a = fact("likes", {sym("ann"), num(3)}, 0.2f);
    DUVCStatement* b = fact("likes", {sym("ann"), real(3.0)}, 0.9f, frame({{"k", sym("v")}}));
    EXPECT_EQ(a->hashCode(), b->hashCode());
    EXPECT_TRUE(a->isSameFactAs(b));
    EXPECT_EQ(a->compareTo(b), 0);
}

// Terms of different kinds may hash alike; the hash alone must not make them one fact.
TEST(Statement, EqualHashesOfDifferentFactsAreTellApart) {
    // Each pair is built from the same text in different kinds of term, such as the symbol ann and
    // the string "ann", or f(a) and a frame whose key f holds [a].
    struct Case {
        const char* name;
        DUVCStatement* a;
        DUVCStatement* b;
    } cases[] = {
        {"symbol and string", fact("p", {sym("ann")}), fact("p", {text("ann")})},
        {"volatile and constant", fact("p", {DUVCVolatile::volatileWithLabel(str("now"))}),
         fact("p", {DUVCConstant::constantWithLabel(str("now"))})},
        {"functor and frame", fact("p", {func("f", {sym("a")})}), fact("p", {frame({{"f", list({sym("a")})}})})},
    };
    for (const Case& c : cases) {
        // The collision itself is asserted first. If a pair stopped hashing alike, the two checks
        // below could pass on the hashes alone and would no longer test the comparison of terms.
        ASSERT_EQ(c.a->hashCode(), c.b->hashCode()) << c.name;
        EXPECT_FALSE(c.a->isSameFactAs(c.b)) << c.name;
        EXPECT_NE(c.a->compareTo(c.b), 0) << c.name;
    }
}

TEST(Statement, DifferentLabelsOrTermsAreDifferentFacts) {
    DUVCStatement* base = fact("p", {sym("a"), var("x")});
    // Variables made separately under one name are the same term, unlike the wildcards below.
    EXPECT_TRUE(base->isSameFactAs(fact("p", {sym("a"), var("x")})));
    // Wildcards hash alike, but each is a variable of its own.
    DUVCStatement* wild = fact("p", {wildcard()});
    EXPECT_TRUE(wild->isSameFactAs(wild));
    EXPECT_FALSE(wild->isSameFactAs(fact("p", {wildcard()})));
    EXPECT_FALSE(base->isSameFactAs(fact("q", {sym("a"), var("x")})));
    EXPECT_FALSE(base->isSameFactAs(fact("p", {sym("a"), var("y")})));
    EXPECT_FALSE(base->isSameFactAs(fact("p", {sym("a")})));
    // A null argument is simply a different fact, not an error.
    EXPECT_FALSE(base->isSameFactAs(nullptr));
    // A string with the same text as the label is of another class, so compareTo must not report
    // it as equal.
    EXPECT_NE(base->compareTo(str("p")), 0);
}

// The variable in the frame does not count against finality. The one inside the functor does, so
// the check has to look into nested terms and not just at the top level.
TEST(Statement, FinalExactlyWhenItsTermsAre) {
    EXPECT_TRUE(fact("p", {sym("a")}, 1.0f, frame({{"k", var("x")}}))->isFinal());
    EXPECT_FALSE(fact("p", {func("f", {var("x")})})->isFinal());
}

// --- the frame ---

TEST(Statement, AncillaryIsMadeOnDemandAndStaysEmptyUntilFilled) {
    DUVCStatement* s = fact("p", {sym("a")});
    EXPECT_FALSE(s->hasAncillary());
    DUVCList* terms = s->terms();
    uint32_t hash = s->hashCode();
    // The first call makes the frame and later calls return that same one. hasAncillary() asks
    // whether the frame holds entries, not whether it exists, so it stays false after this call.
    DUVCFrame* f = s->ancillary();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(s->ancillary(), f);
    EXPECT_FALSE(s->hasAncillary());
    // Making the frame keeps the very term list, and the fact's identity.
    EXPECT_EQ(s->terms(), terms);
    EXPECT_EQ(s->hashCode(), hash);
    EXPECT_TRUE(s->isSameFactAs(fact("p", {sym("a")})));
    // An empty frame is encoded as if there were none: the last thing written is the flag 0, with
    // no frame object after it.
    RecordingEncoder* coder = BUXFAutorelease(RecordingEncoder::new_());
    EXPECT_TRUE(s->encodeWithCoder(coder));
    EXPECT_EQ(coder->calls.back(), "bool 0");

    // f is the statement's own frame and not a copy, so an entry stored through the earlier
    // pointer shows in the statement at once.
    f->store_forString(num(1), str("k"));
    EXPECT_TRUE(s->hasAncillary());
    EXPECT_EQ(printed(s), "p(a) {k = 1} := 1.00");
    // A copy shares the term list and has a frame of its own.
    DUVCStatement* copy = s->copy();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->terms(), terms);
    ASSERT_NE(copy->ancillary(), f);
    copy->ancillary()->store_forString(num(2), str("k"));
    EXPECT_EQ(printed(s), "p(a) {k = 1} := 1.00");
    EXPECT_EQ(printed(copy), "p(a) {k = 2} := 1.00");
}

// --- construction ---

TEST(Statement, LabelAndTermsAreRequired) {
    // A missing label or a null list gives null instead of a half-built statement. An empty list
    // is valid, as the third call shows; no terms and no list are different things.
    EXPECT_EQ(DUVCStatement::statementWithLabel_terms_andValue(nullptr, list({}), 1.0f), nullptr);
    EXPECT_EQ(DUVCStatement::statementWithLabel_terms_andValue(str("p"), nullptr, 1.0f), nullptr);
    DUVCStatement* s = DUVCStatement::statementWithLabel_terms_andValue(str("p"), list({}), 1.0f);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->isStatement());
    EXPECT_FALSE(s->isPrototype());
    // The two conversions double as type tests: the one that fits returns the object itself, the
    // other returns null.
    EXPECT_EQ(s->asStatement(), s);
    EXPECT_EQ(s->asPrototype(), nullptr);
}

// --- coder form ---

TEST(Statement, CoderFieldOrder) {
    RecordingEncoder* coder = BUXFAutorelease(RecordingEncoder::new_());
    ASSERT_TRUE(fact("p", {sym("a")}, 0.8f, frame({{"k", num(1)}}))->encodeWithCoder(coder));
    // The order is part of the stored form, since decoding takes the fields one after another. The
    // flag before the last field says whether a frame follows.
    std::vector<std::string> expected = {"object BUXCString", "object DUVCList", "real32 0.80", "bool 1",
                                         "object DUVCFrame"};
    EXPECT_EQ(coder->calls, expected);
}

TEST(Statement, EncodingStopsAtTheFirstFailingWrite) {
    // The full form takes five writes, so ok runs from 0 to 4. With ok = 3 the label, terms and
    // value are written, the flag fails, encodeWithCoder returns false and exactly three calls are
    // on record.
    for (size_t ok = 0; ok < 5; ++ok) {
        RecordingEncoder* coder = BUXFAutorelease(RecordingEncoder::new_());
        coder->failAfter = ok;
        EXPECT_FALSE(fact("p", {sym("a")}, 0.8f, frame({{"k", num(1)}}))->encodeWithCoder(coder)) << ok;
        EXPECT_EQ(coder->calls.size(), ok);
    }
}

TEST(Statement, RoundTripThroughTheBinaryCoder) {
    struct Case {
        const char* name;
        DUVCStatement* statement;
        // Whether the statement read back should report a frame. It is false for the case with an
        // empty frame, because encoding leaves such a frame out.
        bool framed;
    } cases[] = {
        {"with a frame", fact("likes", {sym("ann"), num(7)}, 0.8f, frame({{"since", num(2010)}})), true},
        {"empty frame dropped", fact("p", {var("x"), list({})}, 0.3f, DUVCFrame::frame()), false},
        {"no terms", fact("ready", {}, 1.0f), false},
    };
    for (const Case& c : cases) {
        BUXBObject* read = roundTrip(c.statement);
        ASSERT_NE(read, nullptr) << c.name;
        // roundTrip returns a general object, so its class is asserted before the static_cast
        // below; casting an object of another class would be undefined.
        ASSERT_TRUE(read->isSubclassOfClass(DUVCStatement::staticClass())) << c.name;
        auto* s = static_cast<DUVCStatement*>(read);
        EXPECT_EQ(printed(s), printed(c.statement)) << c.name;
        // The printed form rounds to two decimals and would hide a small loss, so the floats are
        // compared exactly too. 0.8 has no exact binary form, yet it must come back as the same
        // 32-bit number.
        EXPECT_EQ(s->value(), c.statement->value()) << c.name;
        EXPECT_EQ(s->hashCode(), c.statement->hashCode()) << c.name;
        EXPECT_EQ(s->hasAncillary(), c.framed) << c.name;
    }
}

TEST(Statement, DecodingRefusesMissingOrForeignFields) {
    using D = ScriptedDecoder;
    // Each script is what the decoder hands out, in order. It goes wrong at the field named by the
    // case while the fields before it are sound, so the refusal has to come from that field.
    struct Case {
        const char* name;
        std::initializer_list<D::Item> script;
    } cases[] = {
        {"no label", {}},
        {"no terms", {D::object(str("p"))}},
        {"label not a string", {D::object(sym("p")), D::object(list({})), D::real32(1), D::boolean(false)}},
        {"terms not a list", {D::object(str("p")), D::object(sym("a")), D::real32(1), D::boolean(false)}},
        {"no value", {D::object(str("p")), D::object(list({})), D::boolean(false)}},
        {"no frame flag", {D::object(str("p")), D::object(list({})), D::real32(1)}},
        {"flagged frame missing", {D::object(str("p")), D::object(list({})), D::real32(1), D::boolean(true)}},
        {"flagged frame not a frame",
         {D::object(str("p")), D::object(list({})), D::real32(1), D::boolean(true), D::object(list({}))}},
    };
    for (const Case& c : cases) {
        // Nothing here keeps the pointer from alloc(), so on a refusal only the initializer itself
        // is in a position to free the object.
        EXPECT_EQ(DUVCStatement::alloc()->initWithCoder(D::with(c.script)), nullptr) << c.name;
    }
    // A complete script must be accepted, which shows that the refusals above come from the broken
    // fields and not from the way the scripts are fed.
    DUVCStatement* s = DUVCStatement::alloc()->initWithCoder(
        D::with({D::object(str("p")), D::object(list({sym("a")})), D::real32(0.5f), D::boolean(false)}));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(printed(s), "p(a) := 0.50");
    // This statement came straight from alloc(), so the test owns the reference and gives it back
    // by hand.
    s->release();
}

// --- facts made in one block with their term list ---

// The reader makes every fact of a block this way; nothing may tell such a fact from one made of a
// statement and a separate list.
// A statement held by nobody else, made over on other terms and another truth, is what a new one of
// its label on them would be: the same fact, hash (a hash read before is not kept), printed form and
// value, and the terms it let go of are released. One held twice, one with a frame and one made in
// one block are refused and stay as they were.
TEST(Statement, AStatementMadeOverIsANewOneOfItsLabel) {
    // One list serves as both old and new terms in the last case. Remaking must then not let go of
    // the old list in a way that destroys the new one.
    DUVCList* same = list({sym("a"), num(2)});
    struct Case {
        const char* name;
        DUVCList* from;
        DUVCList* to;
        float value;
    } cases[] = {
        {"another symbol", list({sym("a")}), list({sym("b")}), 0.5f},
        {"more terms of every kind", list({sym("a")}), list({text("t"), num(3), sym("c")}), 1.0f},
        {"no terms", list({sym("a")}), list({}), 0.0f},
        {"the same terms", same, same, 0.25f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before the statement holds the list, so the count must be back at this number once
        // the statement has moved to other terms.
        uint32_t held = c.from->retainCount();
        DUVCStatement* made = DUVCStatement::alloc();
        // adopt takes over the reference from alloc without adding another, which leaves s as the
        // single holder; remaking is refused otherwise.
        BUXTRef<DUVCStatement> s =
            BUXTRef<DUVCStatement>::adopt(made->initWithLabel_terms_andValue(str("p"), c.from, 0.75f));
        ASSERT_TRUE(s);
        (void)s->hashCode();
        ASSERT_TRUE(s->remakeWithTerms_andValue(c.to, c.value));
        DUVCStatement* fresh = DUVCStatement::statementWithLabel_terms_andValue(str("p"), c.to, c.value);
        EXPECT_EQ(s->terms(), c.to);
        EXPECT_EQ(s->hashCode(), fresh->hashCode());
        EXPECT_TRUE(s->isSameFactAs(fresh));
        EXPECT_EQ(printed(s.get()), printed(fresh));
        // When old and new list are the same one, the statement still holds it, so its count is
        // rightly above the earlier figure and is not compared.
        if (c.from != c.to) {
            EXPECT_EQ(c.from->retainCount(), held);
        }
    }
    struct Refused {
        const char* name;
        DUVCStatement* statement;
        bool heldTwice;
    } refused[] = {
        {"held twice", fact("p", {sym("a")}, 0.5f), true},
        {"with a frame", fact("p", {sym("a")}, 0.5f, frame({{"since", num(2010)}})), false},
        {"made in one block", factInOneBlock("p", {sym("a")}, 0.5f), false},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.name);
        std::string before = printed(c.statement);
        // The second reference exists only around the call, so the refusal can come from nothing
        // but the number of holders.
        if (c.heldTwice) c.statement->retain();
        EXPECT_FALSE(c.statement->remakeWithTerms_andValue(list({sym("b")}), 1.0f));
        if (c.heldTwice) c.statement->release();
        EXPECT_EQ(printed(c.statement), before);
    }
}

// A fact made in one block, held by nobody else, made over on as many other terms and another
// truth, is what a new one of its label on them would be: the same fact, hashes (those read before
// are not kept), finality, depth, printed form and value, and the terms it let go of are released.
// One held twice, one with a frame, one on another count of terms, one given a missing term and one
// that refers to its list are refused and stay as they were.
TEST(Statement, AFactMadeInOneBlockMadeOverIsANewOneOfItsLabel) {
    // The same symbol fills both places before and after the change. Each place holds a reference
    // of its own, so a release too many or too few would show in the count of this one term.
    DUVBTerm* a = sym("a");
    struct Case {
        const char* name;
        std::vector<DUVBTerm*> from;
        std::vector<DUVBTerm*> to;
        float value;
    } cases[] = {
        {"another symbol", {sym("a")}, {sym("b")}, 0.5f},
        {"two terms of other kinds", {sym("a"), sym("b")}, {text("t"), num(3)}, 1.0f},
        {"terms past the list's own two", {sym("a"), sym("b"), sym("c"), sym("d")},
         {sym("e"), num(7), text("u"), sym("f")}, 0.25f},
        {"a variable and a deeper list", {sym("a"), sym("b")}, {var("x"), list({sym("c")})}, 1.0f},
        {"the same terms", {a, a}, {a, a}, 0.75f},
        {"no terms", {}, {}, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> held;
        for (DUVBTerm* term : c.from) held.push_back(term->retainCount());
        BUXTRef<DUVCStatement> s = BUXTRef<DUVCStatement>::adopt(
            DUVCStatement::newWithLabel_terms_count_andValue(str("p"), c.from.data(), c.from.size(), 0.6f));
        ASSERT_TRUE(s);
        (void)s->hashCode();
        (void)s->terms()->hashCode();
        (void)s->terms()->terms();  // a tuple made on request, kept aside
        // The hashes and the tuple were read just before on purpose: anything remembered from the
        // old terms and not dropped here would show up in the comparisons with the fresh fact.
        ASSERT_TRUE(s->remakeWithTerms_count_andValue(c.to.data(), c.to.size(), c.value));
        BUXTRef<DUVCStatement> fresh = BUXTRef<DUVCStatement>::adopt(
            DUVCStatement::newWithLabel_terms_count_andValue(str("p"), c.to.data(), c.to.size(), c.value));
        ASSERT_TRUE(fresh);
        EXPECT_EQ(s->hashCode(), fresh->hashCode());
        EXPECT_EQ(s->terms()->hashCode(), fresh->terms()->hashCode());
        EXPECT_TRUE(s->isSameFactAs(fresh.get()));
        EXPECT_EQ(s->terms()->isFinal(), fresh->terms()->isFinal());
        EXPECT_EQ(s->terms()->depth(), fresh->terms()->depth());
        // A tuple left over from before the change would still hold the old terms, so its size and
        // then each entry, by pointer, are checked against the new ones.
        EXPECT_EQ(s->terms()->terms()->capacity(), c.to.size());
        for (size_t i = 0; i < c.to.size(); ++i) EXPECT_EQ(s->terms()->terms()->fetchAtIndex(i), c.to[i]);
        EXPECT_EQ(printed(s.get()), printed(fresh.get()));
        EXPECT_EQ(s->value(), c.value);
        // Both facts must be gone before the counts are compared. In the case with the same terms,
        // fresh holds references to the old terms as well as s.
        fresh.reset();
        s.reset();
        for (size_t i = 0; i < c.from.size(); ++i) EXPECT_EQ(c.from[i]->retainCount(), held[i]) << i;
    }
    DUVBTerm* b[] = {sym("b")};
    DUVBTerm* two[] = {sym("b"), sym("c")};
    // The array has the right length, 1, so the refusal is due to the null entry and not to the
    // count.
    DUVBTerm* missing[] = {nullptr};
    // The two ways of remaking mirror each other: this one takes an array and refuses a statement
    // that refers to a separate list, while the one taking a list refuses a statement made in one
    // block.
    struct Refused {
        const char* name;
        DUVCStatement* statement;
        DUVBTerm** terms;
        uint64_t count;
        bool heldTwice;
    } refused[] = {
        {"held twice", factInOneBlock("p", {sym("a")}, 0.5f), b, 1, true},
        {"with a frame", factInOneBlock("p", {sym("a")}, 0.5f, frame({{"since", num(2010)}})), b, 1, false},
        {"another count of terms", factInOneBlock("p", {sym("a")}, 0.5f), two, 2, false},
        {"a missing term", factInOneBlock("p", {sym("a")}, 0.5f), missing, 1, false},
        {"referring to its list", fact("p", {sym("a")}, 0.5f), b, 1, false},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.name);
        std::string before = printed(c.statement);
        // The printed form does not show the hash, so it is noted as well, to catch a refused call
        // that had already changed part of the statement.
        uint32_t hash = c.statement->hashCode();
        if (c.heldTwice) c.statement->retain();
        EXPECT_FALSE(c.statement->remakeWithTerms_count_andValue(c.terms, c.count, 1.0f));
        if (c.heldTwice) c.statement->release();
        EXPECT_EQ(printed(c.statement), before);
        EXPECT_EQ(c.statement->hashCode(), hash);
    }
}

TEST(Statement, AFactMadeInOneBlockIsTheSameAsOneMadeOfParts) {
    // n terms of every kind, made both ways.
    auto many = [](uint64_t n, DUVCStatement** parts) {
        // The kinds take turns by i % 3: index 0 gives the symbol k0, 1 the string "item 1", 2 the
        // number 2, and 3 starts over with k3. Both layouts are then built from these very
        // pointers.
        std::vector<DUVBTerm*> terms;
        for (uint64_t i = 0; i < n; ++i)
            terms.push_back(i % 3 == 0 ? sym(("k" + std::to_string(i)).c_str())
                            : i % 3 == 1 ? text(("item " + std::to_string(i)).c_str())
                                         : num(int64_t(i)));
        DUVCList* list = DUVCList::listWithTerms_length(terms.data(), n);
        *parts = DUVCStatement::statementWithLabel_terms_andValue(str("s"), list, 0.5f);
        DUVCStatement* block = DUVCStatement::newWithLabel_terms_count_andValue(str("s"), terms.data(), n, 0.5f);
        // The new statement comes with a reference owned by the caller, so it goes to the pool to
        // outlive the lambda. A null is passed on for the assertion in the loop to report.
        return block ? BUXFAutorelease(block) : nullptr;
    };
    DUVCStatement* sixteen = nullptr;
    // The counts follow the constant, so this pair and the next lie on either side of the limit
    // whatever its value is.
    DUVCStatement* sixteenInBlock = many(DUVCList::kInPlaceMax, &sixteen);
    DUVCStatement* seventeen = nullptr;
    DUVCStatement* seventeenInBlock = many(DUVCList::kInPlaceMax + 1, &seventeen);
    struct Case {
        const char* name;
        DUVCStatement* parts;
        DUVCStatement* block;
    } cases[] = {
        {"no terms", fact("ready", {}), factInOneBlock("ready", {})},
        {"one term", fact("p", {sym("a")}, 0.5f), factInOneBlock("p", {sym("a")}, 0.5f)},
        {"two terms", fact("e", {sym("k1"), sym("k2")}), factInOneBlock("e", {sym("k1"), sym("k2")})},
        {"three terms", fact("p", {sym("a"), num(2), text("c")}, 0.25f),
         factInOneBlock("p", {sym("a"), num(2), text("c")}, 0.25f)},
        {"the most terms held in the block", sixteen, sixteenInBlock},
        {"more terms, held in a tuple", seventeen, seventeenInBlock},
        {"three terms with a frame",
         fact("p", {sym("a"), text(""), num(-1)}, 1.0f, frame({{"since", num(2010)}})),
         factInOneBlock("p", {sym("a"), text(""), num(-1)}, 1.0f, frame({{"since", num(2010)}}))},
        {"not final", fact("p", {func("f", {var("x")}), sym("b")}),
         factInOneBlock("p", {func("f", {var("x")}), sym("b")})},
        {"with a frame", fact("likes", {sym("ann"), sym("bob")}, 0.8f, frame({{"since", num(2010)}})),
         factInOneBlock("likes", {sym("ann"), sym("bob")}, 0.8f, frame({{"since", num(2010)}}))},
    };
    for (const Case& c : cases) {
        ASSERT_NE(c.block, nullptr) << c.name;
        // The layout must not show in the class: a statement made in one block, and the list
        // inside it, answer to the plain class names.
        EXPECT_NE(c.block->isOfClass(DUVCStatement::staticClass()), nullptr) << c.name;
        EXPECT_STREQ(c.block->className(), "DUVCStatement") << c.name;
        DUVCList* terms = c.block->terms();
        ASSERT_NE(terms, nullptr) << c.name;
        EXPECT_NE(terms->isOfClass(DUVCList::staticClass()), nullptr) << c.name;
        ASSERT_EQ(terms->count(), c.parts->terms()->count()) << c.name;
        for (uint64_t k = 0; k < terms->count(); ++k)
            EXPECT_EQ(printed(terms->fetchAtIndex(k)), printed(c.parts->terms()->fetchAtIndex(k)))
                << c.name << " " << k;
        // An index one past the end must give null instead of reading whatever lies behind the
        // terms.
        EXPECT_EQ(terms->fetchAtIndex(terms->count()), nullptr) << c.name;
        EXPECT_EQ(terms->hashCode(), c.parts->terms()->hashCode()) << c.name;
        EXPECT_EQ(printed(c.block), printed(c.parts)) << c.name;
        EXPECT_STREQ(c.block->label()->chars(), c.parts->label()->chars()) << c.name;
        EXPECT_EQ(c.block->value(), c.parts->value()) << c.name;
        EXPECT_EQ(c.block->isFinal(), c.parts->isFinal()) << c.name;
        EXPECT_EQ(c.block->hasAncillary(), c.parts->hasAncillary()) << c.name;
        EXPECT_EQ(c.block->hashCode(), c.parts->hashCode()) << c.name;
        // Asked both ways round, because either layout can be the one that compares and the other
        // the one compared.
        EXPECT_TRUE(c.block->isSameFactAs(c.parts) && c.parts->isSameFactAs(c.block)) << c.name;
        EXPECT_EQ(c.block->compareTo(c.parts), 0) << c.name;
        EXPECT_EQ(c.parts->compareTo(c.block), 0) << c.name;

        BUXBObject* read = roundTrip(c.block);
        ASSERT_NE(read, nullptr) << c.name;
        EXPECT_EQ(printed(read), printed(c.parts)) << c.name;
        EXPECT_TRUE(static_cast<DUVCStatement*>(read)->isSameFactAs(c.block)) << c.name;
        RecordingEncoder* coder = BUXFAutorelease(RecordingEncoder::new_());
        ASSERT_TRUE(c.block->encodeWithCoder(coder)) << c.name;
        // The second field is the term list. It has to be written under the ordinary list class,
        // so that a list held in a block decodes like a separate one.
        EXPECT_EQ(coder->calls[1], "object DUVCList") << c.name;

        // The copy refers to the very list inside the original's block and does not get a list of
        // its own.
        DUVCStatement* copy = c.block->copy();
        ASSERT_NE(copy, nullptr) << c.name;
        EXPECT_EQ(copy->terms(), terms) << c.name;
        EXPECT_EQ(printed(copy), printed(c.parts)) << c.name;
        // A frame made afterwards keeps the very list and the fact's identity.
        uint32_t hash = c.block->hashCode();
        c.block->ancillary()->store_forString(num(1), str("added"));
        EXPECT_EQ(c.block->terms(), terms) << c.name;
        EXPECT_EQ(c.block->hashCode(), hash) << c.name;
        EXPECT_TRUE(c.block->hasAncillary()) << c.name;
        // Only the new entry is looked for, since some cases already have a since entry in the
        // same frame.
        EXPECT_NE(printed(c.block).find("added = 1"), std::string::npos) << c.name;
        EXPECT_EQ(printed(copy), printed(c.parts)) << c.name;
    }
}

// The list is an object of its own to whoever holds it: held past its statement, it keeps the
// statement (and its label, terms and frame) until the last holder lets go.
TEST(Statement, AListMadeInOneBlockKeepsItsStatementWhileHeld) {
    DUVBTerm* ann = sym("ann");
    DUVBTerm* terms[] = {ann, num(3), sym("c")};
    // The array has three terms, and n = 2 uses just the first two of them.
    for (uint64_t n : {uint64_t(2), uint64_t(3)}) {
        DUVCStatement* s = DUVCStatement::newWithLabel_terms_count_andValue(str("p"), terms, n, 1.0f);
        ASSERT_NE(s, nullptr) << n;
        EXPECT_EQ(s->retainCount(), 1u) << n;
        s->ancillary()->store_forString(num(1), str("k"));
        DUVCList* list = s->terms();
        EXPECT_EQ(list->retain(), list) << n;
        // Retaining the list takes the statement from 1 to 2, and the list reports the same 2: one
        // count serves both objects.
        EXPECT_EQ(s->retainCount(), 2u) << n;
        EXPECT_EQ(list->retainCount(), 2u) << n;
        // A tuple asked of the list is kept aside for it, and goes with it.
        ASSERT_NE(list->terms(), nullptr) << n;
        EXPECT_EQ(list->terms()->capacity(), n) << n;
        // Gives up the creator's reference. The one taken through the list remains, which is why s
        // may still be printed below.
        s->release();
        EXPECT_EQ(list->retainCount(), 1u) << n;
        EXPECT_EQ(list->fetchAtIndex(0), ann) << n;
        EXPECT_EQ(printed(list), n == 2 ? "[ann, 3]" : "[ann, 3, c]") << n;
        EXPECT_EQ(printed(s), "p(ann, 3" + std::string(n == 2 ? "" : ", c") + ") {k = 1} := 1.00") << n;
        // Pooled, then released by the pool: the last reference frees the whole block.
        list->autorelease();
    }
}

TEST(Statement, AFactMadeInOneBlockNeedsALabelAndTerms) {
    DUVBTerm* missing[] = {sym("a"), nullptr};
    // The null comes last, after three sound terms, so the check has to cover the whole array and
    // not just its start.
    DUVBTerm* missingLater[] = {sym("a"), sym("b"), num(1), nullptr};
    DUVBTerm* fine[] = {sym("a")};
    EXPECT_EQ(DUVCStatement::newWithLabel_terms_count_andValue(nullptr, fine, 1, 1.0f), nullptr);
    EXPECT_EQ(DUVCStatement::newWithLabel_terms_count_andValue(str("p"), missing, 2, 1.0f), nullptr);
    EXPECT_EQ(DUVCStatement::newWithLabel_terms_count_andValue(str("p"), missingLater, 4, 1.0f), nullptr);
    // A null array is refused when the count is above zero. With a count of 0 the pointer does not
    // matter: the case without terms above passes the data() of an empty vector, which may be
    // null.
    EXPECT_EQ(DUVCStatement::newWithLabel_terms_count_andValue(str("p"), nullptr, 3, 1.0f), nullptr);
    EXPECT_EQ(DUVCStatement::newWithLabel_terms_count_andValue(str("p"), nullptr, 1, 1.0f), nullptr);
}

// --- labelled statement lists ---

TEST(Statements, RoundTripAndRefusals) {
    DUVCStatements* list = DUVCStatements::statementsWithLabel_andcapacity(str("facts"), 2);
    ASSERT_NE(list, nullptr);
    list->deque()->append(fact("p", {sym("a")}, 0.5f));
    list->deque()->append(fact("p", {sym("b")}));
    auto* read = static_cast<DUVCStatements*>(roundTrip(list));
    ASSERT_NE(read, nullptr);
    EXPECT_STREQ(read->label()->chars(), "facts");
    ASSERT_EQ(read->deque()->count(), 2u);
    EXPECT_EQ(printed(read->deque()->fetchAtIndex(1)), "p(b) := 1.00");

    EXPECT_EQ(DUVCStatements::statementsWithLabel_andcapacity(nullptr, 2), nullptr);
    using D = ScriptedDecoder;
    // The label alone is not enough; without the list of statements behind it decoding fails.
    EXPECT_EQ(DUVCStatements::alloc()->initWithCoder(D::with({D::object(str("facts"))})), nullptr);
    // A sound statement followed by a string: one foreign element makes the whole list
    // unacceptable, and it comes second so that checking the first alone would not do. The final
    // nullptr ends the argument list.
    BUXCObjectDeque* foreign = BUXCObjectDeque::dequeWithObjects(fact("p", {}), str("stray"), nullptr);
    EXPECT_EQ(DUVCStatements::alloc()->initWithCoder(D::with({D::object(str("facts")), D::object(foreign)})),
              nullptr);
}

// --- sharing between threads ---

TEST(Statement, ThreadsSeeOneFrameOneHashAndWholeValues) {
    for (bool oneBlock : {false, true}) {
        SCOPED_TRACE(oneBlock ? "made in one block" : "made of parts");
        DUVCStatement* s = oneBlock ? factInOneBlock("likes", {sym("ann"), func("f", {num(1), var("x")})}, 0.25f)
                                    : fact("likes", {sym("ann"), func("f", {num(1), var("x")})}, 0.25f);
        // Computed on another fact, so that the hash of s has not been read yet and the threads
        // themselves make the first request for it.
        uint32_t expected = fact("likes", {sym("ann"), func("f", {num(1), var("x")})})->hashCode();
        constexpr int kThreads = 8;
        DUVCList* terms = s->terms();
        // Each thread writes only the slot with its own number, so these plain arrays need no
        // lock; they are read after the threads are joined.
        DUVCFrame* frames[kThreads] = {};
        DUVCList* lists[kThreads] = {};
        uint32_t hashes[kThreads] = {};
        bool torn[kThreads] = {};
        // A starting gate: each thread counts itself in and spins until all eight are there, so
        // that the first calls of hashCode() and ancillary() overlap as much as possible.
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                ready.fetch_add(1);
                while (ready.load() < kThreads) {
                }
                hashes[t] = s->hashCode();
                frames[t] = s->ancillary();
                lists[t] = s->terms();
                for (int i = 0; i < 1000; ++i) {
                    // The four odd threads write and the four even ones read. The statement starts
                    // at 0.25 and is only ever set to 0.25 or 0.75, so any other number read would
                    // be a mix of two writes.
                    if (t % 2) {
                        s->setValue(i % 2 ? 0.25f : 0.75f);
                    } else {
                        float v = s->value();
                        torn[t] |= v != 0.25f && v != 0.75f;
                    }
                    // Holding the list holds the statement, from any thread.
                    terms->retain();
                    if (i % 3 == 0) s->retain()->release();
                    terms->release();
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        for (int t = 0; t < kThreads; ++t) {
            EXPECT_EQ(hashes[t], expected);
            // Had two threads each made a frame on first request, their pointers would differ
            // here.
            EXPECT_EQ(frames[t], frames[0]);
            EXPECT_EQ(lists[t], terms);
            EXPECT_FALSE(torn[t]);
        }
        // In one block, list and statement share a count, so both must report the same number.
        // Made of parts, the list has its own count, which must stand at 2 once the 8 times 1000
        // pairs of retain and release have cancelled out.
        EXPECT_EQ(terms->retainCount(), oneBlock ? s->retainCount() : 2u);
    }
}
