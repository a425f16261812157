// The exporter: delimited text written as the answers arrive, JSON written when they stop.
#include <gtest/gtest.h>

#include <filesystem>

#include <unistd.h>

#include <functional>
#include <string>

#include "bux/console.h"
#include "bux/toolbox.h"
#include "processors/processors_support.h"
#include "reasoning/elementals/exporter.h"

using namespace holders;
using processors::readFile;
using processors::tempPath;

namespace {

// Each test starts an export by sending a flash, which gets no reply, so the result is judged by
// the lines printed and the file left behind. The usual order is to attach a scripted provider,
// start capturing the output, send the flash, wait in finish() until the exporter's task table is
// empty, and then compare text and file. Tests that look at an export still running use settle()
// instead of finish(), since it returns while tasks are open.
struct ExporterFixture {
    ExporterFixture() : world({.ttl = 15.0f, .grace = 0.5f, .pulse = 50}) {
        exporter = DUVCExporter::exporterWithAlias(str("exporter"));
        EXPECT_TRUE(world.ok() && exporter && world.attach(exporter));
    }
    // Sends the flash written in knowledge text, with "$" standing for the path.
    void flash(const char* text, const std::string& path) {
        std::string written = text;
        size_t at = written.find('$');
        // Only the first "$" is replaced, so a flash can name one path.
        if (at != std::string::npos) written.replace(at, 1, path);
        DUVBTerm* functor = term(written.c_str());
        // A failed ASSERT returns from this helper only, and the calling test goes on; the written
        // text is added to the message so that the bad flash can be recognised.
        ASSERT_TRUE(functor && functor->isFunc()) << written;
        ASSERT_TRUE(world.substrate()->flash_target(DUVCFlash::flashWithFunctor(functor->asFunc()), exporter->guid()));
    }
    uint64_t tasks() {
        uint64_t n = 0;
        // Read on the exporter's worker, where the table changes as exports start and end.
        world.onWorker(exporter, [&] { n = exporter->tasks()->count(); });
        return n;
    }
    // Waits until every export ended (at most 5 s).
    void finish() {
        for (int i = 0; i < 250 && tasks(); ++i) BUXFSnoozeMS(20);
        EXPECT_EQ(tasks(), 0u);
    }
    World world;
    DUVCExporter* exporter = nullptr;
};

// Runs the work with stdout captured and returns what was printed. The flush comes before the
// capture ends so that buffered console lines are included. Google Test allows one stdout capture
// at a time, so the work must not start another. An ASSERT failing inside the lambda leaves the
// lambda only, so the capture is still closed.
std::string printedWhile(const std::function<void()>& work) {
    testing::internal::CaptureStdout();
    work();
    BUXFConsoleFlush();
    return testing::internal::GetCapturedStdout();
}

// The closing line of a delimited-text export, its time left out.
std::string withoutTime(std::string printed) {
    size_t in = printed.find(" in ");
    size_t end = printed.find("s.\n", in == std::string::npos ? 0 : in);
    // Replaces everything from " in " through the "s.\n" that follows it. In "export.csv : wrote 3
    // lines in 0.412s.\n" these start at 26 and 35, so 35 + 3 - 26 = 12 characters are replaced.
    // Text without both marks is returned unchanged, so an unexpected message shows up whole in
    // the failure.
    if (in != std::string::npos && end != std::string::npos) printed.replace(in, end + 3 - in, " in Ts.\n");
    return printed;
}

}  // namespace

TEST(Exporter, DelimitedLines) {
    struct Case {
        const char* flash;
        const char* file;
    };
    // The list picks columns by zero-based index and in the order given, so [1, 0] swaps them,
    // while [] writes all of them. Index 4 is past the two terms of p and gives an empty field.
    // The truth column comes last, with two decimals, and takes Yes as well as yes. A string that
    // is a whole field loses its quotes; one inside f("q", 2) keeps them.
    const Case cases[] = {
        {"export.csv(\"$\", p(:x, :y), \",\", [1, 0])", "1,a\ntwo words,b\nf(\"q\", 2),c\n"},
        {"export.csv(\"$\", p(:x, :y), \",\", [1, 0], {truth = Yes})",
         "1,a,1.00\ntwo words,b,0.50\nf(\"q\", 2),c,1.00\n"},
        {"export.csv(\"$\", p(:x, :y), \";\", [])", "a;1\nb;two words\nc;f(\"q\", 2)\n"},
        {"export.csv(\"$\", p(:x, :y), \" | \", [0, 4])", "a | \nb | \nc | \n"},
        {"export.csv(\"$\", p(:x, :y), \",\", [0, 4], {truth = yes})", "a,,1.00\nb,,0.50\nc,,1.00\n"},
        {"export.csv(\"$\", p(:x, :y), \",\", [0], {truth = no})", "a\nb\nc\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flash);
        ExporterFixture f;
        // The answers come in two batches, so the 3 lines reported at the end are a total over
        // replies.
        ProcessorsScript* provider = ProcessorsScript::script("p", {{"p(a, 1)"}, {"p(b, \"two words\") := 0.5", "p(c, f(\"q\", 2))"}});
        ASSERT_TRUE(f.world.attach(provider));
        std::string path = tempPath("lines.csv");
        std::string printed = printedWhile([&] {
            f.flash(c.flash, path);
            f.finish();
        });
        EXPECT_EQ(withoutTime(printed), "export.csv : wrote 3 lines in Ts.\n");
        EXPECT_EQ(readFile(path), c.file);
    }
}

TEST(Exporter, ProgressEveryFiftyLines) {
    ExporterFixture f;
    std::vector<std::string> texts;
    for (int i = 0; i < 120; ++i) texts.push_back("n(" + std::to_string(i) + ")");
    std::vector<const char*> statements;
    // The pointers refer to the strings in texts, so they are taken only after the last push_back;
    // a later one could move the strings and leave the pointers dangling.
    for (const std::string& text : texts) statements.push_back(text.c_str());
    ProcessorsScript* provider = ProcessorsScript::script("n", {statements});
    ASSERT_TRUE(f.world.attach(provider));
    std::string path = tempPath("many.csv");
    std::string printed = printedWhile([&] {
        f.flash("export.csv(\"$\", n(:x), \",\", [])", path);
        f.finish();
    });
    // All 120 statements come in a single reply, so the progress lines at 50 and 100 count lines
    // written and not replies received.
    EXPECT_EQ(withoutTime(printed),
              "export.csv : wrote 50 lines ...\nexport.csv : wrote 100 lines ...\n"
              "export.csv : wrote 120 lines in Ts.\n");
    // Each line is the number plus a newline: 10 lines of 2 bytes, 90 of 3 and 20 of 4, which
    // makes 370 bytes.
    EXPECT_EQ(readFile(path).size(), 10u * 2 + 90u * 3 + 20u * 4);
}

TEST(Exporter, JSONDocuments) {
    struct Case {
        std::vector<const char*> answers;
        const char* flash;
        const char* document;
    };
    // The first row mixes an atom and a string, and both end up as JSON strings; a list becomes a
    // nested array. The second has a frame as its only answer, and the third has no answers at
    // all.
    const Case cases[] = {
        {{"p(a, 1)", "p(\"b\", [1, 2])"}, "export.json(\"$\", p(:x, :y))", nullptr},
        {{"p({name = \"ann\", age = 3})"}, "export.json(\"$\", p(:x), {tmo = 0.2})", nullptr},
        {{}, "export.json(\"$\", p(:x))", nullptr},
    };
    // One slot for each row, filled in the loop and compared after it; another row needs this size
    // and the loop bound raised with it.
    std::string documents[3];
    for (size_t i = 0; i < 3; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.flash);
        ExporterFixture f;
        // The row without answers attaches no provider, so its export ends without having received
        // a reply.
        if (!c.answers.empty()) {
            ASSERT_TRUE(f.world.attach(ProcessorsScript::script("p", {c.answers})));
        }
        std::string path = tempPath("doc.json");
        std::string printed = printedWhile([&] {
            f.flash(c.flash, path);
            f.finish();
        });
        // The JSON closing line carries no time, so it is compared as it stands.
        EXPECT_EQ(printed, "export.json : wrote file " + path + "\n");
        documents[i] = readFile(path);
    }
    // The rows sit under the pattern's label; a lone frame answer is the whole document.
    EXPECT_EQ(documents[0], "{\n    \"p\" : [ [ \"a\" , 1 ]  , [ \"b\" , [ 1 , 2 ]  ]  ] \n}\n");
    EXPECT_EQ(documents[1], "{\n    \"name\" : \"ann\",\n    \"age\" : 3\n}\n");
    EXPECT_EQ(documents[2], "{\n    \"p\" : [  ] \n}\n");
}

TEST(Exporter, WithoutAnyAnswerTheExportStillEnds) {
    ExporterFixture f;
    std::string path = tempPath("none.csv");
    std::string printed = printedWhile([&] {
        f.flash("export.csv(\"$\", nobody(:x), \",\", [])", path);
        f.finish();
    });
    // No reply came, so no time went by between the query and the last one.
    EXPECT_EQ(printed, "export.csv : wrote 0 lines in 0.000s.\n");
    EXPECT_EQ(readFile(path), "");
}

TEST(Exporter, ExportsOfOneLabelShareItsRegistration) {
    ExporterFixture f;
    f.world.provide("p");
    std::string first = tempPath("one.csv");
    std::string second = tempPath("two.json");
    printedWhile([&] {
        // The two time-outs differ so that the CSV export ends first, while the JSON export still
        // needs the label.
        f.flash("export.csv(\"$\", p(:x), \",\", [], {tmo = 0.2})", first);
        f.flash("export.json(\"$\", p(:x), {tmo = 0.6})", second);
        f.world.settle({f.exporter});
        // Two exports are running, yet the probe has seen a single gain for "p": the second export
        // joined the registration of the first.
        EXPECT_EQ(f.world.probe()->shiftsOf("p"), "+2");
        f.finish();
    });
    f.world.settle({f.exporter});
    // A single loss is recorded although two exports ended. Had the first one released the label
    // on its own, the record would show more than one change after the gain.
    EXPECT_EQ(f.world.probe()->shiftsOf("p"), "+2-2");
}

TEST(Exporter, AProviderJoiningMeanwhileIsAsked) {
    ExporterFixture f;
    std::string path = tempPath("late.csv");
    std::string printed = printedWhile([&] {
        f.flash("export.csv(\"$\", p(:x), \",\", [], {tmo = 1})", path);
        // Settling first makes sure the export has started while there is nobody to answer; the
        // provider then joins within the one-second time-out.
        f.world.settle({f.exporter});
        ProcessorsScript* provider = ProcessorsScript::script("p", {{"p(late)"}});
        ASSERT_TRUE(f.world.attach(provider));
        f.finish();
        // Exactly one query reaches the late provider, so it is asked on joining and not asked
        // again.
        EXPECT_EQ(provider->mAsked.load(), 1);
    });
    EXPECT_EQ(readFile(path), "late\n");
}

TEST(Exporter, DetachingDropsUnfinishedExports) {
    ExporterFixture f;
    ASSERT_TRUE(f.world.attach(ProcessorsScript::script("p", {{"p(a)"}})));
    std::string path = tempPath("dropped.json");
    std::string printed = printedWhile([&] {
        // The long time-out keeps the export open after its only answer, so the detach happens
        // before the document would be written.
        f.flash("export.json(\"$\", p(:x), {tmo = 5})", path);
        f.world.settle({f.exporter});
        EXPECT_EQ(f.tasks(), 1u);
        ASSERT_TRUE(f.world.detach(f.exporter));
    });
    EXPECT_EQ(printed, "");
    // The exporter is detached by now, so its tables are read directly and not through its worker.
    // The label counts must be empty too, or a label would still count as in use if the exporter
    // were attached again.
    EXPECT_EQ(f.exporter->tasks()->count(), 0u);
    EXPECT_EQ(f.exporter->labelCounts()->count(), 0u);
    EXPECT_FALSE(f.exporter->attached());
    EXPECT_EQ(access(path.c_str(), F_OK), -1);
}

TEST(Exporter, RefusedFlashesSaySo) {
    struct Case {
        const char* flash;
        const char* printed;
    };
    // "$" is an existing folder in every row, so a row that reports mismatched terms also shows
    // that the terms are checked before the path is tried. A label the exporter does not know is
    // passed over without a message.
    const Case cases[] = {
        {"export.csv(\"$\", p(:x), \",\")", "export.csv : at least 4 terms expected.\n"},
        {"export.csv(\"$\", p(:x), \",\", 1)", "export.csv : sorry, mismatched expected terms\n"},
        {"export.csv(output, p(:x), \",\", [])", "export.csv : sorry, mismatched expected terms\n"},
        {"export.csv(\"$\", p, \",\", [])", "export.csv : sorry, mismatched expected terms\n"},
        // A file that cannot be written says why ("$" stands for the test's path in both).
        {"export.csv(\"$/no/such/dir/x.csv\", p(:x), \",\", [])",
         "export.csv : sorry, cannot write $/no/such/dir/x.csv -> no such folder\n"},
        {"export.csv(\"$\", p(:x), \",\", [])", "export.csv : sorry, cannot write $ -> Is a directory\n"},
        {"export.json(\"$\", p(:x))", "export.json : sorry, cannot write $ -> Is a directory\n"},
        {"export.json(\"$\")", "export.json : at least 2 terms expected.\n"},
        {"export.json(\"$\", [p])", "export.json : sorry, mismatched expected terms\n"},
        {"export.other(\"$\", p(:x))", ""},
    };
    ExporterFixture f;
    const std::string folder = tempPath("refused");
    // The folder must exist: opening it for writing gives "Is a directory", while the path below
    // it fails for want of its parent folders.
    std::filesystem::create_directories(folder);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flash);
        std::string printed = printedWhile([&] {
            f.flash(c.flash, folder);
            // Settling is enough because a refusal is printed while the flash is handled. This
            // holds for JSON as well, although its document is written only at the end.
            f.world.settle({f.exporter});
        });
        std::string expected = c.printed;
        if (size_t at = expected.find('$'); at != std::string::npos) expected.replace(at, 1, folder);
        EXPECT_EQ(printed, expected);
        EXPECT_EQ(f.tasks(), 0u);
    }
    std::filesystem::remove_all(folder);
}
