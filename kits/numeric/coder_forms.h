// Binary coder forms of the numeric types, written only through the byte and buffer operations
// of the abstract coders, so they work with every concrete coder (binary and JSON object coders).
//
// A value is a one-byte type tag followed by the record's raw bytes (native floats in field
// order). Unkeyed: the tag as an unkeyed byte, then the bytes as an unkeyed buffer. Keyed under
// K: the tag under the type key "_K.type", the bytes under K. Reading checks the tag and that
// exactly the type's size of bytes was read; a failed read gives the type's empty value (zero;
// the identity for quaternions and matrices and for an oriented box's orientation), or the
// default for the forms that take one.
//
// C++ classes are closed, so the operations this kit adds to the coders are static members of
// BUXBEncoderNumeric and BUXBDecoderNumeric taking the coder first:
//   encodeVector3(coder, v), encodeVector3_forKey(coder, v, key),
//   decodeVector3(coder, out) -> bool, decodeVector3(coder) -> value,
//   decodeVector3WithDefault(coder, dflt), decodeVector3_forKey(coder, out, key) -> bool,
//   decodeVector3ForKey(coder, key), decodeVector3WithDefault_forKey(coder, dflt, key),
// and likewise for every type word of forms.h.
#pragma once

#include "bux/coder.h"
#include "bux/string.h"
#include "numeric/forms.h"

// The shared bodies, one per form, for every numeric type.
template <typename T>
bool ZEPFCoderEncode(BUXBEncoder* coder, const T& value);
template <typename T>
bool ZEPFCoderEncodeForKey(BUXBEncoder* coder, const T& value, BUXCString* key);
template <typename T>
bool ZEPFCoderDecode(BUXBDecoder* coder, T& out);
template <typename T>
bool ZEPFCoderDecodeForKey(BUXBDecoder* coder, T& out, BUXCString* key);

class BUXBEncoderNumeric {
public:
#define ZEP_ENCODER_FORMS(Type, Word, word)                                                                      \
    static bool encode##Word(BUXBEncoder* coder, const Type& value) { return ZEPFCoderEncode(coder, value); } \
    static bool encode##Word##_forKey(BUXBEncoder* coder, const Type& value, BUXCString* key) {                \
        return ZEPFCoderEncodeForKey(coder, value, key);                                                      \
    }
    ZEP_FOR_EACH_NUMERIC_FORM(ZEP_ENCODER_FORMS)
#undef ZEP_ENCODER_FORMS
};

class BUXBDecoderNumeric {
public:
#define ZEP_DECODER_FORMS(Type, Word, word)                                                                   \
    static bool decode##Word(BUXBDecoder* coder, Type& out) { return ZEPFCoderDecode(coder, out); }        \
    static Type decode##Word(BUXBDecoder* coder) { return decode##Word##WithDefault(coder, ZEPTNumericForm<Type>::empty()); } \
    static Type decode##Word##WithDefault(BUXBDecoder* coder, const Type& value) {                         \
        Type out{};                                                                                        \
        return ZEPFCoderDecode(coder, out) ? out : value;                                                  \
    }                                                                                                      \
    static bool decode##Word##_forKey(BUXBDecoder* coder, Type& out, BUXCString* key) {                    \
        return ZEPFCoderDecodeForKey(coder, out, key);                                                     \
    }                                                                                                      \
    static Type decode##Word##ForKey(BUXBDecoder* coder, BUXCString* key) {                                \
        return decode##Word##WithDefault_forKey(coder, ZEPTNumericForm<Type>::empty(), key);               \
    }                                                                                                      \
    static Type decode##Word##WithDefault_forKey(BUXBDecoder* coder, const Type& value, BUXCString* key) { \
        Type out{};                                                                                        \
        return ZEPFCoderDecodeForKey(coder, out, key) ? out : value;                                       \
    }
    ZEP_FOR_EACH_NUMERIC_FORM(ZEP_DECODER_FORMS)
#undef ZEP_DECODER_FORMS
};
