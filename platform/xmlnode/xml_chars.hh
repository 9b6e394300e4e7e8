// Character-level rules of XML 1.0 that the parser layer checks itself: the characters a document
// may hold, names, references, comment texts. Each check is one pass over its text.
#pragma once

#include <string_view>

namespace libscene::detail {

enum class XmlTextKind { invalid, ascii, unicode };

// Whether text is well-formed UTF-8 holding only characters that XML 1.0 allows (no C0 control
// but tab, line feed and carriage return; no surrogate, U+FFFE or U+FFFF), and whether it is
// plain ASCII.
XmlTextKind classify_xml_text(std::string_view text) noexcept;

// Whether name (NUL-terminated, valid UTF-8) is an XML name. Prefixes are not looked at: "a:b"
// is a name like any other.
bool is_xml_name(const char *name) noexcept;

// Replaces the references of a raw attribute value by their characters, in place; the value only
// shrinks. False when an "&" starts no reference to one of the five predefined entities or to a
// character XML allows, or when the value holds a "<".
bool decode_attribute_value(char *value) noexcept;

// Whether raw character data between tags is well-formed: every "&" starts a reference as for
// attribute values, and "]]>" does not occur.
bool is_character_data(const char *text) noexcept;

// Whether the text between "<!--" and "-->" is a comment: no "--" inside, no "-" at the end.
bool is_comment_text(const char *text) noexcept;

}  // namespace libscene::detail
