/*
 * Turns texts into frames and frames into texts through memory, catches log lines, and lends tests
 * a folder that goes away with its object. Route appends each log line to gLines, which LogCapture
 * empties when it is made and copies out on request. That list, the log's route and its time mode
 * are global, so only one LogCapture may exist at a time.
 */
#include "json_support.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "bux/log.h"
#include "bux/stream.h"

namespace {

std::mutex gLinesMutex;
std::vector<std::string> gLines;

bool Route(const char* line) {
    std::lock_guard<std::mutex> guard(gLinesMutex);
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    gLines.push_back(s);
    return true;
}

}  // namespace

YOXCFrame* ReadJSON(const std::string& text) {
    BUXCString* s = BUXCString::stringWithBytes_length(text.data(), text.size());
    return YOXCReader::reader()->readFromString(s);
}

std::string WriteJSON(YOXCFrame* frame) {
    BUXCMemoryIO* memory = BUXCMemoryIO::memoryWithLength_andBlockSize(256, 4096);
    // The marker is not JSON, so a failed write cannot pass for a layout.
    if (!YOXCWriter::writer()->write_intoStream(frame, memory)) return "<write failed>";
    return std::string(reinterpret_cast<const char*>(memory->bytes()), memory->position());
}

BUXCString* Str(const char* text) { return BUXCString::stringWithChars(text); }

LogCapture::LogCapture() {
    {
        // Released before the log is set up: the log calls the route with its own lock held.
        std::lock_guard<std::mutex> guard(gLinesMutex);
        gLines.clear();
    }
    BUXFLogSetTimeMode(2);
    BUXFLogSetRoute(Route);
}

LogCapture::~LogCapture() {
    BUXFLogSetRoute(nullptr);
    BUXFLogSetTimeMode(1);
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> guard(gLinesMutex);
    return gLines;
}

TempFolder::TempFolder() {
    // mkdtemp fills in the X's in place, so the pattern has to be a writable array.
    char pattern[] = "/tmp/quor-json-XXXXXX";
    if (mkdtemp(pattern)) iFolder = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    // An empty iFolder means no folder was made, and the error_code form keeps a failed removal
    // from throwing out of the destructor.
    if (!iFolder.empty()) std::filesystem::remove_all(iFolder, ignored);
}

BUXCString* TempFolder::path(const char* name) const { return Str((iFolder + "/" + name).c_str()); }

// Builds a frame holding every kind of value, with nesting.
YOXCFrame* EveryKindOfValue() {
    YOXCFrame* f = YOXCFrame::frame();
    f->storeBool_forLabel(true, Str("yes"));
    f->storeBool_forLabel(false, Str("no"));
    // The smallest int64 has no literal of its own, since 9223372036854775808 does not fit the
    // signed type before the minus applies.
    f->storeSint_forLabel(-9223372036854775807 - 1, Str("sint"));
    f->storeUint_forLabel(UINT64_MAX, Str("uint"));
    f->storeReal_forLabel(-1234.5, Str("real"));
    f->storeString_forLabel(Str("quote\" backslash\\ \a\b\t\n\v\f\r end\\"), Str("string"));
    f->storeString_forLabel(Str(""), Str("empty"));
    f->store_forLabel(YOXCNull::null(), Str("null"));
    f->store_forLabel(YOXCFrame::frameWithCapacity(0), Str("frame"));
    YOXCFrame* inner = YOXCFrame::frame();
    inner->store_forLabel(YOXCArray::arrayWithValues(YOXCArray::arrayWithCapacity(0), YOXCNull::null(), nullptr),
                          Str("a"));
    f->store_forLabel(YOXCArray::arrayWithValues(inner, YOXCString::stringWithValue(Str("x")), nullptr), Str("array"));
    f->store_forLabel(YOXCArray::arrayWithCapacity(0), Str("\"label\\"));
    return f;
}

