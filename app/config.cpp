// The configuration file: an optional JSON object with the sections "runtime" (plain members
// read with defaults) and "substrate" (a typed dictionary that becomes the substrate's options).
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "app/shell.h"
#include "bux/console.h"
#include "bux/fs.h"
#include "bux/release_pool.h"
#include "bux/status.h"
#include "bux/toolbox.h"
#include "bux/user_file.h"
#include "json/dictionary_json.h"
#include "json/reader.h"
#include "reasoning/terms/globals.h"

YOXCFrame* QORFReadJSON(BUXCString* path) {
    YOXCFrame* frame = nullptr;
    YOXCReader* reader = YOXCReader::alloc()->init();
    if (reader) {
        frame = reader->readFromPath(path);
        reader->release();
    }
    return frame ? frame : YOXCFrame::frame();
}

YOXCFrame* ReadConfigFile(BUXCString* path) {
    if (!path || access(path->chars(), F_OK) != 0) return YOXCFrame::frame();
    // Only a regular file is read as the configuration: a FIFO or a device is refused, with why.
    int error = 0;
    if (int fd = BUXFOpenRegularFile(path->chars(), &error); fd >= 0) {
        close(fd);
    } else {
        BUXFConsolePrintf("sorry, cannot read %s -> %s", path->chars(), BUXFFileErrorText(error));
        return YOXCFrame::frame();
    }
    YOXCReader* reader = YOXCReader::alloc()->init();
    if (!reader) return YOXCFrame::frame();
    // A file that does not read still counts as empty, but the user learns which file it was and
    // where it went wrong (rows from 1 and columns from 0, as for knowledge files).
    reader->setLogsErrors(false);
    YOXCFrame* frame = reader->readFromPath(path);
    uint32_t status = reader->lastStatus();
    uint32_t position[2];
    reader->getLastPosition(position);
    reader->release();
    if (frame) return frame;
    if (status == kBUXStatusNotFound)
        BUXFConsolePrintf("sorry, configuration %s cannot be read; the defaults are used", path->chars());
    else
        BUXFConsolePrintf("sorry, configuration %s does not read: parsing error %d near %u:%u; the defaults are used",
                          path->chars(), int(status), position[0] + 1, position[1]);
    return YOXCFrame::frame();
}

YOXCFrame* ReadConfigExec(BUXCString* name) {
    if (!name) return YOXCFrame::frame();
    return ReadConfigFile(BUXCString::stringWithFormat("%s.json", name->chars()));
}

namespace {

// A member that is a frame, or nothing (a member of another kind counts as missing).
YOXCFrame* sectionOf(YOXCFrame* frame, BUXCString* label) {
    if (!frame) return nullptr;
    YOXBValue* value = frame->fetchForLabel(label);
    return value ? value->asFrame() : nullptr;
}

// The range of a numeric setting. Every bound keeps a value from taking the machine: a pool of a
// billion workers, a list sized to a count from the file, a spin that never sleeps.
struct Range {
    double low;
    double high;
    bool whole;  // a count or a duration in whole units
};

constexpr Range kThreads{1, 65536, true};
constexpr Range kSpinning{0, 100000, true};
constexpr Range kMinPool{0, 256, true};
constexpr Range kMaxPool{1, 256, true};
constexpr Range kIdleMS{0, 3600000, true};
constexpr Range kSeconds{0.001, 86400, false};
constexpr Range kMaxConnect{0, 32, true};
constexpr Range kMaxContent{0, 64.0 * 1024 * 1024, true};
constexpr Range kMaxRequest{0, 1024, true};
constexpr Range kMaxResolve{0, 64, true};
constexpr Range kMaxBody{1, 4.0 * 1024 * 1024 * 1024, true};
constexpr Range kIntervalMS{10, 3600000, false};
constexpr Range kPulseMS{0, 3600000, true};
constexpr Range kBurstSize{1, 65536, true};
constexpr Range kBurstSeconds{0, 60, false};
constexpr Range kTTL{0.001, 86400, false};
constexpr Range kGrace{0, 3600, false};
constexpr Range kSspr{1, 65536, true};
constexpr Range kQuestionMemoryMB{16, 1048576, true};
constexpr Range kEpsilon{1e-15, 0.1, false};

bool within(double value, const Range& range) {
    return value >= range.low && value <= range.high && (!range.whole || value == std::floor(value));
}

// Names a value outside its range with its key (the section's path and the label); the default
// stands.
void refuse(const char* path, const char* label, const char* value, const Range& range, double fallback) {
    BUXFConsolePrintf("sorry, configuration %s.%s %s is not %s from %.15g to %.15g; the default %.15g is used", path,
                      label, value, range.whole ? "a whole number" : "a number", range.low, range.high, fallback);
}

// A numeric member of a "runtime" section: a missing member or one of another JSON type (a
// boolean included) gives the default quietly; a number outside the range is said.
double numberOf(YOXCFrame* section, const char* path, const char* label, const Range& range, double fallback) {
    BUXCString* name = BUXCString::stringWithChars(label);
    uint32_t type = 0;
    if (!name || !section->containsLabel_type(name, &type)) return fallback;
    char text[32];
    double value;
    if (type == kBUXValueTypeUint) {
        uint64_t n = section->uintForLabel(name);
        snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(n));
        value = static_cast<double>(n);
    } else if (type == kBUXValueTypeSint) {
        int64_t n = section->sintForLabel(name);
        snprintf(text, sizeof(text), "%lld", static_cast<long long>(n));
        value = static_cast<double>(n);
    } else if (type == kBUXValueTypeReal) {
        value = section->realForLabel(name);
        snprintf(text, sizeof(text), "%.15g", value);
    } else {
        return fallback;
    }
    if (within(value, range)) return value;
    refuse(path, label, text, range, fallback);
    return fallback;
}

uint32_t countOf(YOXCFrame* section, const char* path, const char* label, const Range& range, uint32_t fallback) {
    return static_cast<uint32_t>(numberOf(section, path, label, range, fallback));
}

// An option of the "substrate" section stored under the kind the table names. One outside its
// range is said and taken out of the options, so that every reader of the options, the
// substrate's own included, finds the default.
uint64_t uintOption(BUXCDictionary* options, const char* label, const Range& range, uint64_t fallback) {
    BUXCString* key = BUXCString::stringWithChars(label);
    uint64_t value = 0;
    if (!key || options->fetchUint_forKey(&value, key) != kBUXStatusOK) return fallback;
    if (within(static_cast<double>(value), range)) return value;
    char text[32];
    snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(value));
    refuse("substrate", label, text, range, static_cast<double>(fallback));
    options->remove(key);
    return fallback;
}

double realOption(BUXCDictionary* options, const char* label, const Range& range, double fallback) {
    BUXCString* key = BUXCString::stringWithChars(label);
    double value = 0;
    if (!key || options->fetchReal_forKey(&value, key) != kBUXStatusOK) return fallback;
    if (within(value, range)) return value;
    char text[32];
    snprintf(text, sizeof(text), "%.15g", value);
    refuse("substrate", label, text, range, fallback);
    options->remove(key);
    return fallback;
}

}  // namespace

void ProcessConfig(YOXCFrame* config, DUVTSubstrateSetup* setup, WWWTHttpClientSetup* httpSetup,
                   QORTLiveReloadSetup* liveReload, BUXCDictionary** options) {
    *setup = kSubstrateSetup;
    memset(httpSetup, 0, sizeof(*httpSetup));
    liveReload->mEnabled = false;
    liveReload->mInterval = 500;
    *options = nullptr;
    if (!config) {
        *options = BUXCDictionary::dictionaryWithCapacity(8);
        return;
    }

    if (YOXCFrame* runtime = sectionOf(config, BUX_STR("runtime"))) {
        TUJTActiveSchedulerSetup* scheduler = &setup->mRuntime.mScheduler;
        TUJTActiveOffloaderSetup* offloader = &setup->mRuntime.mOffloader;
        uint32_t cpus = BUXFQueryCPUCount();
        if (YOXCFrame* section = sectionOf(runtime, BUX_STR("scheduler"))) {
            const char* path = "runtime.scheduler";
            scheduler->mThreads = countOf(section, path, "threads", kThreads, scheduler->mThreads);
            // Pinned only when asked: a worker pinned to a CPU that other programs keep busy
            // waits for it while other CPUs stand idle.
            scheduler->mCPUMask = 0;
            if (section->boolForLabel_withDefault(BUX_STR("affinity"), false)) {
                uint32_t n = scheduler->mThreads < cpus ? scheduler->mThreads : cpus;
                scheduler->mCPUMask = n >= 32 ? UINT32_MAX : (1u << n) - 1;
            }
            scheduler->mSpins = countOf(section, path, "spinning", kSpinning, scheduler->mSpins);
        }
        if (YOXCFrame* section = sectionOf(runtime, BUX_STR("offloader"))) {
            const char* path = "runtime.offloader";
            offloader->mPoolMin = countOf(section, path, "minpool", kMinPool, offloader->mPoolMin);
            offloader->mPoolMax = countOf(section, path, "maxpool", kMaxPool, offloader->mPoolMax);
            offloader->mTimeout = countOf(section, path, "timeout", kIdleMS, offloader->mTimeout);
            bool offloaderAffinity = section->boolForLabel_withDefault(BUX_STR("affinity"), false);
            offloader->mCPUMask = 0;
            if (scheduler->mThreads < cpus && offloaderAffinity && scheduler->mCPUMask)
                offloader->mCPUMask = ~scheduler->mCPUMask;
        }
        if (YOXCFrame* section = sectionOf(runtime, BUX_STR("httpclient"))) {
            const char* path = "runtime.httpclient";
            httpSetup->mDNSTimeout = static_cast<float>(numberOf(section, path, "dnstimeout", kSeconds, 2.0));
            httpSetup->mMaxConnect = countOf(section, path, "maxconnect", kMaxConnect, 4);
            httpSetup->mMaxContent = countOf(section, path, "maxcontent", kMaxContent, 1024);
            httpSetup->mMaxRequest = countOf(section, path, "maxrequest", kMaxRequest, 4);
            httpSetup->mMaxResolve = countOf(section, path, "maxresolve", kMaxResolve, 4);
            httpSetup->mMaxBody = static_cast<uint64_t>(
                numberOf(section, path, "maxbody", kMaxBody, static_cast<double>(kWWWHttpClientDefaultMaxBody)));
            httpSetup->mInsecure = section->boolForLabel_withDefault(BUX_STR("insecure"), false);
            // The client copies the path; the frame holds the text until then.
            BUXCString* caFile = section->stringForLabel_withDefault(BUX_STR("cafile"), nullptr);
            httpSetup->mCAFile = caFile && caFile->length() ? caFile->chars() : nullptr;
            httpSetup->mHandshakeTimeout = static_cast<float>(
                numberOf(section, path, "handshaketimeout", kSeconds, kWWWHttpClientDefaultHandshakeTimeout));
            httpSetup->mResponseTimeout = static_cast<float>(
                numberOf(section, path, "responsetimeout", kSeconds, kWWWHttpClientDefaultResponseTimeout));
        }
        if (YOXCFrame* section = sectionOf(runtime, BUX_STR("livereload"))) {
            liveReload->mEnabled = section->boolForLabel_withDefault(BUX_STR("enabled"), false);
            liveReload->mInterval =
                static_cast<float>(numberOf(section, "runtime.livereload", "interval", kIntervalMS, 500.0));
        }
    }

    YOXCFrame* substrate = sectionOf(config, BUX_STR("substrate"));
    if (!substrate) {
        *options = BUXCDictionary::dictionaryWithCapacity(8);
        return;
    }
    BUXCDictionary* dictionary = BUXCDictionaryJSON::dictionaryFromFrame(substrate);
    if (!dictionary) return;
    *options = dictionary;

    setup->mPulse = static_cast<uint32_t>(uintOption(dictionary, "pulse", kPulseMS, setup->mPulse));
    setup->mBurstSize = static_cast<uint32_t>(uintOption(dictionary, "bundle.len", kBurstSize, setup->mBurstSize));
    setup->mBurstTimeout =
        static_cast<float>(realOption(dictionary, "bundle.tmo", kBurstSeconds, setup->mBurstTimeout));
    // Read by the substrate itself; checked here so that one out of range is said.
    realOption(dictionary, "ttl", kTTL, 15.0);
    realOption(dictionary, "grace", kGrace, 0.5);
    uintOption(dictionary, "memory", kQuestionMemoryMB, 1024);
    DUVKGlobals.mSspr = static_cast<uint32_t>(uintOption(dictionary, "sspr", kSspr, DUVKGlobals.mSspr));
    DUVFGlobalsSetEpsilon(realOption(dictionary, "epsilon", kEpsilon, DUVKGlobals.mEpsilon));
}
