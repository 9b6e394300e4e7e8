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

#include "platform/xmlnode/xml_check.hh"

namespace libscene::detail {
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

// Walks pugixml's tree once, without recursion, checking every node and building ours: one
// record per element and one list cell per child, appended at the tail of its parent's list.
class TreeBuilder {
 public:
  explicit TreeBuilder(Document &doc) : doc_(doc) {}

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
    xmlnode *element = depth == 0 ? &doc_.root : doc_.arena->make<xmlnode>();
    if (element == nullptr) return nullptr;
    element->name = node.name();
    element->element_ = node.internal_object();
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

  Document &doc_;
  Level levels_[kXmlMaxDepth + 1];
};

}  // namespace

xmlnode *xmlnode_parse_string(const char *text) noexcept {
  if (text == nullptr) return nullptr;
  const std::string_view source(text);
  bool decode = false;
  if (!passes_xml_checks(source, classify_xml_text(source), &decode)) return nullptr;

  std::unique_ptr<Document, DocumentDeleter> doc(new (std::nothrow) Document{});
  if (!doc) return nullptr;
  doc->text = static_cast<char *>(g_try_malloc(source.size() + 1));
  doc->dom = new (std::nothrow) pugi::xml_document;
  doc->arena = new (std::nothrow) Arena;
  if (doc->text == nullptr || doc->dom == nullptr || doc->arena == nullptr) return nullptr;
  std::memcpy(doc->text, text, source.size() + 1);

  // The terminating NUL goes in too, so pugixml sees the text end where we do.
  const pugi::xml_parse_result parsed =
      doc->dom->load_buffer_inplace(doc->text, source.size() + 1,
                                    decode ? kDecodingParseOptions : kParseOptions, pugi::encoding_utf8);
  if (!parsed) return nullptr;
  if (!TreeBuilder(*doc).build()) return nullptr;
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
  for (pugi::xml_attribute attr = pugi::xml_node(node->element_).first_attribute(); attr; attr = attr.next_attribute(), ++count)
    if (count < capacity) out[count] = {attr.name(), attr.value()};
  return count;
}

void xmlnode_free_tree(xmlnode *root) noexcept {
  if (root != nullptr) reinterpret_cast<Document *>(root)->release();
}

}  // namespace libscene::detail
