/*
 * Turns terms into plain values and JSON and back, choosing by the kind of the term or value and
 * giving nothing or an error status where no conversion fits. The JSON functions call each other
 * for nested values, with a depth guard at each level. Strings and labels read from JSON go
 * through the symbol test and the symbol maker, so those two decide which symbols come out.
 * Encoding writes symbols and strings alike, so a string term "red" comes back as the symbol red
 * unless stringify is set.
 */
#include "reasoning/terms/conversions.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "active/scheduler.h"
#include "bux/toolbox.h"
#include "json/value.h"

const DUVTFlagName kJSONDecodeFlags[2] = {{"symbolize", kDUVJSONDecodeSymbolize}, {"stringify", kDUVJSONDecodeStringify}};

// Each value is a bit of its own, so names can be combined: a list of spawn and whisper gives 8 |
// 2 = 10.
const DUVTFlagName kImportFlags[6] = {{"loop", 4},    {"spawn", 8},   {"assert", 1},
                                      {"whisper", 2}, {"bundle", 16}, {"singular", 32}};

namespace {

// The parameter is unsigned because the C character tests are undefined for negative values, which
// a plain char above 127 can have.
bool isLetter(unsigned char c) { return std::isalpha(c) != 0; }
bool isDigit(unsigned char c) { return std::isdigit(c) != 0; }

bool nameIs(BUXCString* name, const char* a, const char* b) {
    return name->compareToChars_caseSensitive(a, false) == 0 || name->compareToChars_caseSensitive(b, false) == 0;
}

}  // namespace

DUVBTerm* DUVFFetchConstantValueFromMap(BUXCObjectMap* constants, DUVCConstant* constant) {
    if (!constants || !constant) return nullptr;
    // Held until the return, so the lookup and the class check see the map without a change in
    // between.
    BUXTObjectLockGuard lock(constants);
    BUXBObject* value = constants->fetchForKey(constant->label());
    return DUVFIsTerm(value) ? static_cast<DUVBTerm*>(value) : nullptr;
}

uint32_t DUVFAtomToBoolean(DUVBTerm* atom, bool* value) {
    if (!atom) return kBUXStatusWrongType;
    // The answer is gathered here first, so a failing atom returns before *value is written. A
    // null value pointer turns the call into a mere test.
    bool result;
    if (DUVCSymbol* symbol = atom->asSymbol()) {
        if (nameIs(symbol->value(), "yes", "true")) result = true;
        else if (nameIs(symbol->value(), "no", "false")) result = false;
        else return kBUXStatusWrongType;
    } else if (DUVCNumber* number = atom->asNumber()) {
        result = number->bool_();
    } else {
        return kBUXStatusWrongType;
    }
    if (value) *value = result;
    return kBUXStatusOK;
}

BUXCString* DUVFAtomToString(DUVBTerm* term) {
    if (!term) return nullptr;
    if (DUVCSymbol* symbol = term->asSymbol()) return symbol->value();
    if (DUVCString* string = term->asString()) return string->text();
    // Symbols and strings were handled above because their bare text is wanted, not the printed
    // form of the term.
    return term->toString();
}

uint32_t DUVFDecodeListAsFlags(DUVCList* list, const DUVTFlagName* table, uint32_t count) {
    if (!list || !table) return 0;
    uint32_t flags = 0;
    const uint64_t n = list->count();
    for (uint64_t i = 0; i < n; i++) {
        DUVBTerm* term = list->fetchAtIndex(i);
        DUVCSymbol* symbol = term ? term->asSymbol() : nullptr;
        if (!symbol) continue;
        for (uint32_t k = 0; k < count; k++) {
            if (symbol->value()->compareToChars_caseSensitive(table[k].mName, false) == 0) {
                flags |= table[k].mFlag;
                // Ends the table search for this symbol, so if a table held a name twice the
                // earlier entry would win.
                break;
            }
        }
    }
    return flags;
}

// Stricter than what DUVFMakeSymbolFromString lets through: "a*b" fails here because of the star,
// yet the maker keeps the star. "a-1.b" passes; "1a" and the empty string fail.
bool DUVFIsStringASymbol(BUXCString* string) {
    if (!string || string->length() == 0) return false;
    const unsigned char* chars = reinterpret_cast<const unsigned char*>(string->chars());
    if (!isLetter(chars[0])) return false;
    for (uint64_t i = 1; i < string->length(); i++) {
        const unsigned char c = chars[i];
        if (!isLetter(c) && !isDigit(c) && c != '-' && c != '.' && c != '_') return false;
    }
    return true;
}

// Cleans the text byte by byte: "9 lives, ok" starts with a digit and becomes "a9_lives._ok", and
// an empty string becomes "a". Different texts can meet in one symbol, as "a b" and "a_b" both
// give a_b, so the result can't be turned back into the source.
DUVCSymbol* DUVFMakeSymbolFromString(BUXCString* string) {
    if (!string) return nullptr;
    if (DUVFIsStringASymbol(string)) return DUVCSymbol::symbolWithValue(string);
    const uint64_t length = string->length();
    const unsigned char* chars = reinterpret_cast<const unsigned char*>(string->chars());
    const bool prefix = length == 0 || !isLetter(chars[0]);
    const uint64_t size = length + (prefix ? 1 : 0);
    // One byte more than size for the closing NUL.
    char* text = static_cast<char*>(malloc(static_cast<size_t>(size) + 1));
    if (!text) return nullptr;
    uint64_t at = 0;
    if (prefix) text[at++] = 'a';
    for (uint64_t i = 0; i < length; i++) {
        const unsigned char c = chars[i];
        char out;
        if (std::isspace(c)) out = '_';
        else if (c == ',') out = '.';
        else if (isLetter(c) || isDigit(c) || c == '*' || c == '+' || c == '-' || c == '.' || c == '_') out = static_cast<char>(c);
        else out = 'a';
        text[at++] = out;
    }
    text[at] = 0;
    BUXCString* name = BUXCString::alloc();
    // With the free flag set, the new string takes over the malloc'd text without copying it, so
    // text must not be freed here once this succeeds.
    if (!name || !(name = name->initWithCharsNoCopy_freeWhenDone(text, true))) {
        if (!name) free(text);
        return nullptr;
    }
    BUXTRef<BUXCString> hold = BUXTRef<BUXCString>::adopt(name);
    return DUVCSymbol::symbolWithValue(name);
}

float DUVFComputeNextTTL(float ttl, double stamp) {
    // The turn's clock, as the stamps it is measured from are: a reply made in a turn reads the
    // clock once, and a time left handed from level to level does not drift by the gap between the
    // two clocks. A stamp taken after the turn's reading counts as made now.
    const double since = TUJFTurnNowInS() - stamp;
    // With a ttl of 5, a stamp 2 seconds old leaves 3 and one 7 seconds old gives 0. A stamp in
    // the future counts as age 0, so the result doesn't exceed a ttl that is positive.
    const double left = static_cast<double>(ttl) - (since > 0.0 ? since : 0.0);
    return left > 0.0 ? static_cast<float>(left) : 0.0f;
}

// ---------------------------------------------------------------------------------------------
// JSON

YOXBValue* DUVFJSONEncodeValue(DUVBTerm* term) {
    if (!term) return nullptr;
    // Stops the recursion on deep nesting. A nested frame passes two guards, one here and one in
    // DUVFJSONEncodeFrame.
    DUVTTermDepthGuard guard;
    if (!guard.ok()) return nullptr;
    switch (term->ttid()) {
        case kDUVTtidString:
            return YOXCString::stringWithValue(term->asString()->text());
        case kDUVTtidSymbol:
            return YOXCString::stringWithValue(term->asSymbol()->value());
        case kDUVTtidNumber:
            return YOXCNumber::numberWithValue(term->asNumber()->number());
        case kDUVTtidList: {
            DUVCList* list = term->asList();
            YOXCArray* array = YOXCArray::arrayWithCapacity(list->count());
            if (!array) return nullptr;
            for (uint64_t i = 0; i < list->count(); i++) {
                YOXBValue* value = DUVFJSONEncodeValue(list->fetchAtIndex(i));
                // An element without a JSON form is skipped and the later ones move up, so array
                // indices need not match list indices. A failed append drops the whole array
                // instead.
                if (value && array->append(value) != kBUXStatusOK) return nullptr;
            }
            return array;
        }
        case kDUVTtidFrame:
            return DUVFJSONEncodeFrame(term->asFrame());
        default:
            return nullptr;
    }
}

YOXCFrame* DUVFJSONEncodeFrame(DUVCFrame* frame) {
    if (!frame) return nullptr;
    DUVTTermDepthGuard guard;
    if (!guard.ok()) return nullptr;
    YOXCFrame* json = YOXCFrame::frameWithCapacity(frame->count());
    if (!json) return nullptr;
    for (uint64_t i = 0; i < frame->count(); i++) {
        DUVCSymbol* label = nullptr;
        DUVBTerm* value = frame->fetchAtIndex_label(i, &label);
        YOXBValue* encoded = DUVFJSONEncodeValue(value);
        // Leaves out the slot, label included, rather than writing a null for it.
        if (!encoded) continue;
        if (json->store_forLabel(encoded, label->value()) != kBUXStatusOK) return nullptr;
    }
    return json;
}

DUVBTerm* DUVFJSONDecodeValue(YOXBValue* value, uint8_t flags) {
    if (!value) return nullptr;
    DUVTTermDepthGuard guard;
    if (!guard.ok()) return nullptr;
    if (YOXCFrame* frame = value->asFrame()) return DUVFJSONDecodeFrame(frame, flags);
    if (YOXCArray* array = value->asArray()) {
        const uint64_t n = array->count();
        DUVCList* list = DUVCList::listWithCapacity(n);
        if (!list) return nullptr;
        for (uint64_t i = 0; i < n; i++) {
            DUVBTerm* element = DUVFJSONDecodeValue(array->atIndex(i), flags);
            if (!element) return nullptr;
            // Written straight into the term array by index, which is why every element must be
            // present: a missing one has already ended the call above.
            list->terms()->store_atIndex(element, i);
        }
        // Settle finality and depth now that the list is complete; refuse a list too deep.
        if (list->depth() > kDUVTermMaxDepth) return nullptr;
        return list;
    }
    YOXBAtom* atom = value->asAtom();
    if (!atom) return nullptr;
    if (YOXCNumber* number = atom->asNumber()) {
        BUXCNumber* n = number->value();
        // Booleans arrive as numbers too, so the kind is kept: true becomes a boolean number term
        // and not 1.
        switch (n->type()) {
            case kBUXValueTypeBool: return DUVCNumber::numberWithBool(n->bool_());
            case kBUXValueTypeSint: return DUVCNumber::numberWithSint(n->sint());
            case kBUXValueTypeUint: return DUVCNumber::numberWithUint(n->uint());
            case kBUXValueTypeReal: return DUVCNumber::numberWithReal(n->real());
            default: return nullptr;
        }
    }
    if (YOXCString* string = atom->asString()) {
        BUXCString* text = string->value();
        // Tested first, so stringify wins when both flags are set. Without flags "red" becomes a
        // symbol and "red car" a string; with symbolize the latter becomes red_car.
        if (flags & kDUVJSONDecodeStringify) return DUVCString::stringWithValue(text);
        if (DUVFIsStringASymbol(text)) return DUVCSymbol::symbolWithValue(text);
        if (flags & kDUVJSONDecodeSymbolize) return DUVFMakeSymbolFromString(text);
        return DUVCString::stringWithValue(text);
    }
    // Reached by an atom that is neither number nor string.
    return DUVCSymbol::symbolWithValue(BUX_STR("null"));
}

DUVCFrame* DUVFJSONDecodeFrame(YOXCFrame* json, uint8_t flags) {
    if (!json) return nullptr;
    DUVTTermDepthGuard guard;
    if (!guard.ok()) return nullptr;
    const uint64_t n = json->count();
    DUVCFrame* frame = DUVCFrame::frameWithCapacity(n);
    if (!frame) return nullptr;
    for (uint64_t i = 0; i < n; i++) {
        BUXCString* label = nullptr;
        YOXBValue* value = json->fetchAtIndex_label(i, &label);
        DUVBTerm* term = DUVFJSONDecodeValue(value, flags);
        if (!term) return nullptr;
        DUVCSymbol* symbol = DUVFMakeSymbolFromString(label);
        // A label that can't be made into a symbol loses just its slot, while a value that fails
        // above voids the whole frame.
        if (!symbol) continue;
        if (frame->store_forLabel(term, symbol) != kBUXStatusOK) return nullptr;
    }
    return frame;
}
