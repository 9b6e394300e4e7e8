// Typed attributes and node values, the getters with their lookup cursor, and the conversions
// between fixed-point and float.
#include "platform/fixmath/fixmath.hh"
#include "xml/xml_internal.hh"

using libscene::detail::float_to_fixed;
using libscene::detail::fx_xtof_tab;
using libscene::detail::kValueRecordName;

namespace {

// The 16-bit name field holds indices up to 65535; a larger one would silently name another
// entry, so it is refused even when the names table is longer.
constexpr uint32_t kMaxAttrName = 0xFFFF;

int32_t add(XmlDoc *doc, XmlNode *node, int32_t name, XmlAttrType type, XmlValue value) noexcept {
  const auto index = static_cast<uint32_t>(name);
  if (node == nullptr ||
      (name != XML_NODE_VALUE && (index >= doc->name_count || index > kMaxAttrName))) {
    doc->errors |= XML_ERROR_ADD;
    return -1;
  }
  XmlAttr *attr = libscene::detail::take_attr(doc);
  if (attr == nullptr) {
    doc->errors |= XML_ERROR_ADD;
    return -1;
  }
  if (name != XML_NODE_VALUE) libscene::detail::note_name(doc, index);
  if (type == XML_ATTR_ENUM) libscene::detail::note_name(doc, value.e);
  attr->next = nullptr;
  attr->type = static_cast<uint8_t>(type);
  attr->name = name == XML_NODE_VALUE ? kValueRecordName : static_cast<uint16_t>(index);
  attr->value = value;
  if (name == XML_NODE_VALUE) {
    attr->prev = nullptr;
    if (node->value != nullptr) libscene::detail::give_attr(doc, node->value);  // replaced
    node->value = attr;
    return 0;
  }
  attr->prev = node->last_attr;
  if (node->last_attr != nullptr) {
    node->last_attr->next = attr;
  } else {
    node->first_attr = attr;
  }
  node->last_attr = attr;
  return 0;
}

// The record a getter reads, or none with XML_ERROR_GET. Named lookups start at the cursor when
// it is on this node and wrap around the list once, so reading attributes in the order they were
// added, or one attribute twice, finds each at once. A match moves the cursor, whatever its type.
const XmlAttr *find(XmlDoc *doc, XmlNode *node, int32_t name) noexcept {
  if (node != nullptr && name == XML_NODE_VALUE) {
    if (node->value != nullptr) return node->value;
  } else if (node != nullptr) {
    XmlAttr *const start = doc->cursor_node == node ? doc->cursor_attr : node->first_attr;
    const auto index = static_cast<uint32_t>(name);
    for (XmlAttr *attr = start; attr != nullptr;) {
      if (attr->name == index) {
        doc->cursor_node = node;
        doc->cursor_attr = attr;
        return attr;
      }
      attr = attr->next != nullptr ? attr->next : node->first_attr;
      if (attr == start) break;
    }
  }
  doc->errors |= XML_ERROR_GET;
  return nullptr;
}

// A getter's result: the stored value when the record has the wanted type, else the failure
// value with XML_ERROR_GET.
template <class T, class Read>
T get(XmlDoc *doc, XmlNode *node, int32_t name, T failure, Read read) noexcept {
  if (doc == nullptr) return failure;
  const XmlAttr *attr = find(doc, node, name);
  if (attr == nullptr) return failure;
  bool ok = true;
  const T value = read(*attr, ok);
  if (ok) return value;
  doc->errors |= XML_ERROR_GET;
  return failure;
}

}  // namespace

extern "C" {

int32_t xml_add_attr_i(XmlDoc *doc, XmlNode *node, int32_t name, int32_t value) noexcept {
  if (doc == nullptr) return -1;
  return add(doc, node, name, XML_ATTR_INT, XmlValue{.i = value});
}

int32_t xml_add_attr_x(XmlDoc *doc, XmlNode *node, int32_t name, int32_t value) noexcept {
  if (doc == nullptr) return -1;
  return add(doc, node, name, XML_ATTR_FIXED, XmlValue{.x = value});
}

int32_t xml_add_attr_f(XmlDoc *doc, XmlNode *node, int32_t name, float value) noexcept {
  if (doc == nullptr) return -1;
  return add(doc, node, name, XML_ATTR_FLOAT, XmlValue{.f = value});
}

int32_t xml_add_attr_e(XmlDoc *doc, XmlNode *node, int32_t name, uint32_t value) noexcept {
  if (doc == nullptr) return -1;
  if (value >= doc->name_count) {
    doc->errors |= XML_ERROR_ADD;
    return -1;
  }
  return add(doc, node, name, XML_ATTR_ENUM, XmlValue{.e = value});
}

int32_t xml_add_attr_s(XmlDoc *doc, XmlNode *node, int32_t name, const char *value) noexcept {
  if (doc == nullptr) return -1;
  if (value == nullptr) {
    doc->errors |= XML_ERROR_ADD;
    return -1;
  }
  return add(doc, node, name, XML_ATTR_STRING, XmlValue{.s = value});
}

int32_t xml_get_attr_i(XmlDoc *doc, XmlNode *node, int32_t name) noexcept {
  return get<int32_t>(doc, node, name, 0, [](const XmlAttr &attr, bool &ok) {
    ok = attr.type == XML_ATTR_INT;
    return attr.value.i;
  });
}

int32_t xml_get_attr_x(XmlDoc *doc, XmlNode *node, int32_t name) noexcept {
  return get<int32_t>(doc, node, name, 0, [doc](const XmlAttr &attr, bool &ok) {
    if (attr.type == XML_ATTR_FLOAT) return float_to_fixed(attr.value.f, doc->frac_bits);
    ok = attr.type == XML_ATTR_FIXED;
    return attr.value.x;
  });
}

float xml_get_attr_f(XmlDoc *doc, XmlNode *node, int32_t name) noexcept {
  return get<float>(doc, node, name, 0.0f, [doc](const XmlAttr &attr, bool &ok) {
    if (attr.type == XML_ATTR_FIXED) {
      return static_cast<float>(attr.value.x) * fx_xtof_tab[doc->frac_bits];
    }
    ok = attr.type == XML_ATTR_FLOAT;
    return attr.value.f;
  });
}

int32_t xml_get_attr_e(XmlDoc *doc, XmlNode *node, int32_t name) noexcept {
  return get<int32_t>(doc, node, name, -1, [](const XmlAttr &attr, bool &ok) {
    ok = attr.type == XML_ATTR_ENUM;
    return static_cast<int32_t>(attr.value.e);
  });
}

const char *xml_get_attr_s(XmlDoc *doc, XmlNode *node, int32_t name) noexcept {
  return get<const char *>(doc, node, name, nullptr, [](const XmlAttr &attr, bool &ok) {
    ok = attr.type == XML_ATTR_STRING;
    return attr.value.s;
  });
}

}  // extern "C"
