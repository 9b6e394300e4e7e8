// Printing a document as one line of XML text into a caller's buffer, in whole pieces.
//
// Each piece (a "<", a name, a value text, ...) is written only if it fits together with the
// NUL after it, and is counted in every case, so the buffer always holds a beginning of the text
// that ends at the end of a piece, and the result is the length of the whole text. Where the
// buffer has room to spare, runs of pieces are written in one go and numbers are formatted
// straight into it; near its end every piece goes through the checked path.
#include <cstring>

#include "platform/fixmath/fixmath.hh"
#include "xml/xml_internal.hh"

using libscene::detail::float_to_fixed;
using libscene::detail::fx_itoa;
using libscene::detail::fx_xtoa;
using libscene::detail::kNameLengthUnknown;
using libscene::detail::walk;

namespace {

constexpr char kHeader[] = "<?xml version=\"1.0\"?>";
constexpr uint32_t kHeaderLength = sizeof kHeader - 1;
constexpr size_t kMaxNumberLength = libscene::detail::kFxMaxTextLength;
// A text longer than this has no length in the result type: the walk stops and the result is -1.
constexpr uint64_t kMaxLength = INT32_MAX;

struct Text {
  const char *data;
  size_t size;
};

// Where n more characters go if they fit with the NUL after them; none otherwise (always none
// when only measuring: the size is 0 then).
char *room(XmlOutput *out, uint64_t n) noexcept {
  return out->length + n < out->size ? out->buffer + out->length : nullptr;
}

// Names are short: up to 16 bytes are copied with two overlapping moves of a fixed size, which
// the compiler inlines, in place of a call.
char *copy(char *at, Text text) noexcept {
  const char *from = text.data;
  const size_t n = text.size;
  if (n > 16) {
    std::memcpy(at, from, n);
  } else if (n >= 8) {
    std::memcpy(at, from, 8);
    std::memcpy(at + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(at, from, 4);
    std::memcpy(at + n - 4, from + n - 4, 4);
  } else if (n != 0) {
    at[0] = from[0];
    at[n / 2] = from[n / 2];
    at[n - 1] = from[n - 1];
  }
  return at + n;
}

void put(XmlOutput *out, Text text) noexcept {
  if (char *at = room(out, text.size)) copy(at, text);
  out->length += text.size;
}

template <size_t N>
void put(XmlOutput *out, const char (&piece)[N]) noexcept {
  put(out, Text{piece, N - 1});
}

Text name(const XmlDoc *doc, uint32_t index) noexcept {
  const char *text = doc->names[index];
  if (index < sizeof doc->name_length && doc->name_length[index] != kNameLengthUnknown) {
    return {text, doc->name_length[index]};
  }
  return {text, std::strlen(text)};
}

bool is_number(const XmlAttr *attr) noexcept {
  return attr->type == XML_ATTR_INT || attr->type == XML_ATTR_FIXED || attr->type == XML_ATTR_FLOAT;
}

// Formats a number value at to, which has room for kMaxNumberLength characters and the NUL;
// the text's length.
size_t format_number(const XmlDoc *doc, const XmlAttr *attr, char *to) noexcept {
  switch (attr->type) {
    case XML_ATTR_INT:
      return fx_itoa(to, attr->value.i);
    case XML_ATTR_FIXED:
      return fx_xtoa(to, attr->value.x, doc->frac_bits, doc->precision);
    default:
      return fx_xtoa(to, float_to_fixed(attr->value.f, doc->frac_bits), doc->frac_bits,
                     doc->precision);
  }
}

// The escaped form of c, or none when c stands for itself.
const char *escape(char c) noexcept {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&quot;";
    default:
      return nullptr;
  }
}

// A string value is one piece in its escaped form, so that outside text cannot change the
// document's structure. Most strings need no escaping and are copied as they stand.
void put_string(XmlOutput *out, const char *text) noexcept {
  const size_t plain = std::strcspn(text, "&<>\"");
  if (text[plain] == '\0') return put(out, {text, plain});
  uint64_t total = plain;
  for (const char *c = text + plain; *c != '\0'; ++c) {
    const char *escaped = escape(*c);
    total += escaped != nullptr ? std::strlen(escaped) : 1;
  }
  if (char *at = room(out, total)) {
    at = copy(at, {text, plain});
    for (const char *c = text + plain; *c != '\0'; ++c) {
      const char *escaped = escape(*c);
      if (escaped == nullptr) {
        *at++ = *c;
      } else {
        at = copy(at, {escaped, std::strlen(escaped)});
      }
    }
  }
  out->length += total;
}

void put_value(XmlOutput *out, const XmlAttr *attr) noexcept {
  switch (attr->type) {
    case XML_ATTR_ENUM:
      return put(out, name(out->doc, attr->value.e));
    case XML_ATTR_STRING:
      return put_string(out, attr->value.s);
    default:
      // Straight into the buffer where it has room; the number's NUL then stands where the next
      // piece goes, and that piece fits too (the margin of 2).
      if (char *at = room(out, kMaxNumberLength + 2)) {
        out->length += format_number(out->doc, attr, at);
      } else {
        put(out, {out->scratch, format_number(out->doc, attr, out->scratch)});
      }
  }
}

void put_attribute(XmlOutput *out, const XmlAttr *attr) noexcept {
  const Text attr_name = name(out->doc, attr->name);
  // " name=\"" number "\"" in one go; the number's NUL is overwritten by the closing quote.
  if (is_number(attr)) {
    if (char *at = room(out, attr_name.size + 4 + kMaxNumberLength)) {
      *at++ = ' ';
      at = copy(at, attr_name);
      *at++ = '=';
      *at++ = '"';
      at += format_number(out->doc, attr, at);
      *at++ = '"';
      out->length = static_cast<uint64_t>(at - out->buffer);
      return;
    }
  }
  put(out, " ");
  put(out, attr_name);
  put(out, "=\"");
  put_value(out, attr);
  put(out, "\"");
}

int32_t xml_write_open_tag(XmlNode *node, void *data) noexcept {
  auto *out = static_cast<XmlOutput *>(data);
  if (out->length > kMaxLength) return XML_TRAVERSE_STOP;
  const Text element = name(out->doc, node->element);
  if (char *at = room(out, 1 + element.size)) {
    *at = '<';
    copy(at + 1, element);
    out->length += 1 + element.size;
  } else {
    put(out, "<");
    put(out, element);
  }
  for (const XmlAttr *attr = node->first_attr; attr != nullptr; attr = attr->next) {
    put_attribute(out, attr);
  }
  if (node->value == nullptr && node->child == nullptr) {
    put(out, "/>");
    return XML_TRAVERSE_CONTINUE;
  }
  put(out, ">");
  if (node->value != nullptr) put_value(out, node->value);
  return XML_TRAVERSE_CONTINUE;
}

int32_t xml_write_close_tag(XmlNode *node, void *data) noexcept {
  auto *out = static_cast<XmlOutput *>(data);
  if (out->length > kMaxLength) return XML_TRAVERSE_STOP;
  if (node->value == nullptr && node->child == nullptr) return XML_TRAVERSE_CONTINUE;
  const Text element = name(out->doc, node->element);
  if (char *at = room(out, 3 + element.size)) {
    at[0] = '<';
    at[1] = '/';
    at = copy(at + 2, element);
    *at = '>';
    out->length += 3 + element.size;
  } else {
    put(out, "</");
    put(out, element);
    put(out, ">");
  }
  return XML_TRAVERSE_CONTINUE;
}

}  // namespace

extern "C" int32_t xml_serialize(const XmlDoc *doc, char *buffer, uint32_t size) noexcept {
  if (doc == nullptr || (buffer == nullptr && size != 0)) return -1;
  XmlOutput out{doc, buffer, kHeaderLength, size, {}};
  if (size > kHeaderLength) std::memcpy(buffer, kHeader, kHeaderLength);
  walk(
      doc->root, [&out](XmlNode *node) { return xml_write_open_tag(node, &out); },
      [&out](XmlNode *node) { return xml_write_close_tag(node, &out); });
  if (size > 0) buffer[out.length < size ? out.length : size - 1] = '\0';
  return out.length <= kMaxLength ? static_cast<int32_t>(out.length) : -1;
}
