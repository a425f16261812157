// Variables with labels, wildcards and pinning; the binding table; the query context.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bux/log.h"
#include "reasoning/terms/terms.h"
#include "terms_support.h"

namespace {

TEST(VariableTerm, LabelsIdentifiersAndWildcards) {
    DUVCVariable* x = DUVCVariable::variableWithLabel_andPinning(BUX_STR("x"), 0x1f);
    ASSERT_NE(x, nullptr);
    EXPECT_STREQ(x->identifier()->chars(), "x_1f");
    EXPECT_STREQ(x->toString()->chars(), ":x");
    DUVCVariable* big = DUVCVariable::variableWithLabel_andPinning(BUX_STR("y"), 0xfedcba9876543210ull);
    EXPECT_STREQ(big->identifier()->chars(), "y_fedcba9876543210");
    std::string longLabel(70, 'q');
    DUVCVariable* longOne = DUVCVariable::variableWithLabel_andPinning(BUXCString::stringWithChars(longLabel.c_str()), 0xa);
    EXPECT_EQ(longOne->identifier()->chars(), longLabel + "_a");
    // Unpinned: the identifier is the label itself.
    DUVCVariable* plain = DUVCVariable::variableWithLabel_andPinning(BUX_STR("z"), 0);
    EXPECT_EQ(plain->identifier(), plain->label());

    DUVCVariable* w1 = DUVCVariable::variableAsWildcard();
    DUVCVariable* w2 = DUVCVariable::variableAsWildcard();
    EXPECT_TRUE(w1->isWildcard());
    EXPECT_NE(w1->label()->compareToString(w2->label()), 0);
    EXPECT_EQ(w1->label()->length(), 9u);
    EXPECT_EQ(w1->label()->chars()[0], '_');
    EXPECT_EQ(w1->hashCode(), w2->hashCode());
    EXPECT_STREQ(w1->toString()->chars(), "_");

    // Required parts.
    EXPECT_EQ(DUVCVariable::variableWithLabel(nullptr), nullptr);
    EXPECT_EQ(DUVCVariable::variableWithLabel_andConstraint(BUX_STR("x"), nullptr), nullptr);
    EXPECT_EQ(DUVCVariable::variableAsWildcardWithConstraint(nullptr), nullptr);
    EXPECT_EQ(DUVCVariable::variableAsWildcardWithPinning_andConstraint(3, nullptr), nullptr);
    EXPECT_EQ(DUVCVolatile::volatileWithLabel(nullptr), nullptr);
    EXPECT_EQ(DUVCConstant::constantWithLabel(nullptr), nullptr);
    EXPECT_EQ(DUVCEscaper::escaperWithTerm(nullptr), nullptr);
}

// Identifiers compared without making them agree with a comparison of the strings, also where a
// plain label reads as another variable's pinned identifier.
TEST(VariableTerm, IdentifiersCompareAsTheirTexts) {
    struct Pair {
        const char* a;
        uint64_t pinA;
        const char* b;
        uint64_t pinB;
        bool same;     // identifiers read the same
        bool shares;   // a label or identifier of one reads as one of the other's
    };
    const Pair cases[] = {
        {"x", 0x1f, "x", 0x1f, true, true},
        {"x", 0x1f, "x", 0x2f, false, true},
        {"x", 0x1f, "y", 0x1f, false, false},
        {"x_1f", 0, "x", 0x1f, true, true},
        {"x", 0x1f, "x_1f", 0, true, true},
        {"x_1", 0xf, "x", 0x1f, false, false},
        {"x_1f", 0x2, "x", 0x1f, false, true},
        {"x", 0, "x", 0, true, true},
        {"x", 0, "x", 0x3, false, true},
        {"x_3", 0, "y", 0x3, false, false},
    };
    std::string longLabel(200, 'q');
    for (const Pair& c : cases) {
        for (bool longLabels : {false, true}) {
            std::string a = longLabels ? longLabel + c.a : c.a, b = longLabels ? longLabel + c.b : c.b;
            DUVCVariable* x = DUVCVariable::variableWithLabel_andPinning(BUXCString::stringWithChars(a.c_str()), c.pinA);
            DUVCVariable* y = DUVCVariable::variableWithLabel_andPinning(BUXCString::stringWithChars(b.c_str()), c.pinB);
            ASSERT_TRUE(x && y);
            EXPECT_EQ(x->sameIdentifier(y), c.same) << a << "/" << c.pinA << " " << b << "/" << c.pinB;
            EXPECT_EQ(y->sharesName(x), c.shares) << a << "/" << c.pinA << " " << b << "/" << c.pinB;
            EXPECT_EQ(x->identifier()->compareToString(y->identifier()) == 0, c.same) << a << " " << b;
            char text[300];
            uint64_t length = x->identifierText(text, sizeof text);
            EXPECT_EQ(std::string(text, length), x->identifier()->chars());
            EXPECT_EQ(x->identifierText(text, length - 1), 0u);
        }
    }
}

// A variable keeps its identifier once made and its constraint in a block beside it, and the
// wildcard mark in that block's pointer: each part reads back whichever of them made the block
// (the constraint as the variable was made, or the identifier later), and threads that make the
// identifier at once all get the one filed.
TEST(VariableTerm, PartsKeptBesideTheVariable) {
    DUVBTerm* limit = DUVCList::list();
    ASSERT_NE(limit, nullptr);
    struct Case {
        bool wildcard;
        bool constrained;
        uint64_t pinning;
    };
    const Case cases[] = {{false, false, 0}, {false, false, 0x2a}, {false, true, 0}, {false, true, 0x2a},
                          {true, false, 0}, {true, false, 0x2a}, {true, true, 0}, {true, true, 0x2a}};
    for (const Case& c : cases) {
        DUVBTerm* constraint = c.constrained ? limit : nullptr;
        DUVCVariable* v =
            c.wildcard ? (c.constrained ? DUVCVariable::variableAsWildcardWithPinning_andConstraint(c.pinning, constraint)
                                        : DUVCVariable::variableAsWildcardWithPinning(c.pinning))
                       : DUVCVariable::variableWithLabel_andConstraint_andPinning(BUX_STR("v"), constraint, c.pinning);
        if (!c.constrained && !c.wildcard) v = DUVCVariable::variableWithLabel_andPinning(BUX_STR("v"), c.pinning);
        ASSERT_NE(v, nullptr);
        SCOPED_TRACE(std::to_string(c.wildcard) + std::to_string(c.constrained) + std::to_string(c.pinning));
        EXPECT_EQ(v->identifierIfMade() != nullptr, c.pinning == 0);
        for (int round = 0; round < 2; ++round) {  // before and after the identifier is made
            EXPECT_EQ(v->isWildcard(), c.wildcard);
            EXPECT_EQ(v->constraint(), constraint);
            EXPECT_EQ(v->depth(), c.constrained ? limit->depth() + 1 : 1u);
            EXPECT_EQ(v->pinning(), c.pinning);
            BUXCString* id = v->identifier();
            ASSERT_NE(id, nullptr);
            EXPECT_EQ(v->identifierIfMade(), id);
            EXPECT_EQ(v->identifier(), id);
            std::string text = std::string(v->label()->chars()) + (c.pinning ? "_2a" : "");
            EXPECT_EQ(text, id->chars());
        }
        EXPECT_EQ(std::string(v->toString()->chars()), std::string(c.wildcard ? "_" : ":v") + (c.constrained ? std::string(" ? ") + limit->toString()->chars() : ""));
    }

    // Several threads make one fresh variable's identifier at once.
    for (int trial = 0; trial < 20; ++trial) {
        DUVCVariable* v = DUVCVariable::alloc()->initAsWildcardWithPinning(0x77 + trial);
        ASSERT_NE(v, nullptr);
        BUXCString* got[6] = {};
        std::vector<std::thread> threads;
        for (auto& each : got) threads.emplace_back([v, &each] { each = v->identifier(); });
        for (auto& t : threads) t.join();
        for (BUXCString* each : got) EXPECT_EQ(each, got[0]);
        EXPECT_EQ(v->identifierIfMade(), got[0]);
        EXPECT_TRUE(v->isWildcard());
        EXPECT_EQ(v->constraint(), nullptr);
        v->release();
    }
}

TEST(BindingTable, PinningStoresAndCopies) {
    DUVCVariables* a = DUVCVariables::variables();
    DUVCVariables* b = DUVCVariables::variables();
    EXPECT_NE(a->pinning(), b->pinning());

    DUVCNumber* one = num(1);
    EXPECT_EQ(a->store_forLabel(one, BUX_STR("x")), kBUXStatusOK);
    EXPECT_EQ(a->store_forLabel(sym("s"), BUX_STR("y")), kBUXStatusOK);
    EXPECT_EQ(a->fetchForLabel(BUXCString::stringWithChars("x")), one);
    EXPECT_TRUE(a->containsLabel(BUX_STR("y")));
    EXPECT_FALSE(a->containsLabel(BUX_STR("q")));
    EXPECT_EQ(a->removeLabel(BUX_STR("q")), kBUXStatusNotFound);

    // Rebinding replaces the value and keeps the key's place.
    EXPECT_EQ(a->store_forLabel(num(2), BUX_STR("x")), kBUXStatusOK);
    BUXCString* key = nullptr;
    EXPECT_STREQ(a->fetchAtIndex_label(0, &key)->toString()->chars(), "2");
    EXPECT_STREQ(key->chars(), "x");

    DUVCVariables* copied = a->copy();
    EXPECT_EQ(copied->pinning(), a->pinning());
    EXPECT_EQ(copied->count(), 2u);
    EXPECT_EQ(copied->fetchForLabel(BUX_STR("y")), a->fetchForLabel(BUX_STR("y")));
    copied->removeLabel(BUX_STR("y"));
    EXPECT_EQ(a->count(), 2u);

    const uint64_t pinning = a->pinning();
    a->clear();
    EXPECT_EQ(a->count(), 0u);
    EXPECT_EQ(a->pinning(), pinning);
}

// Tables draw their pinnings from a generator of their own: many tables get distinct, non-zero
// pinnings, and making them leaves the shared random stream (the random built-ins') where it was.
TEST(BindingTable, PinningsAreDistinctAndLeaveTheSharedRandomStreamAlone) {
    srand(7);
    const int expected = rand();
    srand(7);
    std::set<uint64_t> seen;
    for (int i = 0; i < 1000; i++) {
        DUVCVariables* table = DUVCVariables::variables();
        ASSERT_NE(table->pinning(), 0u);
        seen.insert(table->pinning());
    }
    EXPECT_EQ(seen.size(), 1000u);
    EXPECT_EQ(rand(), expected);
}

// A table that keeps fresh variables makes one per label (found again by its text), pinned to
// the table, and shares them with its copies both ways, for a handful of labels or many; a table
// that does not keep them makes none.
TEST(BindingTable, FreshVariablesAreMadeOncePerLabelAndSharedWithCopies) {
    EXPECT_EQ(DUVCVariables::variables()->freshVariableForLabel(BUX_STR("x")), nullptr);
    for (int labels : {1, 3, 4, 9, 40}) {
        // Held by the test alone (not pooled), so that the copy below outlives its source.
        auto fresh = [] { return BUXTRef<DUVCVariables>::adopt(DUVCVariables::alloc()->init()); };
        auto copyOf = [](DUVCVariables* source) {
            return BUXTRef<DUVCVariables>::adopt(DUVCVariables::alloc()->initWithCopy_deep(source, false));
        };
        BUXTRef<DUVCVariables> table = fresh();
        ASSERT_TRUE(table);
        table->keepFreshVariables();
        std::vector<DUVCVariable*> made;
        for (int i = 0; i < labels; ++i) {
            std::string label = "v" + std::to_string(i);
            DUVCVariable* v = table->freshVariableForLabel(BUXCString::stringWithChars(label.c_str()));
            ASSERT_NE(v, nullptr) << labels << " " << label;
            EXPECT_EQ(v->label()->chars(), label);
            EXPECT_EQ(v->pinning(), table->pinning());
            made.push_back(v);
            if (i == labels / 2) {
                // A copy made halfway shares what was made and what is made later.
                BUXTRef<DUVCVariables> copy = copyOf(table);
                EXPECT_EQ(copy->freshVariableForLabel(BUXCString::stringWithChars("v0")), made[0]) << labels;
                std::string later = "w" + std::to_string(labels);
                DUVCVariable* fromCopy = copy->freshVariableForLabel(BUXCString::stringWithChars(later.c_str()));
                ASSERT_NE(fromCopy, nullptr);
                EXPECT_EQ(table->freshVariableForLabel(BUXCString::stringWithChars(later.c_str())), fromCopy);
            }
        }
        std::set<DUVCVariable*> distinct(made.begin(), made.end());
        EXPECT_EQ(distinct.size(), made.size()) << labels;
        for (int i = 0; i < labels; ++i) {
            std::string label = "v" + std::to_string(i);
            EXPECT_EQ(table->freshVariableForLabel(BUXCString::stringWithChars(label.c_str())), made[size_t(i)])
                << labels << " " << label;
        }
        // A copy outlives its source and still hands the same variables out.
        BUXTRef<DUVCVariables> last = copyOf(table);
        ASSERT_TRUE(last);
        table = nullptr;
        for (int i = 0; i < labels; ++i) {
            std::string label = "v" + std::to_string(i);
            DUVCVariable* v = last->freshVariableForLabel(BUXCString::stringWithChars(label.c_str()));
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(v->label()->chars(), label);
        }
    }
}

// Tables of every size, from a handful of bindings to many (where look-ups go through an index
// that must follow bindings coming and going), behave as an ordered list of (name, term): keys
// are told apart by their text, not by the string object, a rebinding keeps its place, a removal
// keeps the order of the rest, and a copy is independent of its source.
TEST(BindingTable, AgreesWithAnOrderedListAtEverySize) {
    struct Model {
        std::vector<std::pair<std::string, int>> items;
        int at(const std::string& key) const {
            for (size_t i = 0; i < items.size(); ++i)
                if (items[i].first == key) return static_cast<int>(i);
            return -1;
        }
    };
    auto check = [](DUVCVariables* table, const Model& model, const char* step) {
        ASSERT_EQ(table->count(), model.items.size()) << step;
        for (size_t i = 0; i < model.items.size(); ++i) {
            BUXCString* key = nullptr;
            DUVBTerm* term = table->fetchAtIndex_label(i, &key);
            ASSERT_NE(term, nullptr) << step;
            EXPECT_EQ(key->chars(), model.items[i].first) << step;
            EXPECT_EQ(term->toString()->chars(), std::to_string(model.items[i].second)) << step;
            // Found again through a string of its own with the same text.
            DUVBTerm* found = table->fetchForLabel(BUXCString::stringWithChars(model.items[i].first.c_str()));
            EXPECT_EQ(found, term) << step << " " << model.items[i].first;
            // A key of the same length that differs in its first character or its last is not it.
            std::string first = "w" + model.items[i].first.substr(1);
            std::string last = model.items[i].first + "x";
            last.erase(last.size() - 2, 1);
            EXPECT_FALSE(table->containsLabel(BUXCString::stringWithChars(first.c_str()))) << step << " " << first;
            if (model.at(last) < 0) {
                EXPECT_FALSE(table->containsLabel(BUXCString::stringWithChars(last.c_str()))) << step << " " << last;
            }
        }
        EXPECT_FALSE(table->containsLabel(BUX_STR("absent"))) << step;
    };
    uint32_t seed = 12345;
    auto draw = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    for (uint32_t size : {3u, 8u, 9u, 40u, 200u}) {
        DUVCVariables* table = DUVCVariables::variablesWithCapacity(2);
        Model model;
        for (uint32_t step = 0; step < size * 6; ++step) {
            std::string key = "v" + std::to_string(draw(size));
            int value = static_cast<int>(step);
            switch (draw(4)) {
                case 0:
                case 1: {  // bind or rebind, counted or lent (the release pool holds what is lent)
                    DUVBTerm* term = num(value);
                    BUXCString* name = BUXCString::stringWithChars(key.c_str());
                    uint32_t lend = draw(3);
                    ASSERT_EQ(lend == 0 ? table->store_forLabel(term, name) : table->lend_forLabel(term, name, lend == 2),
                              kBUXStatusOK);
                    int at = model.at(key);
                    if (at < 0)
                        model.items.push_back({key, value});
                    else
                        model.items[static_cast<size_t>(at)].second = value;
                    break;
                }
                case 2: {  // remove one, wherever it is
                    int at = model.at(key);
                    EXPECT_EQ(table->removeLabel(BUXCString::stringWithChars(key.c_str())),
                              at < 0 ? kBUXStatusNotFound : kBUXStatusOK);
                    if (at >= 0) model.items.erase(model.items.begin() + at);
                    break;
                }
                default: {  // give back the latest bindings
                    size_t keep = model.items.size() - draw(3) % (model.items.size() + 1);
                    table->truncateToCount(keep);
                    model.items.resize(keep);
                    break;
                }
            }
            check(table, model, ("size " + std::to_string(size) + " step " + std::to_string(step)).c_str());
            if (HasFatalFailure()) return;
        }
        // A copy changes on its own.
        Model before = model;
        DUVCVariables* copied = table->copy();
        EXPECT_EQ(copied->pinning(), table->pinning());
        check(copied, model, "copy");
        copied->store_forLabel(num(-1), BUX_STR("extra"));
        copied->clear();
        check(table, before, "source after the copy changed");
        // Lent bindings are given back while the release pool still holds what they lend.
        table->clear();
    }
}

// A lent binding takes no count on its term (nor its key, when lent too) and gives none back
// when it goes, however it goes; a copy counts what it takes; a lent binding bound again counts
// its new term.
TEST(BindingTable, LentBindingsTakeNoCountsAndCopiesCountThem) {
    DUVBTerm* term = num(7);
    DUVBTerm* other = num(8);
    BUXCString* key = BUXCString::stringWithChars("k");
    const uint32_t termCount = term->retainCount();
    const uint32_t keyCount = key->retainCount();
    DUVCVariables* table = DUVCVariables::variables();
    ASSERT_EQ(table->store_forLabel(num(1), BUX_STR("before")), kBUXStatusOK);
    ASSERT_EQ(table->lend_forLabel(term, key, true), kBUXStatusOK);
    EXPECT_EQ(term->retainCount(), termCount);
    EXPECT_EQ(key->retainCount(), keyCount);
    // Found by the very key and by another string of its text.
    EXPECT_EQ(table->fetchForLabel(key), term);
    EXPECT_EQ(table->fetchForLabel(BUX_STR("k")), term);
    BUXCString* seen = nullptr;
    EXPECT_EQ(table->fetchAtIndex_label(1, &seen), term);
    EXPECT_EQ(seen, key);

    DUVCVariables* copied = table->copy();
    EXPECT_EQ(term->retainCount(), termCount + 1);
    EXPECT_EQ(key->retainCount(), keyCount + 1);
    EXPECT_EQ(copied->fetchForLabel(key), term);
    table->truncateToCount(1);
    EXPECT_EQ(term->retainCount(), termCount + 1);
    copied->clear();
    EXPECT_EQ(term->retainCount(), termCount);
    EXPECT_EQ(key->retainCount(), keyCount);

    // Bound again: the new term is counted, the lent one given nothing back.
    ASSERT_EQ(table->lend_forLabel(term, key, false), kBUXStatusOK);
    EXPECT_EQ(key->retainCount(), keyCount + 1);
    ASSERT_EQ(table->lend_forLabel(other, key, false), kBUXStatusOK);
    const uint32_t otherCount = other->retainCount();
    EXPECT_EQ(term->retainCount(), termCount);
    EXPECT_EQ(table->fetchForLabel(key), other);
    EXPECT_EQ(table->removeLabel(key), kBUXStatusOK);
    EXPECT_EQ(other->retainCount(), otherCount - 1);
    EXPECT_EQ(key->retainCount(), keyCount);
    EXPECT_EQ(table->count(), 1u);
}

std::vector<std::string>* gLogged = nullptr;

bool capture(const char* line) {
    std::string text = line;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    gLogged->push_back(text);
    return true;
}

TEST(BindingTable, DumpLogsPinningThenBindingsInOrder) {
    std::vector<std::string> lines;
    gLogged = &lines;
    const uint32_t mode = BUXFLogGetTimeMode();
    BUXFLogSetTimeMode(2);
    BUXFLogSetRoute(capture);
    DUVCVariables* table = DUVCVariables::variables();
    table->store_forLabel(list({sym("a"), num(1)}), BUX_STR("x"));
    table->store_forLabel(str("s"), BUX_STR("y_1f"));
    table->store_forLabel(num(3), BUX_STR("x"));
    table->dump();
    BUXFLogSetRoute(nullptr);
    BUXFLogSetTimeMode(mode);
    gLogged = nullptr;
    char head[32];
    snprintf(head, sizeof(head), "%llx:", static_cast<unsigned long long>(table->pinning()));
    const std::vector<std::string> expected = {head, "\tx = 3", "\ty_1f = \"s\""};
    EXPECT_EQ(lines, expected);
}

TEST(QueryContext, EqualityHashTextAndClass) {
    DUVCContext* a = DUVCContext::context();
    DUVCContext* b = DUVCContext::context();
    EXPECT_NE(a->compareTo(b), 0);

    BUXCGuid* guid = BUXCGuid::guidFromChars("01234567-89ab-cdef-0123-456789abcdef");
    DUVCContext* c1 = DUVCContext::contextWithGuid_andCode(guid, BUXTCode::make(10, 1, 0));
    DUVCContext* c2 = DUVCContext::contextWithGuid_andCode(BUXCGuid::guidFromChars("01234567-89ab-cdef-0123-456789abcdef"),
                                                           BUXTCode::make(10, 1, 0));
    DUVCContext* c3 = DUVCContext::contextWithGuid_andCode(guid, BUXTCode::make(10, 1, 5));
    EXPECT_EQ(c1->guid(), guid);
    EXPECT_EQ(c1->compareTo(c2), 0);
    EXPECT_EQ(c1->hashCode(), c2->hashCode());
    EXPECT_NE(c1->compareTo(c3), 0);
    EXPECT_NE(c1->hashCode(), c3->hashCode());
    EXPECT_EQ(c1->compareTo(guid), 1);
    EXPECT_STREQ(c1->toString()->chars(), "01234567-89ab-cdef-0123-456789abcdef.0x10.0x1.0x0");
    EXPECT_EQ(c1->uid(), 10u);
    EXPECT_EQ(c1->tag(), 1u);
    EXPECT_EQ(c3->ctx(), 5u);
    EXPECT_EQ(DUVCContext::contextWithGuid_andCode(nullptr, BUXTCode{}), nullptr);
    DUVCContext* fresh = DUVCContext::contextWithCode(BUXTCode::make(4, 5, 6));
    EXPECT_EQ(fresh->code() == BUXTCode::make(4, 5, 6), true);
    EXPECT_NE(fresh->guid(), nullptr);
}

}  // namespace
