// Binary coder forms of the numeric types (see coder_forms.h).
#include "numeric/coder_forms.h"

#include <bit>

static_assert(std::endian::native == std::endian::little, "the stored forms are the records' little-endian bytes");

namespace {

// "_<key>.type", the key of a keyed value's tag; nothing for a missing key.
BUXCString* typeKeyOf(BUXCString* key) {
    if (!key) {
        return nullptr;
    }
    return BUXCString::stringWithFormat("_%s.type", key->chars());
}

}  // namespace

template <typename T>
bool ZEPFCoderEncode(BUXBEncoder* coder, const T& value) {
    if (!coder->encodeByte(ZEPTNumericForm<T>::kTag)) {
        return false;
    }
    return coder->encodeBuffer_length(&value, sizeof(T));
}

template <typename T>
bool ZEPFCoderEncodeForKey(BUXBEncoder* coder, const T& value, BUXCString* key) {
    BUXCString* typeKey = typeKeyOf(key);
    if (!typeKey || !coder->encodeByte_forKey(ZEPTNumericForm<T>::kTag, typeKey)) {
        return false;
    }
    return coder->encodeBuffer_length_forKey(&value, sizeof(T), key);
}

// The record is read straight into out: after a wrong tag out is untouched, but a short buffer
// may have overwritten its first bytes.
template <typename T>
bool ZEPFCoderDecode(BUXBDecoder* coder, T& out) {
    if (coder->decodeByte() != ZEPTNumericForm<T>::kTag) {
        return false;
    }
    return coder->decodeBuffer_length(&out, sizeof(T)) == sizeof(T);
}

template <typename T>
bool ZEPFCoderDecodeForKey(BUXBDecoder* coder, T& out, BUXCString* key) {
    BUXCString* typeKey = typeKeyOf(key);
    if (!typeKey || coder->decodeByteForKey(typeKey) != ZEPTNumericForm<T>::kTag) {
        return false;
    }
    return coder->decodeBuffer_length_forKey(&out, sizeof(T), key) == sizeof(T);
}

#define ZEP_INSTANTIATE_CODER_FORMS(Type, Word, word)                                   \
    template bool ZEPFCoderEncode<Type>(BUXBEncoder*, const Type&);                     \
    template bool ZEPFCoderEncodeForKey<Type>(BUXBEncoder*, const Type&, BUXCString*); \
    template bool ZEPFCoderDecode<Type>(BUXBDecoder*, Type&);                           \
    template bool ZEPFCoderDecodeForKey<Type>(BUXBDecoder*, Type&, BUXCString*);
ZEP_FOR_EACH_NUMERIC_FORM(ZEP_INSTANTIATE_CODER_FORMS)
#undef ZEP_INSTANTIATE_CODER_FORMS
