// Makers of terms, facts and goals, a trip through the binary coder and a way to forge coder
// streams, for the knowledge base and message tests. Everything made here is pooled.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "bux/binary_coder.h"
#include "bux/release_pool.h"
#include "bux/stream.h"
#include "bux/string.h"
#include "reasoning/knowledge/knowledge_base.h"
#include "reasoning/terms/terms.h"

namespace kb {

inline BUXCString* str(const char* text) { return BUXCString::stringWithChars(text); }
inline DUVBTerm* sym(const char* name) { return DUVCSymbol::symbolWithChars(name); }
inline DUVBTerm* text(const char* value) { return DUVCString::stringWithChars(value); }
inline DUVBTerm* num(int64_t value) { return DUVCNumber::numberWithSint(value); }
inline DUVBTerm* unum(uint64_t value) { return DUVCNumber::numberWithUint(value); }
inline DUVBTerm* real(double value) { return DUVCNumber::numberWithReal(value); }
inline DUVBTerm* var(const char* label) { return DUVCVariable::variableWithLabel(str(label)); }
inline DUVBTerm* range(float min, float max) { return DUVCRange::rangeWithValue(DUVTLimit{min, max}); }
inline DUVCList* list(std::initializer_list<DUVBTerm*> terms) {
    std::vector<DUVBTerm*> all(terms);
    return DUVCList::listWithTerms_length(all.data(), all.size());
}
inline DUVBTerm* func(const char* label, std::initializer_list<DUVBTerm*> terms) {
    return DUVCFunc::funcWithLabel_terms(DUVCSymbol::symbolWithChars(label), list(terms));
}
inline DUVBTerm* frame(std::initializer_list<std::pair<const char*, DUVBTerm*>> slots) {
    DUVCFrame* f = DUVCFrame::frameWithCapacity(slots.size() + 1);
    for (const auto& slot : slots) f->store_forString(slot.second, str(slot.first));
    return f;
}

inline DUVCStatement* fact(const char* label, std::initializer_list<DUVBTerm*> terms, float value = 1.0f) {
    return DUVCStatement::statementWithLabel_terms_andValue(str(label), list(terms), value);
}
inline DUVCPredicate* goal(const char* label, std::initializer_list<DUVBTerm*> terms, DUVBTerm* limit = nullptr) {
    return DUVCPredicate::predicateWithLabel_terms_andLimit_andFlags(str(label), list(terms),
                                                                     limit ? limit : DUVFPredicateDefaultLimit(), 0);
}
inline DUVCPredicates* goals(std::initializer_list<DUVCPredicate*> items) {
    DUVCPredicates* body = DUVCPredicates::predicatesWithCapacity(items.size());
    for (DUVCPredicate* item : items) body->deque()->append(item);
    return body;
}
inline DUVCPrototype* rule(std::initializer_list<DUVBTerm*> entry, DUVCPredicates* body, uint8_t flags = 0) {
    return DUVCPrototype::prototypeWithEntryPoint_predicates_andFlags(list(entry), body, flags);
}

// A knowledge holding the facts, labelled and with a source when given one.
inline DUVCKnowledge* knowledge(const char* label, std::initializer_list<DUVCStatement*> facts,
                                const char* source = nullptr) {
    DUVCKnowledge* k = DUVCKnowledge::knowledgeWithLabel(str(label));
    for (DUVCStatement* s : facts) k->statements()->append(s);
    if (source) k->setSource(str(source));
    return k;
}

// The printed form, or "<nothing>".
inline std::string printed(BUXBObject* object) {
    BUXCString* s = object ? object->toString() : nullptr;
    return s ? s->chars() : "<nothing>";
}

// The printed forms of a deque's elements, in order.
inline std::vector<std::string> printedAll(BUXCObjectDeque* deque) {
    std::vector<std::string> all;
    for (uint64_t i = 0; deque && i < deque->count(); ++i) all.push_back(printed(deque->fetchAtIndex(i)));
    return all;
}

// What the base answers for the goal, printed in order.
inline std::vector<std::string> answers(DUVCKnowledgeBase* base, DUVCPredicate* g) {
    BUXCObjectDeque* found = BUXCObjectDeque::dequeWithCapacity(8);
    EXPECT_TRUE(base->collectAllMatchingStatements_with(found, g));
    return printedAll(found);
}

// The bytes the binary coder writes for the object (empty on failure).
inline std::vector<uint8_t> encoded(BUXBObject* object) {
    BUXCMemoryIO* memory = BUXCMemoryIO::memoryWithLength_andBlockSize(0, 256);
    BUXCBinaryEncoder* encoder = BUXCBinaryEncoder::encoder();
    if (!encoder->beginWithTarget(memory)) return {};
    bool written = encoder->encodeObject(object);
    encoder->cease();
    if (!written) return {};
    return std::vector<uint8_t>(memory->bytes(), memory->bytes() + memory->position());
}

inline BUXBObject* decoded(const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return nullptr;
    BUXCMemoryIO* source = BUXCMemoryIO::memoryWithBytes_length(bytes.data(), bytes.size());
    BUXCBinaryDecoder* decoder = BUXCBinaryDecoder::decoder();
    if (!decoder->beginWithSource(source)) return nullptr;
    BUXBObject* read = decoder->decodeObject();
    decoder->cease();
    return read;
}

// The object written by the binary coder and read back, or nothing.
inline BUXBObject* roundTrip(BUXBObject* object) { return decoded(encoded(object)); }

// An object that the binary coder writes under another class's name with the fields its writer
// gives, so a test can hand a decoder a stream no real object would write.
class Forged : public BUXBObject {
    BUX_CLASS(Forged, BUXBObject)

public:
    std::string name;
    std::function<bool(BUXBEncoder*)> writer;

    const char* className() const override { return name.c_str(); }
    bool encodeWithCoder(BUXBEncoder* coder) override { return writer(coder); }

    static Forged* as(const char* name, std::function<bool(BUXBEncoder*)> writer) {
        Forged* forged = BUXFAutorelease(new_());
        forged->name = name;
        forged->writer = std::move(writer);
        return forged;
    }
};

}  // namespace kb
