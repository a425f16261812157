// Reading the manifesto properties of an elemental, as the fact holders, the store, the reporter
// and the generalizer do. A property value that is not final (it names a constant or a
// volatile) is substituted through the elemental's substrate before it is used.
#pragma once

#include <cstdint>

#include "bux/string.h"
#include "reasoning/terms/knowledge.h"
#include "reasoning/terms/term.h"

class DUVBElemental;

// The value stored under the name, substituted when it is not final; nothing when absent.
DUVBTerm* DUVFElementalProperty(DUVBElemental* elemental, BUXCString* name);
// True with the unsigned value when the property is a number.
bool DUVFElementalPropertyUint(DUVBElemental* elemental, BUXCString* name, uint64_t* value);
// True when the property is a symbol, with that symbol's text.
bool DUVFElementalPropertySymbol(DUVBElemental* elemental, BUXCString* name, BUXCString** value);
// The "no.match" property: 0 absent or not a symbol, 1 a symbol other than fail, 2 the symbol
// fail (any case).
uint32_t DUVFElementalNoMatch(DUVBElemental* elemental);
// The text of the symbol stored under "alias" in the manifesto's properties, or nothing.
BUXCString* DUVFManifestoAlias(DUVCManifesto* manifesto);
