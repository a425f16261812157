// Where the term toolbox (unification, constraints, substitution) finds the values of constants
// and volatiles. The substrate is the usual source: it keeps the constants map (name -> term,
// used under the map's own lock) and the volatiles map (name -> volatile function). The toolbox
// functions take their source first, as they take the substrate; nothing as the source means no
// constant and no volatile has a value.
#pragma once

#include "bux/object.h"
#include "bux/object_map.h"
#include "bux/pointer_map.h"

class BUXCString;
class DUVBTerm;
class DUVCConstant;

// A volatile's function: a fresh value (a new term each call, handed to the release pool), or
// nothing on failure. It receives the object whose volatiles were consulted.
typedef DUVBTerm* (*DUVTVolatileFunction)(BUXBObject* owner);

// What the toolbox asks of its source. A class that holds constants and volatiles (the
// substrate) derives from its object base and from this interface.
class DUVTTermSources {
public:
    // The value registered under a constant's name, held for the caller; nothing when the name
    // has no value.
    virtual BUXTRef<DUVBTerm> constantValueForLabel(BUXCString* label) = 0;
    // A fresh value from the volatile function registered under the name; nothing when none is
    // registered or the function gives nothing.
    virtual DUVBTerm* volatileValueForLabel(BUXCString* label) = 0;

protected:
    ~DUVTTermSources() = default;
};

// The value of a constant term in the source, handed to the current release pool; nothing when
// the source or the value is missing.
DUVBTerm* DUVFFetchConstantValue(DUVTTermSources* sources, DUVCConstant* constant);

// A source over two maps: constants (name string -> term; read and written under the map's own
// lock) and volatiles (name string -> DUVTVolatileFunction, called with `owner`, or with the
// maps object itself when no owner is set). Either map may be missing. The maps are retained; the
// owner is not.
class DUVCTermMaps : public BUXBObject, public DUVTTermSources {
    BUX_CLASS(DUVCTermMaps, BUXBObject)

public:
    DUVCTermMaps* initWithConstants_volatiles(BUXCObjectMap* constants, BUXCPointerMap* volatiles);
    static DUVCTermMaps* mapsWithConstants_volatiles(BUXCObjectMap* constants, BUXCPointerMap* volatiles);
    void setOwner(BUXBObject* owner) { iOwner = owner; }
    BUXCObjectMap* constants() const { return iConstants.get(); }
    BUXCPointerMap* volatiles() const { return iVolatiles.get(); }

    BUXTRef<DUVBTerm> constantValueForLabel(BUXCString* label) override;
    DUVBTerm* volatileValueForLabel(BUXCString* label) override;

private:
    BUXTRef<BUXCObjectMap> iConstants;
    BUXTRef<BUXCPointerMap> iVolatiles;
    BUXBObject* iOwner = nullptr;
};
