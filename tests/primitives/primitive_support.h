// Calling primitives from tests: the predicate is written as knowledge text, the primitive is
// called the way a solver calls it in place (a new results deque, a zeroed flags byte), and the
// answers are read the way the solver reads them (each unified with the predicate, which binds
// its variables).
//
//   prim::Outcome out = prim::call(DUVFPrimitiveAreSame, "eq([:x, 2], [1, :y])");
//   EXPECT_EQ(prim::summary(out), "1 {x=1, y=2}");
//
// `summary` gives "status N" for a failed call, else one item per answer joined by " | ": the
// answer's truth value (%g) and, when the answer binds variables of the predicate, the bindings
// in braces; "nomatch" when the answer does not unify with the predicate at all.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "bux/deque.h"
#include "reasoning/primitives/primitive.h"
#include "reasoning/terms/predicate.h"
#include "reasoning/terms/statement.h"
#include "reasoning/unify/sources.h"

class DUVBTerm;

namespace prim {

struct Outcome {
    uint32_t status = 0;
    uint8_t flags = 0;
    BUXTRef<DUVCPredicate> predicate;
    BUXTRef<BUXCObjectDeque> answers;
    // Where the answers' unification finds constants (nothing: none).
    DUVTTermSources* sources = nullptr;

    uint64_t count() const { return answers ? answers->count() : 0; }
    DUVCStatement* answer(uint64_t i = 0) const;
    // The answer's truth value; -1 when there is no such answer.
    float value(uint64_t i = 0) const;
    // The answer's terms as printed ("[1, 2]"); "<none>" when there is no such answer.
    std::string terms(uint64_t i = 0) const;
    // The predicate's variables bound by answer i, "x=1, y=[a]", in the order they were bound;
    // "nomatch" when the answer does not unify with the predicate.
    std::string bindings(uint64_t i = 0) const;
    // The term bound to a variable of the predicate by answer i; nothing when unbound or no match.
    DUVBTerm* bound(const char* variable, uint64_t i = 0) const;
};

// The predicate written as text ("label(t1, t2)" or a bare "label"), read as a question's goal.
// Aborts the test program on text that does not read.
DUVCPredicate* predicate(const char* text);
// One term written as text.
DUVBTerm* term(const char* text);

// Calls the primitive with the predicate of the text, a new deque of capacity 1 and a zeroed
// flags byte.
Outcome call(DUVTPrimitiveFunction function, const char* text, DUVCSubstrate* substrate = nullptr,
             DUVBElemental* owner = nullptr, DUVTTermSources* sources = nullptr);
// The same with a predicate made by the test.
Outcome callWith(DUVTPrimitiveFunction function, DUVCPredicate* predicate, DUVCSubstrate* substrate = nullptr,
                 DUVBElemental* owner = nullptr, DUVTTermSources* sources = nullptr);
// The status of a call without a results deque.
uint32_t callWithoutResults(DUVTPrimitiveFunction function, const char* text, DUVCSubstrate* substrate = nullptr,
                            DUVBElemental* owner = nullptr);

std::string summary(const Outcome& outcome);
// The printed form of an object ("<none>" for nothing).
std::string show(BUXBObject* object);

// What the function printed on standard output (console lines and log lines alike) while it ran.
template <class Function>
std::string printed(Function function) {
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    function();
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

}  // namespace prim
