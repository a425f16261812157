// The list, functor, frame, string and symbol primitives as premises of questions and rules: the
// solver unifies their answers with the goals, so solved positions bind the goals' variables,
// several answers branch, and false answers fail (or pass negated).
#include <gtest/gtest.h>

#include "reasoning/primitives/table.h"
#include "solver_support.h"

using namespace solvertest;

namespace {

struct Case {
    const char* goals;
    std::vector<std::string> published;
};

TEST(StructuresSolving, AnswersBindAndBranch) {
    const Case cases[] = {
        {"lst.member(:x, [a, b])", {"r(a) := 1.00", "r(b) := 1.00"}},
        // Once through :z (bound to 3), once through the last element (:z left free).
        {"lst.member(3, [1, :z, 3])", {"r(3) := 1.00", "r(:z) := 1.00"}},
        {"lst.span([1, 2, 3], [:a, :b, :c])",
         {"r(1, 2, 3) := 1.00", "r(1, 3, 2) := 1.00", "r(2, 1, 3) := 1.00", "r(2, 3, 1) := 1.00",
          "r(3, 2, 1) := 1.00", "r(3, 1, 2) := 1.00"}},
        {"lst.item([a, b], :i, :x)", {"r(0, a) := 1.00", "r(1, b) := 1.00"}},
        {"lst.cat([1, 2], 3, [4], :r)", {"r([1, 2, 3, 4]) := 1.00"}},
        {"fun.terms(f(1, 2), [:x, 2])", {"r(1) := 1.00"}},
        {"frm.fetch({a = 1, b = 2}, :l, :v)", {"r(a, 1) := 1.00", "r(b, 2) := 1.00"}},
        {"frm.cat({a = 1}, :b, {a = [1, 2]})", {"r({a = 2}) := 1.00"}},
        {"str.find(\"banana\", \"an\", :p)", {"r(1) := 1.00", "r(3) := 1.00"}},
        // The check answers the goal's own terms: it holds but binds nothing.
        {"str.tokenize(\"a b\", \" \", [:x, :y])", {"r(:x, :y) := 1.00"}},
        {"str.tokenize(\"a b\", \" \", :l), lst.member(:x, :l)", {"r([\"a\", \"b\"], \"a\") := 1.00",
                                                                  "r([\"a\", \"b\"], \"b\") := 1.00"}},
        {"sym.cat(ab, \"c d\", :s)", {"r(abc_d) := 1.00"}},
        // A false answer fails the question; negated, it passes.
        {"!lst.empty([1])", {"r() := 1.00"}},
        {"lst.head([], :h)", {"r(:h) := 0.00"}},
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
