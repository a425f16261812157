// The text of an answer as the console prints it, "( t1 , t2 ) := 1.00", its numbers written as
// printf writes them, and the key that tells an answer from another of the same hash.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

#include "bux/object.h"

class BUXCStringBuilder;
class DUVCStatement;

// A line of text made piece by piece in room it keeps from one line to the next, so that a stream
// of answers allocates nothing for its text. One thread uses it.
class QORTAnswerText {
public:
    QORTAnswerText() = default;
    QORTAnswerText(const QORTAnswerText&) = delete;
    QORTAnswerText& operator=(const QORTAnswerText&) = delete;
    ~QORTAnswerText();

    void clear() { iLength = 0; }
    const char* chars() const { return iChars; }
    size_t length() const { return iLength; }
    size_t capacity() const { return iRoom; }
    std::string_view view() const { return std::string_view(iChars, iLength); }
    // Room for `size` more bytes after the text, to write in place and then `advance` over;
    // nothing when memory runs out.
    char* room(size_t size) {
        return iRoom - iLength >= size ? iChars + iLength : grow(size);
    }
    void advance(size_t size) { iLength += size; }
    bool append(const char* chars, size_t size) {
        char* at = room(size);
        if (!at) return false;
        std::memcpy(at, chars, size);
        iLength += size;
        return true;
    }
    // Gives back the room beyond `kept` bytes (all of it at 0) while the text fits in them.
    void trim(size_t kept);
    // A builder for the text of terms other than symbols (made when first needed).
    BUXCStringBuilder* scratch();

private:
    char* grow(size_t size);

    char* iChars = nullptr;
    size_t iLength = 0;
    size_t iRoom = 0;
    BUXTRef<BUXCStringBuilder> iScratch;
};

// Appends the text of an answer's terms without its label, "( t1 , t2 )" (a symbol as its name,
// any other term as it writes itself); false when memory runs out.
bool QORFAppendTermsText(QORTAnswerText& text, DUVCStatement* statement);
// Writes the value as printf's "%.<precision>f" writes it, with its NUL, into `text` of `room`
// bytes: its length, 0 when it does not fit.
size_t QORFFormatFixed(char* text, size_t room, double value, int precision);
// The text that tells an answer from another of the same hash: its terms' text without the
// brackets around them, "t1 , t2", made in `text` (valid until it changes); no text when memory
// runs out.
std::string_view QORFAnswerKey(QORTAnswerText& text, DUVCStatement* statement);
// The key of an answer from its terms' text "( ... )" as QORFAppendTermsText writes it: the text
// without the brackets, which tell no answer from another.
std::string_view QORFKeyOfTermsText(std::string_view terms);
