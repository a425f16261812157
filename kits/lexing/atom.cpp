/*
 * Builds the two kinds of result object through chained initializers. The shorter forms pass a
 * null value to the longest one, which has the base store identifier and value and then adds its
 * own genre or tag. The static makers allocate, run that longest form and autorelease the result.
 */
#include "lexing/atom.h"

BUX_IMPLEMENT_CLASS(VAJBAtom);
BUX_IMPLEMENT_CLASS(VAJCToken);
BUX_IMPLEMENT_CLASS(VAJCIdiom);

// Answers the object itself in every case, which is why the derived initializers can ignore the
// result.
VAJBAtom* VAJBAtom::initWithIdentifier_andValue(uint32_t identifier, BUXBObject* value) {
    iIdent = identifier;
    iValue.reset(value);
    return this;
}

VAJBAtom* VAJBAtom::initWithIdentifier(uint32_t identifier) { return initWithIdentifier_andValue(identifier, nullptr); }

VAJCToken* VAJCToken::initWithIdentifier_andGenre_andValue(uint32_t identifier, uint32_t genre, BUXBObject* value) {
    initWithIdentifier_andValue(identifier, value);
    iGenre = genre;
    return this;
}

VAJCToken* VAJCToken::initWithIdentifier_andGenre(uint32_t identifier, uint32_t genre) {
    return initWithIdentifier_andGenre_andValue(identifier, genre, nullptr);
}

VAJCToken* VAJCToken::tokenWithIdentifier_andGenre_andValue(uint32_t identifier, uint32_t genre, BUXBObject* value) {
    VAJCToken* token = alloc();
    // A failed allocation answers null. Otherwise the autorelease pool gives up the creating
    // reference later, so a caller that keeps the token must retain it.
    return token ? BUXFAutorelease(token->initWithIdentifier_andGenre_andValue(identifier, genre, value)) : nullptr;
}

VAJCToken* VAJCToken::tokenWithIdentifier_andGenre(uint32_t identifier, uint32_t genre) {
    return tokenWithIdentifier_andGenre_andValue(identifier, genre, nullptr);
}

VAJCIdiom* VAJCIdiom::initWithIdentifier_andTag_andValue(uint32_t identifier, uint32_t tag, BUXBObject* value) {
    initWithIdentifier_andValue(identifier, value);
    iTag = tag;
    return this;
}

VAJCIdiom* VAJCIdiom::initWithIdentifier_andTag(uint32_t identifier, uint32_t tag) {
    return initWithIdentifier_andTag_andValue(identifier, tag, nullptr);
}

VAJCIdiom* VAJCIdiom::idiomWithIdentifier_andTag_andValue(uint32_t identifier, uint32_t tag, BUXBObject* value) {
    VAJCIdiom* idiom = alloc();
    return idiom ? BUXFAutorelease(idiom->initWithIdentifier_andTag_andValue(identifier, tag, value)) : nullptr;
}

VAJCIdiom* VAJCIdiom::idiomWithIdentifier_andTag(uint32_t identifier, uint32_t tag) {
    return idiomWithIdentifier_andTag_andValue(identifier, tag, nullptr);
}
