#include "platform/xmlnode/xmlnode.hh"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <pugixml.hpp>
#include <string_view>
#include <type_traits>

#include "platform/xmlnode/xml_chars.hh"

namespace libscene::detail {
namespace {

// pugixml builds the tree from a private copy of the text, in place, so names and values point
// into that copy. Escapes are left alone (we decode them ourselves, strictly); comments,
// processing instructions, CDATA, the declaration and the DOCTYPE are kept as nodes so that we
// can check or refuse them; as a fragment, text outside the root is kept too (otherwise pugixml
// would drop it silently). Tab, CR, LF and CR LF in attribute values become one space each, as
// XML's attribute-value normalisation asks.
constexpr unsigned kParseOptions = pugi::parse_pi | pugi::parse_comments | pugi::parse_cdata |
                                   pugi::parse_declaration | pugi::parse_doctype |
                                   pugi::parse_fragment | pugi::parse_wconv_attribute;

// Elements with at most this many attributes are checked for duplicates pair by pair; larger
// ones (up to kXmlMaxAttributes) are sorted by name first.
constexpr unsigned kPairwiseAttributes = 16;

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Node records and list cells are carved from chunks that grow geometrically up to this size and
// are released together with the tree.
constexpr size_t kFirstChunkBytes = 4096;
constexpr size_t kMaxChunkBytes = size_t{1} << 20;

class Arena {
 public:
  Arena() = default;
  Arena(const Arena &) = delete;
  Arena &operator=(const Arena &) = delete;
  ~Arena() {
    while (chunks_ != nullptr) {
      Chunk *next = chunks_->next;
      g_free(chunks_);
      chunks_ = next;
    }
  }

  // A block for one T, or NULL when no memory can be had.
  template <class T>
  T *make() noexcept {
    static_assert(std::is_trivially_destructible_v<T> && alignof(T) <= alignof(std::max_align_t));
    constexpr size_t size = (sizeof(T) + alignof(std::max_align_t) - 1) &
                            ~(alignof(std::max_align_t) - 1);
    if (left_ < size && !grow(size)) return nullptr;
    void *block = next_;
    next_ += size;
    left_ -= size;
    return new (block) T{};
  }

 private:
  struct Chunk {
    Chunk *next;
  };
  static constexpr size_t kHeader = alignof(std::max_align_t);

  bool grow(size_t size) noexcept {
    const size_t bytes = std::max(kHeader + size, chunk_bytes_);
    auto *chunk = static_cast<Chunk *>(g_try_malloc(bytes));
    if (chunk == nullptr) return false;
    chunk->next = chunks_;
    chunks_ = chunk;
    next_ = reinterpret_cast<char *>(chunk) + kHeader;
    left_ = bytes - kHeader;
    chunk_bytes_ = std::min(chunk_bytes_ * 2, kMaxChunkBytes);
    return true;
  }

  Chunk *chunks_ = nullptr;
  char *next_ = nullptr;
  size_t left_ = 0;
  size_t chunk_bytes_ = kFirstChunkBytes;
};

// Everything a parsed tree points into. The root node comes first, so the root's address is the
// document's.
struct Document {
  xmlnode root;
  pugi::xml_document *dom;
  Arena *arena;
  char *text;  // the copy that pugixml parsed in place

  void release() noexcept {
    delete dom;
    delete arena;
    g_free(text);
    delete this;
  }
};
static_assert(std::is_standard_layout_v<Document> && offsetof(Document, root) == 0);

struct DocumentDeleter {
  void operator()(Document *doc) const noexcept { doc->release(); }
};

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

bool all_chars_in(const char *text, bool (*allowed)(char)) {
  for (; *text != 0; ++text)
    if (!allowed(*text)) return false;
  return true;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_pseudo_value_char(char c) {
  return is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}
bool is_version_char(char c) { return is_pseudo_value_char(c) || c == ':'; }

// The XML declaration: version, then optionally encoding and standalone, in this order. The text
// is read as UTF-8 whatever it declares; ASCII and Latin-1 agree with UTF-8 on an ASCII text, any
// other encoding is refused.
bool is_declaration(pugi::xml_node decl, bool ascii_text) {
  pugi::xml_attribute attr = decl.first_attribute();
  // expat takes any run of version characters, even none, so the layer does as well.
  if (std::strcmp(attr.name(), "version") != 0 || !all_chars_in(attr.value(), is_version_char))
    return false;
  attr = attr.next_attribute();
  if (attr && std::strcmp(attr.name(), "encoding") == 0) {
    const std::string_view name = attr.value();
    if (name.empty() || !is_ascii_alpha(name[0]) || !all_chars_in(attr.value(), is_pseudo_value_char))
      return false;
    if (!equals_ignoring_case(name, "UTF-8") &&
        !(ascii_text && (equals_ignoring_case(name, "US-ASCII") ||
                         equals_ignoring_case(name, "ISO-8859-1"))))
      return false;
    attr = attr.next_attribute();
  }
  if (attr && std::strcmp(attr.name(), "standalone") == 0) {
    if (std::strcmp(attr.value(), "yes") != 0 && std::strcmp(attr.value(), "no") != 0)
      return false;
    attr = attr.next_attribute();
  }
  return !attr;
}

bool has_non_ascii(const char *text) {
  for (; *text != 0; ++text)
    if (static_cast<unsigned char>(*text) >= 0x80) return true;
  return false;
}

// pugixml takes every byte of 0x80 or more as a name character; a name that holds one is checked
// against XML's name characters.
bool is_name(const char *name, bool ascii_text) {
  return ascii_text || !has_non_ascii(name) || is_xml_name(name);
}

int compare_names(const pugi::xml_attribute_struct *a, const pugi::xml_attribute_struct *b) {
  return std::strcmp(pugi::xml_attribute(const_cast<pugi::xml_attribute_struct *>(a)).name(),
                     pugi::xml_attribute(const_cast<pugi::xml_attribute_struct *>(b)).name());
}

// Checks the attributes of one element (names, uniqueness, their number) and decodes their
// values in place.
bool take_attributes(pugi::xml_node element, bool ascii_text) {
  pugi::xml_attribute_struct *attrs[kXmlMaxAttributes];
  unsigned count = 0;
  for (pugi::xml_attribute attr = element.first_attribute(); attr; attr = attr.next_attribute()) {
    if (count == kXmlMaxAttributes || !is_name(attr.name(), ascii_text)) return false;
    // The value lies in our own copy of the text, which pugixml only hands out as const.
    if (!decode_attribute_value(const_cast<char *>(attr.value()))) return false;
    attrs[count++] = attr.internal_object();
  }
  if (count <= kPairwiseAttributes) {
    for (unsigned i = 1; i < count; ++i)
      for (unsigned j = 0; j < i; ++j)
        if (compare_names(attrs[i], attrs[j]) == 0) return false;
    return true;
  }
  std::sort(attrs, attrs + count, [](auto *a, auto *b) { return compare_names(a, b) < 0; });
  for (unsigned i = 1; i < count; ++i)
    if (compare_names(attrs[i - 1], attrs[i]) == 0) return false;
  return true;
}

// Walks pugixml's tree once, without recursion, checking every node and building ours: one
// record per element and one list cell per child, appended at the tail of its parent's list.
class TreeBuilder {
 public:
  TreeBuilder(Document &doc, std::string_view text, bool ascii_text)
      : doc_(doc), text_(text), ascii_text_(ascii_text) {}

  bool build() {
    pugi::xml_node node = doc_.dom->first_child();
    unsigned depth = 0;  // of node's parent; 0 is the document
    bool have_root = false;
    while (node) {
      switch (node.type()) {
        case pugi::node_element: {
          if (depth == 0 && have_root) return false;
          if (depth == kXmlMaxDepth) return false;
          xmlnode *element = add_element(node, depth);
          if (element == nullptr) return false;
          have_root = true;
          if (node.first_child()) {
            levels_[++depth] = {element, nullptr};
            node = node.first_child();
            continue;
          }
          break;
        }
        case pugi::node_pcdata:
          // White space outside the root never becomes a node; other text is refused there.
          if (depth == 0 || !is_character_data(node.value())) return false;
          break;
        case pugi::node_cdata:
          if (depth == 0) return false;
          break;
        case pugi::node_comment:
          if (!is_comment_text(node.value())) return false;
          break;
        case pugi::node_pi:
          if (equals_ignoring_case(node.name(), "xml") || !is_name(node.name(), ascii_text_))
            return false;
          break;
        case pugi::node_declaration:
          if (!is_declaration_at_start(node)) return false;
          break;
        default:  // the DOCTYPE above all: no entity is ever declared, expanded or fetched
          return false;
      }
      // On to the next sibling, climbing out of elements whose children are done.
      while (!node.next_sibling()) {
        if (depth == 0) return have_root;
        node = node.parent();
        --depth;
      }
      node = node.next_sibling();
    }
    return have_root;
  }

 private:
  struct Level {
    xmlnode *element;
    GList *tail;
  };

  xmlnode *add_element(pugi::xml_node node, unsigned depth) {
    if (!is_name(node.name(), ascii_text_) || !take_attributes(node, ascii_text_)) return nullptr;
    xmlnode *element = depth == 0 ? &doc_.root : doc_.arena->make<xmlnode>();
    if (element == nullptr) return nullptr;
    element->name = node.name();
    element->attributes_ = node.first_attribute().internal_object();
    if (depth == 0) return element;
    GList *cell = doc_.arena->make<GList>();
    if (cell == nullptr) return nullptr;
    cell->data = element;
    Level &parent = levels_[depth];
    cell->prev = parent.tail;
    if (parent.tail != nullptr)
      parent.tail->next = cell;
    else
      parent.element->children = cell;
    parent.tail = cell;
    return element;
  }

  // Only at the very beginning of the text, after an optional byte order mark.
  bool is_declaration_at_start(pugi::xml_node decl) {
    const size_t bom = text_.starts_with(kUtf8Bom) ? kUtf8Bom.size() : 0;
    return decl.name() == doc_.text + bom + 2 && std::strcmp(decl.name(), "xml") == 0 &&
           is_declaration(decl, ascii_text_);
  }

  Document &doc_;
  std::string_view text_;
  bool ascii_text_;
  Level levels_[kXmlMaxDepth + 1];
};

}  // namespace

xmlnode *xmlnode_parse_string(const char *text) noexcept {
  if (text == nullptr) return nullptr;
  const std::string_view source(text);
  const XmlTextKind kind = classify_xml_text(source);
  if (kind == XmlTextKind::invalid) return nullptr;

  std::unique_ptr<Document, DocumentDeleter> doc(new (std::nothrow) Document{});
  if (!doc) return nullptr;
  doc->text = static_cast<char *>(g_try_malloc(source.size() + 1));
  doc->dom = new (std::nothrow) pugi::xml_document;
  doc->arena = new (std::nothrow) Arena;
  if (doc->text == nullptr || doc->dom == nullptr || doc->arena == nullptr) return nullptr;
  std::memcpy(doc->text, text, source.size() + 1);

  // The terminating NUL goes in too, so pugixml sees the text end where we do.
  const pugi::xml_parse_result parsed =
      doc->dom->load_buffer_inplace(doc->text, source.size() + 1, kParseOptions, pugi::encoding_utf8);
  if (!parsed) return nullptr;
  if (!TreeBuilder(*doc, source, kind == XmlTextKind::ascii).build()) return nullptr;
  return &doc.release()->root;
}

const char *xmlnode_get_attribute_value(const xmlnode *node, const char *name) noexcept {
  if (node == nullptr || name == nullptr) return nullptr;
  for (pugi::xml_attribute attr(node->attributes_); attr; attr = attr.next_attribute())
    if (std::strcmp(attr.name(), name) == 0) return attr.value();
  return nullptr;
}

unsigned xmlnode_get_attributes(const xmlnode *node, xmlnode_attribute *out,
                                unsigned capacity) noexcept {
  if (node == nullptr) return 0;
  unsigned count = 0;
  for (pugi::xml_attribute attr(node->attributes_); attr; attr = attr.next_attribute(), ++count)
    if (count < capacity) out[count] = {attr.name(), attr.value()};
  return count;
}

void xmlnode_free_tree(xmlnode *root) noexcept {
  if (root != nullptr) reinterpret_cast<Document *>(root)->release();
}

}  // namespace libscene::detail
