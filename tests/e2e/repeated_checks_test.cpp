// A join over facts asks the same check once per answer of the goals before it (every student's
// course asked whether it is a course). Through the real program: while nothing listens, a record
// asks each distinct check once and hands its answers to every goal that asks it again, early or
// late; observed (every label spied on), every check goes out; both print the same answers with
// the same truths.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "e2e/session.h"

using e2e::Asked;
using e2e::Asker;
using e2e::Quor;
using e2e::Scratch;

namespace {

constexpr int kStudents = 48;
constexpr int kUnenrolled = 6;  // the last ones take nothing that is a course

// Students take three courses each of five (two of them courses by a rule), some with truths
// below 1; the last few take only something that is no course. Two solvers ask `course`.
std::string knowledge() {
    const char* courses[] = {"c0", "c1", "c2", "g0", "g1"};
    std::string text = "takes {index = [0, 1]} {\n";
    for (int s = 0; s < kStudents; ++s) {
        const std::string student = "s" + std::to_string(s);
        if (s >= kStudents - kUnenrolled) {
            text += "    (" + student + ", x9);\n";
            continue;
        }
        for (int k = 0; k < 3; ++k) {
            text += "    (" + student + ", " + courses[(s + 2 * k) % 5] + ")";
            text += (s + k) % 7 == 0 ? " := 0.6;\n" : ";\n";
        }
    }
    text +=
        "}\n"
        "course {index = 0} {\n"
        "    (c0);\n"
        "    (c1) := 0.5;\n"
        "    (c2);\n"
        "}\n"
        "graduate {index = 0} {\n"
        "    (g0);\n"
        "    (g1) := 0.8;\n"
        "}\n"
        "course {\n"
        "    (:x) :- #graduate(:x);\n"
        "}\n"
        "student {\n"
        "    (:x) :- #takes(:x, :y), #course(:y);\n"
        "}\n"
        "work {\n"
        "    (:x) :- #course(:x);\n"
        "}\n";
    return text;
}

// The checks of the first two go to `course`, which several solvers ask; the third's `work`
// checks go to a label only the question asks. Either way they travel together, and each
// distinct check goes out once.
const std::vector<std::string> kQuestions = {
    "#student(:x)",
    "#takes(:x, :y), #course(:y)",
    "#takes(:x, :y), #course(:y), #work(:y)",
};

std::vector<Asked> ask(bool observed) {
    Scratch folder;
    folder.write("knowledge.qor", knowledge());
    Quor quor(Quor::Mode::Pipes, folder.path(), {"knowledge.qor"});
    EXPECT_TRUE(quor.ready()) << quor.output();
    EXPECT_TRUE(quor.solversReady({"course", "student", "work"})) << quor.output();
    if (observed) quor.type("/spy(append, takes, course, graduate, student, work)");
    Asker asker(quor);
    std::vector<Asked> asked;
    for (const std::string& question : kQuestions) asked.push_back(asker.ask(question));
    quor.type("/bye");
    EXPECT_EQ(quor.finish(), 0) << quor.output();
    return asked;
}

}  // namespace

TEST(RepeatedChecks, AreAskedOnceAndAnswerAsEachAskedAlone) {
    std::vector<Asked> quiet = ask(false);
    std::vector<Asked> observed = ask(true);
    ASSERT_EQ(quiet.size(), kQuestions.size());
    ASSERT_EQ(observed.size(), kQuestions.size());
    // Every enrolled student is one, each with the truths of its several courses.
    std::set<std::string> students;
    for (const std::string& answer : quiet[0].answers) students.insert(answer.substr(0, answer.find(')')));
    EXPECT_EQ(students.size(), size_t{kStudents - kUnenrolled});
    const long long checks = 3 * (kStudents - kUnenrolled);
    for (size_t i = 0; i < kQuestions.size(); ++i) {
        SCOPED_TRACE(kQuestions[i]);
        EXPECT_FALSE(quiet[i].answers.empty());
        EXPECT_EQ(quiet[i].answers, observed[i].answers);
        // Observed, each enrolled student's three checks went out; unobserved, a handful of them:
        // the questions' and rules' own queries, and each distinct check once (a dozen of them).
        EXPECT_GE(observed[i].queries, checks) << observed[i].queries;
        EXPECT_LE(quiet[i].queries + checks * 3 / 4, observed[i].queries)
            << quiet[i].queries << " against " << observed[i].queries;
        EXPECT_LE(quiet[i].queries, 30) << quiet[i].queries;
    }
}
