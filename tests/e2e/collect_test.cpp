// The collector and the evaluator the program makes at start-up, asked at the console.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e/session.h"

using e2e::linesStartingWith;
using e2e::maskTimes;
using e2e::Quor;
using e2e::Scratch;

TEST(Collect, CollectorAndEvaluatorAnswerAtTheConsole) {
    Scratch folder;
    folder.write("likes.txt",
                 "likes {\n"
                 "    (ann, tea);\n"
                 "    (bob, tea) := 0.7;\n"
                 "    (bob, ale) := 0.5;\n"
                 "}\n");
    Quor quor(Quor::Mode::Pipes, folder.path(), {"likes.txt"});
    ASSERT_TRUE(quor.waitFor("load : loading completed")) << quor.output();

    // Every row in one answer, once the replies stopped for the idle time-out.
    quor.type("#qor.collect([], likes(:who, :what), :t)");
    ASSERT_TRUE(quor.waitForLines("-> ", 1)) << quor.output();
    // Each answer passed on as it comes.
    quor.type("#qor.eval([], likes(:who, tea))");
    ASSERT_TRUE(quor.waitForLines("-> ", 3)) << quor.output();
    quor.type("/bye");
    EXPECT_EQ(quor.finish(), 0);

    std::vector<std::string> lines = linesStartingWith(maskTimes(quor.output()), "-> ");
    ASSERT_EQ(lines.size(), 3u) << quor.output();
    EXPECT_EQ(lines[0], "-> ( [ann, bob, bob] , [tea, tea, ale] , [1, 0.700000, 0.500000] ) := 1.00 (T) 1");
    // Answer numbers left out: the order of the two is not the point.
    std::vector<std::string> evaluated;
    for (size_t i = 1; i < lines.size(); ++i) evaluated.push_back(lines[i].substr(0, lines[i].rfind(' ')));
    std::sort(evaluated.begin(), evaluated.end());
    EXPECT_EQ(evaluated, (std::vector<std::string>{"-> ( ann ) := 1.00 (T)", "-> ( bob ) := 0.70 (T)"}));
}
