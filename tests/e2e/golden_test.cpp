// The golden knowledge cases (tests/knowledge/<case>/) run through the real program: the
// knowledge file is loaded from the command line, the questions are typed in order, and the
// printed answer lines (elapsed time and number left out) are compared in any order, each
// expected line printed exactly once. Once its answers are in, a question must go quiet: nothing
// more is printed within a short window, and the program takes little processor time meanwhile
// (a recursion over a cycle used to print the same answers by turns, or to go on working, until
// the question's time to live ran out).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/session.h"

using e2e::Quor;
using e2e::Scratch;
using e2e::withoutTimeAndNumber;

namespace {

// The meaningful lines of a case file: empty lines and comments left out.
std::vector<std::string> caseLines(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.rfind("//", 0) == 0) continue;
        lines.push_back(line);
    }
    return lines;
}

struct Question {
    std::string text;
    std::vector<std::string> answers;
};

std::vector<Question> expectedOf(const std::filesystem::path& file) {
    std::vector<Question> questions;
    for (const std::string& line : caseLines(file)) {
        if (line.rfind("?- ", 0) == 0)
            questions.push_back({line.substr(3), {}});
        else if (!questions.empty())
            questions.back().answers.push_back(line);
    }
    return questions;
}

// How long a question must stay quiet once its answers are in.
#ifdef QUOR_TESTS_EMULATED
constexpr std::chrono::milliseconds kQuietWindow(1500);
#else
constexpr std::chrono::milliseconds kQuietWindow(300);
#endif

// The traffic counters of a fresh "/stats" line (queries, replies, published statements), the
// `asked`-th asked of this program; empty when it does not come.
std::string traffic(Quor& quor, size_t& asked) {
    quor.type("/stats");
    if (!quor.waitForLines("stats : ", ++asked)) return "";
    std::string complete = quor.output().substr(0, quor.output().rfind('\n') + 1);
    std::vector<std::string> lines = e2e::linesStartingWith(complete, "stats : ");
    size_t at = lines[asked - 1].find(" q:");
    return at == std::string::npos ? lines[asked - 1] : lines[asked - 1].substr(at + 1);
}

std::vector<std::string> sorted(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The golden cases' folders, in order; none where the cases are missing.
std::vector<std::filesystem::path> goldenCases() {
    std::filesystem::path root(QUOR_KNOWLEDGE_CASES);
    std::vector<std::filesystem::path> cases;
    if (!std::filesystem::is_directory(root)) return cases;
    for (const auto& entry : std::filesystem::directory_iterator(root))
        if (entry.is_directory() && std::filesystem::exists(entry.path() / "expected.txt")) cases.push_back(entry.path());
    std::sort(cases.begin(), cases.end());
    return cases;
}

}  // namespace

TEST(Golden, KnowledgeCasesAnswerAsExpectedThroughTheProgram) {
    std::vector<std::filesystem::path> cases = goldenCases();
    if (cases.empty()) GTEST_SKIP() << "no golden cases";

    for (const std::filesystem::path& folder : cases) {
        SCOPED_TRACE(folder.filename().string());
        std::vector<Question> questions = expectedOf(folder / "expected.txt");
        Scratch scratch;
        Quor quor(Quor::Mode::Pipes, scratch.path(), {(folder / "knowledge.qor").string()});
        ASSERT_TRUE(quor.waitFor("load : loading completed")) << quor.output();
        ASSERT_EQ(quor.output().find("failed to load"), std::string::npos) << quor.output();
        size_t seen = 0;
        size_t stats = 0;
        for (const Question& question : questions) {
            SCOPED_TRACE(question.text);
            quor.type(question.text);
            // All expected answers must arrive before the next question revokes this one.
            bool arrived = quor.waitForLines("-> ", seen + question.answers.size());
            // Then the question goes quiet: no further answer, and once what was under way has
            // ended, the engine idle (no query, reply or publication counted any more).
            std::string late = quor.printedWithin(kQuietWindow);
            std::string before = traffic(quor, stats);
            quor.printedWithin(kQuietWindow / 3);
            std::string after = traffic(quor, stats);
            EXPECT_TRUE(e2e::linesStartingWith(late, "-> ").empty())
                << "case " << folder.filename().string() << ", question " << question.text
                << ": answers went on after the expected ones\n" << quor.output().substr(0, 20000);
            EXPECT_EQ(before, after) << "case " << folder.filename().string() << ", question " << question.text
                                     << ": the engine kept working after the answers";
            std::string complete = quor.output().substr(0, quor.output().rfind('\n') + 1);
            std::vector<std::string> lines = e2e::linesStartingWith(complete, "-> ");
            std::vector<std::string> printed;
            for (size_t i = seen; i < lines.size(); i++) printed.push_back(withoutTimeAndNumber(lines[i]));
            seen = lines.size();
            EXPECT_TRUE(arrived) << "case " << folder.filename().string() << ", question " << question.text
                                 << ": too few answers\n" << quor.output().substr(0, 20000);
            EXPECT_EQ(sorted(printed), sorted(question.answers))
                << "case " << folder.filename().string() << ", question " << question.text << "\n" << quor.output().substr(0, 20000);
        }
        quor.type("/bye");
        // A case whose questions print an error line (a premise naming no primitive) is a script
        // with lines that failed: its status is 1; any other ends with 0.
        const int status = quor.finish();
        const bool failed = quor.output().find("\nerror: ") != std::string::npos;
        EXPECT_EQ(status, failed ? 1 : 0) << "case " << folder.filename().string() << "\n" << quor.output();
    }
}

// Whether a question changes the knowledge (a case with one answers otherwise asked again).
static bool changesKnowledge(const std::string& question) {
    for (const char* name : {"assert(", "whisper(", "repeal(", "change(", "define(", "revoke(", "forget("})
        if (question.rfind(name, 0) == 0) return true;
    return false;
}

// Every case's questions asked twice in one session: the second round may take what the first
// solved (nothing listens), and prints exactly the answers expected, each once. Cases whose
// questions change the knowledge are left out (their second round answers otherwise).
TEST(Golden, KnowledgeCasesAnswerTheSameAskedAgain) {
    std::vector<std::filesystem::path> cases = goldenCases();
    if (cases.empty()) GTEST_SKIP() << "no golden cases";

    for (const std::filesystem::path& folder : cases) {
        SCOPED_TRACE(folder.filename().string());
        std::vector<Question> questions = expectedOf(folder / "expected.txt");
        if (std::any_of(questions.begin(), questions.end(), [](const Question& q) { return changesKnowledge(q.text); }))
            continue;
        Scratch scratch;
        Quor quor(Quor::Mode::Pipes, scratch.path(), {(folder / "knowledge.qor").string()});
        ASSERT_TRUE(quor.waitFor("load : loading completed")) << quor.output();
        size_t stats = 0;
        for (int round = 1; round <= 2; ++round) {
            for (const Question& question : questions) {
                SCOPED_TRACE(question.text);
                // The console runs "/stats" once the question settled: what it printed comes first.
                quor.type(question.text);
                quor.type("/stats");
                ASSERT_TRUE(quor.waitForLines("stats : ", ++stats)) << quor.output().substr(0, 20000);
                std::vector<std::string> printed;
                size_t seen = 0;
                for (const std::string& line : quor.lines()) {
                    if (line.rfind("stats : ", 0) == 0 && ++seen == stats) break;
                    if (seen == stats - 1 && line.rfind("-> ", 0) == 0) printed.push_back(withoutTimeAndNumber(line));
                }
                EXPECT_EQ(sorted(printed), sorted(question.answers))
                    << "case " << folder.filename().string() << ", round " << round << ", question " << question.text;
            }
        }
        quor.type("/bye");
        quor.finish();
    }
}
