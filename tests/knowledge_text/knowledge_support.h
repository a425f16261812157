// Helpers shared by the knowledge text tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "bux/log.h"
#include "bux/string.h"
#include "reasoning/knowledge/reader.h"
#include "reasoning/knowledge/writer.h"
#include "reasoning/terms/knowledge.h"
#include "reasoning/terms/prototype.h"
#include "reasoning/terms/terms.h"

// Passes a C string, so anything after a NUL byte in the text is lost.
inline BUXCString* Str(const std::string& text) { return BUXCString::stringWithChars(text.c_str()); }

// A null object and an object without text give different placeholders, so comparing results tells
// them apart.
inline std::string Text(BUXBObject* object) {
    if (!object) return "(nothing)";
    BUXCString* text = object->toString();
    return text ? text->chars() : "(no text)";
}

inline std::string Chars(BUXCString* string) { return string ? string->chars() : "(nothing)"; }

// Binary mode keeps CR LF and control bytes exact; the stream closes on return, so a reader can
// open the file at once.
inline void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Log lines written while it lives, kept instead of printed.
class LogCapture {
public:
    // The buffer is static and outlives each capture, so it is emptied before lines are routed to
    // it.
    LogCapture() {
        sLines().clear();
        BUXFLogSetRoute(Keep);
    }
    ~LogCapture() { BUXFLogSetRoute(nullptr); }
    std::string lines() const { return sLines(); }

private:
    // Static because Keep is a plain callback with no object to reach.
    static std::string& sLines() {
        static std::string lines;
        return lines;
    }
    static bool Keep(const char* line) {
        sLines() += line;
        return true;
    }
};
