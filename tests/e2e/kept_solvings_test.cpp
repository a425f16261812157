// Questions asked again in one session, through the real program: while nothing listens, a later
// question takes what an earlier one solved instead of solving it again, and answers exactly
// what it would have answered otherwise (the same answers, truths and counts, with or without an
// observer attached); a change of the knowledge between the questions is seen by the later one;
// a question given up leaves nothing that a later one takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/session.h"

using e2e::Asked;
using e2e::Asker;
using e2e::linesStartingWith;
using e2e::Quor;
using e2e::Scratch;

namespace {

// Cycles with several truths (a node reached with several truths by turns), left and right
// recursion, and classes whose solvings later questions ask again.
const char kKnowledge[] =
    "e {\n"
    "    (a, b) := 0.9;\n"
    "    (b, c) := 0.5;\n"
    "    (c, a) := 0.7;\n"
    "    (b, d) := 0.8;\n"
    "    (d, b) := 0.3;\n"
    "}\n"
    "lpath {\n"
    "    (:x, :y) :- #e(:x, :y);\n"
    "    (:x, :z) :- #lpath(:x, :y), #e(:y, :z);\n"
    "}\n"
    "rpath {\n"
    "    (:x, :y) :- #e(:x, :y);\n"
    "    (:x, :z) :- #e(:x, :y), #rpath(:y, :z);\n"
    "}\n"
    "worker {\n"
    "    (ann);\n"
    "    (bob) := 0.6;\n"
    "}\n"
    "student {\n"
    "    (cid);\n"
    "    (bob) := 0.4;\n"
    "}\n"
    "person {\n"
    "    (:x) :- #worker(:x);\n"
    "    (:x) :- #student(:x);\n"
    "}\n"
    "member {\n"
    "    (:x, :g) :- #person(:x), #rpath(a, :g);\n"
    "}\n";

const std::vector<std::string> kQuestions = {
    "#lpath(a, :w)",
    "#rpath(a, :w)",
    "#rpath(:v, d)",
    "#person(:x)",
    "#person(:x), #student(:x)",
    "#member(:x, :g)",
    "#rpath(b, :w), #lpath(:w, d)",
};

// Every question of kQuestions asked twice in a row in one session, after `first` (a line typed
// before them, or nothing).
std::vector<Asked> askTwice(const std::string& first) {
    Scratch folder;
    folder.write("knowledge.qor", kKnowledge);
    Quor quor(Quor::Mode::Pipes, folder.path(), {"knowledge.qor"});
    EXPECT_TRUE(quor.ready()) << quor.output();
    EXPECT_TRUE(quor.solversReady({"lpath", "rpath", "person", "member"})) << quor.output();
    if (!first.empty()) quor.type(first);
    Asker asker(quor);
    std::vector<Asked> asked;
    for (int round = 0; round < 2; ++round)
        for (const std::string& question : kQuestions) asked.push_back(asker.ask(question));
    quor.type("/bye");
    EXPECT_EQ(quor.finish(), 0) << quor.output();
    return asked;
}

}  // namespace

// The same questions asked twice: unobserved, the second round takes what the first solved (it
// asks far fewer queries) and prints exactly the same answers with the same truths; observed
// (every label spied on), every round runs with its full traffic, and prints the same again.
TEST(KeptSolvings, AQuestionAskedAgainAnswersTheSameWithOrWithoutAnObserver) {
    std::vector<Asked> quiet = askTwice("");
    std::vector<Asked> observed = askTwice("/spy(append, e, lpath, rpath, worker, student, person, member)");
    size_t n = kQuestions.size();
    ASSERT_EQ(quiet.size(), 2 * n);
    ASSERT_EQ(observed.size(), 2 * n);
    long long quietFirst = 0, quietSecond = 0, observedFirst = 0, observedSecond = 0;
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(kQuestions[i]);
        EXPECT_FALSE(quiet[i].answers.empty());
        EXPECT_EQ(quiet[n + i].answers, quiet[i].answers);
        EXPECT_EQ(observed[i].answers, quiet[i].answers);
        EXPECT_EQ(observed[n + i].answers, quiet[i].answers);
        quietFirst += quiet[i].queries;
        quietSecond += quiet[n + i].queries;
        observedFirst += observed[i].queries;
        observedSecond += observed[n + i].queries;
    }
    // Unobserved, the second round answered from the first round's solvings.
    EXPECT_LT(quietSecond * 2, quietFirst) << quietFirst << " queries, then " << quietSecond;
    // Observed, nothing was taken from the first round.
    EXPECT_GE(observedSecond * 2, observedFirst) << observedFirst << " queries, then " << observedSecond;
}

// A change of the knowledge between two questions is seen by the second one, whatever made it:
// the commands and built-ins that change what the fact holders and solvers hold.
TEST(KeptSolvings, AChangeBetweenTwoQuestionsIsSeen) {
    const char rules[] =
        "anc {\n"
        "    (:x, :y) :- #parent(:x, :y);\n"
        "    (:x, :z) :- #parent(:x, :y), #anc(:y, :z);\n"
        "}\n";
    const char facts[] = "parent {\n    (a, b);\n    (b, c);\n    (c, d);\n}\n";
    const char more[] = "parent {\n    (d, e);\n}\n";
    struct Case {
        const char* name;
        std::vector<std::string> before;  // lines typed before the first question
        std::vector<std::string> change;  // lines typed between the two questions
        std::vector<std::string> first;   // the answers to #anc(a, :y), first and second
        std::vector<std::string> second;
    } cases[] = {
        {"assert", {}, {"assert(parent, [d, e])"}, {"b", "c", "d"}, {"b", "c", "d", "e"}},
        {"repeal", {}, {"repeal(parent, [b, c])"}, {"b", "c", "d"}, {"b"}},
        {"change", {}, {"change([parent(c, d)], [parent(c, x)])"}, {"b", "c", "d"}, {"b", "c", "x"}},
        {"load", {}, {"/load(\"more.qor\")"}, {"b", "c", "d"}, {"b", "c", "d", "e"}},
        {"unload", {"/load(\"more.qor\")"}, {"/unload(\"more.qor\")"}, {"b", "c", "d", "e"}, {"b", "c", "d"}},
        {"reload", {"/load(\"more.qor\")"}, {"%write more.qor", "/reload(\"more.qor\")"}, {"b", "c", "d", "e"},
         {"b", "c", "d", "f"}},
        {"define", {}, {"define(anc, [:x, :y], [], [[[], link(:x, :y)]])"}, {"b", "c", "d"}, {"b", "c", "d", "z"}},
        {"revoke",
         {},
         {"revoke(anc, [:x, :z], [], [[[], parent(:x, :y)], [[], anc(:y, :z)]])"},
         {"b", "c", "d"},
         {"b"}},
        // The folder was frozen by an earlier session that held more.qor alone.
        {"kindle", {}, {"/kindle(\"frozen\")"}, {"b", "c", "d"}, {"b", "c", "d", "e"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch folder;
        folder.write("anc.qor", rules);
        folder.write("parent.qor", facts);
        folder.write("more.qor", more);
        folder.write("link.qor", "link {\n    (a, z);\n}\n");
        if (std::string(c.name) == "kindle") {
            Quor earlier(Quor::Mode::Pipes, folder.path(), {"more.qor"});
            ASSERT_TRUE(earlier.waitFor("load : loading completed")) << earlier.output();
            earlier.type("/freeze(\"frozen\")");
            earlier.type("/bye");
            ASSERT_EQ(earlier.finish(), 0) << earlier.output();
            ASSERT_TRUE(folder.exists("frozen")) << earlier.output();
        }
        Quor quor(Quor::Mode::Pipes, folder.path(), {"anc.qor", "parent.qor", "link.qor"});
        ASSERT_TRUE(quor.ready()) << quor.output();
        ASSERT_TRUE(quor.solversReady({"anc"})) << quor.output();
        Asker asker(quor);
        for (const std::string& line : c.before) asker.ask(line);
        auto terms = [](const std::vector<std::string>& names) {
            std::vector<std::string> lines;
            for (const std::string& name : names) lines.push_back("-> ( " + name + " ) := 1.00");
            std::sort(lines.begin(), lines.end());
            return lines;
        };
        Asked first = asker.ask("#anc(a, :y)");
        EXPECT_EQ(first.answers, terms(c.first)) << quor.output();
        // Asked again unchanged, it is answered the same from what the first one solved.
        Asked again = asker.ask("#anc(a, :y)");
        EXPECT_EQ(again.answers, terms(c.first)) << quor.output();
        EXPECT_LT(again.queries, first.queries) << quor.output();
        for (const std::string& line : c.change) {
            if (line == "%write more.qor")
                folder.write("more.qor", "parent {\n    (d, f);\n}\n");
            else
                asker.ask(line);
        }
        Asked second = asker.ask("#anc(a, :y)");
        EXPECT_EQ(second.answers, terms(c.second)) << quor.output();
        quor.type("/bye");
        EXPECT_EQ(quor.finish(), 0) << quor.output();
    }
}

// A question given up leaves nothing a later question takes: asked again it is given up again
// (nothing it derived before it stopped answers it), and what earlier questions left is dropped
// with it, so that a question asked again after it is solved anew.
TEST(KeptSolvings, AQuestionGivenUpLeavesNothingShared) {
    Scratch folder;
    folder.write("quor.json", R"({"substrate": {"ttl": {"type": "real", "data": 0.5}}})");
    folder.write("knowledge.qor",
                 "parent {\n    (a, b);\n    (b, c);\n}\n"
                 "anc {\n    (:x, :y) :- #parent(:x, :y);\n    (:x, :z) :- #parent(:x, :y), #anc(:y, :z);\n}\n"
                 "nat {\n    (0);\n    (:m) :- #nat(:n), add(:n, 1, :m);\n}\n");
    Quor quor(Quor::Mode::Pipes, folder.path(), {"knowledge.qor"});
    ASSERT_TRUE(quor.ready()) << quor.output();
    ASSERT_TRUE(quor.solversReady({"anc", "nat"})) << quor.output();
    Asker asker(quor);
    const std::vector<std::string> anc = {"-> ( b ) := 1.00", "-> ( c ) := 1.00"};
    Asked first = asker.ask("#anc(a, :y)");
    EXPECT_EQ(first.answers, anc);
    Asked kept = asker.ask("#anc(a, :y)");
    EXPECT_EQ(kept.answers, anc);
    EXPECT_LT(kept.queries, first.queries);
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        Asked stream = asker.ask("#nat(:n)");
        EXPECT_EQ(linesStartingWith(quor.output(), "given up at its time to live after ").size(),
                  static_cast<size_t>(round))
            << quor.output();
        EXPECT_FALSE(stream.answers.empty());
    }
    Asked anew = asker.ask("#anc(a, :y)");
    EXPECT_EQ(anew.answers, anc);
    EXPECT_GT(anew.queries, kept.queries) << quor.output();
    quor.type("/bye");
    EXPECT_EQ(quor.finish(), 0) << quor.output();
}

// A question that binds some terms of one asked before with all of them free is answered from
// what that one solved, by the conclusions it matches: exactly the answers and truths it gets
// solved by the rules (observed, nothing is taken from an earlier question), with fewer queries.
// Where a rule called a built-in on terms not yet bound (what it answers hangs on what is bound:
// eq(:x, a) binds :x, eq(b, a) answers with truth 0),
// or a bound term is a number (a number unifies with numbers of other kinds and prints
// otherwise), the rules answer it.
TEST(KeptSolvings, AQuestionThatBindsTermsOfAFreeOneIsAnsweredFromIt) {
    struct Case {
        const char* name;
        const char* knowledge;
        const char* solver;  // waited for before asking
        const char* spy;     // every label, to observe
        std::string free;    // asked first with every term free
        std::vector<std::string> bound;
        bool fewer;  // the bound questions ask fewer queries than observed
    } cases[] = {
        {"symbols and strings",
         "item {\n    (a);\n    (b);\n    (c) := 0.5;\n    (\"b\");\n}\n"
         "kind {\n    (:x, big) :- #item(:x);\n    (b, small) :- #item(b);\n}\n"
         "pair {\n    (:x, :y) :- #kind(:x, :y);\n}\n",
         "kind",
         "/spy(append, item, kind, pair)",
         "#kind(:x, :y)",
         {"#kind(b, :y)", "#kind(:x, small)", "#kind(c, big)", "#kind(\"b\", :y)", "#kind(d, :y)", "#pair(b, :z)",
          "#item(:x), #kind(:x, big)"},
         true},
        {"a built-in on a free term",
         "item {\n    (a);\n    (b);\n}\n"
         "odd {\n    (:x) :- eq(:x, a), #item(:x);\n}\n",
         "odd",
         "/spy(append, item, odd)",
         "#odd(:x)",
         {"#odd(b)", "#odd(a)"},
         false},
        {"a negated goal with a free term",
         "item {\n    (a);\n    (b);\n}\n"
         "taken {no.match = fail} {\n    (a);\n}\n"
         "free {\n    (:x) :- !#taken(:x), #item(:x);\n}\n",
         "free",
         "/spy(append, item, taken, free)",
         "#free(:x)",
         {"#free(b)", "#free(a)"},
         false},
        {"a holder that answers what it lacks",
         "item {\n    (a);\n    (b);\n}\n"
         "taken {no.match = fail} {\n    (a);\n}\n"
         "both {\n    (:x) :- #taken(:x), #item(:x);\n}\n",
         "both",
         "/spy(append, item, taken, both)",
         "#both(:x)",
         {"#both(b)", "#both(a)"},
         false},
        {"numbers",
         "size {\n    (1, small);\n    (2.0000001, big);\n}\n"
         "sized {\n    (:n, :s) :- #size(:n, :s);\n}\n",
         "sized",
         "/spy(append, size, sized)",
         "#sized(:n, :s)",
         {"#sized(2, :s)", "#sized(1.0, :s)", "#sized(:n, big)", "#sized(:n, :s), #sized(:n, big)"},
         false},
    };
    auto session = [](const Case& c, bool observed) {
        Scratch folder;
        folder.write("knowledge.qor", c.knowledge);
        Quor quor(Quor::Mode::Pipes, folder.path(), {"knowledge.qor"});
        EXPECT_TRUE(quor.ready()) << quor.output();
        EXPECT_TRUE(quor.solversReady({c.solver})) << quor.output();
        if (observed) quor.type(c.spy);
        Asker asker(quor);
        std::vector<Asked> asked;
        for (const std::string& question : c.bound) {
            if (!observed) asker.ask(c.free);
            asked.push_back(asker.ask(question));
        }
        quor.type("/bye");
        EXPECT_EQ(quor.finish(), 0) << quor.output();
        return asked;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Asked> observed = session(c, true);
        std::vector<Asked> quiet = session(c, false);
        ASSERT_EQ(observed.size(), c.bound.size());
        ASSERT_EQ(quiet.size(), c.bound.size());
        for (size_t i = 0; i < c.bound.size(); ++i) {
            SCOPED_TRACE(c.bound[i]);
            EXPECT_EQ(quiet[i].answers, observed[i].answers);
            EXPECT_GT(observed[i].queries, 0);
            if (c.fewer) {
                EXPECT_LT(quiet[i].queries, observed[i].queries);
            }
        }
    }
}

// A chain question keeps what each of its levels solved: questions inside it (the chain from a
// later link, all pairs, the links above a node) take it and answer exactly what they answer
// observed, where nothing is kept, with fewer queries. The links carry truths below 1 and the
// nodes are symbols and strings, so that every answer's terms and truth must come back as the
// levels sent them.
TEST(KeptSolvings, QuestionsInsideAChainTakeWhatItKeptAndAnswerAsAskedAfresh) {
    constexpr int kLinks = 40;
    auto node = [](int i) {
        std::string n = std::to_string(i);
        return i % 2 == 0 ? "k" + n : "\"k" + n + "\"";
    };
    std::string knowledge = "hyp {\n";
    for (int i = 0; i < kLinks; ++i)
        knowledge += "    (" + node(i) + ", " + node(i + 1) + ") := " + std::to_string(1.0 - (i % 4) * 0.1) + ";\n";
    knowledge += "}\nanc {\n    (:x, :y) :- #hyp(:x, :y);\n    (:x, :y) :- #hyp(:x, :z), #anc(:z, :y);\n}\n";
    struct Question {
        std::string text;
        bool takes;  // answered from what an earlier question kept
    };
    const std::vector<Question> questions = {
        {"#anc(k0, :y)", false},
        {"#anc(" + node(7) + ", :y)", true},
        {"#anc(" + node(20) + ", :y)", true},
        {"#anc(k0, :y)", true},
        {"#anc(:x, :y)", false},
        {"#anc(:x, " + node(9) + ")", true},
        {"#anc(" + node(1) + ", :x), #anc(:x, " + node(30) + ")", true},
    };
    auto session = [&](bool observed) {
        Scratch folder;
        folder.write("knowledge.qor", knowledge);
        Quor quor(Quor::Mode::Pipes, folder.path(), {"knowledge.qor"});
        EXPECT_TRUE(quor.ready()) << quor.output();
        EXPECT_TRUE(quor.solversReady({"anc"})) << quor.output();
        if (observed) quor.type("/spy(append, hyp, anc)");
        Asker asker(quor);
        std::vector<Asked> asked;
        for (const Question& question : questions) asked.push_back(asker.ask(question.text));
        quor.type("/bye");
        EXPECT_EQ(quor.finish(), 0) << quor.output();
        return asked;
    };
    std::vector<Asked> observed = session(true);
    std::vector<Asked> quiet = session(false);
    ASSERT_EQ(observed.size(), questions.size());
    ASSERT_EQ(quiet.size(), questions.size());
    for (size_t i = 0; i < questions.size(); ++i) {
        SCOPED_TRACE(questions[i].text);
        EXPECT_FALSE(observed[i].answers.empty());
        EXPECT_EQ(quiet[i].answers, observed[i].answers);
        if (questions[i].takes) {
            EXPECT_LT(quiet[i].queries, observed[i].queries);
        }
    }
}

// What a deep recursion solved is kept at its end in about as much as its answers: each level of
// a right-recursive chain once took in everything that had climbed past it, so that a chain of a
// few thousand links grew to a gigabyte and seconds of work after its question had answered.
TEST(KeptSolvings, ADeepChainKeepsWhatItSolvedInAboutItsAnswers) {
    constexpr int kLinks = 4000;
    std::string knowledge = "hyp {\n";
    for (int i = 0; i < kLinks; ++i) knowledge += "    (k" + std::to_string(i) + ", k" + std::to_string(i + 1) + ");\n";
    knowledge += "}\nanc {\n    (:x, :y) :- #hyp(:x, :y);\n    (:x, :y) :- #hyp(:x, :z), #anc(:z, :y);\n}\n";
    Scratch folder;
    folder.write("knowledge.qor", knowledge);
    Quor quor(Quor::Mode::Pipes, folder.path(), {"knowledge.qor"});
    ASSERT_TRUE(quor.solversReady({"anc"})) << quor.output();
    const pid_t pid = quor.pid();
    // The peak resident size, read until the program has ended.
    std::atomic<bool> ended{false};
    std::atomic<long> peak{0};
    std::thread watch([&] {
        while (!ended.load()) {
            std::ifstream in("/proc/" + std::to_string(pid) + "/status");
            for (std::string line; std::getline(in, line);)
                if (line.rfind("VmHWM:", 0) == 0) peak = std::max(peak.load(), std::stol(line.substr(6)));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    quor.type("#anc(k0, :y)");
    quor.type("eq(done, :d)");
    EXPECT_TRUE(quor.waitFor("-> ( done ) := 1.00")) << quor.output().substr(0, 2000);
    quor.type("/bye");
    const int status = quor.finish();
    ended = true;
    watch.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(linesStartingWith(quor.output(), "-> ").size(), static_cast<size_t>(kLinks + 1));
    // A few tens of megabytes (a sanitizer's shadow and quarantine add more); the fault took a
    // gigabyte.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr long kPeakKiB = 512 * 1024;
#else
    constexpr long kPeakKiB = 256 * 1024;
#endif
    EXPECT_LT(peak.load(), kPeakKiB) << "peak KiB";
}

// A large question's records go a piece at a time after it has answered, what it solved kept on
// those pieces first: the questions typed right after it run meanwhile, and each answers whole,
// whether it finds that question's solvings kept already, still being kept, or not at all (the
// same question again, one inside it or binding a term of it, and the first once more).
TEST(KeptSolvings, QuestionsTypedWhileALargeQuestionsRecordsGoAnswerWhole) {
    constexpr int kNodes = 1500;  // records of a question: a few pieces' worth
    std::string knowledge = "hyp {\n";
    // A chain k0 -> k1 -> ..., and a tree whose node h<i> has the parent h<(i - 1) / 3>.
    for (int i = 0; i < kNodes; ++i) knowledge += "    (k" + std::to_string(i) + ", k" + std::to_string(i + 1) + ");\n";
    for (int i = 1; i < kNodes; ++i)
        knowledge += "    (h" + std::to_string(i) + ", h" + std::to_string((i - 1) / 3) + ");\n";
    knowledge += "}\nanc {\n    (:x, :y) :- #hyp(:x, :y);\n    (:x, :y) :- #hyp(:x, :z), #anc(:z, :y);\n}\n";
    auto answers = [](const char* prefix, int from, int to, int step, auto keep) {
        std::vector<std::string> lines;
        for (int i = from; i <= to; i += step)
            if (keep(i)) lines.push_back(std::string("-> ( ") + prefix + std::to_string(i) + " ) := 1.00");
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    auto all = [](int) { return true; };
    // Below h1 in the tree: the nodes whose line of parents reaches it.
    auto belowH1 = [](int i) {
        for (; i > 1; i = (i - 1) / 3)
            if ((i - 1) / 3 == 1) return true;
        return false;
    };
    struct Case {
        std::string question;
        std::vector<std::string> expected;
    };
    const std::vector<Case> chain = {{"#anc(k0, :y)", answers("k", 1, kNodes, 1, all)},
                                     {"#anc(k0, :y)", answers("k", 1, kNodes, 1, all)},
                                     {"#anc(k700, :y)", answers("k", 701, kNodes, 1, all)},
                                     {"#anc(k0, :y)", answers("k", 1, kNodes, 1, all)}};
    const std::vector<Case> tree = {{"#anc(:x, h0)", answers("h", 1, kNodes - 1, 1, all)},
                                    {"#anc(:x, h0)", answers("h", 1, kNodes - 1, 1, all)},
                                    {"#anc(:x, h1)", answers("h", 2, kNodes - 1, 1, belowH1)},
                                    {"#anc(:x, h0)", answers("h", 1, kNodes - 1, 1, all)}};
    // Every pair of the tree (of the tree alone, below), then a question that binds a term of it
    // (answered from what the pairs' question kept, or is about to keep), then the pairs again.
    auto pairs = [](int from, int to) {
        std::vector<std::string> lines;
        for (int i = from; i <= to; ++i)
            for (int a = i; a > 0;) {
                a = (a - 1) / 3;
                lines.push_back("-> ( h" + std::to_string(i) + " , h" + std::to_string(a) + " ) := 1.00");
            }
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    const std::vector<Case> bound = {{"#anc(:x, :y)", pairs(1, kNodes - 1)},
                                     {"#anc(h40, :y)", {"-> ( h0 ) := 1.00", "-> ( h1 ) := 1.00",
                                                        "-> ( h13 ) := 1.00", "-> ( h4 ) := 1.00"}},
                                     {"#anc(:x, :y)", pairs(1, kNodes - 1)}};
    // The tree alone, so that its pairs are a few thousand.
    std::string treeOnly = "hyp {\n";
    for (int i = 1; i < kNodes; ++i)
        treeOnly += "    (h" + std::to_string(i) + ", h" + std::to_string((i - 1) / 3) + ");\n";
    treeOnly += knowledge.substr(knowledge.find("}\nanc {"));
    const std::pair<const std::vector<Case>*, const std::string*> sessions[] = {
        {&chain, &knowledge}, {&tree, &knowledge}, {&bound, &treeOnly}};
    for (const auto& [cases, text] : sessions) {
        Scratch folder;
        folder.write("knowledge.qor", *text);
        Quor quor(Quor::Mode::Pipes, folder.path(), {"knowledge.qor"});
        ASSERT_TRUE(quor.solversReady({"anc"})) << quor.output();
        Asker asker(quor);
        for (const Case& c : *cases) {
            SCOPED_TRACE(c.question);
            EXPECT_EQ(asker.ask(c.question).answers, c.expected);
        }
        quor.type("/bye");
        EXPECT_EQ(quor.finish(), 0) << quor.output();
    }
}
