// Knowledge blocks and manifestos.
//
// A knowledge is a labelled block of rules (prototypes) and facts (statements), with the path of
// the file it came from (nothing for knowledge made at run time). A manifesto is the recipe an
// elemental is made from: its label, a property frame and, optionally, the knowledge it starts
// with. Manifestos have no coder form (they live as knowledge text).
//
// A knowledge belongs to the elemental whose knowledge base holds it; its deques are changed
// through their own operations. The source is replaced under the knowledge's lock, and `source`
// hands the caller a pooled reference, so a reader never holds a path another thread released.
#pragma once

#include <cstdint>

#include "bux/deque.h"
#include "bux/string.h"
#include "reasoning/terms/prototype.h"
#include "reasoning/terms/statement.h"

class DUVCKnowledge : public BUXBObject {
    BUX_CLASS(DUVCKnowledge, BUXBObject)

public:
    // The label, no source, two empty deques with room for 8.
    static DUVCKnowledge* knowledgeWithLabel(BUXCString* label);
    DUVCKnowledge* initWithLabel(BUXCString* label);
    // Labelled like the statement and holding it.
    static DUVCKnowledge* knowledgeWithStatement(DUVCStatement* statement);
    DUVCKnowledge* initWithStatement(DUVCStatement* statement);
    // The two deques are held as given (not copied); all three are required.
    static DUVCKnowledge* knowledgeWithLabel_prototypes_andStatements(BUXCString* label, BUXCObjectDeque* prototypes,
                                                                      BUXCObjectDeque* statements);
    DUVCKnowledge* initWithLabel_prototypes_andStatements(BUXCString* label, BUXCObjectDeque* prototypes,
                                                          BUXCObjectDeque* statements);
    // The same label object, a copy of each deque (deep: the deques' deep copies), no source.
    DUVCKnowledge* initWithCopy_deep(BUXBObject* source, bool deep) override;
    DUVCKnowledge* copy() override;
    DUVCKnowledge* deepCopy() override;

    BUXCString* label() const { return iLabel.get(); }
    BUXCObjectDeque* prototypes() const { return iPrototypes.get(); }
    BUXCObjectDeque* statements() const { return iStatements.get(); }
    // Pooled; nothing without a source.
    BUXCString* source();
    void setSource(BUXCString* source);

    // Whether a held statement is the same fact (same hash, label and terms); the first found
    // answers. `value` receives its truth value, `held` the statement itself (not retained).
    bool contains(DUVCStatement* statement);
    bool contains_value(DUVCStatement* statement, float* value);
    bool contains_statement(DUVCStatement* statement, DUVCStatement** held);

    // Adds the distinct labels of the rules' goals that are not built-in, rule by rule; false
    // (the remaining rules skipped) when the deque cannot grow or take a label.
    bool collectAllPrototypesPredicateLabels(BUXCObjectDeque* labels);

    // label, bool "source follows", source, u64 rule count, the rules, u64 fact count, the facts.
    bool encodeWithCoder(BUXBEncoder* coder) override;
    DUVCKnowledge* initWithCoder(BUXBDecoder* coder) override;

private:
    BUXTRef<BUXCString> iLabel;
    BUXTRef<BUXCString> iSource;
    BUXTRef<BUXCObjectDeque> iPrototypes;
    BUXTRef<BUXCObjectDeque> iStatements;
};

// Whether two statements are the same fact (the knowledge's look-up test).
bool DUVFKnowledgeStatementMatch(DUVCStatement* held, DUVCStatement* statement);

class DUVCManifesto : public BUXBObject {
    BUX_CLASS(DUVCManifesto, BUXBObject)

public:
    static DUVCManifesto* manifestoWithLabel(BUXCString* label);
    static DUVCManifesto* manifestoWithLabel_andProperties(BUXCString* label, DUVCFrame* properties);
    static DUVCManifesto* manifestoWithLabel_properties_andKnowledge(BUXCString* label, DUVCFrame* properties,
                                                                     DUVCKnowledge* knowledge);
    // Labelled like the knowledge, with a new empty property frame.
    static DUVCManifesto* manifestoWithKnowledge(DUVCKnowledge* knowledge);
    static DUVCManifesto* manifestoWithKnowledge_andProperties(DUVCKnowledge* knowledge, DUVCFrame* properties);
    DUVCManifesto* initWithLabel(BUXCString* label);
    DUVCManifesto* initWithLabel_andProperties(BUXCString* label, DUVCFrame* properties);
    DUVCManifesto* initWithLabel_properties_andKnowledge(BUXCString* label, DUVCFrame* properties,
                                                         DUVCKnowledge* knowledge);
    DUVCManifesto* initWithKnowledge(DUVCKnowledge* knowledge);
    DUVCManifesto* initWithKnowledge_andProperties(DUVCKnowledge* knowledge, DUVCFrame* properties);
    // The same label, a copy of the frame and of the knowledge; nothing when the manifesto lacks
    // either. Deep and shallow copies are made alike.
    DUVCManifesto* initWithCopy_deep(BUXBObject* source, bool deep) override;
    DUVCManifesto* copy() override;
    DUVCManifesto* deepCopy() override;

    BUXCString* label() const { return iLabel.get(); }
    DUVCFrame* properties() const { return iProperties.get(); }
    DUVCKnowledge* knowledge() const { return iKnowledge.get(); }

private:
    // Label required, the other parts as given.
    DUVCManifesto* initWithParts(BUXCString* label, DUVCFrame* properties, DUVCKnowledge* knowledge);

    BUXTRef<BUXCString> iLabel;
    BUXTRef<DUVCFrame> iProperties;
    BUXTRef<DUVCKnowledge> iKnowledge;
};
