/*
 * libscene XML writer: a document tree whose element and attribute names are indices into a
 * caller's names table, with typed attribute values, printed as one line of XML text.
 *
 * Conventions of this interface:
 * 1. A document belongs to whoever created it with xml_create and is released with xml_delete,
 *    nodes and attributes with it. It borrows the names table and every string value: the caller
 *    keeps them alive and unchanged until xml_delete.
 * 2. NULL is "none". A function given no document returns its failure value and records nothing.
 * 3. Refused additions and failed lookups are recorded as sticky flags (XML_ERROR_ADD,
 *    XML_ERROR_GET) that xml_error reads and clears: build a whole document, then ask once.
 * 4. Failure values: NULL for nodes, -1 for integer results of actions, and for getters the value
 *    named at each function.
 * 5. One thread at a time per document; getters move the document's lookup cursor.
 * 6. Memory: a document and its records come from malloc in growing chunks of its own. When
 *    memory runs out, xml_create returns NULL and an addition is refused (XML_ERROR_ADD); nothing
 *    ends the process and nothing throws. Printing allocates nothing.
 */
#ifndef LIBSCENE_XML_H
#define LIBSCENE_XML_H

#include <stdint.h>

#include "api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct XmlDoc XmlDoc;
typedef struct XmlNode XmlNode;

/* Error flags returned by xml_error. */
enum {
  XML_ERROR_GET = 1, /* a getter found no node, no such attribute, or one of another type */
  XML_ERROR_ADD = 2  /* an addition was refused */
};

/* Results of a traversal callback. Any other value from a pre-order callback ends the walk with
 * -1; a post-order callback's other values are ignored. */
enum {
  XML_TRAVERSE_CONTINUE = 0,
  XML_TRAVERSE_SKIP = 1, /* pre-order only: do not enter the node's children */
  XML_TRAVERSE_STOP = 2  /* end the walk; xml_traverse returns 0 */
};

typedef int32_t (*XmlTraverseFn)(XmlNode *node, void *data);

/* Value types of attributes and node values. */
typedef enum XmlAttrType {
  XML_ATTR_INT = 0,   /* int32_t */
  XML_ATTR_FIXED = 1, /* int32_t with the document's frac_bits fraction bits */
  XML_ATTR_FLOAT = 2, /* float */
  XML_ATTR_ENUM = 3,  /* index into the names table, printed as that name */
  XML_ATTR_STRING = 4 /* the caller's NUL-terminated string, borrowed */
} XmlAttrType;

/* The name index that designates a node's own value (its element text). */
#define XML_NODE_VALUE (-1)

/* ---- Document and tree -------------------------------------------------------------------- */

/* A new empty document over names[0 .. name_count-1]. frac_bits (0 to 31) applies to every
 * fixed-point value; precision (0 to 10) is the most decimal places they print with: rounded
 * to nearest, halves away from zero, trailing zeros dropped ("1.5", "2").
 * NULL when names is NULL, frac_bits > 31, precision > 10 or memory is short. */
SCENE_API XmlDoc *xml_create(const char *const *names, uint32_t name_count, uint32_t frac_bits,
                             uint32_t precision) SCENE_NOEXCEPT;

/* The error flags recorded since the last call, then clears them; 1 when doc is NULL. */
SCENE_API uint32_t xml_error(XmlDoc *doc) SCENE_NOEXCEPT;

/* Navigation; NULL (or -1 for the element) when given NULL. */
SCENE_API XmlNode *xml_get_root(const XmlDoc *doc) SCENE_NOEXCEPT;
SCENE_API XmlNode *xml_get_parent(const XmlNode *node) SCENE_NOEXCEPT;
SCENE_API XmlNode *xml_get_child(const XmlNode *node) SCENE_NOEXCEPT;
SCENE_API XmlNode *xml_get_sibling(const XmlNode *node) SCENE_NOEXCEPT;
SCENE_API int32_t xml_get_element(const XmlNode *node) SCENE_NOEXCEPT;

/* A new root; an existing tree becomes its only child. NULL (and XML_ERROR_ADD) when element is
 * not below name_count or memory is short. */
SCENE_API XmlNode *xml_add_root(XmlDoc *doc, uint32_t element) SCENE_NOEXCEPT;

/* A new first child of parent: children print in the reverse order of adding. NULL (and
 * XML_ERROR_ADD) when parent is NULL or element is not below name_count. */
SCENE_API XmlNode *xml_add_child(XmlDoc *doc, XmlNode *parent, uint32_t element) SCENE_NOEXCEPT;

/* A new node directly after node. NULL (and XML_ERROR_ADD) when node is NULL or the root, or
 * element is not below name_count. */
SCENE_API XmlNode *xml_add_sibling(XmlDoc *doc, XmlNode *node, uint32_t element) SCENE_NOEXCEPT;

/* Walks the tree depth first, without recursion: pre before a node's children, post after them;
 * either may be NULL. Every link is read before a callback sees the node, so post may release it.
 * 0 when the walk completed or was stopped with XML_TRAVERSE_STOP; -1 when doc is NULL or pre
 * returned a value other than 0, 1 or 2. */
SCENE_API int32_t xml_traverse(XmlDoc *doc, XmlTraverseFn pre, XmlTraverseFn post,
                               void *data) SCENE_NOEXCEPT;

/* Releases the document with every node and attribute; NULL: nothing. */
SCENE_API void xml_delete(XmlDoc *doc) SCENE_NOEXCEPT;

/* ---- Typed attributes ----------------------------------------------------------------------
 * name is an index below name_count (and below 65536), or XML_NODE_VALUE for the node's own
 * value, which replaces any earlier value. Attributes print in the order of adding; a name may
 * be added twice. Additions return 0, or -1 with XML_ERROR_ADD.
 */
SCENE_API int32_t xml_add_attr_i(XmlDoc *doc, XmlNode *node, int32_t name,
                                 int32_t value) SCENE_NOEXCEPT;
SCENE_API int32_t xml_add_attr_x(XmlDoc *doc, XmlNode *node, int32_t name,
                                 int32_t value) SCENE_NOEXCEPT;
SCENE_API int32_t xml_add_attr_f(XmlDoc *doc, XmlNode *node, int32_t name,
                                 float value) SCENE_NOEXCEPT;
/* value is an index below name_count. */
SCENE_API int32_t xml_add_attr_e(XmlDoc *doc, XmlNode *node, int32_t name,
                                 uint32_t value) SCENE_NOEXCEPT;
/* value must stay alive and unchanged until xml_delete; NULL is refused. */
SCENE_API int32_t xml_add_attr_s(XmlDoc *doc, XmlNode *node, int32_t name,
                                 const char *value) SCENE_NOEXCEPT;

/* Getters: the attribute's value, converted between fixed-point and float where noted. Without
 * such an attribute, or one of a type they do not return, they set XML_ERROR_GET and return
 * their failure value. Reading a node's attributes in the order they were added is cheap. */
/* Integer attributes; failure 0. */
SCENE_API int32_t xml_get_attr_i(XmlDoc *doc, XmlNode *node, int32_t name) SCENE_NOEXCEPT;
/* Fixed-point attributes, and floats rounded to the nearest step; failure 0. */
SCENE_API int32_t xml_get_attr_x(XmlDoc *doc, XmlNode *node, int32_t name) SCENE_NOEXCEPT;
/* Float attributes, and fixed-point values as floats; failure 0.0. */
SCENE_API float xml_get_attr_f(XmlDoc *doc, XmlNode *node, int32_t name) SCENE_NOEXCEPT;
/* Enumerated attributes (the names-table index); failure -1. */
SCENE_API int32_t xml_get_attr_e(XmlDoc *doc, XmlNode *node, int32_t name) SCENE_NOEXCEPT;
/* String attributes: the caller's own pointer; failure NULL. */
SCENE_API const char *xml_get_attr_s(XmlDoc *doc, XmlNode *node, int32_t name) SCENE_NOEXCEPT;

/* ---- Text output -------------------------------------------------------------------------- */

/* Prints the document as one line beginning "<?xml version=\"1.0\"?>" into buffer (size bytes,
 * NUL included) and returns the whole text's length. Text is written in whole pieces: a result
 * of size or more means it did not fit, the buffer holding the pieces that fitted and a NUL in
 * its last byte. buffer NULL with size 0 only measures. String values and element text are
 * escaped (& < > "). -1 when doc is NULL, size is non-zero without a buffer, or the text would
 * be longer than INT32_MAX. */
SCENE_API int32_t xml_serialize(const XmlDoc *doc, char *buffer, uint32_t size) SCENE_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* LIBSCENE_XML_H */
