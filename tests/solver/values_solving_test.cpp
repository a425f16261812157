// The arithmetic, range, time and maths primitives as premises of questions: solved positions
// bind the goals' variables, enumerations branch, bound values flow from one premise into the
// next, and false tests fail the question (or pass negated).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "reasoning/primitives/table.h"
#include "solver_support.h"

using namespace solvertest;

namespace {

struct Case {
    const char* goals;
    std::vector<std::string> published;
};

TEST(ValuesSolving, AnswersBindBranchAndChain) {
    const Case cases[] = {
        {"add(2, :x, 5)", {"r(3) := 1.00"}},
        {"add(2, 3, :x), mul(:x, 2, :y)", {"r(5, 10) := 1.00"}},
        {"div(7, 2, :x), mao.floor(:x, :y)", {"r(3.500000, 3) := 1.00"}},
        {"div.int(:x, 3, 2)", {"r(6) := 1.00", "r(7) := 1.00", "r(8) := 1.00"}},
        {"rng.uint(2, 4, :x), gt(:x, 2)", {"r(2) := 0.00", "r(3) := 1.00", "r(4) := 1.00"}},
        {"rng.span(<0|10>, 3, :x)", {"r(0) := 1.00", "r(3) := 1.00", "r(6) := 1.00", "r(9) := 1.00",
                                     "r(10) := 1.00"}},
        {"rng.inter(<0|5>, <3|9>, :r), rng.max(:r, :m)", {"r(<3|5>, 5) := 1.00"}},
        {"mao.abs(:x, 3)", {"r(-3) := 1.00", "r(3) := 1.00"}},
        {"mao.modf(-2.5, :i, :f)", {"r(-2, -0.500000) := 1.00"}},
        {"then(:y, :m, :d, 1709296215.25)", {"r(2024, 3, 1) := 1.00"}},
        {"tme.str(784111777, :t)", {"r(\"Sun, 06 Nov 1994 08:49:37 GMT\") := 1.00"}},
        // A false test fails the question; negated, it passes.
        {"add(2, 3, 6)", {"r() := 0.00"}},
        {"!gt(1, 2)", {"r() := 1.00"}},
        {"rng.inc(<1|4>, 5)", {"r() := 0.00"}},
        // NaN is an answer like another, and equals nothing afterwards.
        {"div(1, 0, :x), add(:x, 0, 0)", {"r(NaN) := 0.00"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.goals);
        RecordingHost host;
        uint32_t count = 0;
        const DUVTPrimitiveRow* rows = DUVFPrimitiveTable(&count);
        for (uint32_t i = 0; i < count; i++) host.primitives[rows[i].mName] = rows[i].mFunction;
        DUVFBFSolverDerive(host.record, question(c.goals), DUVCContext::context());
        EXPECT_EQ(host.published, c.published);
    }
}

}  // namespace
