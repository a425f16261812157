// Small makers of terms and clauses, and a trip through the binary coder, for the clause tests.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "bux/binary_coder.h"
#include "bux/hash.h"
#include "bux/stream.h"
#include "bux/string.h"
#include "reasoning/terms/predicate.h"
#include "reasoning/terms/statement.h"
#include "reasoning/terms/terms.h"

namespace clauses {

inline BUXCString* str(const char* text) { return BUXCString::stringWithChars(text); }
inline DUVBTerm* sym(const char* name) { return DUVCSymbol::symbolWithChars(name); }
inline DUVBTerm* text(const char* value) { return DUVCString::stringWithChars(value); }
inline DUVBTerm* num(int64_t value) { return DUVCNumber::numberWithSint(value); }
inline DUVBTerm* real(double value) { return DUVCNumber::numberWithReal(value); }
inline DUVBTerm* var(const char* label) { return DUVCVariable::variableWithLabel(str(label)); }
inline DUVBTerm* wildcard() { return DUVCVariable::variableAsWildcard(); }
inline DUVCList* list(std::initializer_list<DUVBTerm*> terms) {
    std::vector<DUVBTerm*> all(terms);
    return DUVCList::listWithTerms_length(all.data(), all.size());
}
inline DUVBTerm* func(const char* label, std::initializer_list<DUVBTerm*> terms) {
    return DUVCFunc::funcWithLabel_terms(DUVCSymbol::symbolWithChars(label), list(terms));
}
inline DUVBTerm* range(float min, float max) { return DUVCRange::rangeWithValue(DUVTLimit{min, max}); }
// A frame of (label, value) slots in order.
inline DUVCFrame* frame(std::initializer_list<std::pair<const char*, DUVBTerm*>> slots) {
    DUVCFrame* f = DUVCFrame::frameWithCapacity(slots.size() + 1);
    for (const auto& slot : slots) f->store_forString(slot.second, str(slot.first));
    return f;
}

inline DUVCStatement* fact(const char* label, std::initializer_list<DUVBTerm*> terms, float value = 1.0f,
                           DUVCFrame* ancillary = nullptr) {
    return DUVCStatement::statementWithLabel_terms_andValue_ancillary(str(label), list(terms), value, ancillary);
}

// The same fact made in one block with its term list, as the reader makes the facts of a block.
inline DUVCStatement* factInOneBlock(const char* label, std::initializer_list<DUVBTerm*> terms, float value = 1.0f,
                                     DUVCFrame* ancillary = nullptr) {
    std::vector<DUVBTerm*> all(terms);
    DUVCStatement* s = DUVCStatement::newWithLabel_terms_count_andValue(str(label), all.data(), all.size(), value);
    if (!s) return nullptr;
    if (ancillary)
        for (uint64_t i = 0; i < ancillary->count(); ++i) {
            DUVCSymbol* name = nullptr;
            DUVBTerm* slot = ancillary->fetchAtIndex_label(i, &name);
            s->ancillary()->store_forLabel(slot, name);
        }
    return BUXFAutorelease(s);
}

inline DUVCPredicate* goal(const char* label, std::initializer_list<DUVBTerm*> terms, uint8_t flags = 0,
                           DUVBTerm* limit = nullptr, DUVCFrame* ancillary = nullptr) {
    return DUVCPredicate::predicateWithLabel_terms_andLimit_andFlags_ancillary(
        str(label), list(terms), limit ? limit : DUVFPredicateDefaultLimit(), flags, ancillary);
}

inline DUVCPredicates* goals(std::initializer_list<DUVCPredicate*> items) {
    DUVCPredicates* body = DUVCPredicates::predicatesWithCapacity(items.size());
    for (DUVCPredicate* item : items) body->deque()->append(item);
    return body;
}

// The printed form, or "<nothing>".
inline std::string printed(BUXBObject* object) {
    BUXCString* s = object ? object->toString() : nullptr;
    return s ? s->chars() : "<nothing>";
}

// The object written by the binary coder and read back (pooled), or nothing.
inline BUXBObject* roundTrip(BUXBObject* object) {
    BUXCMemoryIO* memory = BUXCMemoryIO::memoryWithLength_andBlockSize(0, 256);
    BUXCBinaryEncoder* encoder = BUXCBinaryEncoder::encoder();
    if (!encoder->beginWithTarget(memory)) return nullptr;
    bool written = encoder->encodeObject(object);
    encoder->cease();
    if (!written) return nullptr;
    BUXCMemoryIO* source = BUXCMemoryIO::memoryWithBytes_length(memory->bytes(), memory->position());
    BUXCBinaryDecoder* decoder = BUXCBinaryDecoder::decoder();
    if (!decoder->beginWithSource(source)) return nullptr;
    BUXBObject* read = decoder->decodeObject();
    decoder->cease();
    return read;
}

// The MaPrime32 hash of a sequence of feeds made by the callback.
template <class F>
uint32_t hashOfFeeds(F feeds) {
    uint32_t state;
    BUXFHashMaPrime32Init(&state);
    return feeds(&state);
}

}  // namespace clauses

namespace clauses {

// An encoder that writes nothing anywhere and notes every unkeyed call, so that a test reads the
// order and types of the fields a class writes: "object DUVCList", "real32 0.80", "bool 1", ...
// Objects are noted by class, not descended into.
class RecordingEncoder : public BUXBEncoder {
    BUX_CLASS(RecordingEncoder, BUXBEncoder)

public:
    std::vector<std::string> calls;
    // The number of calls that succeed before every later one fails.
    size_t failAfter = SIZE_MAX;

    bool note(const std::string& call) {
        if (calls.size() >= failAfter) return false;
        calls.push_back(call);
        return true;
    }
    bool encodeObject(BUXBObject* object) override {
        return note(std::string("object ") + (object ? object->className() : "null"));
    }
    bool encodeReal32(float value) override;
    bool encodeBool(bool value) override { return note(std::string("bool ") + (value ? "1" : "0")); }
    bool encodeByte(uint8_t value) override { return note("byte " + std::to_string(value)); }
    bool encodeUint64(uint64_t value) override { return note("uint64 " + std::to_string(value)); }
};

// A decoder that hands out a fixed script of unkeyed values, in order. A typed read of a value of
// another type fails without moving on, as the binary decoder's reads do.
class ScriptedDecoder : public BUXBDecoder {
    BUX_CLASS(ScriptedDecoder, BUXBDecoder)

public:
    struct Item {
        char type;  // 'o' object, 'r' real32, 'b' bool, 'y' byte, 'u' uint64
        BUXBObject* object;
        double number;
    };
    std::vector<Item> script;
    size_t next = 0;

    static Item object(BUXBObject* o) { return {'o', o, 0}; }
    static Item real32(float v) { return {'r', nullptr, v}; }
    static Item boolean(bool v) { return {'b', nullptr, v ? 1.0 : 0.0}; }
    static Item byte(uint8_t v) { return {'y', nullptr, double(v)}; }
    static Item uint64(uint64_t v) { return {'u', nullptr, double(v)}; }

    const Item* take(char type) {
        if (next >= script.size() || script[next].type != type) return nullptr;
        return &script[next++];
    }
    using BUXBDecoder::decodeObject;
    using BUXBDecoder::decodeReal32;
    using BUXBDecoder::decodeBool;
    using BUXBDecoder::decodeByte;
    using BUXBDecoder::decodeUint64;
    BUXBObject* decodeObject() override {
        const Item* item = take('o');
        return item ? item->object : nullptr;
    }
    bool decodeReal32(float* value) override {
        const Item* item = take('r');
        if (item) *value = float(item->number);
        return item;
    }
    bool decodeBool(bool* value) override {
        const Item* item = take('b');
        if (item) *value = item->number != 0;
        return item;
    }
    bool decodeByte(uint8_t* value) override {
        const Item* item = take('y');
        if (item) *value = uint8_t(item->number);
        return item;
    }
    bool decodeUint64(uint64_t* value) override {
        const Item* item = take('u');
        if (item) *value = uint64_t(item->number);
        return item;
    }

    static ScriptedDecoder* with(std::initializer_list<Item> items) {
        ScriptedDecoder* decoder = BUXFAutorelease(new_());
        decoder->script = items;
        return decoder;
    }
};

}  // namespace clauses
