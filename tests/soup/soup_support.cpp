/*
 * Parses knowledge text through one shared reader and prints objects back, so tests can compare
 * results as strings.
 */
#include "soup/soup_support.h"


namespace souptest {

namespace {
DUVCReader* reader() {
    // Built on first use and never released, so it serves the whole process.
    static DUVCReader* r = DUVCReader::alloc()->init();
    return r;
}
}  // namespace

DUVBTerm* term(const char* text) {
    BUXCString* error = nullptr;
    DUVBTerm* t = reader()->readTermFromString_error(str(text), &error);
    // EXPECT lets the test run on, so callers can still receive null.
    EXPECT_NE(t, nullptr) << text << ": " << (error ? error->chars() : "");
    return t;
}

DUVCStatement* fact(const char* text) {
    BUXCString* error = nullptr;
    DUVCStatement* s = reader()->readStatementFromString_error(str(text), &error);
    EXPECT_NE(s, nullptr) << text << ": " << (error ? error->chars() : "");
    return s;
}

DUVCPredicate* goal(const char* text) {
    DUVCStatement* s = fact(text);
    // Only label and terms carry over; the statement's value is dropped.
    return s ? DUVCPredicate::predicateWithLabel_terms(s->label(), s->terms()) : nullptr;
}

std::string show(BUXBObject* object) {
    if (!object) return "<none>";
    BUXCString* s = object->toString();
    return s ? s->chars() : "<unprintable>";
}

}  // namespace souptest
