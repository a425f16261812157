// Starting and ending the program: the command line, the usage line, the banner with what the
// configuration turned on, refusals, and the exit status (0, or 1 when the program could not
// start).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "e2e/session.h"

using e2e::Quor;
using e2e::Scratch;

namespace {

const std::string kUsage =
    "usage: quor [-h] [--version] [-n] [-s <JSON file>] [-l <log file>] [-q \"<query to be executed>\"] "
    "[-c key=value]... [<files to load>...]";

// The CPUs this process may run on.
unsigned cpuCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    return static_cast<unsigned>(CPU_COUNT(&set));
}

// The scheduler threads the banner shows by default: 2, or fewer CPUs.
unsigned defaultThreads() { return std::min(2u, cpuCount()); }

// The banner line of a session's output (the configuration reader may log before it).
std::string bannerOf(const Quor& quor) {
    std::vector<std::string> banner = e2e::linesStartingWith(quor.output(), "quor ");
    return banner.empty() ? std::string() : banner.front();
}

std::string bannerPattern(unsigned threads, const std::string& suffix) {
    return std::string(R"(quor 0\.4\.0-X \(\d{8}\.\d{4}\) \[lnx\.)") + QUOR_PLATFORM_TAG + R"(\|)" +
           std::to_string(threads) + std::regex_replace(suffix, std::regex(R"(\|)"), R"(\|)") + R"(\])";
}

}  // namespace

TEST(Startup, OptionsThatEndAtOnceGiveTheirStatusAndPrintWhereTheyShould) {
    // Mistakes print their reason and the usage on standard error and end with 2; asking for the
    // usage or the version prints it on standard output and ends with 0. Nothing is started.
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string out;  // standard output, whole (a usage is checked by its first line)
        std::string err;  // the first line of standard error; the usage follows it
    } cases[] = {
        {{"-h"}, 0, kUsage, ""},
        {{"--help"}, 0, kUsage, ""},
        {{"-h", "-q", "x", "-s", "none.json", "file.txt"}, 0, kUsage, ""},
        {{"--version"}, 0,
         R"(~quor 0\.4\.0-X \(\d{8}\.\d{4}\) \[lnx\.)" + std::string(QUOR_PLATFORM_TAG) + "\\]\n", ""},
        {{"-x"}, 2, "", "sorry, unknown option '-x'"},
        {{"-nx", "file.txt"}, 2, "", "sorry, unknown option '-x'"},
        {{"--bogus"}, 2, "", "sorry, unknown option '--bogus'"},
        {{"-version"}, 2, "", "sorry, unknown option '-v'"},
        {{"-h", "-x"}, 2, "", "sorry, unknown option '-x'"},
        {{"-q"}, 2, "", "sorry, option '-q' needs an argument"},
        {{"-n", "-s"}, 2, "", "sorry, option '-s' needs an argument"},
        {{"-c", "foo"}, 2, "", "error: malformed constant definition 'foo'"},
        {{"-c", "x=", "-c", "=1", "-h"}, 2, "", "error: malformed constant definition '=1'"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.arguments) line += a + " ";
        SCOPED_TRACE(line);
        Scratch folder;
        Quor quor(Quor::Mode::Pipes, folder.path(), c.arguments, "stderr.txt");
        ASSERT_TRUE(quor.started());
        EXPECT_EQ(quor.finish(), c.status);
        std::string err = folder.read("stderr.txt");
        if (c.out.empty()) {
            EXPECT_EQ(quor.output(), "");
        } else if (c.out[0] == '~') {
            EXPECT_TRUE(std::regex_match(quor.output(), std::regex(c.out.substr(1)))) << quor.output();
        } else {
            EXPECT_EQ(quor.output().substr(0, quor.output().find('\n')), c.out) << quor.output();
        }
        if (c.err.empty()) {
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(err.substr(0, err.find('\n') + 1), c.err + "\n") << err;
            EXPECT_NE(err.find("\n" + kUsage + "\n"), std::string::npos) << err;
        }
        // Nothing was started: no history written.
        EXPECT_FALSE(folder.exists("quor.hist"));
    }
}

TEST(Startup, UsageNamesEveryOption) {
    Scratch folder;
    Quor quor(Quor::Mode::Pipes, folder.path(), {"--help"});
    EXPECT_EQ(quor.finish(), 0);
    // The synopsis, then a line of its own for each option.
    for (const char* option : {"-h, --help", "--version", "-n", "-s", "-l", "-q", "-c"})
        EXPECT_NE(quor.output().find(std::string("\n  ") + option + " "), std::string::npos) << option << quor.output();
}

TEST(Startup, SessionStatusTellsWhetherTheCommandLineFilesLoaded) {
    // The session runs whatever happened to the files; its status is given at its end.
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int status;
    } cases[] = {
        {"every file loads", {"one.txt"}, 0},
        {"no file at all", {}, 0},
        {"a missing file", {"nosuch.txt", "one.txt"}, 1},
        {"a file that does not read", {"one.txt", "broken.txt"}, 1},
        {"a folder that does not kindle", {"empty"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch folder;
        folder.write("one.txt", "one { (a); }\n");
        folder.write("broken.txt", "broken { (a; }\n");
        std::filesystem::create_directories(folder.path("empty"));
        Quor quor(Quor::Mode::Pipes, folder.path(), c.arguments);
        ASSERT_TRUE(quor.ready()) << quor.output();
        if (!c.arguments.empty()) {
            ASSERT_TRUE(quor.waitFor("load : loading completed in ")) << quor.output();
        }
        quor.type("#one(:x)");
        quor.type("/bye");
        EXPECT_EQ(quor.finish(), c.status) << quor.output();
        EXPECT_NE(quor.output().find("bye!\n"), std::string::npos) << quor.output();
    }
}

TEST(Startup, BannerShowsThreadsAndServicesThenByeEndsWithStatusZero) {
    Scratch folder;
    Quor quor(Quor::Mode::Pipes, folder.path(), {});
    ASSERT_TRUE(quor.ready());
    quor.type("/bye");
    EXPECT_EQ(quor.finish(), 0);
    std::vector<std::string> lines = quor.lines();
    ASSERT_EQ(lines.size(), 3u) << quor.output();
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(bannerPattern(defaultThreads(), "")))) << lines[0];
    EXPECT_EQ(lines[1], "?- /bye");
    EXPECT_EQ(lines[2], "bye!");
}

TEST(Startup, ConfigurationChangesWhatTheBannerShows) {
    struct Case {
        const char* name;
        std::string json;
        std::vector<std::string> arguments;
        unsigned threads;
        std::string suffix;
    } cases[] = {
        {"thread count capped at the CPUs", R"({"runtime": {"scheduler": {"threads": 4096}}})", {},
         cpuCount(), ""},
        {"one thread", R"({"runtime": {"scheduler": {"threads": 1, "affinity": true}}})", {}, 1, ""},
        {"live reload", R"({"runtime": {"livereload": {"enabled": true, "interval": 50}}})", {}, defaultThreads(),
         "|l"},
        {"live reload switched off by -n", R"({"runtime": {"livereload": {"enabled": true}}})", {"-n"},
         defaultThreads(), ""},
        {"an unreadable file counts as empty", R"({"runtime": )", {}, defaultThreads(), ""},
        {"a section of the wrong kind counts as missing", R"({"runtime": {"scheduler": 7, "livereload": true}})",
         {}, defaultThreads(), ""},
        {"a typed substrate section", R"({"substrate": {"pulse": {"type": "uint", "data": 250}}})", {},
         defaultThreads(), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch folder;
        folder.write("quor.json", c.json);
        Quor quor(Quor::Mode::Pipes, folder.path(), c.arguments);
        ASSERT_TRUE(quor.ready()) << quor.output();
        quor.type("/bye");
        EXPECT_EQ(quor.finish(), 0);
        EXPECT_TRUE(std::regex_match(bannerOf(quor), std::regex(bannerPattern(c.threads, c.suffix))))
            << quor.output();
    }
}

TEST(Startup, AnotherConfigurationFileIsNamedWithDashS) {
    Scratch folder;
    folder.write("quor.json", R"({"runtime": {"livereload": {"enabled": false}}})");
    folder.write("other.json", R"({"runtime": {"livereload": {"enabled": true}}})");
    Quor quor(Quor::Mode::Pipes, folder.path(), {"-s", "other.json"});
    ASSERT_TRUE(quor.ready());
    quor.type("/bye");
    EXPECT_EQ(quor.finish(), 0);
    EXPECT_TRUE(std::regex_match(bannerOf(quor), std::regex(bannerPattern(defaultThreads(), "|l"))))
        << quor.output();
}

// A configuration that does not read still counts as empty, but the user is told which file it
// was and where it went wrong (rows from 1, columns from 0); a file named with -s that is not
// there is said too.
TEST(Startup, ConfigurationThatDoesNotReadOrIsMissingIsNamed) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        std::vector<std::string> arguments;
        std::string said;
    } cases[] = {
        {"malformed default file", {{"quor.json", "{\n  \"runtime\": {,\n}\n"}}, {},
         "sorry, configuration quor.json does not read: parsing error 20 near 2:15; the defaults are used"},
        {"malformed file named with -s", {{"mine.json", "[1, 2]"}}, {"-s", "mine.json"},
         "sorry, configuration mine.json does not read: parsing error 20 near 1:1; the defaults are used"},
        {"missing file named with -s", {{"quor.json", R"({"runtime": {"livereload": {"enabled": true}}})"}},
         {"-s", "other.json"}, "sorry, configuration other.json doesn't exist; the defaults are used"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch folder;
        for (const auto& file : c.files) folder.write(file.first, file.second);
        Quor quor(Quor::Mode::Pipes, folder.path(), c.arguments);
        ASSERT_TRUE(quor.ready()) << quor.output();
        quor.type("/bye");
        EXPECT_EQ(quor.finish(), 0);
        std::vector<std::string> lines = quor.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], c.said) << quor.output();
        EXPECT_EQ(quor.output().find("YOXCReader"), std::string::npos) << quor.output();
        // The defaults stand: nothing of quor.json is read instead of a missing -s file.
        EXPECT_TRUE(std::regex_match(bannerOf(quor), std::regex(bannerPattern(defaultThreads(), ""))))
            << quor.output();
    }
}

// A log that cannot be opened ends the program at once with status 1, its cause on standard
// error. One whose writes fail (a full device) is said once on standard error, the session runs
// on without it, and the status at its end is 1: the record asked for is not whole.
TEST(Startup, ALogThatCannotBeWrittenIsSaidAndTheStatusIsOne) {
    {
        Scratch folder;
        Quor quor(Quor::Mode::Pipes, folder.path(), {"-l", "no/such/folder/log.txt"}, "errors.txt");
        EXPECT_EQ(quor.finish(), 1);
        EXPECT_EQ(quor.output(), "");
        EXPECT_EQ(folder.read("errors.txt"),
                  "sorry, cannot write the log no/such/folder/log.txt -> No such file or directory\n");
    }
    // A full device of our own (the numbers of the system's) in the scratch folder: only root
    // may make one.
    Scratch folder;
    if (geteuid() != 0 || mknod(folder.path("full").c_str(), S_IFCHR | 0600, makedev(1, 7)) != 0)
        GTEST_SKIP() << "no device can be made here";
    Quor quor(Quor::Mode::Pipes, folder.path(), {"-l", "full"}, "errors.txt");
    ASSERT_TRUE(quor.ready()) << quor.output();
    quor.type("eq(1, :v)");
    ASSERT_TRUE(quor.waitFor("-> ( 1 ) := 1.00")) << quor.output();
    quor.type("/bye");
    EXPECT_EQ(quor.finish(), 1);
    EXPECT_NE(quor.output().find("bye!\n"), std::string::npos) << quor.output();
    EXPECT_EQ(folder.read("errors.txt"),
              "sorry, the log full cannot be written -> No space left on device; the session goes on without it\n");
}

TEST(Startup, TranscriptCopiesTheSession) {
    Scratch folder;
    Quor quor(Quor::Mode::Pipes, folder.path(), {"-l", "session.log"});
    ASSERT_TRUE(quor.ready());
    quor.type("/nosuchcommand");
    ASSERT_TRUE(quor.waitFor("sorry, unknown command: 'nosuchcommand'"));
    quor.type("/bye");
    // The refused line makes the script's status 1.
    EXPECT_EQ(quor.finish(), 1);
    std::string log = folder.read("session.log");
    EXPECT_TRUE(std::regex_search(log, std::regex("^quor .*\\]\n\\?- /nosuchcommand\n"))) << log;
    EXPECT_NE(log.find("?- /nosuchcommand\nsorry, unknown command: 'nosuchcommand'\n"), std::string::npos) << log;
    EXPECT_NE(log.find("bye!\n"), std::string::npos) << log;
}

TEST(Startup, QuestionOnTheCommandLineRunsAtTheFirstPass) {
    Scratch folder;
    Quor quor(Quor::Mode::Pipes, folder.path(), {"-q", "/bye"});
    EXPECT_EQ(quor.finish(), 0);
    std::vector<std::string> lines = quor.lines();
    ASSERT_EQ(lines.size(), 3u) << quor.output();
    EXPECT_EQ(lines[1], "?- /bye");
    EXPECT_EQ(lines[2], "bye!");
}

TEST(Startup, MissingCommandLinePathIsReportedAndTheOthersStillLoad) {
    Scratch folder;
    folder.write("one.txt", "one { (a); }\n");
    Quor quor(Quor::Mode::Pipes, folder.path(), {"missing.txt", "one.txt"});
    ASSERT_TRUE(quor.waitFor("load : loading completed in "));
    quor.type("/bye");
    EXPECT_EQ(quor.finish(), 1);
    std::string text = e2e::maskTimes(quor.output());
    EXPECT_NE(text.find("sorry, missing.txt doesn't exists\n"), std::string::npos) << text;
    EXPECT_NE(text.find("load : loaded  one.txt in Ts\n"), std::string::npos) << text;
    EXPECT_EQ(e2e::linesStartingWith(text, "load : loading completed").size(), 1u) << text;
}
