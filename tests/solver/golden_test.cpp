// The golden cases: every folder under tests/knowledge/ holds a knowledge file, questions and the
// answers the console must print for them (see tests/knowledge/README.md). Each case runs in its
// own engine with several workers; answers are compared in any order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <sstream>

#include "bux/temp_folder.h"
#include "reasoning/solver/goal_solving.h"
#include "world.h"

#ifndef QUOR_KNOWLEDGE_CASES
#error "QUOR_KNOWLEDGE_CASES names the folder of the golden cases"
#endif

using namespace solvertest;

namespace {

struct Question {
    std::string text;
    std::vector<std::string> answers;
};

struct Case {
    std::string name;
    std::string folder;
};

std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty() || line.rfind("//", 0) == 0) continue;
        lines.push_back(line);
    }
    return lines;
}

std::vector<Case> allCases() {
    std::vector<Case> cases;
    DIR* dir = opendir(QUOR_KNOWLEDGE_CASES);
    if (!dir) return cases;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.empty() || name[0] == '.') continue;
        std::string folder = QUOR_KNOWLEDGE_CASES;
        folder.append(1, '/').append(name);
        if (std::ifstream(folder + "/knowledge.qor").good()) cases.push_back({name, folder});
    }
    closedir(dir);
    std::sort(cases.begin(), cases.end(), [](const Case& a, const Case& b) { return a.name < b.name; });
    return cases;
}

// expected.txt: "?- question" heads the question's answers, one "-> ( ... ) := v" line each.
std::vector<Question> readExpected(const std::string& path) {
    std::vector<Question> questions;
    for (const std::string& line : readLines(path)) {
        if (line.rfind("?- ", 0) == 0) {
            questions.push_back({line.substr(3), {}});
        } else if (line.rfind("-> ", 0) == 0 && !questions.empty()) {
            questions.back().answers.push_back(line.substr(3));
        } else {
            ADD_FAILURE() << path << ": unreadable line \"" << line << "\"";
        }
    }
    return questions;
}

bool hasVariables(const std::string& question) {
    return question.find(':') != std::string::npos;
}

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class GoldenCase : public testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        const Case& c = GetParam();
        std::vector<std::string> questions = readLines(c.folder + "/questions.txt");
        expected = readExpected(c.folder + "/expected.txt");
        ASSERT_EQ(questions.size(), expected.size()) << "questions.txt and expected.txt disagree";
        for (size_t i = 0; i < questions.size(); ++i) ASSERT_EQ(questions[i], expected[i].text);
        published = readLines(c.folder + "/published.txt");
    }

    void observe(World& world) {
        for (const std::string& line : published) world.observe(line.substr(0, line.find('(')).c_str());
    }

    // Asks every question in order and compares the answers, then the statements published (on
    // the labels of published.txt).
    void check(World& world) {
        for (const Question& q : expected) {
            SCOPED_TRACE(q.text);
            DUVCContext* context = world.ask(q.text.c_str());
            ASSERT_NE(context, nullptr) << "the question does not read";
            std::vector<std::string> got = world.answers(context, q.answers.size(), hasVariables(q.text));
            std::vector<std::string> want = q.answers;
            std::sort(got.begin(), got.end());
            std::sort(want.begin(), want.end());
            EXPECT_EQ(got, want);
            // Each conclusion reached the question once, however often a recursion found it.
            std::vector<std::string> heard;
            for (auto& statement : world.questioner()->conclusionsFor(context))
                heard.push_back(answerLine(statement.get()));
            std::sort(heard.begin(), heard.end());
            EXPECT_EQ(std::adjacent_find(heard.begin(), heard.end()), heard.end())
                << "a conclusion published twice, of " << heard.size();
            world.revoke(context);
            // Once revoked, the question leaves no solving behind (none that would go on asking
            // until its time to live runs out).
            uint64_t left = 0;
            for (double until = waitClock() + 5.0; (left = world.askerRecords()) != 0 && waitClock() < until;)
                BUXFSnoozeMS(5);
            EXPECT_EQ(left, 0u) << "records still kept for askers after the question was revoked";
        }
        if (published.empty()) return;
        std::vector<std::string> seen;
        double until = waitClock() + 5.0;
        do {
            seen.clear();
            for (const std::string& line : world.observer()->published())
                if (std::any_of(published.begin(), published.end(), [&](const std::string& want) {
                        return line.compare(0, line.find('('), want, 0, want.find('(')) == 0;
                    }))
                    seen.push_back(line);
            if (seen.size() >= published.size()) break;
            BUXFSnoozeMS(5);
        } while (waitClock() < until);
        std::vector<std::string> want = published;
        std::sort(seen.begin(), seen.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(seen, want);
    }

    std::vector<Question> expected;
    std::vector<std::string> published;
};

TEST_P(GoldenCase, AnswersAsExpected) {
    World world;
    ASSERT_TRUE(world.ok());
    observe(world);
    ASSERT_TRUE(world.loadFile(GetParam().folder + "/knowledge.qor"));
    check(world);
}

// With every label of the knowledge observed, each query and reply is routed: answers take a
// recursion's levels one by one (nothing is answered in place, nothing climbs past a level),
// and the answers are the same.
TEST_P(GoldenCase, AnswersTheSameLevelByLevel) {
    World world;
    ASSERT_TRUE(world.ok());
    observe(world);
    for (const std::string& line : readLines(GetParam().folder + "/knowledge.qor")) {
        size_t end = line.find_first_of(" {");
        if (!std::isalpha(static_cast<unsigned char>(line[0])) || end == std::string::npos) continue;
        world.observe(line.substr(0, end).c_str());
    }
    ASSERT_TRUE(world.loadFile(GetParam().folder + "/knowledge.qor"));
    check(world);
}

// The knowledge frozen before any question and kindled into a fresh engine answers the same.
TEST_P(GoldenCase, AnswersTheSameAfterFreezeAndKindle) {
    TempFolder folder;
    int frozen = -1;
    {
        World original;
        ASSERT_TRUE(original.ok());
        ASSERT_TRUE(original.loadFile(GetParam().folder + "/knowledge.qor"));
        frozen = original.freeze(folder / "frozen");
        ASSERT_GT(frozen, 0);
    }
    World world;
    ASSERT_TRUE(world.ok());
    observe(world);
    ASSERT_TRUE(world.kindle(folder / "frozen", frozen));
    check(world);
}

// The solver's fast paths never change the answers: each case answers as expected with each fast
// path turned off in turn, and with all of them off, the plain path alone.
TEST_P(GoldenCase, AnswersTheSameWithoutEachFastPath) {
    struct Mode {
        const char* name;
        bool DUVTBFSolverFastPaths::*path;  // nothing: every path off
    };
    const Mode modes[] = {
        {"without join runs", &DUVTBFSolverFastPaths::mJoinRuns},
        {"without compact branches", &DUVTBFSolverFastPaths::mCompactBranches},
        {"without compact forward starts", &DUVTBFSolverFastPaths::mCompactStarts},
        {"without climbing", &DUVTBFSolverFastPaths::mClimbing},
        {"without lone sub-queries", &DUVTBFSolverFastPaths::mLoneGoals},
        {"without answers passed on", &DUVTBFSolverFastPaths::mPassedOn},
        {"without tests on the bindings", &DUVTBFSolverFastPaths::mBindingTests},
        {"without the asked terms", &DUVTBFSolverFastPaths::mAskedTerms},
        {"without climbs read from the rules", &DUVTBFSolverFastPaths::mClimbReadsRules},
        {"without unused climb steps skipped", &DUVTBFSolverFastPaths::mClimbSkipsUnusedSteps},
        {"the plain path alone", nullptr},
    };
    // Every path back on when the test ends, however it ends.
    struct Restore {
        ~Restore() { gDUVBFSolverFastPaths = DUVTBFSolverFastPaths(); }
    } restore;
#if defined(__arm__) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Several times slower there, where a suite runs in one process under one time limit: the
    // plain path alone, which every fast path answers as.
    const Mode* first = std::end(modes) - 1;
#else
    const Mode* first = std::begin(modes);
#endif
    for (const Mode* each = first; each != std::end(modes); ++each) {
        const Mode& mode = *each;
        SCOPED_TRACE(mode.name);
        DUVTBFSolverFastPaths paths;
        if (mode.path)
            paths.*mode.path = false;
        else
            for (const Mode& other : modes)
                if (other.path) paths.*other.path = false;
        gDUVBFSolverFastPaths = paths;
        {
            World world;
            ASSERT_TRUE(world.ok());
            observe(world);
            ASSERT_TRUE(world.loadFile(GetParam().folder + "/knowledge.qor"));
            check(world);
        }
        gDUVBFSolverFastPaths = DUVTBFSolverFastPaths();
    }
}

INSTANTIATE_TEST_SUITE_P(Knowledge, GoldenCase, testing::ValuesIn(allCases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
