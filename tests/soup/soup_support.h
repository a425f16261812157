// Terms, facts and goals for the soup tests, written as knowledge text; temporary soup files.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "bux/string.h"
#include "bux/temp_folder.h"
#include "reasoning/knowledge/reader.h"
#include "reasoning/terms/predicate.h"
#include "reasoning/terms/statement.h"
#include "reasoning/terms/terms.h"

namespace souptest {

// The term, statement or goal the text writes (pooled); the test fails on text that does not read.
DUVBTerm* term(const char* text);
DUVCStatement* fact(const char* text);
// A goal with the label and terms of the statement the text writes.
DUVCPredicate* goal(const char* text);
// The printed form ("<none>" for nothing).
std::string show(BUXBObject* object);
inline BUXCString* str(const std::string& text) { return BUXCString::stringWithChars(text.c_str()); }

}  // namespace souptest
