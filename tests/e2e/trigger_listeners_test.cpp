// A solver whose trigger fires on a label hears the replies to every query of that label, also
// those other solvers and questions ask, while replies are triggers for it. Solvers that only take
// their own replies let the label's checks travel together and be asked of its holder by a call;
// a solver that listens keeps them routed, whether it listened from the start or was told to
// later (its replies.are.triggers poked), and stops keeping them so once told otherwise.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/session.h"

using e2e::Asked;
using e2e::Asker;
using e2e::Quor;
using e2e::Scratch;

namespace {

// `smoky` asks `smoke` for every room; `alarm` concludes, and publishes, alarm(r) for every smoke
// statement it hears; `bell` asks nothing it could fire on.
std::string knowledge(const char* triggers) {
    return std::string(
               "smoke {index = 0} {\n    (kitchen);\n    (hall);\n    (attic);\n}\n"
               "room {index = 0} {\n    (kitchen);\n    (hall);\n    (attic);\n    (cellar);\n}\n"
               "smoky {\n    (:r) :- #room(:r), #smoke(:r);\n}\n"
               "bell {\n    (:r) :- #fire(:r), #smoke(:r);\n}\n"
               "alarm {replies.are.triggers = ") +
           triggers + "} {\n    (:r) :- @smoke(:r);\n}\n";
}

// A line typed between questions (a poke), or a question and the statements `alarm` publishes
// while it runs: one for each of the three smoke statements its replies carry, or none.
struct Step {
    const char* line;
    long long published;  // -1: a line that is no question
};

struct Case {
    const char* name;
    const char* triggers;
    std::vector<Step> steps;
};

const std::vector<std::string> kSmoky = {"-> ( attic ) := 1.00", "-> ( hall ) := 1.00", "-> ( kitchen ) := 1.00"};

}  // namespace

TEST(TriggerListeners, HearEveryReplyOfTheirLabelWhileRepliesAreTriggers) {
    const Case cases[] = {
        {"listening from the start", "yes", {{"#smoky(:r)", 3}, {"#room(:r), #smoke(:r)", 3}}},
        {"told to listen later",
         "no",
         {{"#smoky(:r)", 0},
          {"/poke(alarm, replies.are.triggers, yes)", -1},
          {"#room(:r), #smoke(:r)", 3},
          {"#smoky(:x), #room(:x)", 3}}},
        {"told to stop and listen again",
         "yes",
         {{"/poke(alarm, replies.are.triggers, no)", -1},
          {"#smoky(:r)", 0},
          {"/poke(alarm, replies.are.triggers, yes)", -1},
          {"#room(:r), #smoke(:r)", 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch folder;
        folder.write("knowledge.qor", knowledge(c.triggers));
        Quor quor(Quor::Mode::Pipes, folder.path(), {"knowledge.qor"});
        ASSERT_TRUE(quor.ready()) << quor.output();
        ASSERT_TRUE(quor.solversReady({"smoky", "bell", "alarm"})) << quor.output();
        Asker asker(quor);
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.line);
            if (step.published < 0) {
                quor.type(step.line);
                continue;
            }
            Asked asked = asker.ask(step.line);
            EXPECT_EQ(asked.answers, kSmoky);
            EXPECT_EQ(asked.published, step.published) << quor.output();
        }
        quor.type("/bye");
        EXPECT_EQ(quor.finish(), 0) << quor.output();
    }
}
