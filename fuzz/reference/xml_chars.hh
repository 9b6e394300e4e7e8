// Character-level rules of XML 1.0 that the parser layer checks itself: the characters a document
// may hold, names and references.
#pragma once

#include <string_view>

namespace libscene::reference {

enum class XmlTextKind { invalid, ascii, unicode };

// Whether text is well-formed UTF-8 holding only characters that XML 1.0 allows (no C0 control
// but tab, line feed and carriage return; no surrogate, U+FFFE or U+FFFF), and whether it is
// plain ASCII. One pass, eight bytes at a time over printable ASCII.
XmlTextKind classify_xml_text(std::string_view text) noexcept;

// Whether name (valid UTF-8) is an XML name. Prefixes are not looked at: "a:b" is a name like
// any other.
bool is_xml_name(std::string_view name) noexcept;

// The end of the reference that begins with the "&" at amp (the position after its ";"), or NULL
// when it is no reference to one of the five predefined entities or to a character XML allows.
// The text must be NUL-terminated.
const char *skip_reference(const char *amp) noexcept;

}  // namespace libscene::reference
