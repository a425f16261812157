// Textual forms of the root object. They need strings and builders; until those exist the
// root reports that it has no textual form.
#include "bux/object.h"

BUXCString* BUXBObject::description() { return nullptr; }

uint32_t BUXBObject::toStringBuilder(BUXCStringBuilder*) { return kBUXStatusNoMemory; }

BUXCStringBuilder* BUXBObject::toStringBuilder() { return nullptr; }

const char* BUXBObject::toChars() { return nullptr; }
