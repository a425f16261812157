// Shared by the tests of the value primitives (arithmetic, ranges, time, random draws, maths):
// tables of (predicate text, expected summary), the kind of a bound number, and the log lines a
// call writes.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bux/log.h"
#include "primitives/primitive_support.h"
#include "reasoning/terms/atoms.h"

namespace values {

struct Case {
    DUVTPrimitiveFunction function;
    const char* text;
    const char* expected;  // prim::summary of the call
};

inline void expectCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        EXPECT_EQ(prim::summary(prim::call(c.function, c.text)), c.expected) << c.text;
    }
}

// "bool", "sint", "uint" or "real" for the number bound to a variable by answer i; "none" when
// it is not bound to a number.
inline std::string kindOf(const prim::Outcome& out, const char* variable, uint64_t i = 0) {
    DUVBTerm* term = out.bound(variable, i);
    DUVCNumber* number = term ? term->asNumber() : nullptr;
    if (!number) return "none";
    BUXCNumber* value = number->value();
    if (value->isBool()) return "bool";
    if (value->isSint()) return "sint";
    if (value->isUint()) return "uint";
    return "real";
}

// The real value bound to a variable; NaN when none.
inline double realOf(const prim::Outcome& out, const char* variable, uint64_t i = 0) {
    DUVBTerm* term = out.bound(variable, i);
    DUVCNumber* number = term ? term->asNumber() : nullptr;
    return number ? number->value()->real() : __builtin_nan("");
}

// Keeps the log lines written while it lives (the log prints none of them).
class LogCapture {
public:
    LogCapture() {
        sLines().clear();
        BUXFLogSetRoute(keep);
    }
    ~LogCapture() { BUXFLogSetRoute(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Whether a line ends with the text (the log puts its time prefix before it).
    bool has(const std::string& text) const {
        for (const std::string& line : sLines()) {
            std::string trimmed = line;
            while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) trimmed.pop_back();
            if (trimmed.size() >= text.size() && trimmed.compare(trimmed.size() - text.size(), text.size(), text) == 0)
                return true;
        }
        return false;
    }
    size_t count() const { return sLines().size(); }

private:
    static std::vector<std::string>& sLines() {
        static std::vector<std::string> lines;
        return lines;
    }
    static bool keep(const char* line) {
        sLines().push_back(line);
        return true;
    }
};

}  // namespace values
