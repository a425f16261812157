// Helpers shared by the JSON tests: reading and writing through memory, capturing log lines.
#pragma once

#include <string>
#include <vector>

#include "bux/string.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

// The frame read from the text by a fresh reader, or nothing.
YOXCFrame* ReadJSON(const std::string& text);
// The writer's layout of the frame.
std::string WriteJSON(YOXCFrame* frame);
// A frame holding every kind of value, nested frames and arrays, and texts that need escapes.
YOXCFrame* EveryKindOfValue();
// A string that lives in the current pool.
BUXCString* Str(const char* text);

// Collects the log lines written while it exists (without their time prefix).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;
};

// A path in a fresh temporary folder, removed with the folder.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    BUXCString* path(const char* name) const;

private:
    std::string iFolder;
};
