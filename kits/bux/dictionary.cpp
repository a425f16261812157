/*
 * Builds, copies and codes dictionaries over the entry table iEntries, and reads and writes them
 * as text lines. Loading goes from a stream through loadLine, which cuts a line at its first
 * equals sign, to storeValue, which picks the type from the value's delimiters or last letter and
 * calls the matching store method. Saving walks iEntries in order and prints the same delimiters
 * and letters, so the two directions must change together. Objects other than strings and GUIDs
 * travel as a binary coder stream in Base64. The path functions open and close the file around the
 * open-file functions, which leave it open.
 */
#include "bux/dictionary.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "bux/binary_coder.h"
#include "bux/coder.h"
#include "bux/stream.h"
#include "bux/string.h"
#include "bux/toolbox.h"
#include "bux/user_file.h"
#include "bux/values.h"

// Being encodable lets a dictionary held as a value in another one be saved through the Base64
// form.
BUX_IMPLEMENT_CLASS(BUXCDictionary, &BUXPCopyable, &BUXPEncodable);

// A failed initialiser releases the object itself, so callers must go on with the returned pointer
// and not the one they called it on. A capacity of 0 passes the test below, which is how init()
// makes an empty dictionary.
BUXCDictionary* BUXCDictionary::initWithCapacity(uint64_t capacity) {
    if (!super::init()) return nullptr;
    if (iEntries.addToPool(capacity) < capacity) {
        release();
        return nullptr;
    }
    return this;
}

BUXCDictionary* BUXCDictionary::initWithCopy_deep(BUXBObject* source, bool deep) {
    if (!source || !source->isSubclassOfClass(staticClass())) {
        release();
        return nullptr;
    }
    BUXCDictionary* from = static_cast<BUXCDictionary*>(source);
    // initWithCapacity has already released this object when it fails; a release here would be one
    // too many.
    if (!initWithCapacity(from->capacity())) return nullptr;
    if (!iEntries.copyFrom(from->iEntries, deep)) {
        release();
        return nullptr;
    }
    return this;
}

BUXCDictionary* BUXCDictionary::deepCopy() {
    BUXCDictionary* copied = alloc();
    return copied ? BUXFAutorelease(copied->initWithCopy_deep(this, true)) : nullptr;
}

BUXCDictionary* BUXCDictionary::copy() {
    BUXCDictionary* copied = alloc();
    return copied ? BUXFAutorelease(copied->initWithCopy_deep(this, false)) : nullptr;
}

bool BUXCDictionary::encodeWithCoder(BUXBEncoder* coder) {
    return iEntries.encodeWithCoder(coder, true);
}

BUXCDictionary* BUXCDictionary::initWithCoder(BUXBDecoder* coder) {
    if (!super::init()) return nullptr;
    if (!iEntries.decodeWithCoder(coder, true)) {
        release();
        return nullptr;
    }
    return this;
}

BUXCDictionary* BUXCDictionary::dictionaryWithCapacity(uint64_t capacity) {
    BUXCDictionary* dictionary = alloc();
    return dictionary ? BUXFAutorelease(dictionary->initWithCapacity(capacity)) : nullptr;
}

// A load that stops halfway yields nothing here, although loadFromFile itself keeps the entries
// read so far. The dictionary is already autoreleased, so the early return needs no release.
BUXCDictionary* BUXCDictionary::dictionaryFromFile(BUXCString* path) {
    BUXCDictionary* dictionary = dictionaryWithCapacity(16);
    if (!dictionary || !dictionary->loadFromFile(path)) return nullptr;
    return dictionary;
}

// ---------------------------------------------------------------------------------------------
// Text file

namespace {

// fgets fills at most 511 characters, exactly a key of 255, the equals sign and a value of 255.
// The newline of such a line then arrives as a piece of its own and is skipped for want of an
// equals sign. A longer line is likewise handled piece by piece, each as if it were a line.
constexpr size_t kLineBuffer = 512;
constexpr size_t kMaxKeyLength = 255;
constexpr size_t kMaxValueLength = 255;

// The object as a binary coder stream in Base64, or nothing.
BUXCString* base64StreamOf(BUXBObject* object) {
    BUXCMemoryIO* memory = BUXCMemoryIO::memoryWithLength_andBlockSize(128, 128);
    if (!memory) return nullptr;
    BUXCBinaryEncoder* encoder = BUXCBinaryEncoder::alloc();
    if (!encoder || !(encoder = encoder->init())) return nullptr;
    bool ok = encoder->beginWithTarget(memory) && encoder->encodeObject(object);
    // cease() stands first so that it runs even after encoding has failed; with the operands
    // swapped, && would pass over it.
    ok = encoder->cease() && ok;
    encoder->release();
    if (!ok) return nullptr;
    // The length is the position reached by writing, not the size of the buffer, which starts at
    // 128 bytes whatever the object needs.
    return BUXFBase64EncodeIntoString(memory->bytes(), memory->position());
}

// The object of a Base64 binary coder stream, or nothing.
BUXBObject* objectOfBase64Stream(const char* text) {
    BUXCData* data = BUXFBase64DecodeFromChars(text);
    if (!data) return nullptr;
    BUXCMemoryIO* memory = BUXCMemoryIO::memoryWithBytesNoCopy_length(data->bytes(), data->length());
    BUXCBinaryDecoder* decoder = BUXCBinaryDecoder::decoder();
    if (!memory || !decoder || !decoder->beginWithSource(memory)) return nullptr;
    // The object alone tells success: nothing decoded is returned as null, after the decoder has
    // been ended, and the caller then skips the line.
    BUXBObject* object = decoder->decodeObject();
    decoder->cease();
    return object;
}

// Strips leading and trailing spaces in place, unless the text is made only of spaces.
char* trimSpaces(char* text) {
    // The result points into the caller's buffer and lives no longer than it. Tabs and carriage
    // returns are not stripped. Text made only of spaces comes back unchanged, so it is not empty
    // to loadLine, but storeValue finds no known last letter in it and skips it.
    size_t length = std::strlen(text);
    size_t start = 0;
    while (start < length && text[start] == ' ') ++start;
    if (start == length) return text;
    size_t end = length;
    while (end > start && text[end - 1] == ' ') --end;
    text[end] = '\0';
    return text + start;
}

// Number conversions with the C library's scanning rules: leading white space, an optional
// sign, the digits; false when no digit matched. Out-of-range values saturate as strto* do.
bool scanUnsigned(const char* text, int base, uint64_t* out) {
    char* end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text, &end, base);
    // Where scanning stopped is not compared with the end of the text, which is what lets the type
    // letter stay in place: "7u" stops at u and gives 7, "ffx" in base 16 stops at x and gives
    // 255.
    if (end == text) return false;
    *out = value;
    return true;
}

bool scanSigned(const char* text, int64_t* out) {
    char* end = nullptr;
    long long value = std::strtoll(text, &end, 10);
    if (end == text) return false;
    *out = value;
    return true;
}

bool scanReal(const char* text, double* out) {
    char* end = nullptr;
    // strtod also reads the words for infinity and not-a-number, so an infinity saved as "inff"
    // comes back as one.
    double value = std::strtod(text, &end);
    if (end == text) return false;
    *out = value;
    return true;
}

// "uid.tag.context": true when at least the first number matched; the others default to 0.
bool scanCode(const char* text, BUXTCode* out) {
    // "1.2.3c" fills the three parts and stops at c. "7c" gives 7, 0, 0, and "1.c" gives 1, 0, 0,
    // because a dot with no number after it ends the scan without undoing what matched.
    uint32_t parts[3] = {0, 0, 0};
    const char* cursor = text;
    int matched = 0;
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (*cursor != '.') break;
            ++cursor;
        }
        char* end = nullptr;
        unsigned long value = std::strtoul(cursor, &end, 10);
        if (end == cursor) break;
        parts[i] = static_cast<uint32_t>(value);
        ++matched;
        cursor = end;
    }
    if (matched == 0) return false;
    *out = BUXTCode{};
    out->mUid = parts[0];
    out->mTag = parts[1];
    out->mCtx = parts[2];
    return true;
}

// kSkipped stores nothing but lets the load go on, so comments and unrecognised values do no harm
// to the lines after them.
enum class LineResult { kStored, kSkipped, kRefused };

// Classifies one value (trimmed, not empty) and stores it under the key.
LineResult storeValue(BUXCDictionary* dictionary, BUXCString* key, char* value) {
    size_t length = std::strlen(value);
    char first = value[0];
    // Relies on the caller having turned away empty values; with length 0 this would read before
    // the buffer.
    char last = value[length - 1];
    uint32_t status = kBUXStatusOK;
    // Compared as whole words before the letters are looked at, since "yes" ends in s and would
    // otherwise be tried as a signed number.
    if (std::strcmp(value, "yes") == 0 || std::strcmp(value, "no") == 0) {
        status = dictionary->storeBool_forKey(value[0] == 'y', key);
    } else if (length >= 2 && first == '"' && last == '"') {
        // The length test keeps a lone quote from serving as both ends. Just the outer pair is
        // removed, so quotes inside the text are kept, matching the unescaped writing.
        value[length - 1] = '\0';
        BUXCString* string = BUXCString::stringWithChars(value + 1);
        if (!string) return LineResult::kRefused;
        status = dictionary->storeObject_forKey(string, key);
    } else if (length >= 2 && first == '{' && last == '}') {
        value[length - 1] = '\0';
        status = dictionary->storeObject_forKey(BUXCGuid::guidFromChars(value + 1), key);
    } else if (length >= 2 && first == '[' && last == ']') {
        value[length - 1] = '\0';
        BUXBObject* object = objectOfBase64Stream(value + 1);
        if (!object) return LineResult::kSkipped;
        status = dictionary->storeObject_forKey(object, key);
    } else {
        bool matched = false;
        // The last letter decides the type, so a bare "12" is skipped, and "1f" is the real 1.0,
        // not hexadecimal. Characters between the number and that letter are ignored.
        switch (last) {
            case 'u':
            case 'x': {
                uint64_t number = 0;
                matched = scanUnsigned(value, last == 'x' ? 16 : 10, &number);
                if (matched) status = dictionary->storeUint_forKey(number, key);
                break;
            }
            case 's': {
                int64_t number = 0;
                matched = scanSigned(value, &number);
                if (matched) status = dictionary->storeSint_forKey(number, key);
                break;
            }
            case 'f': {
                double number = 0.0;
                matched = scanReal(value, &number);
                if (matched) status = dictionary->storeReal_forKey(number, key);
                break;
            }
            case 'c': {
                BUXTCode code;
                matched = scanCode(value, &code);
                if (matched) status = dictionary->storeCode_forKey(code, key);
                break;
            }
            default:
                break;
        }
        if (!matched) return LineResult::kSkipped;
    }
    return status == kBUXStatusOK ? LineResult::kStored : LineResult::kRefused;
}

// Handles one line (a piece of at most 511 characters). kRefused ends the load with false.
LineResult loadLine(BUXCDictionary* dictionary, char* line) {
    // The semicolon counts only in the first column; after a leading space it becomes part of the
    // key.
    if (line[0] == ';') return LineResult::kSkipped;
    // The first equals sign splits the line, so a value may contain more of them but a key cannot.
    char* equals = std::strchr(line, '=');
    if (!equals) return LineResult::kSkipped;
    // Measured before the equals sign is overwritten; afterwards strlen would stop at the key and
    // the newline would stay on the value.
    size_t length = std::strlen(line);
    if (length > 0 && line[length - 1] == '\n') line[--length] = '\0';
    *equals = '\0';
    char* key = line;
    char* value = equals + 1;
    // Checked before trimming, so padding and delimiters count: after "= " a quoted string has
    // room for 252 characters, as the space and two quotes take 3 of the 255.
    if (std::strlen(key) > kMaxKeyLength || std::strlen(value) > kMaxValueLength) return LineResult::kRefused;
    key = trimSpaces(key);
    value = trimSpaces(value);
    if (value[0] == '\0') return LineResult::kSkipped;
    BUXCString* keyString = BUXCString::stringWithChars(key);
    if (!keyString) return LineResult::kRefused;
    return storeValue(dictionary, keyString, value);
}

}  // namespace

bool BUXCDictionary::loadFromOpenFile(FILE* file) {
    if (!file) return false;
    char line[kLineBuffer];
    while (std::fgets(line, sizeof line, file)) {
        // A NUL read from the file ends the line there.
        if (loadLine(this, line) == LineResult::kRefused) return false;
    }
    return true;
}

bool BUXCDictionary::loadFromFile(BUXCString* path) {
    if (!path) return false;
    // Only a regular file: a FIFO would block, a device never end.
    FILE* file = BUXFOpenRegularStream(path->chars(), nullptr);
    if (!file) return false;
    bool ok = loadFromOpenFile(file);
    // fgets returns null both at the end of the file and on a read error, so the reader's true is
    // not enough; the stream's error flag tells them apart.
    if (std::ferror(file)) ok = false;
    if (std::fclose(file) != 0) ok = false;
    return ok;
}

bool BUXCDictionary::saveIntoFile(BUXCString* path) {
    if (!path) return false;
    // Written beside the file and put in its place once whole; only a regular file is replaced.
    BUXTFileReplacement replacement;
    if (!replacement.begin(path->chars())) return false;
    // A write the file refused (a full disk) is a failure too, found by the commit.
    return saveIntoOpenFile(replacement.file()) && replacement.commit();
}

bool BUXCDictionary::saveIntoOpenFile(FILE* file) {
    if (!file) return false;
    bool ok = true;
    // A break inside the switch leaves just the switch; it is ok turning false that ends the walk
    // at the first object without text.
    for (BUXTTypedNode* node = iEntries.first(); node && ok; node = BUXTTypedTable::next(node)) {
        const char* key = static_cast<BUXCString*>(node->mKey)->chars();
        const BUXTTypedValue& v = node->mValue;
        switch (node->mType) {
            case kBUXTypedBool:
                std::fprintf(file, "%s = %s\n", key, v.mBool ? "yes" : "no");
                break;
            case kBUXTypedSint:
                std::fprintf(file, "%s = %llds\n", key, static_cast<long long>(v.mSint));
                break;
            case kBUXTypedUint:
                std::fprintf(file, "%s = %lluu\n", key, static_cast<unsigned long long>(v.mUint));
                break;
            case kBUXTypedReal:
                // Six decimals are written, so a real is rounded on its way through the file:
                // 0.00000012 is saved as 0.000000f.
                std::fprintf(file, "%s = %lff\n", key, v.mReal);
                break;
            case kBUXTypedCode:
                std::fprintf(file, "%s = %u.%u.%uc\n", key, static_cast<unsigned>(v.mCode.mUid),
                             static_cast<unsigned>(v.mCode.mTag), static_cast<unsigned>(v.mCode.mCtx));
                break;
            case kBUXTypedObject: {
                BUXBObject* object = v.mObject;
                if (!object) break;
                // Strings and GUIDs are tested before the general encodable case so that they get
                // their readable forms even if they conform to that protocol too. An object
                // matching none of the three is left out without failing the save.
                if (object->isSubclassOfClass(BUXCString::staticClass())) {
                    std::fprintf(file, "%s = \"%s\"\n", key, static_cast<BUXCString*>(object)->chars());
                } else if (object->isSubclassOfClass(BUXCGuid::staticClass())) {
                    BUXCString* text = object->toString();
                    if (!text) {
                        ok = false;
                        break;
                    }
                    std::fprintf(file, "%s = {%s}\n", key, text->chars());
                } else if (object->conformsToProtocol(&BUXPEncodable)) {
                    BUXCString* text = base64StreamOf(object);
                    if (!text) {
                        ok = false;
                        break;
                    }
                    std::fprintf(file, "%s = [%s]\n", key, text->chars());
                }
                break;
            }
            default:
                break;
        }
    }
    // The fprintf results are not looked at one by one, because a failed write leaves the stream's
    // error flag set. Flushing first pushes out buffered bytes, so that an error in writing them
    // shows here and not after the result is given.
    if (std::fflush(file) != 0 || std::ferror(file)) ok = false;
    return ok;
}
