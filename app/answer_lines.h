// The text of an answer as the console prints it, "( t1 , t2 ) := 1.00", its numbers written as
// printf writes them, and the key that tells an answer from another of the same hash.
#pragma once

#include <cstddef>
#include <string_view>

class BUXCStringBuilder;
class DUVCStatement;

// Appends the text of an answer without its label, "( t1 , t2 ) := 1.00"; false when the builder
// cannot grow. The first form stops before " := ".
bool QORFAppendHeadlessTerms(BUXCStringBuilder* builder, DUVCStatement* statement);
bool QORFAppendHeadlessStatement(BUXCStringBuilder* builder, DUVCStatement* statement);
// Writes the value as printf's "%.<precision>f" writes it, with its NUL, into `text` of `room`
// bytes: its length, 0 when it does not fit.
size_t QORFFormatFixed(char* text, size_t room, double value, int precision);
// The text that tells an answer from another of the same hash: its terms' text without the
// brackets around them, "t1 , t2", made in the builder (valid until it changes); no text when the
// builder cannot grow.
std::string_view QORFAnswerKey(BUXCStringBuilder* builder, DUVCStatement* statement);
// The key of an answer from its terms' text "( ... )" as QORFAppendHeadlessTerms writes it: the
// text without the brackets, which tell no answer from another.
std::string_view QORFKeyOfTermsText(std::string_view terms);
