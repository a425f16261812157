/*
 * Supplies the class definitions of both coder bases, whose methods are inline.
 */
#include "bux/coder.h"

BUX_IMPLEMENT_CLASS(BUXBEncoder);
BUX_IMPLEMENT_CLASS(BUXBDecoder);
