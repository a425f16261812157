/*
 * Completes the two test coders with their class macros and notes floats rounded to two decimals.
 */
#include "clause_support.h"

#include <cstdio>

namespace clauses {

BUX_IMPLEMENT_CLASS(RecordingEncoder);
BUX_IMPLEMENT_CLASS(ScriptedDecoder);

bool RecordingEncoder::encodeReal32(float value) {
    char text[32];
    snprintf(text, sizeof text, "real32 %.2f", static_cast<double>(value));
    return note(text);
}

}  // namespace clauses
