// Textual forms of the root object, built on toString.
#include "bux/object.h"
#include "bux/string.h"

BUXCString* BUXBObject::description() {
    return BUXCString::stringWithFormat("%p %s", static_cast<void*>(this), className());
}

// The text is made before the builder is checked, so when toString fails the status is no memory
// even for a null builder.
uint32_t BUXBObject::toStringBuilder(BUXCStringBuilder* builder) {
    BUXCString* text = toString();
    if (!text) return kBUXStatusNoMemory;
    return builder ? builder->append(text) : kBUXStatusMissingArgument;
}

// toString runs twice: its length here sets the capacity, then the overload calls it again to
// append.
BUXCStringBuilder* BUXBObject::toStringBuilder() {
    BUXCString* text = toString();
    if (!text) return nullptr;
    BUXCStringBuilder* builder = BUXCStringBuilder::builderWithCapacity(text->length());
    if (builder) toStringBuilder(builder);
    return builder;
}

// Null when toString gives no string.
const char* BUXBObject::toChars() {
    BUXCString* text = toString();
    return text ? text->chars() : nullptr;
}
