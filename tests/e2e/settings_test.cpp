// Settings that could take the machine are refused one by one, and where the workers run.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "e2e/session.h"

using e2e::Quor;
using e2e::Scratch;

namespace {

// The "Cpus_allowed_list" line of a status file: the CPUs a thread may run on.
std::string allowedCPUs(const std::string& statusPath) {
    // A file that cannot be opened, such as that of a thread that has just ended, makes the first
    // getline fail, so the result is the empty string.
    std::ifstream in(statusPath);
    std::string line;
    while (std::getline(in, line)) {
        // With position 0, rfind only tests the start of the line. The longer key keeps the
        // separate "Cpus_allowed:" mask line from matching.
        if (line.rfind("Cpus_allowed_list:", 0) == 0) {
            std::string value = line.substr(line.find(':') + 1);
            // The kernel puts a tab after the colon: "Cpus_allowed_list:\t0-3" gives "0-3".
            // Without the trim the text could not serve as a key such as "0" in the affinity test.
            value.erase(0, value.find_first_not_of(" \t"));
            return value;
        }
    }
    return "";
}

// How many threads of a process may run on each CPU list.
std::map<std::string, int> threadsByCPUs(pid_t pid) {
    // Keys are the kernel's own list texts, so "0" means CPU 0 alone and "0-3" any of four CPUs.
    // Four threads free on 0-3 and one held on CPU 0 give {"0": 1, "0-3": 4}.
    std::map<std::string, int> lists;
    std::string folder = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(folder.c_str());
    // An empty map makes the callers' expectations fail, as they look for at least one thread.
    if (!dir) return lists;
    while (dirent* entry = readdir(dir)) {
        // Skips "." and ".."; the other entries are named by thread id.
        if (entry->d_name[0] == '.') continue;
        // A new key starts at zero before the increment. A thread that ends between the listing
        // and the read is counted under the empty string, which adds a key of its own.
        lists[allowedCPUs(folder + "/" + entry->d_name + "/status")]++;
    }
    closedir(dir);
    return lists;
}

}  // namespace

// Each case starts a fresh session with one refused setting and checks four things: the complaint
// is the first printed line, the banner is the second, a question is still answered, and the exit
// status is 0. An ASSERT that fails inside the loop ends the whole test, so the cases after it do
// not run.
TEST(Settings, ValueOutOfRangeIsNamedWithItsKeyAndTheDefaultStands) {
    struct Case {
        std::string json;
        // The complaint without its "sorry, configuration " opening, which the comparison below
        // adds.
        std::string line;
    } cases[] = {
        {R"({"runtime": {"scheduler": {"threads": 0}}})",
         "runtime.scheduler.threads 0 is not a whole number from 1 to 65536; the default 2 is used"},
        {R"({"runtime": {"scheduler": {"threads": 2.5}}})",
         "runtime.scheduler.threads 2.5 is not a whole number from 1 to 65536; the default 2 is used"},
        {R"({"runtime": {"scheduler": {"spinning": -3}}})",
         "runtime.scheduler.spinning -3 is not a whole number from 0 to 100000; the default 750 is used"},
        {R"({"runtime": {"offloader": {"minpool": 100000}}})",
         "runtime.offloader.minpool 100000 is not a whole number from 0 to 256; the default 0 is used"},
        {R"({"runtime": {"offloader": {"maxpool": 4000000000}}})",
         "runtime.offloader.maxpool 4000000000 is not a whole number from 1 to 256; the default 4 is used"},
        {R"({"runtime": {"offloader": {"timeout": 1e12}}})",
         "runtime.offloader.timeout 1000000000000 is not a whole number from 0 to 3600000; the default 750 is used"},
        {R"({"runtime": {"httpclient": {"maxresolve": 100000}}})",
         "runtime.httpclient.maxresolve 100000 is not a whole number from 0 to 64; the default 4 is used"},
        {R"({"runtime": {"httpclient": {"maxconnect": 33}}})",
         "runtime.httpclient.maxconnect 33 is not a whole number from 0 to 32; the default 4 is used"},
        {R"({"runtime": {"httpclient": {"maxbody": 1e30}}})",
         "runtime.httpclient.maxbody 1e+30 is not a whole number from 1 to 4294967296; the default 67108864 is "
         "used"},
        {R"({"runtime": {"httpclient": {"responsetimeout": 0}}})",
         "runtime.httpclient.responsetimeout 0 is not a number from 0.001 to 86400; the default 30 is used"},
        {R"({"runtime": {"livereload": {"enabled": true, "interval": 0}}})",
         "runtime.livereload.interval 0 is not a number from 10 to 3600000; the default 500 is used"},
        {R"({"substrate": {"bundle.len": {"type": "uint", "data": 0}}})",
         "substrate.bundle.len 0 is not a whole number from 1 to 65536; the default 1024 is used"},
        {R"({"substrate": {"pulse": {"type": "uint", "data": 4000000000}}})",
         "substrate.pulse 4000000000 is not a whole number from 0 to 3600000; the default 500 is used"},
        {R"({"substrate": {"ttl": {"type": "real", "data": -1}}})",
         "substrate.ttl -1 is not a number from 0.001 to 86400; the default 15 is used"},
        {R"({"substrate": {"memory": {"type": "uint", "data": 8}}})",
         "substrate.memory 8 is not a whole number from 16 to 1048576; the default 1024 is used"},
        {R"({"substrate": {"sspr": {"type": "uint", "data": 0}}})",
         "substrate.sspr 0 is not a whole number from 1 to 65536; the default 16 is used"},
        {R"({"substrate": {"epsilon": {"type": "real", "data": 0}}})",
         "substrate.epsilon 0 is not a number from 1e-15 to 0.1; the default 1e-07 is used"},
        // A value of the wrong kind is named as a value out of range is, as it was written.
        {R"({"substrate": {"memory": {"type": "uint", "data": -1}}})",
         "substrate.memory -1 is not a whole number from 16 to 1048576; the default 1024 is used"},
        {R"({"substrate": {"memory": {"type": "uint", "data": "64"}}})",
         "substrate.memory \"64\" is not a whole number from 16 to 1048576; the default 1024 is used"},
        {R"({"substrate": {"memory": {"type": "sint", "data": 64}}})",
         "substrate.memory is of type sint where uint is meant; the default 1024 is used"},
        {R"({"substrate": {"ttl": {"type": "string", "data": "long"}}})",
         "substrate.ttl is of type string where real is meant; the default 15 is used"},
        {R"({"substrate": {"lettered": {"type": "string", "data": 3}}})",
         "substrate.lettered 3 is not a string; the default DUVCLettered is used"},
        {R"({"runtime": {"scheduler": {"threads": "4"}}})",
         "runtime.scheduler.threads \"4\" is not a whole number from 1 to 65536; the default 2 is used"},
        {R"({"runtime": {"offloader": {"maxpool": true}}})",
         "runtime.offloader.maxpool true is not a whole number from 1 to 256; the default 4 is used"},
        {R"({"runtime": {"livereload": {"enabled": 1}}})",
         "runtime.livereload.enabled 1 is not true or false; the default false is used"},
        {R"({"runtime": {"httpclient": {"maxconnect": 0, "cafile": ["a.pem"]}}})",
         "runtime.httpclient.cafile an array is not a string; none is used"},
        {R"({"runtime": {"scheduler": [2]}})", "runtime.scheduler an array is not an object; its defaults are used"},
        // A member that is not of the typed form names its key, and the program starts.
        {R"({"substrate": {"pulse": 250}})",
         "substrate.pulse 250 is not an object {\"type\": ..., \"data\": ...}; the default 500 is used"},
        {R"({"substrate": {"pulse": {"type": "uint32", "data": 250}}})",
         "substrate.pulse has the unknown type \"uint32\"; the default 500 is used"},
        {R"({"substrate": {"pulse": {"type": "uint"}}})", "substrate.pulse has no \"data\"; the default 500 is used"},
        {R"({"substrate": {"pulse": {"data": 250}}})", "substrate.pulse has no \"type\"; the default 500 is used"},
        {R"({"substrate": {"colour": {"type": "uint", "data": "red"}}})",
         "substrate.colour \"red\" is not a uint; it is left out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // A new folder for each case keeps the configuration and history of one session from
        // reaching the next.
        Scratch folder;
        folder.write("quor.json", c.json);
        Quor quor(Quor::Mode::Pipes, folder.path(), {});
        // The program starts: the banner comes, after the line that names the setting.
        ASSERT_TRUE(quor.ready()) << quor.output();
        // The question shows that the session is usable with the default in place, not merely that
        // it printed a banner.
        quor.type("eq(1, :v)");
        EXPECT_TRUE(quor.waitFor("-> ( 1 ) := 1.00")) << quor.output();
        quor.type("/bye");
        // A refused setting leaves the status at 0, unlike a command line file that does not load,
        // which makes it 1.
        EXPECT_EQ(quor.finish(), 0);
        std::vector<std::string> lines = quor.lines();
        ASSERT_FALSE(lines.empty());
        // The whole line is compared, so the key, the value as printed, the range and the default
        // must all agree; 1e12 in the JSON, for instance, has to come back as 1000000000000.
        EXPECT_EQ(lines.front(), "sorry, configuration " + c.line) << quor.output();
        ASSERT_GE(lines.size(), 2u);
        // The banner at index 1 also proves that exactly one complaint was printed. In the case
        // with maxconnect 0 and a cafile array, only cafile may be named, since 0 is within 0 to
        // 32.
        EXPECT_EQ(lines[1].rfind("quor ", 0), 0u) << quor.output();
    }
}

// Compares the CPU lists of the program's threads with the test's own list, which a started
// process inherits. Without affinity all threads must share that list; with it, two of them are
// held on one CPU each.
TEST(Settings, WorkersKeepTheProcessCPUsUnlessAffinityPinsThem) {
    const std::string own = allowedCPUs("/proc/self/status");
    ASSERT_FALSE(own.empty());
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    // Pinning can be checked only where CPUs 0 and 1 are both allowed along with at least one
    // more: 0-3 qualifies, 2-5 does not. The third CPU also keeps the test's own list from reading
    // "0" or "1", so the three lookups below stay distinct.
    const bool pinnable = CPU_COUNT(&set) > 2 && CPU_ISSET(0, &set) && CPU_ISSET(1, &set);
    struct Case {
        const char* json;
        bool pinned;
    } cases[] = {
        {"{}", false},
        {R"({"runtime": {"scheduler": {"threads": 2}, "offloader": {"minpool": 2}}})", false},
        {R"({"runtime": {"scheduler": {"threads": 2, "affinity": true}, "offloader": {"minpool": 2}}})", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // On a machine that cannot show pinning the case is passed over silently, and the test
        // still counts as passed.
        if (c.pinned && !pinnable) continue;
        Scratch folder;
        folder.write("quor.json", c.json);
        Quor quor(Quor::Mode::Pipes, folder.path(), {});
        // The workers start before the banner.
        ASSERT_TRUE(quor.ready()) << quor.output();
        // The threads must be counted while the program runs: once it has ended, its task folder
        // is gone and the map would be empty.
        std::map<std::string, int> lists = threadsByCPUs(quor.pid());
        quor.type("/bye");
        EXPECT_EQ(quor.finish(), 0);
        if (!c.pinned) {
            // Every thread, the workers and the offloader's included, may run where the program may.
            ASSERT_EQ(lists.size(), 1u);
            // The size asserted just above makes begin() valid here.
            EXPECT_EQ(lists.begin()->first, own);
            // At least five threads must have been seen, so a listing that caught only the main
            // thread does not pass.
            EXPECT_GT(lists.begin()->second, 4);
        } else {
            // One worker on CPU 0 and one on CPU 1; the rest of the threads stay free.
            EXPECT_EQ(lists["0"], 1);
            // Indexing a missing key yields 0, so an unpinned worker shows as a failed
            // expectation.
            EXPECT_EQ(lists["1"], 1);
            EXPECT_GT(lists[own], 0);
        }
    }
}
