// Calls a primitive on a predicate written as knowledge text and shows what it answered.
//
// The predicate is read with the knowledge reader as a one-goal question, so "lst.head([1, 2], :h)"
// reaches the primitive as the solver would hand it over (unbound variables as variables). The
// answers are shown one per entry as "<terms> @<truth>", e.g. "[[1, 2], 1] @1"; every answer must
// carry the predicate's label.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bux/deque.h"
#include "bux/string.h"
#include "reasoning/knowledge/reader.h"
#include "reasoning/primitives/primitive.h"
#include "reasoning/terms/predicate.h"
#include "reasoning/terms/statement.h"

namespace structures {

struct Outcome {
    uint32_t status = 0;
    std::vector<std::string> answers;
};

// The one predicate of the question text; the test fails when the text does not read.
inline DUVCPredicate* predicateOf(const char* text) {
    static DUVCReader* reader = DUVCReader::new_();
    BUXCString* error = nullptr;
    DUVCPredicates* goals = reader->readInquiringFromString_error(BUXCString::stringWithChars(text), &error);
    if (!goals || goals->count() != 1) {
        ADD_FAILURE() << "cannot read \"" << text << "\": " << (error ? error->chars() : "not one goal");
        return nullptr;
    }
    return goals->fetchAtIndex(0);
}

// A list term written as knowledge text ("[a, :x]"); nothing when the text does not read.
inline DUVCList* termsOf(const char* text) {
    static DUVCReader* reader = DUVCReader::new_();
    BUXCString* error = nullptr;
    DUVBTerm* term = reader->readTermFromString_error(BUXCString::stringWithChars(text), &error);
    return term ? term->asList() : nullptr;
}

inline std::string show(BUXBObject* object) {
    if (!object) return "<none>";
    BUXCString* text = object->toString();
    return text ? text->chars() : "<unprintable>";
}

inline std::string truth(float value) {
    char text[32];
    snprintf(text, sizeof text, "%g", static_cast<double>(value));
    return text;
}

inline Outcome call(DUVTPrimitiveFunction function, const char* text) {
    Outcome outcome;
    DUVCPredicate* predicate = predicateOf(text);
    if (!predicate) {
        outcome.status = UINT32_MAX;
        return outcome;
    }
    BUXCObjectDeque* results = BUXCObjectDeque::dequeWithCapacity(1);
    uint8_t flags = 0;
    outcome.status = function(nullptr, nullptr, predicate, results, &flags);
    EXPECT_EQ(flags, 0u) << text;
    for (uint64_t i = 0; i < results->count(); i++) {
        DUVCStatement* answer = static_cast<DUVCStatement*>(results->fetchAtIndex(i));
        EXPECT_STREQ(answer->label()->chars(), predicate->label()->chars()) << text;
        outcome.answers.push_back(show(answer->terms()) + " @" + truth(answer->value()));
    }
    return outcome;
}

// A table row: the call's text, the status expected and the answers expected in order.
struct Case {
    const char* text;
    uint32_t status;
    std::vector<std::string> answers;
};

inline void runCases(DUVTPrimitiveFunction function, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        Outcome outcome = call(function, c.text);
        EXPECT_EQ(outcome.status, c.status) << c.text;
        EXPECT_EQ(outcome.answers, c.answers) << c.text;
    }
}

}  // namespace structures
