/*
 * Looks up properties by name in an elemental's frame and hands them out as terms, numbers or
 * symbol text. The typed readers go through DUVFElementalProperty, so they test a value after
 * substitution, while DUVFManifestoAlias reads the manifesto's own frame and needs the stored term
 * to be a symbol already.
 */
#include "reasoning/elementals/properties.h"

#include <strings.h>

#include "reasoning/substrate/elemental.h"
#include "reasoning/substrate/substrate.h"
#include "reasoning/terms/atoms.h"
#include "reasoning/terms/compounds.h"
#include "reasoning/unify/substitute.h"

DUVBTerm* DUVFElementalProperty(DUVBElemental* elemental, BUXCString* name) {
    if (!elemental || !name) return nullptr;
    DUVBTerm* value = elemental->properties()->fetchForString(name);
    if (!value || value->isFinal()) return value;
    DUVCSubstrate* substrate = elemental->substrate();
    DUVBTerm* substituted = nullptr;
    // A failed or empty substitution hands back the stored term, so a result that is not null may
    // still not be final.
    if (!DUVFSubstituteTerm(substrate, value, nullptr, &substituted)) return value;
    return substituted ? substituted : value;
}

bool DUVFElementalPropertyUint(DUVBElemental* elemental, BUXCString* name, uint64_t* value) {
    DUVBTerm* term = DUVFElementalProperty(elemental, name);
    DUVCNumber* number = term ? term->asNumber() : nullptr;
    if (!number) return false;
    // The out pointer may be null when only the type matters, and it is left untouched when the
    // answer is false.
    if (value) *value = number->uint();
    return true;
}

bool DUVFElementalPropertySymbol(DUVBElemental* elemental, BUXCString* name, BUXCString** value) {
    DUVBTerm* term = DUVFElementalProperty(elemental, name);
    DUVCSymbol* symbol = term ? term->asSymbol() : nullptr;
    if (!symbol) return false;
    if (value) *value = symbol->value();
    return true;
}

uint32_t DUVFElementalNoMatch(DUVBElemental* elemental) {
    BUXCString* text = nullptr;
    if (!DUVFElementalPropertySymbol(elemental, BUX_STR("no.match"), &text)) return 0;
    return strcasecmp(text->chars(), "fail") == 0 ? 2 : 1;
}

BUXCString* DUVFManifestoAlias(DUVCManifesto* manifesto) {
    DUVCFrame* properties = manifesto ? manifesto->properties() : nullptr;
    DUVBTerm* term = properties ? properties->fetchForString(BUX_STR("alias")) : nullptr;
    DUVCSymbol* symbol = term ? term->asSymbol() : nullptr;
    return symbol ? symbol->value() : nullptr;
}
