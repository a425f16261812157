/*
 * Defines the Forged test class once, outside its header, with BUXPEncodable.
 */
#include "knowledge_base/kb_support.h"

namespace kb {

BUX_IMPLEMENT_CLASS(Forged, &BUXPEncodable);

}  // namespace kb
