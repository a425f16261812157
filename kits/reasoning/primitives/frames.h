// The frame primitives: building, reading and combining {label = value, ...} terms ("frm.make"
// ... "frm.sub"). Frames are values here: no primitive changes a frame it receives; "frm.store"
// answers a changed copy and "frm.make", "frm.cat" and "frm.sub" answer new frames.
#pragma once

#include <cstdint>

#include "reasoning/primitives/primitive.h"

class BUXCObjectTuple;
class DUVBTerm;
class DUVCFrame;

uint32_t DUVFPrimitiveFrameMake(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveFrameLength(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                  BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveFrameFetch(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                 BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveFrameStore(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                 BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveFrameEmpty(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                 BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveFrameLabel(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                 BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveFrameLabels(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                  BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveFrameValues(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                  BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveFrameSlots(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                 BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveFrameCat(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                               BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveFrameSub(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                               BUXCObjectDeque* results, uint8_t* flags);

// Builds the frame of "frm.make" from every term of the tuple but the last, each a slot spec:
// 0 with a new frame (pooled) in *frame; 2 when the frame cannot be made, 12 when one of those
// terms is not a list, else the first failing status of DUVFPrimitiveFrameMakeStore.
uint32_t DUVFPrimitiveFrameMakeBuild(BUXCObjectTuple* terms, DUVCFrame** frame);
// Stores one slot spec: a pair [label symbol, value, ...] gives the frame's store status (12 when
// the first element is not a symbol or there is no second); a list whose first element is a list
// stores each element in turn as a spec, stopping at the first failure. 12 for a missing spec,
// an element that is not a list, or an empty list.
uint32_t DUVFPrimitiveFrameMakeStore(DUVCFrame* frame, DUVBTerm* spec);
