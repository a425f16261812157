// Rules are the same rule up to a consistent renaming of their variables, named or pinned: the
// sameness, the hash and the knowledge base's defines and revoke all agree on it.
#include <gtest/gtest.h>

#include <string>

#include "bux/list.h"
#include "bux/stream.h"
#include "knowledge_base/kb_support.h"
#include "reasoning/knowledge/reader.h"
#include "reasoning/terms/bindings.h"
#include "reasoning/terms/knowledge.h"
#include "reasoning/terms/prototype.h"
#include "reasoning/unify/substitute.h"

using namespace kb;

namespace {

// The one rule of a block "r { <text> }", read as a knowledge file reads it.
DUVCPrototype* ruleOf(const char* text) {
    static DUVCReader* reader = DUVCReader::alloc()->init();
    BUXCString* error = nullptr;
    std::string block = std::string("r { ") + text + " }";
    BUXCMemoryIO* memory = BUXCMemoryIO::memoryWithBytes_length(block.data(), block.size());
    BUXCObjectList* read = memory ? reader->readFromStream_source_error(memory, nullptr, &error) : nullptr;
    EXPECT_TRUE(read && read->count() == 1) << text << ": " << (error ? error->chars() : "");
    auto* manifesto = read && read->count() == 1 ? static_cast<DUVCManifesto*>(read->head()) : nullptr;
    if (!manifesto || !manifesto->knowledge() || manifesto->knowledge()->prototypes()->count() != 1) return nullptr;
    return static_cast<DUVCPrototype*>(manifesto->knowledge()->prototypes()->fetchAtIndex(0));
}

// The rule as a question that defines it builds it: every term substituted through a fresh
// binding table, which pins the unbound variables to that table's pinning.
DUVCPrototype* pinned(DUVCPrototype* rule) {
    DUVCVariables* table = DUVCVariables::variablesWithCapacity(4);
    DUVBTerm* entry = nullptr;
    if (!table || !DUVFSubstituteList(nullptr, rule->entrypoint(), table, &entry) || !entry) return nullptr;
    DUVCPredicates* body = DUVCPredicates::predicatesWithCapacity(rule->predicates()->count() + 1);
    for (uint64_t i = 0; i < rule->predicates()->count(); ++i) {
        DUVCPredicate* goal = nullptr;
        if (!DUVFSubstitutePredicate(nullptr, rule->predicates()->fetchAtIndex(i), table, &goal) || !goal)
            return nullptr;
        body->deque()->append(goal);
    }
    return DUVCPrototype::prototypeWithEntryPoint_predicates_andFlags(entry->asList(), body, rule->flags());
}

}  // namespace

// A table of rule pairs, each tried as read, with either or both pinned, both ways round.
TEST(RuleIdentity, SameUpToAConsistentRenamingOfVariables) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"(:x) :- #a(:x);", "(:x) :- #a(:x);", true},
        {"(:x) :- #a(:x);", "(:y) :- #a(:y);", true},
        {"(:x, :y) :- #p(:x, :y);", "(:y, :x) :- #p(:y, :x);", true},
        {"(:x, :y) :- #p(:x, :y);", "(:x, :x) :- #p(:x, :x);", false},
        {"(:x, :y) :- #p(:x, :y);", "(:x, :y) :- #p(:y, :x);", false},
        {"(:x, :y) :- #p(:x), #q(:y);", "(:y, :x) :- #p(:x), #q(:y);", false},
        {"(:x) :- #p(:x), #q(:z);", "(:a) :- #p(:a), #q(:b);", true},
        {"(:x) :- #p(:x), #q(:z);", "(:a) :- #p(:a), #q(:a);", false},
        {"(:x) :- #p(:x, _);", "(:y) :- #p(:y, _);", true},
        {"(:x) :- #p(:x, _);", "(:x) :- #p(:x, :z);", false},
        {"(:x) :- #p(f(:x, [:y | :t]), {k = :y}), #q(:t);", "(:u) :- #p(f(:u, [:v | :w]), {k = :v}), #q(:w);", true},
        {"(:x) :- #p(f(:x, [:y | :t]), {k = :y}), #q(:t);", "(:u) :- #p(f(:u, [:v | :w]), {k = :w}), #q(:w);", false},
        {"(:x) :- #p(:x), gt(:x, 2);", "(:n) :- #p(:n), gt(:n, 2);", true},
        {"(:x) :- #p(:x), gt(:x, 2);", "(:n) :- #p(:n), gt(:n, 3);", false},
        {"(:x) :- #p(:x);", "(:x) :- p(:x);", false},     // a goal's flags
        {"(:x) :- #p(:x);", "(:x) ^ :- #p(:x);", true},   // the rule's own flags play no part
        {"(:x) :- #p(:x);", "(a) :- #p(a);", false},
        {"(:x) :- #p(:x);", "(:x) :- #q(:x);", false},
        {"(a) :- #p(a, 2);", "(a) :- #p(a, 2);", true},
        {"(a) :- #p(a, 2);", "(a) :- #p(a, 3);", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        DUVCPrototype* a = ruleOf(c.a);
        DUVCPrototype* b = ruleOf(c.b);
        ASSERT_TRUE(a && b);
        DUVCPrototype* pa = pinned(a);
        DUVCPrototype* pb = pinned(b);
        ASSERT_TRUE(pa && pb);
        struct Pair {
            DUVCPrototype* x;
            DUVCPrototype* y;
            const char* what;
        } pairs[] = {{a, b, "read"}, {pa, b, "first pinned"}, {a, pb, "second pinned"}, {pa, pb, "both pinned"}};
        for (const Pair& p : pairs) {
            SCOPED_TRACE(p.what);
            EXPECT_EQ(DUVFPrototypesAreSame(p.x, p.y), c.same);
            EXPECT_EQ(DUVFPrototypesAreSame(p.y, p.x), c.same);
            if (c.same) {
                EXPECT_EQ(p.x->hashCode(), p.y->hashCode());
            }
        }
        // A rule is the same as itself pinned, whatever else it is the same as.
        EXPECT_TRUE(DUVFPrototypesAreSame(a, pa));
        EXPECT_EQ(a->hashCode(), pa->hashCode());

        // The knowledge base holds a; defining b finds it exactly when they are the same, and
        // revoking b (pinned, as a question builds it) takes it away exactly then.
        DUVCKnowledge* k = knowledge("r", {});
        k->prototypes()->append(a);
        DUVCKnowledgeBase* base = DUVCKnowledgeBase::baseWithKnowledge(k);
        EXPECT_EQ(base->defines(b), c.same);
        EXPECT_EQ(base->defines(pb), c.same);
        EXPECT_EQ(base->revoke(pb), c.same);
        EXPECT_EQ(base->countPrototypes(), c.same ? 0u : 1u);
    }
}

// Different variables keep rules apart even where their names and the hash of their labels would
// agree: a variable of another pinning is another variable.
TEST(RuleIdentity, PinningsSeparateVariablesWithinARule) {
    BUXCString* x = str("x");
    DUVBTerm* plain = DUVCVariable::variableWithLabel(x);
    DUVBTerm* other = DUVCVariable::variableWithLabel_andPinning(x, 0x51);
    DUVCPrototype* one = rule({plain}, goals({goal("p", {plain, plain})}));
    DUVCPrototype* two = rule({plain}, goals({goal("p", {plain, other})}));
    DUVCPrototype* renamed = rule({var("y")}, goals({goal("p", {var("y"), var("z")})}));
    EXPECT_FALSE(DUVFPrototypesAreSame(one, two));
    EXPECT_TRUE(DUVFPrototypesAreSame(two, renamed));
    EXPECT_EQ(two->hashCode(), renamed->hashCode());
}
