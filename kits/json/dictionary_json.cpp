/*
 * Converts a dictionary to and from a JSON frame in which each entry becomes a member frame with a
 * "type" name and its "data", next to a "_tag" number for the dictionary's tag. Nested
 * dictionaries recurse in both directions, and other objects pass through the JSON object encoder
 * and decoder. The file functions add the reader and writer around the same conversion. The init
 * functions take over an allocated dictionary and release it when they fail.
 */
#include "json/dictionary_json.h"

#include <strings.h>

#include "bux/code.h"
#include "bux/toolbox.h"
#include "json/decoder.h"
#include "json/encoder.h"
#include "json/reader.h"
#include "json/writer.h"

namespace {

// Compares the class name itself, so a subclass does not match and is not written in the plain
// form of its base class.
bool IsExactly(BUXBObject* object, const char* className) { return strcmp(object->className(), className) == 0; }

bool EncodeValue(BUXCDictionary* dictionary, BUXCString* key, YOXCFrame* member);

// A tag of 3 and a signed entry "n" of -5 give {"_tag": 3, "n": {"type": "sint", "data": -5}}. The
// first failure stops the loop and leaves the frame partly filled; callers drop it then.
bool EncodeInto(BUXCDictionary* dictionary, YOXCFrame* frame) {
    if (frame->storeUint_forLabel(dictionary->tag(), BUX_STR("_tag")) != kBUXStatusOK) return false;
    uint64_t n = dictionary->count();
    for (uint64_t i = 0; i < n; ++i) {
        BUXCString* key = dictionary->keyAtIndex(i);
        YOXCFrame* member = YOXCFrame::frameWithCapacity(2);
        if (!key || !member || !EncodeValue(dictionary, key, member) || frame->store_forLabel(member, key) != kBUXStatusOK)
            return false;
    }
    return true;
}

bool StoreType(YOXCFrame* member, BUXCString* type) {
    return member->storeString_forLabel(type, BUX_STR("type")) == kBUXStatusOK;
}

// The stored type decides both the "type" name and the getter used. These names must stay in step
// with the ones `DecodeEntry` compares.
bool EncodeValue(BUXCDictionary* dictionary, BUXCString* key, YOXCFrame* member) {
    uint32_t type = 0;
    if (!dictionary->contains_type(key, &type)) return false;
    BUXCString* data = BUX_STR("data");
    switch (type) {
    case kBUXTypedBool:
        return StoreType(member, BUX_STR("bool")) &&
               member->storeBool_forLabel(dictionary->boolForKey(key), data) == kBUXStatusOK;
    case kBUXTypedSint:
        return StoreType(member, BUX_STR("sint")) &&
               member->storeSint_forLabel(dictionary->sintForKey(key), data) == kBUXStatusOK;
    case kBUXTypedUint:
        return StoreType(member, BUX_STR("uint")) &&
               member->storeUint_forLabel(dictionary->uintForKey(key), data) == kBUXStatusOK;
    case kBUXTypedReal:
        return StoreType(member, BUX_STR("real")) &&
               member->storeReal_forLabel(dictionary->realForKey(key), data) == kBUXStatusOK;
    case kBUXTypedCode: {
        BUXTCode code = dictionary->codeForKey(key);
        // The three parts go into a frame of their own under "data"; decoding requires all of
        // them.
        YOXCFrame* frame = YOXCFrame::frameWithCapacity(3);
        return frame && StoreType(member, BUX_STR("code")) &&
               frame->storeUint_forLabel(code.mUid, BUX_STR("uid")) == kBUXStatusOK &&
               frame->storeUint_forLabel(code.mTag, BUX_STR("tag")) == kBUXStatusOK &&
               frame->storeUint_forLabel(code.mCtx, BUX_STR("ctx")) == kBUXStatusOK &&
               member->store_forLabel(frame, data) == kBUXStatusOK;
    }
    case kBUXTypedObject: {
        BUXBObject* object = dictionary->objectForKey(key);
        if (!object) return true;
        // Strings and dictionaries are tested before BUXPEncodable, so they get their readable
        // forms even if their classes adopt it.
        if (IsExactly(object, "BUXCString"))
            return StoreType(member, BUX_STR("string")) &&
                   member->storeString_forLabel(static_cast<BUXCString*>(object), data) == kBUXStatusOK;
        if (IsExactly(object, "BUXCDictionary")) {
            BUXCDictionary* nested = static_cast<BUXCDictionary*>(object);
            // One place more than the entries, for "_tag": 4 entries ask for 5.
            YOXCFrame* frame = YOXCFrame::frameWithCapacity(nested->count() + 1);
            return frame && StoreType(member, BUX_STR("dictionary")) && EncodeInto(nested, frame) &&
                   member->store_forLabel(frame, data) == kBUXStatusOK;
        }
        if (object->conformsToProtocol(&BUXPEncodable)) {
            YOXCFrame* frame = YOXCFrame::frameWithCapacity(3);
            // The object's frame is completed before it is stored under "data", so a failed
            // encoding adds no half-written object to the member.
            YOXCEncoder* encoder = YOXCEncoder::encoder();
            return frame && encoder && StoreType(member, BUX_STR("object")) &&
                   encoder->encodeObject_intoFrame(object, frame) &&
                   member->store_forLabel(frame, data) == kBUXStatusOK;
        }
        return true;  // no coding: an empty member frame
    }
    default:
        return true;  // raw pointers: an empty member frame
    }
}

// Rebuilds one entry and stores it under its label. The "data" must be of the kind "type" names; a
// false result ends the whole decode in `decodeJSON`.
bool DecodeEntry(BUXCDictionary* dictionary, BUXCString* label, YOXCFrame* member) {
    BUXCString* type = nullptr;
    if (member->fetchString_forLabel(&type, BUX_STR("type")) != kBUXStatusOK) return false;
    const char* name = type->chars();
    BUXCString* data = BUX_STR("data");
    // Letter case is ignored, so "Sint" and "sint" are the same type.
    auto is = [name](const char* n) { return strcasecmp(name, n) == 0; };
    if (is("bool")) {
        bool v;
        // The fetch must stay left of the store: `v` is unset until the fetch succeeds, and the &&
        // keeps it from being read before that. The number cases below rely on the same order.
        return member->fetchBool_forLabel(&v, data) == kBUXStatusOK && dictionary->storeBool_forKey(v, label) == kBUXStatusOK;
    }
    if (is("sint")) {
        int64_t v;
        return member->fetchSint_forLabel(&v, data) == kBUXStatusOK && dictionary->storeSint_forKey(v, label) == kBUXStatusOK;
    }
    if (is("uint")) {
        uint64_t v;
        return member->fetchUint_forLabel(&v, data) == kBUXStatusOK && dictionary->storeUint_forKey(v, label) == kBUXStatusOK;
    }
    if (is("real")) {
        double v;
        return member->fetchReal_forLabel(&v, data) == kBUXStatusOK && dictionary->storeReal_forKey(v, label) == kBUXStatusOK;
    }
    if (is("string")) {
        BUXCString* v = nullptr;
        return member->fetchString_forLabel(&v, data) == kBUXStatusOK &&
               dictionary->storeObject_forKey(v, label) == kBUXStatusOK;
    }
    // The types handled above keep plain values in "data"; those below need a frame, so the check
    // is made once for them all.
    YOXBValue* value = member->fetchForLabel(data);
    YOXCFrame* frame = value ? value->asFrame() : nullptr;
    if (!frame) return false;
    if (is("dictionary")) {
        // Recurses through `initFromFrame` and `decodeJSON`, so one bad entry deep inside makes
        // the outer entry fail as well.
        BUXCDictionary* nested = BUXCDictionaryJSON::dictionaryFromFrame(frame);
        return nested && dictionary->storeObject_forKey(nested, label) == kBUXStatusOK;
    }
    if (is("object")) {
        // A new decoder serves each object, and it yields nothing unless the named class adopts
        // BUXPEncodable.
        YOXCDecoder* decoder = YOXCDecoder::decoder();
        BUXBObject* object = decoder ? decoder->decodeObjectFromFrame(frame) : nullptr;
        return object && dictionary->storeObject_forKey(object, label) == kBUXStatusOK;
    }
    if (is("code")) {
        uint64_t uid, tag, ctx;
        if (frame->fetchUint_forLabel(&uid, BUX_STR("uid")) != kBUXStatusOK ||
            frame->fetchUint_forLabel(&tag, BUX_STR("tag")) != kBUXStatusOK ||
            frame->fetchUint_forLabel(&ctx, BUX_STR("ctx")) != kBUXStatusOK)
            return false;
        BUXTCode code = BUXTCode::make(uint32_t(uid), uint32_t(tag), uint32_t(ctx));
        return dictionary->storeCode_forKey(code, label) == kBUXStatusOK;
    }
    // Reached when the type name is unknown.
    return false;
}

}  // namespace

// Returns a complete frame or nothing; a partly filled one is not handed out.
YOXCFrame* BUXCDictionaryJSON::encodeJSON(BUXCDictionary* dictionary) {
    if (!dictionary) return nullptr;
    YOXCFrame* frame = YOXCFrame::frameWithCapacity(dictionary->count() + 1);
    return frame && EncodeInto(dictionary, frame) ? frame : nullptr;
}

// Adds to what the dictionary already holds, so a caller wanting a replacement clears it first. It
// stops at the first bad member, and entries stored before that remain.
bool BUXCDictionaryJSON::decodeJSON(BUXCDictionary* dictionary, YOXCFrame* frame) {
    if (!dictionary || !frame) return false;
    uint64_t n = frame->count();
    for (uint64_t i = 0; i < n; ++i) {
        BUXCString* label = nullptr;
        YOXBValue* value = frame->fetchAtIndex_label(i, &label);
        // A frame is an entry, and a bare atom can only be the tag. In {"_tag": 3, "n": 5} the 3
        // becomes the tag, but the 5 makes the decode fail, as entries need their type frame.
        if (YOXCFrame* member = value->asFrame()) {
            if (!DecodeEntry(dictionary, label, member)) return false;
        } else if (YOXBAtom* atom = value->asAtom()) {
            YOXCNumber* number = atom->asNumber();
            if (strcasecmp(label->chars(), "_tag") != 0 || !number) return false;
            dictionary->setTag(number->value()->uint());
        } else {
            return false;
        }
    }
    return true;
}

// Encoding finishes before the writer is given the path, so a dictionary that cannot be encoded
// leaves an existing file untouched.
bool BUXCDictionaryJSON::saveIntoJSON(BUXCDictionary* dictionary, BUXCString* path) {
    YOXCFrame* frame = encodeJSON(dictionary);
    YOXCWriter* writer = YOXCWriter::writer();
    return frame && writer && path && writer->write_intoPath(frame, path);
}

bool BUXCDictionaryJSON::loadFromJSON(BUXCDictionary* dictionary, BUXCString* path) {
    YOXCReader* reader = YOXCReader::reader();
    YOXCFrame* frame = reader && path ? reader->readFromPath(path) : nullptr;
    if (!dictionary || !frame) return false;
    // Clearing waits until the file has been read, so a missing or unreadable file leaves the old
    // contents. A bad entry is met only after this point, when they are gone.
    dictionary->clear();
    return decodeJSON(dictionary, frame);
}

// Expects a dictionary fresh from `alloc` and consumes its reference. After a null result the
// caller must not use or release the pointer it passed.
BUXCDictionary* BUXCDictionaryJSON::initFromFrame(BUXCDictionary* dictionary, YOXCFrame* frame) {
    if (!dictionary) return nullptr;
    if (!frame) {
        dictionary->release();
        return nullptr;
    }
    // The frame's count includes "_tag", so it is enough room for all entries. A null result here
    // is passed on without another release.
    dictionary = dictionary->initWithCapacity(frame->count());
    if (dictionary && !decodeJSON(dictionary, frame)) {
        dictionary->release();
        return nullptr;
    }
    return dictionary;
}

BUXCDictionary* BUXCDictionaryJSON::initFromJSON(BUXCDictionary* dictionary, BUXCString* path) {
    if (!dictionary) return nullptr;
    YOXCFrame* frame = nullptr;
    if (path && BUXFDoesFilePathExists(path->chars())) {
        YOXCReader* reader = YOXCReader::reader();
        frame = reader ? reader->readFromPath(path) : nullptr;
    }
    // A missing path, a missing file and a failed read all arrive here as a null frame, which
    // makes `initFromFrame` release the dictionary.
    return initFromFrame(dictionary, frame);
}

BUXCDictionary* BUXCDictionaryJSON::dictionaryFromJSON(BUXCString* path) {
    return BUXFAutorelease(initFromJSON(BUXCDictionary::alloc(), path));
}

// The reference goes to the release pool, so a caller that keeps the dictionary must retain it.
BUXCDictionary* BUXCDictionaryJSON::dictionaryFromFrame(YOXCFrame* frame) {
    return BUXFAutorelease(initFromFrame(BUXCDictionary::alloc(), frame));
}

bool YOXFSaveIntoJSON(BUXCDictionary* dictionary, BUXCString* path) {
    return BUXCDictionaryJSON::saveIntoJSON(dictionary, path);
}

// Replaces the dictionary's contents and does not merge, because `loadFromJSON` clears before
// decoding.
bool YOXFLoadFromJSON(BUXCDictionary* dictionary, BUXCString* path) {
    return BUXCDictionaryJSON::loadFromJSON(dictionary, path);
}
