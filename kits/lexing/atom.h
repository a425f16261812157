// The objects the lexing kit hands to its callers: tokens cut by the tokenizer and idioms built
// by the rule processor. Both carry the identifier of the table row that made them and an
// optional value object computed by the caller's callbacks.
#pragma once

#include <cstdint>

#include "bux/object.h"

class VAJBAtom : public BUXBObject {
    BUX_CLASS(VAJBAtom, BUXBObject)

public:
    uint32_t identifier() const { return iIdent; }
    BUXBObject* value() const { return iValue.get(); }
    virtual bool isToken() const { return false; }
    virtual bool isIdiom() const { return false; }

    // Retains the value (which may be nothing).
    VAJBAtom* initWithIdentifier_andValue(uint32_t identifier, BUXBObject* value);
    VAJBAtom* initWithIdentifier(uint32_t identifier);

protected:
    uint32_t iIdent = 0;
    BUXTRef<BUXBObject> iValue;
};

class VAJCToken : public VAJBAtom {
    BUX_CLASS(VAJCToken, VAJBAtom)

public:
    // The genre bits that genre elements of the rule processor test.
    uint32_t genre() const { return iGenre; }
    bool isToken() const override { return true; }

    VAJCToken* initWithIdentifier_andGenre_andValue(uint32_t identifier, uint32_t genre, BUXBObject* value);
    VAJCToken* initWithIdentifier_andGenre(uint32_t identifier, uint32_t genre);
    static VAJCToken* tokenWithIdentifier_andGenre_andValue(uint32_t identifier, uint32_t genre, BUXBObject* value);
    static VAJCToken* tokenWithIdentifier_andGenre(uint32_t identifier, uint32_t genre);

private:
    uint32_t iGenre = 0;
};

class VAJCIdiom : public VAJBAtom {
    BUX_CLASS(VAJCIdiom, VAJBAtom)

public:
    // The tag of the idiom row that matched (which alternative of the rule).
    uint32_t tag() const { return iTag; }
    bool isIdiom() const override { return true; }

    VAJCIdiom* initWithIdentifier_andTag_andValue(uint32_t identifier, uint32_t tag, BUXBObject* value);
    VAJCIdiom* initWithIdentifier_andTag(uint32_t identifier, uint32_t tag);
    static VAJCIdiom* idiomWithIdentifier_andTag_andValue(uint32_t identifier, uint32_t tag, BUXBObject* value);
    static VAJCIdiom* idiomWithIdentifier_andTag(uint32_t identifier, uint32_t tag);

private:
    uint32_t iTag = 0;
};
