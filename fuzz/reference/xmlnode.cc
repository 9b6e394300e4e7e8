#include "fuzz/reference/xmlnode.hh"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <pugixml.hpp>
#include <string_view>
#include <type_traits>

#include "fuzz/reference/xml_check.hh"

namespace libscene::reference {
namespace {

// pugixml builds the tree from a private copy of the text, in place, so names and values point
// into that copy. Comments, processing instructions, CDATA and the declaration (all checked
// before) it skips. When some attribute value needs it, pugixml decodes the references (checked
// before too) and turns tab, CR, LF and CR LF in values into one space each, as XML's
// attribute-value normalisation asks; otherwise it takes the values as they stand, which is
// faster.
constexpr unsigned kParseOptions = pugi::parse_minimal;
constexpr unsigned kDecodingParseOptions = pugi::parse_escapes | pugi::parse_wconv_attribute;

// Node records and list cells are carved from chunks that grow geometrically up to a size that
// keeps the unused tail of the last one small; they are released together with the tree.
constexpr size_t kFirstChunkBytes = 4096;
constexpr size_t kMaxChunkBytes = size_t{64} << 10;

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

  // A record T, to be filled in by the caller, or NULL when no memory can be had.
  template <class T>
  T *make() noexcept {
    static_assert(std::is_trivially_destructible_v<T> && alignof(T) <= kAlign);
    constexpr size_t size = (sizeof(T) + kAlign - 1) & ~(kAlign - 1);
    if (left_ < size && !grow(size)) return nullptr;
    void *block = next_;
    next_ += size;
    left_ -= size;
    return ::new (block) T;
  }

 private:
  struct Chunk {
    Chunk *next;
  };
  static constexpr size_t kAlign = alignof(void *);
  static constexpr size_t kHeader = kAlign;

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
// document's. pugixml's tree stays: it holds the attributes, which the scene reader looks up by
// name, and a copy of them would only add memory.
struct Document {
  xmlnode root{};
  Arena arena;
  char *text = nullptr;  // the copy that pugixml parsed in place, holding every name and value
  pugi::xml_document *dom = nullptr;

  Document() = default;
  Document(const Document &) = delete;
  Document &operator=(const Document &) = delete;
  ~Document() {
    delete dom;
    g_free(text);
  }
};
static_assert(std::is_standard_layout_v<Document> && offsetof(Document, root) == 0);

// Walks pugixml's tree once, without recursion, building ours: one record per element and one
// list cell per child, appended at the tail of its parent's list.
class TreeBuilder {
 public:
  explicit TreeBuilder(Document &doc) : doc_(doc) {}

  bool build(const pugi::xml_document &dom) {
    pugi::xml_node node = dom.first_child();
    unsigned depth = 0;  // of node's parent; 0 is the document
    bool have_root = false;
    while (node) {
      switch (node.type()) {
        case pugi::node_element: {
          if ((depth == 0 && have_root) || depth == kXmlMaxDepth) return false;
          xmlnode *element = add_element(node, depth);
          if (element == nullptr) return false;
          have_root = true;
          if (const pugi::xml_node child = node.first_child()) {
            levels_[++depth] = {element, nullptr};
            node = child;
            continue;
          }
          break;
        }
        case pugi::node_pcdata:
        case pugi::node_cdata:
          break;
        default:  // nothing else is asked for
          return false;
      }
      // On to the next sibling, climbing out of elements whose children are done.
      pugi::xml_node next = node.next_sibling();
      while (!next) {
        if (depth == 0) return have_root;
        node = node.parent();
        --depth;
        next = node.next_sibling();
      }
      node = next;
    }
    return have_root;
  }

 private:
  struct Level {
    xmlnode *element;
    GList *tail;
  };

  xmlnode *add_element(pugi::xml_node node, unsigned depth) {
    xmlnode *element = depth == 0 ? &doc_.root : doc_.arena.make<xmlnode>();
    if (element == nullptr) return nullptr;
    *element = {node.name(), nullptr, node.internal_object()};
    if (depth == 0) return element;
    GList *cell = doc_.arena.make<GList>();
    if (cell == nullptr) return nullptr;
    Level &parent = levels_[depth];
    *cell = {element, nullptr, parent.tail};
    if (parent.tail != nullptr)
      parent.tail->next = cell;
    else
      parent.element->children = cell;
    parent.tail = cell;
    return element;
  }

  Document &doc_;
  Level levels_[kXmlMaxDepth + 1];
};

}  // namespace

xmlnode *xmlnode_parse_string(const char *text) noexcept {
  if (text == nullptr) return nullptr;
  const std::string_view source(text);
  bool decode = false;
  if (!passes_xml_checks(source, classify_xml_text(source), &decode)) return nullptr;

  std::unique_ptr<Document> doc(new (std::nothrow) Document);
  if (!doc) return nullptr;
  doc->text = static_cast<char *>(g_try_malloc(source.size() + 1));
  if (doc->text == nullptr) return nullptr;
  std::memcpy(doc->text, text, source.size() + 1);
  doc->dom = new (std::nothrow) pugi::xml_document;
  if (doc->dom == nullptr) return nullptr;

  // The terminating NUL goes in too, so pugixml sees the text end where we do.
  const unsigned options = decode ? kDecodingParseOptions : kParseOptions;
  if (!doc->dom->load_buffer_inplace(doc->text, source.size() + 1, options, pugi::encoding_utf8))
    return nullptr;
  if (!TreeBuilder(*doc).build(*doc->dom)) return nullptr;
  return &doc.release()->root;
}

const char *xmlnode_get_attribute_value(const xmlnode *node, const char *name) noexcept {
  if (node == nullptr || name == nullptr) return nullptr;
  const pugi::xml_attribute attr = pugi::xml_node(node->element_).attribute(name);
  return attr ? attr.value() : nullptr;
}

unsigned xmlnode_get_attributes(const xmlnode *node, xmlnode_attribute *out,
                                unsigned capacity) noexcept {
  if (node == nullptr) return 0;
  unsigned count = 0;
  for (pugi::xml_attribute attr = pugi::xml_node(node->element_).first_attribute(); attr;
       attr = attr.next_attribute(), ++count)
    if (count < capacity) out[count] = {attr.name(), attr.value()};
  return count;
}

void xmlnode_free_tree(xmlnode *root) noexcept { delete reinterpret_cast<Document *>(root); }

}  // namespace libscene::reference
