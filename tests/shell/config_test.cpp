// The configuration file turned into the runtime setup, the HTTP client setup, the live-reload
// setting, the substrate options and the reasoning kit's globals.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <string>

#include "app/shell.h"
#include "json/reader.h"
#include "reasoning/terms/globals.h"

namespace {

// Counts the CPUs this process may run on, from its own affinity mask, so the expected masks also
// hold where the process is confined to part of the machine. A failed call gives 0, which the
// scheduler test rejects before it builds a mask from it.
unsigned cpuCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
    return static_cast<unsigned>(CPU_COUNT(&set));
}

// Parses JSON text into a frame, or gives null when there is no reader. ProcessConfig takes null
// for a missing file and answers with defaults, so a test whose rows expect defaults has to check
// the frame first.
YOXCFrame* frameOf(const std::string& json) {
    YOXCReader* reader = YOXCReader::reader();
    return reader ? reader->readFromString(BUXCString::stringWithChars(json.c_str())) : nullptr;
}

// What one ProcessConfig call fills in. The options pointer starts as null, so a test that finds
// it set knows the call made the dictionary, even an empty one.
struct Processed {
    DUVTSubstrateSetup setup;
    WWWTHttpClientSetup http;
    QORTLiveReloadSetup live;
    BUXCDictionary* options = nullptr;
};

// Runs ProcessConfig on a fresh result, so nothing carries over from an earlier call. The call
// also writes DUVKGlobals, which is not part of the result: a test must look at the globals before
// it processes another configuration.
Processed process(YOXCFrame* config) {
    Processed p;
    ProcessConfig(config, &p.setup, &p.http, &p.live, &p.options);
    return p;
}

// ProcessConfig changes globals that the whole process shares. The fixture copies them before each
// test and puts them back afterwards, so the order of the tests does not matter.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override { iSaved = DUVKGlobals; }
    void TearDown() override { DUVKGlobals = iSaved; }
    // Also the baseline inside a test: the substrate test assigns it back between its steps and
    // compares with it where a default should have survived.
    DUVTGlobals iSaved;
};

}  // namespace

TEST_F(ConfigTest, NoFileOrAnEmptyOneGivesEveryDefault) {
    // The cast gives both list elements the same type, without which the loop could not deduce
    // one. Null stands for no file, "{}" for a file with nothing in it.
    for (YOXCFrame* config : {static_cast<YOXCFrame*>(nullptr), frameOf("{}")}) {
        Processed p = process(config);
        const TUJTActiveSchedulerSetup& s = p.setup.mRuntime.mScheduler;
        const TUJTActiveOffloaderSetup& o = p.setup.mRuntime.mOffloader;
        EXPECT_EQ(s.mThreads, 2u);
        EXPECT_EQ(s.mCPUMask, 0u);
        EXPECT_EQ(s.mSpins, 750u);
        EXPECT_EQ(s.mEnterCB, nullptr);
        EXPECT_EQ(s.mLeaveCB, nullptr);
        EXPECT_EQ(o.mPoolMin, 0u);
        EXPECT_EQ(o.mPoolMax, 4u);
        EXPECT_EQ(o.mTimeout, 750u);
        EXPECT_EQ(o.mCPUMask, 0u);
        EXPECT_EQ(p.setup.mPulse, 500u);
        EXPECT_EQ(p.setup.mBurstSize, 1024u);
        EXPECT_FLOAT_EQ(p.setup.mBurstTimeout, 0.25f);
        // Zero means no client. The default of 4 connections applies only once an "httpclient"
        // section is there.
        EXPECT_EQ(p.http.mMaxConnect, 0u);
        EXPECT_FALSE(p.live.mEnabled);
        EXPECT_FLOAT_EQ(p.live.mInterval, 500.0f);
        // Without any "substrate" section the options are still an empty dictionary, not null, so
        // users of the options can query them directly.
        ASSERT_NE(p.options, nullptr);
        EXPECT_EQ(p.options->count(), 0u);
    }
}

TEST_F(ConfigTest, SchedulerAndOffloaderSections) {
    unsigned cpus = cpuCount();
    ASSERT_GT(cpus, 0u);
    // The mask has 32 bits, and shifting a 32-bit one by 32 or more is undefined, so from 32 CPUs
    // on it is written out as all ones. With 4 CPUs it is (1 << 4) - 1 = 15.
    uint32_t all = cpus >= 32 ? UINT32_MAX : (1u << cpus) - 1;
    // Each row gives the JSON and all seven expected values, also those it does not touch. A row
    // that changes nothing reads 2, 0, 750, 0, 4, 750, 0, the defaults of the test above.
    struct Case {
        std::string json;
        uint32_t threads, mask, spins, poolMin, poolMax, timeout, offloaderMask;
    } cases[] = {
        // Nothing is pinned unless "affinity" asks for it.
        {R"({"runtime": {"scheduler": {"threads": 3}}})", 3, 0, 750, 0, 4, 750, 0},
        {R"({"runtime": {"scheduler": {"threads": 1, "affinity": true, "spinning": 10}}})", 1, 1, 10, 0, 4, 750, 0},
        // Pinned to as many CPUs as there are threads, no more than there are CPUs.
        {R"({"runtime": {"scheduler": {"threads": 64, "affinity": true}}})", 64, all, 750, 0, 4, 750, 0},
        // The offloader takes the CPUs the scheduler leaves, when it leaves any.
        {R"({"runtime": {"scheduler": {"threads": 1, "affinity": true},
                         "offloader": {"minpool": 1, "maxpool": 2, "timeout": 9, "affinity": true}}})",
         1, 1, 750, 1, 2, 9, cpus > 1 ? ~1u : 0u},
        {R"({"runtime": {"scheduler": {"threads": 64, "affinity": true}, "offloader": {"affinity": true}}})", 64,
         all, 750, 0, 4, 750, 0},
        {R"({"runtime": {"offloader": {"affinity": true}}})", 2, 0, 750, 0, 4, 750, 0},
        // Values of the wrong kind and sections that are no objects leave the defaults.
        {R"({"runtime": {"scheduler": {"threads": "many"}}})", 2, 0, 750, 0, 4, 750, 0},
        {R"({"runtime": {"scheduler": {"threads": true}}})", 2, 0, 750, 0, 4, 750, 0},
        {R"({"runtime": {"scheduler": 2, "offloader": []}})", 2, 0, 750, 0, 4, 750, 0},
        {R"({"runtime": 1})", 2, 0, 750, 0, 4, 750, 0},
        // So do values outside their ranges, each on its own.
        {R"({"runtime": {"scheduler": {"threads": 0, "spinning": 100001},
                         "offloader": {"minpool": 257, "maxpool": 4000000000, "timeout": -1}}})",
         2, 0, 750, 0, 4, 750, 0},
        {R"({"runtime": {"scheduler": {"threads": 1.5, "spinning": 100000},
                         "offloader": {"minpool": 256, "maxpool": 0, "timeout": 0}}})",
         2, 0, 100000, 256, 4, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        YOXCFrame* config = frameOf(c.json);
        // A null frame would give the defaults and let the rows that expect them pass without
        // testing their JSON.
        ASSERT_NE(config, nullptr);
        Processed p = process(config);
        const TUJTActiveSchedulerSetup& s = p.setup.mRuntime.mScheduler;
        const TUJTActiveOffloaderSetup& o = p.setup.mRuntime.mOffloader;
        EXPECT_EQ(s.mThreads, c.threads);
        // One thread pins to the lowest bit, mask 1. With 64 threads and 4 CPUs the mask stops at
        // 15, while the thread count itself stays 64.
        EXPECT_EQ(s.mCPUMask, c.mask);
        EXPECT_EQ(s.mSpins, c.spins);
        // The two pool sizes are judged apart: in the last row the minimum 256 is taken although
        // the maximum 0 is refused and falls back to 4. A minimum of 257 is refused.
        EXPECT_EQ(o.mPoolMin, c.poolMin);
        EXPECT_EQ(o.mPoolMax, c.poolMax);
        EXPECT_EQ(o.mTimeout, c.timeout);
        // The offloader gets the complement of the scheduler's mask: after mask 1 it is ~1, every
        // bit but the lowest, including bits beyond the CPUs present. It stays 0 when the
        // scheduler took every CPU or was not pinned itself.
        EXPECT_EQ(o.mCPUMask, c.offloaderMask);
    }
}

TEST_F(ConfigTest, HttpClientAndLiveReloadSections) {
    // An empty "httpclient" object is enough to ask for a client, and each setting it does not
    // name gets its default. Likewise live reload can be enabled without naming an interval.
    Processed p = process(frameOf(R"({"runtime": {"httpclient": {}, "livereload": {"enabled": true}}})"));
    EXPECT_FLOAT_EQ(p.http.mDNSTimeout, 2.0f);
    EXPECT_EQ(p.http.mMaxConnect, 4u);
    EXPECT_EQ(p.http.mMaxContent, 1024u);
    EXPECT_EQ(p.http.mMaxRequest, 4u);
    EXPECT_EQ(p.http.mMaxResolve, 4u);
    EXPECT_EQ(p.http.mMaxBody, 64ull * 1024 * 1024);
    EXPECT_FALSE(p.http.mInsecure);
    EXPECT_EQ(p.http.mCAFile, nullptr);
    EXPECT_FLOAT_EQ(p.http.mHandshakeTimeout, 10.0f);
    EXPECT_FLOAT_EQ(p.http.mResponseTimeout, 30.0f);
    EXPECT_TRUE(p.live.mEnabled);
    EXPECT_FLOAT_EQ(p.live.mInterval, 500.0f);

    p = process(frameOf(R"({"runtime": {"httpclient": {"dnstimeout": 0.5, "maxconnect": 2, "maxcontent": 10,
                                                     "maxrequest": 3, "maxresolve": 1},
                                      "livereload": {"enabled": "yes", "interval": 20}}})"));
    EXPECT_FLOAT_EQ(p.http.mDNSTimeout, 0.5f);
    EXPECT_EQ(p.http.mMaxConnect, 2u);
    EXPECT_EQ(p.http.mMaxContent, 10u);
    EXPECT_EQ(p.http.mMaxRequest, 3u);
    EXPECT_EQ(p.http.mMaxResolve, 1u);
    // The string "yes" is not a boolean, so live reload stays off, yet the interval beside it is
    // still taken: one bad value does not discard its section.
    EXPECT_FALSE(p.live.mEnabled);
    EXPECT_FLOAT_EQ(p.live.mInterval, 20.0f);

    // The safety and time settings; values of another type, and time-outs that are not
    // positive, keep their defaults.
    YOXCFrame* settings = frameOf(R"({"runtime": {"httpclient": {"maxbody": 4096, "insecure": true,
        "cafile": "certs/ca.pem", "handshaketimeout": 2.5, "responsetimeout": 1}}})");
    p = process(settings);
    EXPECT_EQ(p.http.mMaxBody, 4096u);
    EXPECT_TRUE(p.http.mInsecure);
    ASSERT_NE(p.http.mCAFile, nullptr);
    EXPECT_STREQ(p.http.mCAFile, "certs/ca.pem");
    EXPECT_FLOAT_EQ(p.http.mHandshakeTimeout, 2.5f);
    EXPECT_FLOAT_EQ(p.http.mResponseTimeout, 1.0f);
    p = process(frameOf(R"({"runtime": {"httpclient": {"maxbody": "big", "insecure": "yes", "cafile": 3,
        "handshaketimeout": 0, "responsetimeout": -1}}})"));
    EXPECT_EQ(p.http.mMaxBody, 64ull * 1024 * 1024);
    EXPECT_FALSE(p.http.mInsecure);
    EXPECT_EQ(p.http.mCAFile, nullptr);
    EXPECT_FLOAT_EQ(p.http.mHandshakeTimeout, 10.0f);
    EXPECT_FLOAT_EQ(p.http.mResponseTimeout, 30.0f);

    // Counts outside their ranges keep their defaults; a client of a hundred thousand resolving
    // threads or a 1e30-byte body limit is not made.
    p = process(frameOf(R"({"runtime": {"httpclient": {"maxconnect": 33, "maxcontent": 67108865,
        "maxrequest": 1025, "maxresolve": 100000, "maxbody": 1e30, "dnstimeout": 86401},
                                      "livereload": {"interval": 0}}})"));
    // Every value here has the right type and fails by its size alone. 67108865 is 64 * 1024 *
    // 1024 + 1, and 1e30 is more than a 64-bit integer can hold, so it cannot simply be converted
    // and compared afterwards.
    EXPECT_EQ(p.http.mMaxConnect, 4u);
    EXPECT_EQ(p.http.mMaxContent, 1024u);
    EXPECT_EQ(p.http.mMaxRequest, 4u);
    EXPECT_EQ(p.http.mMaxResolve, 4u);
    EXPECT_EQ(p.http.mMaxBody, 64ull * 1024 * 1024);
    EXPECT_FLOAT_EQ(p.http.mDNSTimeout, 2.0f);
    EXPECT_FLOAT_EQ(p.live.mInterval, 500.0f);

    // A runtime section without "httpclient", or with "maxconnect" 0, makes no client.
    EXPECT_EQ(process(frameOf(R"({"runtime": {}})")).http.mMaxConnect, 0u);
    // An explicit 0 is within the range and is kept, unlike the 33 above, which is replaced by 4.
    EXPECT_EQ(process(frameOf(R"({"runtime": {"httpclient": {"maxconnect": 0}}})")).http.mMaxConnect, 0u);
}

// Substrate members are written as a type and its data. ProcessConfig keeps them in the options
// and also copies some into the setup and some into DUVKGlobals, so each step checks that the
// three places agree.
TEST_F(ConfigTest, SubstrateSectionBecomesTheOptionsAndSetsTheGlobals) {
    Processed p = process(frameOf(R"({"substrate": {
        "pulse": {"type": "uint", "data": 250},
        "bundle.len": {"type": "uint", "data": 16},
        "bundle.tmo": {"type": "real", "data": 0.5},
        "epsilon": {"type": "real", "data": 1e-06},
        "sspr": {"type": "uint", "data": 4},
        "ttl": {"type": "real", "data": 3.0}}})"));
    ASSERT_NE(p.options, nullptr);
    EXPECT_EQ(p.options->count(), 6u);
    // The fallback 0 differs from the stored 3.0, so a missing key cannot pass for a found one.
    EXPECT_DOUBLE_EQ(p.options->realForKey_withDefault(BUX_STR("ttl"), 0), 3.0);
    EXPECT_EQ(p.setup.mPulse, 250u);
    EXPECT_EQ(p.setup.mBurstSize, 16u);
    EXPECT_FLOAT_EQ(p.setup.mBurstTimeout, 0.5f);
    EXPECT_DOUBLE_EQ(DUVKGlobals.mEpsilon, 1e-6);
    // The scale has no key of its own: it follows from epsilon as its inverse, 1 / 1e-6 = 1e6, and
    // the two must change together.
    EXPECT_DOUBLE_EQ(DUVKGlobals.mScale, 1e6);
    EXPECT_EQ(DUVKGlobals.mSspr, 4u);

    // A key stored under another kind than the one read leaves the default.
    DUVKGlobals = iSaved;
    // 250 would be a valid pulse, but it is declared "sint" where "uint" is read, so the number is
    // not converted and 500 stands.
    p = process(frameOf(R"({"substrate": {"pulse": {"type": "sint", "data": 250},
                                          "epsilon": {"type": "string", "data": "small"}}})"));
    ASSERT_NE(p.options, nullptr);
    EXPECT_EQ(p.setup.mPulse, 500u);
    EXPECT_DOUBLE_EQ(DUVKGlobals.mEpsilon, 1e-7);
    EXPECT_DOUBLE_EQ(DUVKGlobals.mScale, 1e7);

    // An option outside its range is taken out of the options, so the substrate finds its
    // default as the setup and the globals do; the others stay.
    DUVKGlobals = iSaved;
    p = process(frameOf(R"({"substrate": {"pulse": {"type": "uint", "data": 3600001},
                                          "bundle.len": {"type": "uint", "data": 0},
                                          "bundle.tmo": {"type": "real", "data": 61},
                                          "ttl": {"type": "real", "data": 0},
                                          "grace": {"type": "real", "data": 0},
                                          "sspr": {"type": "uint", "data": 65537},
                                          "epsilon": {"type": "real", "data": 0}}})"));
    ASSERT_NE(p.options, nullptr);
    // Six of the seven members are dropped. Only "grace" stays, because 0 is allowed for it though
    // not for "ttl" or "epsilon".
    EXPECT_EQ(p.options->count(), 1u);
    EXPECT_TRUE(p.options->contains(BUX_STR("grace")));
    EXPECT_EQ(p.setup.mPulse, 500u);
    EXPECT_EQ(p.setup.mBurstSize, 1024u);
    EXPECT_FLOAT_EQ(p.setup.mBurstTimeout, 0.25f);
    // Compared with the saved copy instead of a number, so the test holds whatever the built-in
    // default is.
    EXPECT_EQ(DUVKGlobals.mSspr, iSaved.mSspr);
    EXPECT_DOUBLE_EQ(DUVKGlobals.mEpsilon, 1e-7);

    // A member that is not of the typed form, of an unknown type, without data, of another
    // type than its key takes or with a negative count is left out; the others stay.
    DUVKGlobals = iSaved;
    p = process(frameOf(R"({"substrate": {"pulse": 250,
                                          "bundle.len": {"type": "nosuch", "data": 16},
                                          "bundle.tmo": {"type": "real"},
                                          "memory": {"type": "sint", "data": 64},
                                          "sspr": {"type": "uint", "data": -1},
                                          "mine": {"type": "uint", "data": "x"},
                                          "grace": {"type": "real", "data": 1}}})"));
    ASSERT_NE(p.options, nullptr);
    // "mine" goes because its data is text under a "uint" type, and "memory" because its key does
    // not take "sint". Again "grace" alone remains, which shows that bad neighbours do not spoil a
    // good member.
    EXPECT_EQ(p.options->count(), 1u);
    EXPECT_TRUE(p.options->contains(BUX_STR("grace")));
    EXPECT_EQ(p.setup.mPulse, 500u);
    EXPECT_EQ(p.setup.mBurstSize, 1024u);
    EXPECT_FLOAT_EQ(p.setup.mBurstTimeout, 0.25f);
    EXPECT_EQ(DUVKGlobals.mSspr, iSaved.mSspr);
}

TEST_F(ConfigTest, ConfigurationFilesThatAreMissingOrBrokenReadAsEmptyFrames) {
    // mkdtemp writes the folder's final name over the X characters, so this has to be a writable
    // array and not a pointer to a literal.
    char folder[] = "/tmp/quor_config_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string broken = std::string(folder) + "/broken.json";
    FILE* f = fopen(broken.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The text breaks off after the colon, so the file exists and can be opened but does not
    // parse.
    fputs("{\"runtime\": ", f);
    fclose(f);
    std::string named = std::string(folder) + "/prog";
    f = fopen((named + ".json").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("{\"a\": 1}", f);
    fclose(f);

    // Three ways to have no configuration: no path, a path to nothing and a file that does not
    // parse. Each must give an empty frame and not null, so callers need no special case.
    for (BUXCString* path : {static_cast<BUXCString*>(nullptr), BUXCString::stringWithFormat("%s/none.json", folder),
                             BUXCString::stringWithChars(broken.c_str())}) {
        YOXCFrame* frame = ReadConfigFile(path);
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->count(), 0u);
    }
    // ReadConfigExec gets the path without ".json" and finds the file that has it. The count of 1
    // tells the file's content from the empty frame that a failed read gives.
    YOXCFrame* frame = ReadConfigExec(BUXCString::stringWithChars(named.c_str()));
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->count(), 1u);

    // Both files have to go first, since rmdir removes only an empty folder.
    unlink(broken.c_str());
    unlink((named + ".json").c_str());
    rmdir(folder);
}
