// The truth, logic, control, binding, identity and type-test primitives as premises of
// questions: solved positions bind the goals' variables, false tests fail the question (or pass
// negated), break concludes at once and hush keeps a failure silent.
#include <gtest/gtest.h>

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

std::vector<std::string> solved(const char* goals) {
    RecordingHost host;
    uint32_t count = 0;
    const DUVTPrimitiveRow* rows = DUVFPrimitiveTable(&count);
    for (uint32_t i = 0; i < count; i++) host.primitives[rows[i].mName] = rows[i].mFunction;
    DUVFBFSolverDerive(host.record, question(goals), DUVCContext::context());
    return host.published;
}

TEST(CoreSolving, TruthLogicAndBinding) {
    const Case cases[] = {
        {"true", {"r() := 1.00"}},
        {"false", {"r() := 0.00"}},
        {"!false", {"r() := 1.00"}},
        {"fuzz(0.25)", {"r() := 0.25"}},
        {"boo.and(1, 1, :r)", {"r(true) := 1.00"}},
        {"boo.or(0, 0, :r)", {"r(false) := 1.00"}},
        {"boo.not(1, :r)", {"r(false) := 1.00"}},
        {"set(:x, 3), are.same(:x, 3)", {"r(3) := 1.00"}},
        {"eq(a, a)", {"r() := 1.00"}},
        {"neq(a, a)", {"r() := 0.00"}},
        {"cmp(1, 2, :c)", {"r(-1) := 1.00"}},
        {"is.symbol(a), is.number(1), is.list([])", {"r() := 1.00"}},
        {"is.string(a)", {"r() := 0.00"}},
        {"is.even(3)", {"r() := 0.00"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.goals);
        EXPECT_EQ(solved(c.goals), c.published);
    }
}

TEST(CoreSolving, BreakAndHush) {
    // break concludes as soon as it passes, whatever follows; hush makes a later failure silent.
    EXPECT_EQ(solved("break(1), false"), (std::vector<std::string>{"r() := 1.00"}));
    EXPECT_EQ(solved("false"), (std::vector<std::string>{"r() := 0.00"}));
    EXPECT_EQ(solved("hush, false"), (std::vector<std::string>{}));
}

}  // namespace
