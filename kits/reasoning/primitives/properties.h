// Looking at elementals from inside a rule: peek reads a property of the elemental running the
// rule, poke writes one (both need that owner, so they refuse to run offloaded), and qor.lst
// lists the attached elementals (it waits for the scheduler to gather them, so it refuses to run
// in place, where it would hold up the owner's worker).
//
// The names "label", "class", "guid" and "alias" are the owner's identity, not properties: peek
// answers them from the elemental itself and poke refuses them.
#pragma once

#include "reasoning/primitives/primitive.h"

// peek(name, value): the property (or identity) of the owner; binds an unbound value, tests a
// bound one; false when the owner has no such value.
uint32_t DUVFPrimitiveSelfPeek(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*);
// poke(name, value): stores a bound value in the owner's properties frame (the poke hook is not
// called); false for an identity name.
uint32_t DUVFPrimitiveSelfPoke(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*);
// qor.lst(:l): the GUID terms of the encodable elementals sorted by label; qor.lst(label, :l): the
// GUID texts of the label's providers.
uint32_t DUVFPrimitiveQorLst(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*);
