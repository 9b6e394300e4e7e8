// The strictness pass of the parser layer: one scan over the raw text that checks, before
// pugixml builds anything, what pugixml does not.
#pragma once

#include <string_view>

#include "fuzz/reference/xml_chars.hh"

namespace libscene::reference {

// Whether text (NUL-terminated after its end; already classified as valid, kind being its
// classification) passes the layer's checks: the XML declaration's syntax and encoding, names,
// references, comments, processing instructions and CDATA sections; no DOCTYPE or other
// declaration; one root element with nothing but white space, comments and processing
// instructions around it; unique attribute names per element; the limits on depth and
// attributes. pugixml still checks the rest of the syntax, which it refuses where XML does: tags
// matching, attribute syntax, the ASCII characters of element and attribute names.
// On success *values_need_decoding tells whether some attribute value holds a reference or a
// tab, CR or LF.
bool passes_xml_checks(std::string_view text, XmlTextKind kind,
                       bool *values_need_decoding) noexcept;

}  // namespace libscene::reference
