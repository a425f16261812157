// The real program over many facts: a fact holder indexes the keys that questions bind, also
// when its knowledge asks for no index, so a join answers in time linear in its facts.
#include <gtest/gtest.h>

#include <string>

#include "e2e/session.h"

using e2e::Quor;
using e2e::Scratch;

namespace {

// n facts e(k_i, k_i+1) held without an index, and a rule that joins them on the shared key.
std::string chain(int facts) {
    std::string text = "e {\n";
    for (int i = 0; i < facts; i++) text += "    (k" + std::to_string(i) + ", k" + std::to_string(i + 1) + ");\n";
    return text + "}\n\nhop2 {\n    (:x, :z) :- #e(:x, :y), #e(:y, :z);\n}\n";
}

}  // namespace

// Each of the 20,000 sub-queries binds the first key; read by scanning every fact they take
// 4 * 10^8 steps (half a minute, past the harness's patience) before the first answer, read from
// an index built on first use a fraction of a second. The figure itself is the scale
// benchmark's (bench/scale.py).
TEST(Scale, AJoinOverFactsWithoutIndexAnswersSoon) {
    const int facts = 20000;
    Scratch folder;
    folder.write("chain.txt", chain(facts));
    Quor quor(Quor::Mode::Pipes, folder.path(), {"chain.txt"});
    ASSERT_TRUE(quor.started());
    ASSERT_TRUE(quor.waitFor("load : loading completed")) << quor.output();

    quor.type("#hop2(k100, :z)");
    ASSERT_TRUE(quor.waitForLines("-> ", 1)) << quor.output();
    quor.type("#hop2(:x, :z)");
    ASSERT_TRUE(quor.waitForLines("-> ", 2)) << quor.output();
    EXPECT_NE(quor.output().find("-> ( k102 ) := 1.00"), std::string::npos) << quor.output();

    quor.type("/bye");
    EXPECT_EQ(quor.finish(), 0);
}
