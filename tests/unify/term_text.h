// Terms for the tests, written as knowledge text: "f(a, :X)", "[a, b| :T]", "{a = 1}", "<0|1>",
// ":X ? [gt(0)]", "_", "$c", "%v", "\\:X", "3u", "2.5", "true", "\"text\"".
//
// A small reader of its own, so that the tests do not depend on the knowledge reader. It aborts
// the test program on text it cannot read.
#pragma once

#include <string>

class BUXBObject;
class DUVBTerm;
class DUVCList;
class DUVCVariables;

namespace termtext {

// The term the text writes, handed to the current release pool.
DUVBTerm* term(const char* text);
// The same for a text that must be a list.
DUVCList* list(const char* text);
// The printed form of a term ("<none>" for nothing).
std::string show(BUXBObject* object);
// The bindings of a table in insertion order: "X=5, T=[c, d]" (empty when there are none).
std::string bindings(DUVCVariables* table);

}  // namespace termtext
