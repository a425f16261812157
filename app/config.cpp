// The configuration file: an optional JSON object with the sections "runtime" (plain members
// read with defaults) and "substrate" (a typed dictionary that becomes the substrate's options).
#include <strings.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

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

// A JSON value as the file wrote it, for a line that names it: numbers and booleans as JSON
// writes them (reals with up to 15 significant digits), a string in quotes (its first 40
// characters), an object or an array by its kind.
std::string shown(YOXBValue* value) {
    if (!value) return "nothing";
    if (value->isFrame()) return "an object";
    if (value->isArray()) return "an array";
    YOXBAtom* atom = value->asAtom();
    if (YOXCString* string = atom ? atom->asString() : nullptr) {
        std::string text = string->value() ? string->value()->chars() : "";
        if (text.size() > 40) text = text.substr(0, 40) + "...";
        return "\"" + text + "\"";
    }
    YOXCNumber* number = atom ? atom->asNumber() : nullptr;
    BUXCNumber* n = number ? number->value() : nullptr;
    if (!n) return "null";
    char text[32];
    if (n->isBool())
        return n->bool_() ? "true" : "false";
    if (n->isSint())
        snprintf(text, sizeof(text), "%lld", static_cast<long long>(n->sint()));
    else if (n->isUint())
        snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(n->uint()));
    else
        snprintf(text, sizeof(text), "%.15g", n->real());
    return text;
}

// A JSON number that is not a boolean, or nothing.
BUXCNumber* numberIn(YOXBValue* value) {
    YOXBAtom* atom = value ? value->asAtom() : nullptr;
    YOXCNumber* number = atom ? atom->asNumber() : nullptr;
    BUXCNumber* n = number ? number->value() : nullptr;
    return n && !n->isBool() ? n : nullptr;
}

// A member that is a frame, or nothing. A member of another kind is named (`path` is the
// member's own key) and counts as missing.
YOXCFrame* sectionOf(YOXCFrame* frame, const char* path, BUXCString* label) {
    if (!frame) return nullptr;
    YOXBValue* value = frame->fetchForLabel(label);
    if (!value) return nullptr;
    if (YOXCFrame* section = value->asFrame()) return section;
    BUXFConsolePrintf("sorry, configuration %s %s is not an object; its defaults are used", path,
                      shown(value).c_str());
    return nullptr;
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

// What a numeric setting is not, for the line that refuses a value.
std::string rangeText(const Range& range) {
    char text[96];
    snprintf(text, sizeof(text), "%s from %.15g to %.15g", range.whole ? "a whole number" : "a number", range.low,
             range.high);
    return text;
}

// Names a value that is not what its key takes with the key (the section's path and the label)
// and why; the default stands.
void refuse(const char* path, const char* label, const std::string& why, const std::string& fallback) {
    BUXFConsolePrintf("sorry, configuration %s.%s %s; the default %s is used", path, label, why.c_str(),
                      fallback.c_str());
}

std::string numberText(double value) {
    char text[32];
    snprintf(text, sizeof(text), "%.15g", value);
    return text;
}

// A numeric member of a "runtime" section: a missing member gives the default quietly; a value
// that is not a number, or a number outside the range, is named and the default stands.
double numberOf(YOXCFrame* section, const char* path, const char* label, const Range& range, double fallback) {
    YOXBValue* value = section->fetchForLabel(BUXCString::stringWithChars(label));
    if (!value) return fallback;
    BUXCNumber* number = numberIn(value);
    if (number && within(number->real(), range)) return number->real();
    refuse(path, label, shown(value) + " is not " + rangeText(range), numberText(fallback));
    return fallback;
}

uint32_t countOf(YOXCFrame* section, const char* path, const char* label, const Range& range, uint32_t fallback) {
    return static_cast<uint32_t>(numberOf(section, path, label, range, fallback));
}

// A boolean member of a "runtime" section; a value of another kind is named.
bool flagOf(YOXCFrame* section, const char* path, const char* label, bool fallback) {
    YOXBValue* value = section->fetchForLabel(BUXCString::stringWithChars(label));
    if (!value) return fallback;
    YOXBAtom* atom = value->asAtom();
    YOXCNumber* number = atom ? atom->asNumber() : nullptr;
    if (number && number->value() && number->value()->isBool()) return number->value()->bool_();
    refuse(path, label, shown(value) + " is not true or false", fallback ? "true" : "false");
    return fallback;
}

// A string member of a "runtime" section; a value of another kind is named.
BUXCString* textOf(YOXCFrame* section, const char* path, const char* label) {
    YOXBValue* value = section->fetchForLabel(BUXCString::stringWithChars(label));
    if (!value) return nullptr;
    YOXBAtom* atom = value->asAtom();
    if (YOXCString* string = atom ? atom->asString() : nullptr) return string->value();
    BUXFConsolePrintf("sorry, configuration %s.%s %s is not a string; none is used", path, label,
                      shown(value).c_str());
    return nullptr;
}

// An option of the "substrate" section that the program reads itself: the type its member must
// have, and for a number its range.
struct Option {
    const char* label;
    const char* type;    // "uint", "real" or "string"
    const Range* range;  // none for a string
    std::string fallback;
};

// The typed form's type names (compared without regard to case).
bool isTypeName(const char* name) {
    for (const char* known : {"bool", "sint", "uint", "real", "string", "dictionary", "object", "code"})
        if (strcasecmp(name, known) == 0) return true;
    return false;
}

// What is wrong with a member of the "substrate" section, or nothing when it may stand: the
// typed form {"type": ..., "data": ...} with a known type and a value that loads as that type;
// for an option of the table, its own type and a value within its range, as written.
std::string memberFault(BUXCString* label, YOXBValue* value, const Option* option) {
    YOXCFrame* member = value->asFrame();
    if (!member) return shown(value) + " is not an object {\"type\": ..., \"data\": ...}";
    YOXBValue* typeValue = member->fetchForLabel(BUX_STR("type"));
    YOXBAtom* typeAtom = typeValue ? typeValue->asAtom() : nullptr;
    YOXCString* typeString = typeAtom ? typeAtom->asString() : nullptr;
    if (!typeString || !typeString->value()) return "has no \"type\"";
    const char* type = typeString->value()->chars();
    if (!isTypeName(type)) return "has the unknown type " + shown(typeValue);
    YOXBValue* data = member->fetchForLabel(BUX_STR("data"));
    if (!data) return "has no \"data\"";
    if (option) {
        if (strcasecmp(type, option->type) != 0)
            return std::string("is of type ") + type + " where " + option->type + " is meant";
        if (option->range) {
            BUXCNumber* number = numberIn(data);
            if (!number || !within(number->real(), *option->range))
                return shown(data) + " is not " + rangeText(*option->range);
        }
    }
    // Loaded alone, as the whole section will be.
    YOXCFrame* alone = YOXCFrame::frameWithCapacity(1);
    if (!alone || alone->store_forLabel(value, label) != kBUXStatusOK) return "cannot be read (out of memory)";
    if (!BUXCDictionaryJSON::dictionaryFromFrame(alone)) return shown(data) + " is not a " + type;
    return "";
}

// The "substrate" section without the members that may not stand, each named with its key and
// what is wrong with it; the options of the table then find their defaults.
YOXCFrame* checkedSubstrate(YOXCFrame* section, const Option* options, size_t count) {
    YOXCFrame* kept = YOXCFrame::frameWithCapacity(section->count() + 1);
    if (!kept) return nullptr;
    for (uint64_t i = 0; i < section->count(); i++) {
        BUXCString* label = nullptr;
        YOXBValue* value = section->fetchAtIndex_label(i, &label);
        if (!label || !value) continue;
        std::string fault;
        const Option* option = nullptr;
        if (strcasecmp(label->chars(), "_tag") == 0) {
            if (!numberIn(value)) fault = shown(value) + " is not a number";
        } else {
            for (size_t j = 0; j < count; j++)
                if (strcmp(label->chars(), options[j].label) == 0) option = &options[j];
            fault = memberFault(label, value, option);
        }
        if (fault.empty()) {
            if (kept->store_forLabel(value, label) != kBUXStatusOK) return nullptr;
        } else if (option) {
            refuse("substrate", label->chars(), fault, option->fallback);
        } else {
            BUXFConsolePrintf("sorry, configuration substrate.%s %s; it is left out", label->chars(), fault.c_str());
        }
    }
    return kept;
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

    if (YOXCFrame* runtime = sectionOf(config, "runtime", BUX_STR("runtime"))) {
        TUJTActiveSchedulerSetup* scheduler = &setup->mRuntime.mScheduler;
        TUJTActiveOffloaderSetup* offloader = &setup->mRuntime.mOffloader;
        uint32_t cpus = BUXFQueryCPUCount();
        if (YOXCFrame* section = sectionOf(runtime, "runtime.scheduler", BUX_STR("scheduler"))) {
            const char* path = "runtime.scheduler";
            scheduler->mThreads = countOf(section, path, "threads", kThreads, scheduler->mThreads);
            // Pinned only when asked: a worker pinned to a CPU that other programs keep busy
            // waits for it while other CPUs stand idle.
            scheduler->mCPUMask = 0;
            if (flagOf(section, path, "affinity", false)) {
                uint32_t n = scheduler->mThreads < cpus ? scheduler->mThreads : cpus;
                scheduler->mCPUMask = n >= 32 ? UINT32_MAX : (1u << n) - 1;
            }
            scheduler->mSpins = countOf(section, path, "spinning", kSpinning, scheduler->mSpins);
        }
        if (YOXCFrame* section = sectionOf(runtime, "runtime.offloader", BUX_STR("offloader"))) {
            const char* path = "runtime.offloader";
            offloader->mPoolMin = countOf(section, path, "minpool", kMinPool, offloader->mPoolMin);
            offloader->mPoolMax = countOf(section, path, "maxpool", kMaxPool, offloader->mPoolMax);
            offloader->mTimeout = countOf(section, path, "timeout", kIdleMS, offloader->mTimeout);
            bool offloaderAffinity = flagOf(section, path, "affinity", false);
            offloader->mCPUMask = 0;
            if (scheduler->mThreads < cpus && offloaderAffinity && scheduler->mCPUMask)
                offloader->mCPUMask = ~scheduler->mCPUMask;
        }
        if (YOXCFrame* section = sectionOf(runtime, "runtime.httpclient", BUX_STR("httpclient"))) {
            const char* path = "runtime.httpclient";
            httpSetup->mDNSTimeout = static_cast<float>(numberOf(section, path, "dnstimeout", kSeconds, 2.0));
            httpSetup->mMaxConnect = countOf(section, path, "maxconnect", kMaxConnect, 4);
            httpSetup->mMaxContent = countOf(section, path, "maxcontent", kMaxContent, 1024);
            httpSetup->mMaxRequest = countOf(section, path, "maxrequest", kMaxRequest, 4);
            httpSetup->mMaxResolve = countOf(section, path, "maxresolve", kMaxResolve, 4);
            httpSetup->mMaxBody = static_cast<uint64_t>(
                numberOf(section, path, "maxbody", kMaxBody, static_cast<double>(kWWWHttpClientDefaultMaxBody)));
            httpSetup->mInsecure = flagOf(section, path, "insecure", false);
            // The client copies the path; the frame holds the text until then.
            BUXCString* caFile = textOf(section, path, "cafile");
            httpSetup->mCAFile = caFile && caFile->length() ? caFile->chars() : nullptr;
            httpSetup->mHandshakeTimeout = static_cast<float>(
                numberOf(section, path, "handshaketimeout", kSeconds, kWWWHttpClientDefaultHandshakeTimeout));
            httpSetup->mResponseTimeout = static_cast<float>(
                numberOf(section, path, "responsetimeout", kSeconds, kWWWHttpClientDefaultResponseTimeout));
        }
        if (YOXCFrame* section = sectionOf(runtime, "runtime.livereload", BUX_STR("livereload"))) {
            const char* path = "runtime.livereload";
            liveReload->mEnabled = flagOf(section, path, "enabled", false);
            liveReload->mInterval = static_cast<float>(numberOf(section, path, "interval", kIntervalMS, 500.0));
        }
    }

    YOXCFrame* substrate = sectionOf(config, "substrate", BUX_STR("substrate"));
    if (!substrate) {
        *options = BUXCDictionary::dictionaryWithCapacity(8);
        return;
    }
    // The options the program reads itself (the substrate reads "ttl", "grace", "memory" and
    // "lettered"); a member refused is left out, so every reader finds the default.
    const Option table[] = {
        {"pulse", "uint", &kPulseMS, numberText(setup->mPulse)},
        {"bundle.len", "uint", &kBurstSize, numberText(setup->mBurstSize)},
        {"bundle.tmo", "real", &kBurstSeconds, numberText(setup->mBurstTimeout)},
        {"ttl", "real", &kTTL, "15"},
        {"grace", "real", &kGrace, "0.5"},
        {"memory", "uint", &kQuestionMemoryMB, "1024"},
        {"sspr", "uint", &kSspr, numberText(DUVKGlobals.mSspr)},
        {"epsilon", "real", &kEpsilon, numberText(DUVKGlobals.mEpsilon)},
        {"lettered", "string", nullptr, "DUVCLettered"},
    };
    YOXCFrame* checked = checkedSubstrate(substrate, table, sizeof(table) / sizeof(table[0]));
    BUXCDictionary* dictionary = checked ? BUXCDictionaryJSON::dictionaryFromFrame(checked) : nullptr;
    if (!dictionary) return;
    *options = dictionary;

    setup->mPulse = static_cast<uint32_t>(dictionary->uintForKey_withDefault(BUX_STR("pulse"), setup->mPulse));
    setup->mBurstSize =
        static_cast<uint32_t>(dictionary->uintForKey_withDefault(BUX_STR("bundle.len"), setup->mBurstSize));
    setup->mBurstTimeout =
        static_cast<float>(dictionary->realForKey_withDefault(BUX_STR("bundle.tmo"), setup->mBurstTimeout));
    DUVKGlobals.mSspr = static_cast<uint32_t>(dictionary->uintForKey_withDefault(BUX_STR("sspr"), DUVKGlobals.mSspr));
    DUVFGlobalsSetEpsilon(dictionary->realForKey_withDefault(BUX_STR("epsilon"), DUVKGlobals.mEpsilon));
}
