// The configuration file: an optional JSON object with the sections "runtime" (plain members
// read with defaults) and "substrate" (a typed dictionary that becomes the substrate's options).
#include <cmath>
#include <unistd.h>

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

uint32_t uint32Of(YOXCFrame* frame, BUXCString* label, uint32_t fallback) {
    uint64_t value = frame->uintForLabel_withDefault(label, fallback);
    return value > UINT32_MAX ? fallback : static_cast<uint32_t>(value);
}

// A time-out in seconds: a positive number, else the default.
float secondsOf(YOXCFrame* frame, BUXCString* label, float fallback) {
    double value = frame->realForLabel_withDefault(label, fallback);
    return value > 0.0 && value < 1e6 ? static_cast<float>(value) : fallback;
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
        bool affinity = false;
        if (YOXCFrame* section = sectionOf(runtime, BUX_STR("scheduler"))) {
            scheduler->mThreads = uint32Of(section, BUX_STR("threads"), scheduler->mThreads);
            affinity = section->boolForLabel_withDefault(BUX_STR("affinity"), false);
            scheduler->mCPUMask = 0;
            if (affinity) {
                uint32_t n = scheduler->mThreads < cpus ? scheduler->mThreads : cpus;
                scheduler->mCPUMask = n >= 32 ? UINT32_MAX : (1u << n) - 1;
            }
            scheduler->mSpins = uint32Of(section, BUX_STR("spinning"), scheduler->mSpins);
        }
        if (YOXCFrame* section = sectionOf(runtime, BUX_STR("offloader"))) {
            offloader->mPoolMin = uint32Of(section, BUX_STR("minpool"), offloader->mPoolMin);
            offloader->mPoolMax = uint32Of(section, BUX_STR("maxpool"), offloader->mPoolMax);
            offloader->mTimeout = uint32Of(section, BUX_STR("timeout"), offloader->mTimeout);
            bool offloaderAffinity = section->boolForLabel_withDefault(BUX_STR("affinity"), false);
            offloader->mCPUMask = 0;
            if (scheduler->mThreads < cpus && offloaderAffinity && scheduler->mCPUMask)
                offloader->mCPUMask = ~scheduler->mCPUMask;
        }
        if (YOXCFrame* section = sectionOf(runtime, BUX_STR("httpclient"))) {
            httpSetup->mDNSTimeout =
                static_cast<float>(section->realForLabel_withDefault(BUX_STR("dnstimeout"), 2.0));
            httpSetup->mMaxConnect = uint32Of(section, BUX_STR("maxconnect"), 4);
            httpSetup->mMaxContent = uint32Of(section, BUX_STR("maxcontent"), 1024);
            httpSetup->mMaxRequest = uint32Of(section, BUX_STR("maxrequest"), 4);
            httpSetup->mMaxResolve = uint32Of(section, BUX_STR("maxresolve"), 4);
            httpSetup->mMaxBody = section->uintForLabel_withDefault(BUX_STR("maxbody"), kWWWHttpClientDefaultMaxBody);
            httpSetup->mInsecure = section->boolForLabel_withDefault(BUX_STR("insecure"), false);
            // The client copies the path; the frame holds the text until then.
            BUXCString* caFile = section->stringForLabel_withDefault(BUX_STR("cafile"), nullptr);
            httpSetup->mCAFile = caFile && caFile->length() ? caFile->chars() : nullptr;
            httpSetup->mHandshakeTimeout = secondsOf(section, BUX_STR("handshaketimeout"),
                                                     kWWWHttpClientDefaultHandshakeTimeout);
            httpSetup->mResponseTimeout = secondsOf(section, BUX_STR("responsetimeout"),
                                                    kWWWHttpClientDefaultResponseTimeout);
        }
        if (YOXCFrame* section = sectionOf(runtime, BUX_STR("livereload"))) {
            liveReload->mEnabled = section->boolForLabel_withDefault(BUX_STR("enabled"), false);
            liveReload->mInterval =
                static_cast<float>(section->realForLabel_withDefault(BUX_STR("interval"), 500.0));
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

    uint64_t pulse = dictionary->uintForKey_withDefault(BUX_STR("pulse"), setup->mPulse);
    if (pulse <= UINT32_MAX) setup->mPulse = static_cast<uint32_t>(pulse);
    uint64_t burst = dictionary->uintForKey_withDefault(BUX_STR("bundle.len"), setup->mBurstSize);
    if (burst <= UINT32_MAX) setup->mBurstSize = static_cast<uint32_t>(burst);
    setup->mBurstTimeout =
        static_cast<float>(dictionary->realForKey_withDefault(BUX_STR("bundle.tmo"), setup->mBurstTimeout));
    uint64_t sspr = dictionary->uintForKey_withDefault(BUX_STR("sspr"), DUVKGlobals.mSspr);
    if (sspr <= UINT32_MAX) DUVKGlobals.mSspr = static_cast<uint32_t>(sspr);
    DUVFGlobalsSetEpsilon(dictionary->realForKey_withDefault(BUX_STR("epsilon"), DUVKGlobals.mEpsilon));
}
