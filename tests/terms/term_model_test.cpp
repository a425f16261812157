// The shared behaviour of every term class: type numbers and kind tests, finality, copying,
// hashing (the chunking scheme), printing and the depth bound.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bux/hash.h"
#include "reasoning/terms/terms.h"
#include "terms_support.h"

namespace {

TEST(TermModel, EveryClassAnswersItsTypeAndOnlyItsOwnKindTest) {
    struct Case {
        DUVBTerm* term;
        uint32_t ttid;
        const char* kind;
    };
    // The kind text in each row drives the predicate checks below, so a row also proves that the
    // other predicates answer false. The type numbers are pinned one by one; renumbering a class
    // breaks its row.
    const Case cases[] = {
        {num(1), 1, "number"},
        {sym("a"), 2, "symbol"},
        {str("a"), 3, "string"},
        {DUVCBinary::binaryWithValue(BUXCData::dataWithBytes_length("ab", 2)), 4, "binary"},
        {list({sym("a")}), 5, "list"},
        {func("f", {sym("a")}), 6, "func"},
        {DUVCSplitList::listWithHead_andTail(list({sym("a")}), var("T")), 7, "split"},
        {var("x"), 8, "variable"},
        {DUVCVolatile::volatileWithLabel(BUX_STR("now")), 9, "volatile"},
        {DUVCConstant::constantWithLabel(BUX_STR("pi")), 10, "constant"},
        {DUVCFrame::frame(), 11, "frame"},
        {DUVCRange::rangeWithValue({0.0f, 1.0f}), 12, "range"},
        {DUVCEscaper::escaperWithTerm(num(1)), 13, "escaper"},
        {DUVCGuid::staticGuid(), 14, "guid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        ASSERT_NE(c.term, nullptr);
        DUVBTerm* t = c.term;
        EXPECT_EQ(t->ttid(), c.ttid);
        const std::string k = c.kind;
        // Five kinds count as atoms. Constants, volatiles and variables do not, although they too
        // are single labels.
        const bool atom = k == "number" || k == "symbol" || k == "string" || k == "binary" || k == "guid";
        EXPECT_EQ(t->isAtom(), atom);
        EXPECT_EQ(t->asAtom() != nullptr, atom);
        EXPECT_EQ(t->isNumber(), k == "number");
        EXPECT_EQ(t->isSymbol(), k == "symbol");
        EXPECT_EQ(t->isString(), k == "string");
        EXPECT_EQ(t->isBinary(), k == "binary");
        EXPECT_EQ(t->isGuid(), k == "guid");
        EXPECT_EQ(t->isList(), k == "list");
        EXPECT_EQ(t->isFunc(), k == "func");
        // A split list answers only to its own test: isList() is false for it and asList() gives
        // null.
        EXPECT_EQ(t->isSplitList(), k == "split");
        EXPECT_EQ(t->isVariable(), k == "variable");
        EXPECT_EQ(t->isVolatile(), k == "volatile");
        EXPECT_EQ(t->isConstant(), k == "constant");
        EXPECT_EQ(t->isFrame(), k == "frame");
        EXPECT_EQ(t->isRange(), k == "range");
        EXPECT_EQ(t->isEscaper(), k == "escaper");
        // This holds for the escaper row as well: the wrapper reports isEscaper(), not
        // isEscaped().
        EXPECT_FALSE(t->isEscaped());
        EXPECT_EQ(t->asList() != nullptr, t->isList());
        EXPECT_EQ(t->asNumber() != nullptr, t->isNumber());
        EXPECT_EQ(t->asVariable() != nullptr, t->isVariable());
        EXPECT_EQ(t->asFrame() != nullptr, t->isFrame());
    }
}

TEST(TermModel, FinalityFollowsWhatSubstitutionCouldChange) {
    struct Case {
        const char* what;
        DUVBTerm* term;
        bool final;
    };
    // A compound term is final only if its parts are, at whatever depth: the functor over a list
    // holding x is not final. An escaper takes the finality of the term it wraps. Volatiles and
    // constants are not final even though they contain no variable.
    const Case cases[] = {
        {"atom", sym("a"), true},
        {"variable", var("x"), false},
        {"volatile", DUVCVolatile::volatileWithLabel(BUX_STR("now")), false},
        {"constant", DUVCConstant::constantWithLabel(BUX_STR("pi")), false},
        {"escaped number", DUVCEscaper::escaperWithTerm(num(3)), true},
        {"escaped variable", DUVCEscaper::escaperWithTerm(var("x")), false},
        {"ground list", list({sym("a"), num(1)}), true},
        {"list with a variable", list({sym("a"), var("x")}), false},
        {"functor over a nested variable", func("f", {list({var("x")})}), false},
        {"ground functor", func("f", {sym("a")}), true},
        {"range of numbers", DUVCRange::rangeWithValue({0.0f, 1.0f}), true},
        {"range to a variable", DUVCRange::rangeWithMin_andMax(num(0), var("m")), false},
        {"split list with a variable tail", DUVCSplitList::listWithHead_andTail(list({sym("a")}), var("T")), false},
        {"split list over a list", DUVCSplitList::listWithHead_andTail(list({sym("a")}), list({})), true},
        {"frame of atoms", frame({{"a", num(1)}}), true},
        {"frame holding a variable", frame({{"a", num(1)}, {"b", var("y")}}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(c.term, nullptr);
        EXPECT_EQ(c.term->isFinal(), c.final);
    }
}

TEST(TermModel, ListFilledThroughItsTupleComputesFinalityOnFirstRequestAndKeepsIt) {
    DUVCList* l = DUVCList::listWithCapacity(2);
    l->terms()->store_atIndex(sym("a"), 0);
    l->terms()->store_atIndex(var("x"), 1);
    // This first question looks at the stored elements, finds x and caches false. After the store
    // below both elements are atoms, yet the answer stays false, so fill the slots before anything
    // asks for finality.
    EXPECT_FALSE(l->isFinal());
    // The cache is not reset by a later store (stores belong before the first question).
    l->terms()->store_atIndex(sym("b"), 1);
    EXPECT_FALSE(l->isFinal());
}

TEST(TermModel, CopyingSharesWhatIsImmutable) {
    DUVCNumber* n = num(3);
    // Atoms, variables and functors hand back the same object from copy(), so pointer equality is
    // expected here.
    EXPECT_EQ(n->copy(), n);
    EXPECT_EQ(n->deepCopy(), n);
    DUVBTerm* v = var("x");
    EXPECT_EQ(v->copy(), v);
    DUVCFunc* f = func("f", {sym("a")});
    EXPECT_EQ(f->copy(), f);

    DUVCList* l = list({sym("a"), var("x")});
    // Lists get a new container from both calls, but even deepCopy() shares the elements,
    // including the variable. Finality and hash must carry over to the copy.
    for (DUVCList* c : {l->copy(), l->deepCopy()}) {
        ASSERT_NE(c, nullptr);
        EXPECT_NE(c, l);
        ASSERT_EQ(c->count(), 2u);
        EXPECT_EQ(c->fetchAtIndex(0), l->fetchAtIndex(0));
        EXPECT_EQ(c->fetchAtIndex(1), l->fetchAtIndex(1));
        EXPECT_FALSE(c->isFinal());
        EXPECT_EQ(c->hashCode(), l->hashCode());
    }

    DUVCFrame* fr = frame({{"a", num(1)}, {"b", sym("x")}});
    DUVCFrame* fc = fr->copy();
    ASSERT_NE(fc, nullptr);
    EXPECT_NE(fc, fr);
    EXPECT_EQ(fc->fetchAtIndex(1), fr->fetchAtIndex(1));
    // Storing into the copy must not reach the original, so the copy grows to three entries while
    // the original keeps two.
    fc->store_forLabel(num(2), DUVCSymbol::symbolWithChars("c"));
    EXPECT_EQ(fr->count(), 2u);
    EXPECT_EQ(fc->count(), 3u);
}

// A recording feed: the chunks a term feeds, in order.
struct Chunks {
    std::vector<std::string> fed;
    // Running hash, which must be set with BUXFHashMaPrime32Init before the first feed.
    uint32_t state;
};

// Logs each chunk and then passes it to the real hash feed, so the state advances just as it does
// in hashCode() and the two results can be compared.
uint32_t record(void* context, const void* bytes, uint64_t count) {
    Chunks* c = static_cast<Chunks*>(context);
    // The explicit length matters because count chunks contain zero bytes, which would cut short a
    // string built from a plain char pointer.
    c->fed.emplace_back(static_cast<const char*>(bytes), static_cast<size_t>(count));
    return BUXFHashMaPrime32Feed(&c->state, bytes, count);
}

// Builds the eight bytes, lowest first, in which a count is fed: 2 gives the byte 2 followed by
// seven zero bytes. Shifting makes this independent of the machine's own byte order.
std::string u64le(uint64_t n) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; i++) s[i] = static_cast<char>(n >> (8 * i));
    return s;
}

TEST(TermModel, HashFeedsChunksInTheFixedOrderAndHashCodeMatchesAFreshFeed) {
    struct Case {
        const char* what;
        DUVBTerm* term;
        std::vector<std::string> chunks;
    };
    // A list feeds its count and then its elements; a functor puts its label before that. A
    // constrained variable feeds the constraint first and its label last. Frames feed label and
    // value pairs in stored order with no count. An escaper adds nothing of its own, so it hashes
    // like the term inside. Changing this order changes the hash codes of existing terms.
    const Case cases[] = {
        {"symbol", sym("abc"), {"abc"}},
        {"string", str("abc"), {"abc"}},
        {"volatile", DUVCVolatile::volatileWithLabel(BUX_STR("now")), {"now"}},
        {"constant", DUVCConstant::constantWithLabel(BUX_STR("pi")), {"pi"}},
        {"escaper", DUVCEscaper::escaperWithTerm(sym("a")), {"a"}},
        {"wildcard", DUVCVariable::variableAsWildcard(), {"_"}},
        {"variable", var("x"), {"x"}},
        {"constrained variable", DUVCVariable::variableWithLabel_andConstraint(BUX_STR("x"), list({sym("c")})),
         {u64le(1), "c", "x"}},
        {"empty list", list({}), {u64le(0)}},
        {"list", list({sym("a"), str("b")}), {u64le(2), "a", "b"}},
        {"functor", func("f", {sym("a")}), {"f", u64le(1), "a"}},
        {"frame", frame({{"k", sym("v")}, {"j", sym("w")}}), {"k", "v", "j", "w"}},
        {"split list", DUVCSplitList::listWithHead_andTail(list({sym("a")}), var("T")), {u64le(1), "a", "T"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(c.term, nullptr);
        Chunks chunks;
        BUXFHashMaPrime32Init(&chunks.state);
        // Three results must agree: the value returned from the walk, the state left in the
        // context, and hashCode(), which starts from a fresh state.
        const uint32_t fed = c.term->hashCodeWithFunction_andContext(record, &chunks);
        EXPECT_EQ(chunks.fed, c.chunks);
        EXPECT_EQ(fed, chunks.state);
        EXPECT_EQ(c.term->hashCode(), fed);
    }
}

TEST(TermModel, HashIgnoresKindButNotConstraint) {
    // Equal hashes do not mean equal terms: DUVFTermEquals tells a symbol from a string of the
    // same text. Code that looks terms up by hash still needs the equality check.
    EXPECT_EQ(sym("same")->hashCode(), str("same")->hashCode());
    EXPECT_EQ(sym("same")->hashCode(), BUX_STR("same")->hashCode());
    EXPECT_EQ(DUVCVariable::variableAsWildcard()->hashCode(), DUVCVariable::variableAsWildcard()->hashCode());
    DUVCVariable* plain = var("x");
    DUVCVariable* pinned = DUVCVariable::variableWithLabel_andPinning(BUX_STR("x"), 0x1f);
    DUVCVariable* constrained = DUVCVariable::variableWithLabel_andConstraint(BUX_STR("x"), list({sym("c")}));
    // Pinning is left out of the hash although equality does take it into account; a constraint
    // changes the hash because it is fed as chunks of its own.
    EXPECT_EQ(plain->hashCode(), pinned->hashCode());
    EXPECT_NE(plain->hashCode(), constrained->hashCode());
}

TEST(TermModel, EmptyFrameHashesToZeroAndEmptyListHashesItsCount) {
    // An empty frame feeds no chunk at all, so its hash stays 0. An empty list still feeds its
    // count, and therefore hashes eight zero bytes.
    EXPECT_EQ(DUVCFrame::frame()->hashCode(), 0u);
    const std::string zero = u64le(0);
    EXPECT_EQ(list({})->hashCode(), BUXFComputeHashcode32(zero.data(), zero.size()));
}

TEST(TermModel, PrintedForms) {
    struct Case {
        DUVBTerm* term;
        const char* text;
    };
    // A real with a whole value prints without decimals, so 3.0 gives 3, while 3.5 gets six.
    // Strings are quoted and escaped, and binary data prints as base64. Pinning does not show: the
    // pinned x prints exactly like the plain one, so printed text cannot tell them apart.
    const Case cases[] = {
        {num(3), "3"},
        {DUVCNumber::numberWithReal(3.0), "3"},
        {DUVCNumber::numberWithReal(3.5), "3.500000"},
        {DUVCNumber::numberWithBool(true), "true"},
        {DUVCNumber::numberWithUint(7), "7"},
        {sym("abc"), "abc"},
        {str("say \"hi\"\n"), "\"say \\\"hi\\\"\\n\""},
        {DUVCBinary::binaryWithValue(BUXCData::dataWithBytes_length("hello", 5)), "'binary(\"aGVsbG8=\")"},
        {var("x"), ":x"},
        {DUVCVariable::variableWithLabel_andPinning(BUX_STR("x"), 0x1f), ":x"},
        {DUVCVariable::variableAsWildcard(), "_"},
        {DUVCVariable::variableWithLabel_andConstraint(BUX_STR("x"), list({sym("a"), sym("b")})), ":x ? [a, b]"},
        {DUVCVariable::variableAsWildcardWithConstraint(list({sym("a")})), "_ ? [a]"},
        {DUVCVolatile::volatileWithLabel(BUX_STR("now")), "%now"},
        {DUVCConstant::constantWithLabel(BUX_STR("pi")), "$pi"},
        {DUVCEscaper::escaperWithTerm(var("x")), "\\:x"},
        {list({}), "[]"},
        {list({sym("a"), num(1), str("s")}), "[a, 1, \"s\"]"},
        {DUVCSplitList::listWithHead_andTail(list({sym("a"), sym("b")}), var("T")), "[a, b| :T]"},
        {func("likes", {sym("bob"), func("f", {num(2)})}), "likes(bob, f(2))"},
        {DUVCFrame::frame(), "{}"},
        {frame({{"a", num(1)}, {"b", list({})}}), "{a = 1, b = []}"},
        {DUVCRange::rangeWithValue({0.0f, 1.0f}), "<0|1>"},
        {DUVCRange::rangeWithMin_andMax(num(2), var("m")), "<2|:m>"},
    };
    for (const Case& c : cases) {
        ASSERT_NE(c.term, nullptr) << c.text;
        BUXCString* text = c.term->toString();
        ASSERT_NE(text, nullptr) << c.text;
        EXPECT_STREQ(text->chars(), c.text);
    }
    BUXCGuid* g = BUXCGuid::guidFromChars("01234567-89ab-cdef-0123-456789abcdef");
    ASSERT_NE(g, nullptr);
    EXPECT_STREQ(DUVCGuid::guidWithValue(g)->toString()->chars(), "'guid(\"01234567-89ab-cdef-0123-456789abcdef\")");
}

TEST(TermModel, StructuralEquality) {
    DUVCVariable* pinned = DUVCVariable::variableWithLabel_andPinning(BUX_STR("x"), 0x1f);
    struct Case {
        const char* what;
        DUVBTerm* a;
        DUVBTerm* b;
        bool equal;
    };
    // Numbers compare by value across kinds and within a small tolerance, so 1 equals 1.0 and a
    // difference of 0.00000001 is ignored. That also makes the range built from floats equal to
    // the one built from integers. Elsewhere kind counts: a symbol never equals a string in these
    // rows. Frames compare in stored order, so the same pairs in another order are unequal.
    const Case cases[] = {
        {"numbers across kinds", num(1), DUVCNumber::numberWithReal(1.0), true},
        {"numbers within epsilon", DUVCNumber::numberWithReal(0.1), DUVCNumber::numberWithReal(0.10000001), true},
        {"different numbers", num(1), num(2), false},
        {"strings by text", str("a b"), str("a b"), true},
        {"symbol and string of one text", sym("a"), str("a"), false},
        {"lists", list({sym("a"), list({num(1)})}), list({sym("a"), list({num(1)})}), true},
        {"lists of other lengths", list({sym("a")}), list({sym("a"), sym("b")}), false},
        {"list and functor arguments", list({sym("a")}), func("f", {sym("a")}), false},
        {"functors", func("f", {sym("a"), num(2)}), func("f", {sym("a"), num(2)}), true},
        {"functors of other labels", func("f", {sym("a")}), func("g", {sym("a")}), false},
        {"frames in order", frame({{"a", num(1)}, {"b", num(2)}}), frame({{"a", num(1)}, {"b", num(2)}}), true},
        {"frames in another order", frame({{"a", num(1)}, {"b", num(2)}}), frame({{"b", num(2)}, {"a", num(1)}}), false},
        {"variables of one label", var("x"), var("x"), true},
        {"pinned and unpinned", pinned, var("x"), false},
        {"constrained and not",
         DUVCVariable::variableWithLabel_andConstraint(BUX_STR("x"), list({sym("c")})), var("x"), false},
        {"split lists", DUVCSplitList::listWithHead_andTail(list({sym("a")}), var("T")),
         DUVCSplitList::listWithHead_andTail(list({sym("a")}), var("T")), true},
        {"ranges", DUVCRange::rangeWithValue({0.0f, 1.0f}), DUVCRange::rangeWithMin_andMax(num(0), num(1)), true},
        {"escapers", DUVCEscaper::escaperWithTerm(var("x")), DUVCEscaper::escaperWithTerm(var("x")), true},
        {"constants", DUVCConstant::constantWithLabel(BUX_STR("pi")), DUVCConstant::constantWithLabel(BUX_STR("e")), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(c.a, nullptr);
        ASSERT_NE(c.b, nullptr);
        EXPECT_EQ(DUVFTermEquals(c.a, c.b), c.equal);
        // Both directions are checked because the two terms can be of different classes, and the
        // answer must not depend on which one comes first.
        EXPECT_EQ(DUVFTermEquals(c.b, c.a), c.equal);
    }
    EXPECT_FALSE(DUVFTermEquals(sym("a"), nullptr));
}

// A term nested `levels` times inside one-element lists.
DUVBTerm* nested(uint32_t levels) {
    DUVBTerm* term = sym("a");
    for (uint32_t i = 0; i < levels && term; i++) term = list({term});
    return term;
}

TEST(TermModel, NestingIsBoundedAtConstruction) {
    // One atom plus kDUVTermMaxDepth - 1 lists lands exactly on the bound, which is still allowed:
    // the term must print and hash.
    DUVBTerm* deepest = nested(kDUVTermMaxDepth - 1);
    ASSERT_NE(deepest, nullptr);
    EXPECT_EQ(deepest->depth(), kDUVTermMaxDepth);
    EXPECT_NE(deepest->toString(), nullptr);
    // Zero is what a walk that feeds nothing leaves, as with an empty frame, so a nonzero value
    // shows that the hash got some input.
    EXPECT_NE(deepest->hashCode(), 0u);
    // One more level, in every compound form, is refused.
    EXPECT_EQ(DUVCList::listWithTerms(deepest, nullptr), nullptr);
    // An escaper, a range, a split list and a constraint each add a level of their own, so
    // wrapping a term already at the bound goes one past it. The constructors answer with null.
    EXPECT_EQ(DUVCEscaper::escaperWithTerm(deepest), nullptr);
    EXPECT_EQ(DUVCRange::rangeWithMin_andMax(num(0), deepest), nullptr);
    EXPECT_EQ(DUVCSplitList::listWithHead_andTail(list({}), deepest), nullptr);
    EXPECT_EQ(DUVCVariable::variableWithLabel_andConstraint(BUX_STR("x"), deepest), nullptr);
    // A frame already exists when the entry arrives, so the refusal comes back as a status rather
    // than as null.
    EXPECT_EQ(DUVCFrame::frame()->store_forLabel(deepest, DUVCSymbol::symbolWithChars("k")), kBUXStatusTooDeep);
    // A functor counts one level above its argument list. A list at the bound would make it
    // kDUVTermMaxDepth + 1 deep and is refused; a list one level shallower puts the functor
    // exactly on the bound.
    EXPECT_EQ(DUVCFunc::funcWithLabel_terms(DUVCSymbol::symbolWithChars("f"), deepest->asList()), nullptr);
    EXPECT_NE(DUVCFunc::funcWithLabel_terms(DUVCSymbol::symbolWithChars("f"), nested(kDUVTermMaxDepth - 2)->asList()),
              nullptr);
}

TEST(TermModel, ChainOfListsFilledThroughTuplesFailsCleanlyBeyondTheBound) {
    // Lists filled through their tuples escape the construction check; every walk still stops.
    DUVBTerm* term = sym("a");
    // Three times the bound takes the chain far past the limit, not just one step over it.
    for (uint32_t i = 0; i < 3 * kDUVTermMaxDepth; i++) {
        DUVCList* l = DUVCList::listWithCapacity(1);
        // Storing through the tuple skips the depth check that listWithTerms makes, which is how a
        // chain this deep can exist at all. Code that walks terms therefore cannot rely on
        // construction alone to limit the depth.
        l->terms()->store_atIndex(term, 0);
        term = l;
    }
    // Only "more than the bound" is checked, so callers should not expect an exact depth from here
    // on.
    EXPECT_GT(term->depth(), kDUVTermMaxDepth);
    // Printing gives null for the whole term instead of a shortened text, so callers must check
    // the result before using it.
    EXPECT_EQ(term->toString(), nullptr);
    // The one leaf is an atom, so a full walk would find the chain final. Beyond the bound the
    // answer is false instead, which treats the term as one that substitution might still change.
    EXPECT_FALSE(term->isFinal());
    (void)term->hashCode();
    // The checked constructor refuses the chain as an element, so it cannot become part of a list
    // built that way.
    EXPECT_EQ(DUVCList::listWithTerms(term, nullptr), nullptr);
}

}  // namespace
