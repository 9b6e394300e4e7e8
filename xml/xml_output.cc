// Printing a document as one line of XML text into a caller's buffer, in whole pieces (see
// xml_output.hh): a walk over the tree whose two tag writers say which pieces follow.
#include "xml/xml_output.hh"

#include <string_view>

#include "platform/fixmath/fixmath.hh"
#include "xml/xml_internal.hh"

using namespace libscene::detail;

namespace {

std::string_view name(const XmlDoc *doc, uint32_t index) noexcept {
  const char *text = doc->names[index];
  if (index < sizeof doc->name_length && doc->name_length[index] != kNameLengthUnknown) {
    return {text, doc->name_length[index]};
  }
  return text;
}

void put_value(XmlOutput &out, const XmlDoc *doc, const XmlAttr *attr) noexcept {
  switch (attr->type) {
    case XML_ATTR_INT:
      return out.put_number([attr](char *at) { return fx_itoa(at, attr->value.i); });
    case XML_ATTR_FIXED:
      return out.put_number([doc, attr](char *at) {
        return fx_xtoa(at, attr->value.x, doc->frac_bits, doc->precision);
      });
    case XML_ATTR_FLOAT:
      return out.put_number([doc, attr](char *at) {
        return fx_xtoa(at, float_to_fixed(attr->value.f, doc->frac_bits), doc->frac_bits,
                       doc->precision);
      });
    case XML_ATTR_ENUM: return out.put(name(doc, attr->value.e));
    default: return out.put_escaped(attr->value.s);
  }
}

bool has_content(const XmlNode *node) noexcept {
  return node->value != nullptr || node->child != nullptr;
}

void write_open_tag(XmlOutput &out, const XmlDoc *doc, const XmlNode *node) noexcept {
  out.open_tag(name(doc, node->element));
  for (const XmlAttr *attr = node->first_attr; attr != nullptr; attr = attr->next) {
    out.attribute(name(doc, attr->name), [doc, attr](XmlOutput &o) { put_value(o, doc, attr); });
  }
  if (!has_content(node)) return out.end_empty_tag();
  out.end_tag();
  if (node->value != nullptr) put_value(out, doc, node->value);
}

void write_close_tag(XmlOutput &out, const XmlDoc *doc, const XmlNode *node) noexcept {
  if (has_content(node)) out.close_tag(name(doc, node->element));
}

}  // namespace

namespace libscene::detail {

int32_t print_document(const XmlDoc *doc, char *buffer, uint32_t size, XmlCut cut) noexcept {
  if (doc == nullptr || (buffer == nullptr && size != 0)) return -1;
  XmlOutput out(buffer, size, cut);
  out.put(libscene::detail::kXmlHeader);
  // Past the longest length there is no result but -1: the walk stops at the next tag.
  auto step = [&out, doc](XmlNode *node, auto write) {
    if (out.length() > XmlOutput::kMaxLength) return XML_TRAVERSE_STOP;
    write(out, doc, node);
    return XML_TRAVERSE_CONTINUE;
  };
  walk(
      doc->root, [&step](XmlNode *node) { return step(node, write_open_tag); },
      [&step](XmlNode *node) { return step(node, write_close_tag); });
  return out.finish();
}

}  // namespace libscene::detail

extern "C" int32_t xml_serialize(const XmlDoc *doc, char *buffer, uint32_t size) noexcept {
  return print_document(doc, buffer, size, XmlCut::kWholePieces);
}
