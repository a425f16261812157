// The string primitives ("str.cat" ... "str.swap") and the split behind "str.tokenize".
//
// Strings are byte strings: lengths, offsets and substrings count bytes from 0, comparisons and
// searches compare bytes, and case changes touch only the ASCII letters, so a multi-byte UTF-8
// character counts as several bytes and keeps its bytes through a case change. Offsets and
// lengths given by the caller are read as unsigned values (a negative one is huge); comparison
// results and positions to check are read as signed values.
#pragma once

#include <cstdint>

#include "reasoning/primitives/primitive.h"

class BUXCString;
class DUVCList;

uint32_t DUVFPrimitiveStringCat(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveStringTokenize(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                     BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveStringSymbolize(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                      BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveStringLength(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                   BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveStringToLower(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                    BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveStringToUpper(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                    BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveStringToNumber(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                     BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveStringSub(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveStringRest(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                 BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveStringCmp(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveStringTrim(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                 BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveStringTrimHead(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                     BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveStringTrimTail(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                     BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveStringStartWith(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                      BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveStringEndWith(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                    BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveStringFlip(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                 BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveStringFind(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                 BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveStringReplace(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                    BUXCObjectDeque* results, uint8_t* flags);

// The tokens of the text, in order: its maximal runs of bytes that are not in `delimiters`, as
// a new list (pooled) of new string terms. Runs of delimiters and delimiters at either end give
// no empty token; the empty text and a text of delimiters only give the empty list; an empty
// delimiter text gives the whole text as one token. Nothing when memory runs out.
DUVCList* DUVFStringSplit(BUXCString* text, BUXCString* delimiters);
