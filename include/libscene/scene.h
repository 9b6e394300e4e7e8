/*
 * libscene: the description of one analysed video frame (a scene) and its two outside forms,
 * the scene XML document and the flat scene area.
 *
 * Conventions of this interface:
 * 1. A scene belongs to the holders of its references: scene_create, scene_copy,
 *    scene_copy_from_area and scene_deserialize return a scene holding one reference, which the
 *    caller drops with scene_unref. The scene owns its objects, events and arrays; a pointer
 *    obtained from it is valid while the scene lives and the property is not set again.
 * 2. NULL is "none": most functions accept a NULL record and return their failure value. Those
 *    that need a record are marked "must not be NULL".
 * 3. Failure values: NULL for functions returning a record, -1 for functions returning an integer
 *    (0 means success for actions), 0 from scene_get_size. The readers and writers of the two
 *    forms also set errno when they fail, as each says: EINVAL for an argument they refuse,
 *    EBADMSG for bytes or text that hold no scene they can read.
 * 4. Memory: records and arrays come from GLib's slice allocator, which, like g_malloc, ends the
 *    process when memory runs out. So scene_create, scene_copy, the adding and array-setting
 *    functions, both area readers and scene_deserialize never fail for want of memory for a
 *    record: they succeed or the process ends. scene_deserialize fails softly (NULL, with an
 *    "ERROR : " line) when its buffers for the document cannot be had. scene_serialize,
 *    scene_copy_to_area, scene_area_length and the getters allocate nothing. Nothing else ends the
 *    process, and nothing throws.
 * 5. Arrays handed to setters are copied; text buffers and areas stay the caller's.
 * 6. One thread at a time changes a scene; several may read an unchanged scene. Only the
 *    reference count may be changed from several threads at once.
 * 7. An area received from another process is untrusted: read it with
 *    scene_copy_from_area_sized and the number of bytes received. When that memory may still be
 *    written (shared memory), only that reader, or a private copy of the bytes read by any
 *    function, is safe: scene_area_length then scene_copy_from_area read the counts twice, and a
 *    count changed in between runs the second read past the bytes. That pair is for bytes that
 *    nobody writes any more.
 *
 * Fixed-point values: a signed integer whose low frac_bits (F) bits are the fraction (the real
 * value is the integer divided by 2^F). Boxes, points and colours hold 16 bits: -2^(15-F) to
 * 2^(15-F) less one step (F = 8: -128 to 127.99609375). Pan, tilt, zoom and velocity hold 32
 * bits: -2^(31-F) to 2^(31-F) less one step (F = 8: about -8.4 to 8.4 million). A value beyond
 * its field keeps only its low bits (x="640" read with F = 8 gives -128), so F follows from the
 * largest value: pixel coordinates up to 1023 (640x480, 1024x768) need F <= 5, up to 2047
 * (1280x720, 1920x1080) F <= 4, up to 4095 (2560x1440, 3840x2160) F <= 3; coordinates in percent
 * of the picture fit F <= 8. libscene::to_fixed (scene.hpp) says when a value does not fit.
 * Time: an unsigned 64-bit count, carried unchanged; the library fixes no unit, and the examples
 * use milliseconds since 1970-01-01 00:00 UTC. Pan, tilt and zoom are in the camera's units
 * (the demo: degrees and a zoom factor); velocities in coordinate units per unit of time.
 */
#ifndef LIBSCENE_SCENE_H
#define LIBSCENE_SCENE_H

#include <stddef.h>
#include <stdint.h>

#include "api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Version -------------------------------------------------------------------------------
 * The version of these headers. Versions follow the soname: within one major version the
 * functions stay and keep their meaning, and the records below keep their layout; a minor
 * version may add functions. Compare the headers with SCENE_VERSION_NUMBER in #if, the running
 * library with scene_version().
 */
#define SCENE_VERSION_MAJOR 0
#define SCENE_VERSION_MINOR 2
#define SCENE_VERSION_PATCH 0
#define SCENE_VERSION_STRING "0.2.0"
/* 10000 x major + 100 x minor + patch: 200 for 0.2.0. 0.2.0 added the objects' classes
 * (SCENE_PROP_CLASSES) and the functions that carry them, scene_xml_fit_frac_bits,
 * scene_check_xml_flags, errno on failure, and in onvif.h the refusals' codes, the fit hint and
 * the speed scale. */
#define SCENE_VERSION_NUMBER \
  (SCENE_VERSION_MAJOR * 10000 + SCENE_VERSION_MINOR * 100 + SCENE_VERSION_PATCH)

/* The version of the library that is running, "MAJOR.MINOR.PATCH" as in SCENE_VERSION_STRING
 * of its own headers, which may be newer than a program's. Static text, never NULL. */
SCENE_API const char *scene_version(void) SCENE_NOEXCEPT;

typedef struct SceneObject SceneObject;
typedef struct SceneEvent SceneEvent;

/* Property numbers, one space for scenes, objects and events. Bit n of a record's valid mask is
 * set when property n holds a value. 11 and 12 name no property (stored areas and callers may
 * rely on that), and never will. */
typedef uint32_t ScenePropId;
enum {
  SCENE_PROP_TIME = 0,           /* Scene: uint64_t */
  SCENE_PROP_PAN = 1,            /* Scene: int32_t fixed-point */
  SCENE_PROP_TILT = 2,           /* Scene: int32_t fixed-point */
  SCENE_PROP_ZOOM = 3,           /* Scene: int32_t fixed-point */
  SCENE_PROP_GROUP_ID = 4,       /* SceneObject: int32_t */
  SCENE_PROP_BOX = 5,            /* SceneObject: SceneBox, count 4 */
  SCENE_PROP_POLYGON = 6,        /* SceneObject: array of ScenePoint */
  SCENE_PROP_VELOCITY = 7,       /* SceneObject: SceneVelocity, count 2 */
  SCENE_PROP_COLOR = 8,          /* SceneObject: array of SceneColor */
  SCENE_PROP_EVENT_ID = 9,       /* SceneEvent: int32_t object identifier */
  SCENE_PROP_EVENT_PARTS = 10,   /* SceneEvent: array of int32_t identifiers */
  SCENE_PROP_FRACTION_BITS = 13, /* Scene: uint32_t, set only by scene_create */
  SCENE_PROP_CLASSES = 14        /* SceneObject: array of SceneClass, best first, at most
                                    SCENE_MAX_CLASSES */
};

/* What a tracking event says happened. scene_add_event also takes 3, which has no name. */
typedef uint32_t SceneEventAction;
enum {
  SCENE_ACTION_DELETE = 0,
  SCENE_ACTION_SPLIT = 1,
  SCENE_ACTION_MERGE = 2
};

/* Value types; every field is a fixed-point value with the scene's frac_bits. */
typedef struct SceneBox {
  int16_t x, y, width, height;
} SceneBox; /* 8 bytes */

typedef struct ScenePoint {
  int16_t x, y;
} ScenePoint; /* 4 bytes */

typedef struct SceneVelocity {
  int32_t x, y;
} SceneVelocity; /* 8 bytes */

typedef struct SceneColor {
  int16_t y, cb, cr, y_dev, cb_dev, cr_dev, coverage;
} SceneColor; /* 14 bytes, no padding */

/* The most candidates an object holds, and the most bytes of a candidate's type. */
#define SCENE_MAX_CLASSES 16
#define SCENE_CLASS_TYPE_MAX 63

/* One candidate for what an object is: a type such as "Human", "Face", "Vehicle", "Bike",
 * "LicensePlate", "Animal" or any label of a detector ("traffic light"), and how likely it is.
 * type: UTF-8, 1 to SCENE_CLASS_TYPE_MAX bytes, no control characters (U+0000 to U+001F,
 * U+007F to U+009F), ended by a NUL; the bytes after the NUL are zero in a stored candidate.
 * likelihood: 0 to 1 (a stored -0 is 0). The setter refuses anything else. */
typedef struct SceneClass {
  char type[SCENE_CLASS_TYPE_MAX + 1];
  float likelihood;
} SceneClass; /* 68 bytes */

/* A tracked object. Lists run from Scene.first_object along next to Scene.last_object. */
struct SceneObject {
  SceneObject *next;
  SceneObject *prev;
  uint64_t valid; /* bits 4 to 8 and 14 */
  int32_t id;     /* 0 or more, unique when added with scene_add_object */
  int32_t group_id;
  SceneBox box;
  ScenePoint *points; /* NULL when the object holds no points */
  int32_t point_count;
  SceneVelocity velocity;
  SceneColor *colors; /* NULL when the object holds no colour entries */
  int32_t color_count;
  SceneClass *classes; /* NULL when the object holds no classes; best first */
  int32_t class_count;
};

/* A tracking event: the object object_id was deleted, split or merged with the part_ids. */
struct SceneEvent {
  SceneEvent *next;
  SceneEvent *prev;
  uint64_t valid; /* bits 9 and 10 */
  SceneEventAction action;
  int32_t object_id;
  int32_t *part_ids; /* NULL when the event has no parts */
  int32_t part_count;
};

/* One analysed video frame. */
typedef struct Scene {
  SceneObject *first_object;
  SceneObject *last_object;
  int32_t object_count;
  SceneEvent *first_event;
  SceneEvent *last_event;
  int32_t event_count;
  uint32_t frac_bits;
  uint64_t valid; /* bits 0 to 3 and 13 */
  uint64_t time;
  int32_t pan;
  int32_t tilt;
  int32_t zoom;
  int32_t refcount; /* changed only by scene_ref and scene_unref, atomically */
} Scene;

/* ---- Lifecycle ---------------------------------------------------------------------------- */

/* A new empty scene with one reference; any frac_bits is stored. Never NULL (convention 4). */
SCENE_API Scene *scene_create(uint32_t frac_bits) SCENE_NOEXCEPT;

/* Takes one more reference and returns the scene. NULL scene or a count of 0 or less: a GLib
 * critical warning, and NULL. Safe from several threads at once. */
SCENE_API Scene *scene_ref(Scene *scene) SCENE_NOEXCEPT;

/* Drops one reference; the last one releases the scene. NULL or a dead scene: a critical
 * warning and nothing else. */
SCENE_API void scene_unref(Scene *scene) SCENE_NOEXCEPT;

/* Releases the scene with every object, event and array at once, whatever its reference count.
 * For a holder that knows it holds the only reference. NULL: nothing. */
SCENE_API void scene_delete(Scene *scene) SCENE_NOEXCEPT;

/* An independent copy (records and arrays of its own, same order, one reference). NULL when
 * source is NULL. */
SCENE_API Scene *scene_copy(const Scene *source) SCENE_NOEXCEPT;

/* ---- Objects and events ------------------------------------------------------------------- */

/* Adds an object in front of the list. NULL when scene is NULL, id is negative or already held. */
SCENE_API SceneObject *scene_add_object(Scene *scene, int32_t id) SCENE_NOEXCEPT;

/* The object nearest the front with this id; NULL when scene is NULL, id negative or absent. */
SCENE_API SceneObject *scene_find_object(const Scene *scene, int32_t id) SCENE_NOEXCEPT;

/* First object (object NULL) or the one after object; NULL at the end or without a scene. */
SCENE_API SceneObject *scene_next_object(const Scene *scene,
                                         const SceneObject *object) SCENE_NOEXCEPT;

/* The next object after object (the first when object is NULL) whose best candidate, its first
 * class, has exactly this type and a likelihood of at least min_likelihood; objects without
 * classes never match. NULL at the end, or when scene or type is NULL. For instance, every
 * person seen with at least 50%:
 *   for (o = scene_next_object_of_class(s, NULL, "Human", 0.5f); o != NULL;
 *        o = scene_next_object_of_class(s, o, "Human", 0.5f)) ...                             */
SCENE_API SceneObject *scene_next_object_of_class(const Scene *scene, const SceneObject *object,
                                                  const char *type,
                                                  float min_likelihood) SCENE_NOEXCEPT;

/* The object's id; -1 when object is NULL. */
SCENE_API int32_t scene_get_object_id(const SceneObject *object) SCENE_NOEXCEPT;

/* The number of objects. scene must not be NULL. */
SCENE_API int32_t scene_get_object_num(const Scene *scene) SCENE_NOEXCEPT;

/* Adds an event in front of the list. NULL when scene is NULL or action is 4 or more. */
SCENE_API SceneEvent *scene_add_event(Scene *scene, SceneEventAction action) SCENE_NOEXCEPT;

/* First event (event NULL) or the one after event; NULL at the end or without a scene. */
SCENE_API SceneEvent *scene_next_event(const Scene *scene, const SceneEvent *event) SCENE_NOEXCEPT;

/* The event's action; -1 when event is NULL. */
SCENE_API int32_t scene_get_event_action(const SceneEvent *event) SCENE_NOEXCEPT;

/* The number of events. scene must not be NULL. */
SCENE_API int32_t scene_get_event_num(const Scene *scene) SCENE_NOEXCEPT;

/* 1 when id is the event's object_id (set or not) or one of its part ids, else 0.
 * event must not be NULL. */
SCENE_API int scene_evt_contains_obj_id(const SceneEvent *event, int32_t id) SCENE_NOEXCEPT;

/* ---- Properties ----------------------------------------------------------------------------
 * Getters store the address of the value inside the record (for arrays the record's own block,
 * NULL when empty) into *value, which is the address of a pointer variable of the property's
 * type, for instance:  const SceneBox *box; scene_get_obj_prop(object, SCENE_PROP_BOX, &box);
 * They return the element count, or -1 when the record or value is NULL, the property is absent
 * or not one of this kind of record; *value is written only on success.
 *
 * Setters copy the value (count elements for arrays; count is ignored otherwise) and return 0,
 * or -1 when the record or value is NULL, the id is not theirs, or an array count is negative or
 * its byte size does not fit in 32 bits; the record is then unchanged. An array count of 0
 * releases the old array, leaves the property as it was (present with no elements once set)
 * and returns -1.
 *
 * Classes (SCENE_PROP_CLASSES) follow the same rules and are checked as well: more than
 * SCENE_MAX_CLASSES candidates, or any candidate whose type or likelihood SceneClass does not
 * allow, gives -1 with the object unchanged (its old classes kept).
 */

/* Ids 0 to 3 and 13. */
SCENE_API int32_t scene_get_prop(const Scene *scene, ScenePropId id, void *value) SCENE_NOEXCEPT;
/* Ids 0 to 3 (uint64_t for the time, int32_t otherwise). */
SCENE_API int32_t scene_set_prop(Scene *scene, ScenePropId id, const void *value,
                                 int32_t count) SCENE_NOEXCEPT;
/* Ids 4 to 8 and 14. */
SCENE_API int32_t scene_get_obj_prop(const SceneObject *object, ScenePropId id,
                                     void *value) SCENE_NOEXCEPT;
/* Ids 4 to 8 and 14; boxes and velocities may be read from any address. */
SCENE_API int32_t scene_set_obj_prop(SceneObject *object, ScenePropId id, const void *value,
                                     int32_t count) SCENE_NOEXCEPT;
/* Ids 9 and 10. */
SCENE_API int32_t scene_get_evt_prop(const SceneEvent *event, ScenePropId id,
                                     void *value) SCENE_NOEXCEPT;
/* Ids 9 and 10. */
SCENE_API int32_t scene_set_evt_prop(SceneEvent *event, ScenePropId id, const void *value,
                                     int32_t count) SCENE_NOEXCEPT;

/* ---- Scene area: the flat, pointer-free image of a scene (see doc/area-format.md) ---------- */

/* Bytes to reserve for the scene's area, with any flags (classes included); 0 when scene is NULL
 * or the area would not fit in 32 bits. */
SCENE_API uint32_t scene_get_size(const Scene *scene) SCENE_NOEXCEPT;

/* Flags of scene_copy_to_area_flags. BOX, POLYGON and VELOCITY require that property of every
 * object and write it, as the switches of scene_copy_to_area do. CLASSES writes the classes of
 * each object that holds some (its bit 14 is then set in the area); readers before 0.2.0 cannot
 * read such an area, and one written without CLASSES is the area that they read. */
#define SCENE_AREA_BOX 1u
#define SCENE_AREA_POLYGON 2u
#define SCENE_AREA_VELOCITY 4u
#define SCENE_AREA_CLASSES 8u

/* scene_copy_to_area with its options as flags; -1 also for any other flag bit. errno: EINVAL, or
 * EFBIG for a scene too large for an area. */
SCENE_API int32_t scene_copy_to_area_flags(const Scene *scene, void *area,
                                           uint32_t flags) SCENE_NOEXCEPT;

/* Writes the scene into area, which holds at least scene_get_size(scene) bytes at any address. A
 * flag that is non-zero requires that property of every object and writes it; a clear flag leaves
 * it out. Classes are left out (scene_copy_to_area_flags writes them). 0 on success; -1 when scene
 * is NULL, its size is 0, or an object lacks a required property (the area then holds the header
 * and the objects before it). area must not be NULL. errno: as scene_copy_to_area_flags. */
SCENE_API int32_t scene_copy_to_area(const Scene *scene, void *area, uint8_t with_box,
                                     uint8_t with_polygon, uint8_t with_velocity) SCENE_NOEXCEPT;

/* A new scene built from a complete area at any address, records in area order. The area carries
 * no length: pass only bytes that nobody writes any more and that scene_area_length has checked.
 * NULL when a count is too large for the record it belongs to. area must not be NULL. errno:
 * EBADMSG. */
SCENE_API Scene *scene_copy_from_area(const void *area) SCENE_NOEXCEPT;

/* A new scene built from the complete area at the start of the size bytes at area (at any address;
 * bytes after the area are not looked at), records in area order. NULL when area is NULL or the
 * bytes hold no complete area (the cases where scene_area_length gives -1). Reads every count once
 * and checks it against the bytes left before using it, so it reads nothing outside the bytes even
 * while another process writes them: the result is then a wrong scene or NULL. The reader for
 * every area from another process. errno: EINVAL for NULL area, EBADMSG. */
SCENE_API Scene *scene_copy_from_area_sized(const void *area, size_t size) SCENE_NOEXCEPT;

/* The exact length of the complete area at the start of the size bytes at area, or -1 when they do
 * not hold one. Reads nothing outside them and allocates nothing. errno: EINVAL for NULL area,
 * EBADMSG. */
SCENE_API int64_t scene_area_length(const void *area, size_t size) SCENE_NOEXCEPT;

/* ---- Scene XML ------------------------------------------------------------------------------ */

/* Writes the scene as one line of scene XML into buffer (size bytes, NUL included) and returns the
 * whole text's length; a result of size or more means it did not fit (the buffer then holds the
 * text's first size - 1 bytes and a NUL in its last byte). buffer NULL with size 0 only measures.
 * precision (0 to 10) is the most decimal places a fixed-point value gets; trailing zeros are
 * dropped. -1 when scene is NULL, its frac_bits is 32 or more, precision is 11 or more, an event
 * has no element (action 3), or size is non-zero without a buffer; the buffer is then untouched.
 * An object's classes are <class type="Human" likelihood="0.92"/> children after its others, best
 * first; the likelihood is the shortest text that reads back as the same float. A scene without
 * classes is written exactly as before 0.2.0. errno on -1: EINVAL. */
SCENE_API int32_t scene_serialize(const Scene *scene, char *buffer, uint32_t size,
                                  uint32_t precision) SCENE_NOEXCEPT;

/* Flags of scene_serialize_flags. SCENE_XML_NO_CLASSES: no <class> elements, for readers older
 * than 0.2.0, which refuse them; an object that holds nothing but classes is then left out, as
 * those readers refuse an object without children too. */
#define SCENE_XML_NO_CLASSES 1u

/* scene_serialize with flags (0 or SCENE_XML_NO_CLASSES); -1 also for any other flag bit. */
SCENE_API int32_t scene_serialize_flags(const Scene *scene, char *buffer, uint32_t size,
                                        uint32_t precision, uint32_t flags) SCENE_NOEXCEPT;

/* Parses a NUL-terminated scene XML document into a new scene whose fixed-point values have
 * frac_bits fraction bits. Every problem is reported as lines beginning "ERROR : " on stderr and
 * gives NULL; an empty polygon gives a "WARNING : " line and is accepted. NULL text is a document
 * that does not parse: an "ERROR : " line and NULL. errno on NULL: EINVAL for NULL text, EBADMSG
 * for a refused document (scene_check_xml says why). */
SCENE_API Scene *scene_deserialize(const char *text, uint32_t frac_bits) SCENE_NOEXCEPT;

/* ---- Checking scene XML ---------------------------------------------------------------------
 * scene_check_xml reads a document exactly as scene_deserialize does, in the same one pass, but
 * writes nothing and keeps no scene: it tells what it found, each finding with its place. At most
 * one error: the fault for which scene_deserialize refuses the document (the same one its lines
 * name). Warnings: what scene_deserialize accepts but may not read as meant. */
typedef enum SceneXmlSeverity {
  SCENE_XML_ERROR = 0,
  SCENE_XML_WARNING = 1
} SceneXmlSeverity;

/* Stable codes of the findings. */
typedef enum SceneXmlCode {
  /* Errors */
  SCENE_XML_NOT_WELL_FORMED = 1,   /* no well-formed XML, or beyond the parser's limits */
  SCENE_XML_ROOT_NAME = 2,         /* the root element is not "scene" */
  SCENE_XML_FRAME_COUNT = 3,       /* the root has other than one child element */
  SCENE_XML_FRAME_NAME = 4,        /* the root's child is not "frame" */
  SCENE_XML_MISSING_ATTRIBUTE = 5, /* an attribute the element needs is missing */
  SCENE_XML_EMPTY_OBJECT = 6,      /* an object without child elements */
  SCENE_XML_UNKNOWN_ELEMENT = 7,   /* an object child or frame child of another name */
  SCENE_XML_NO_MEMORY = 8,         /* a buffer for the document could not be had */
  SCENE_XML_BAD_CLASS = 9,         /* a class whose type or likelihood a candidate cannot have
                                      (SceneClass), or more than SCENE_MAX_CLASSES of them */
  /* Warnings */
  SCENE_XML_OUT_OF_RANGE = 101,      /* a value that does not fit its field; the message says what
                                        it reads as and the field's range */
  SCENE_XML_PARTIAL_NUMBER = 102,    /* a number text read only in part, or holding none (0) */
  SCENE_XML_IGNORED_ATTRIBUTE = 103, /* an attribute the reader does not look at */
  SCENE_XML_IGNORED_ELEMENT = 104,   /* an element whose content the reader does not look at */
  SCENE_XML_OBJECT_DROPPED = 105,    /* an object with a negative or repeated id: read, not kept */
  SCENE_XML_FOREIGN_NAMESPACE = 106, /* a default namespace other than the format's */
  SCENE_XML_EMPTY_POLYGON = 107,     /* a polygon without points */
  SCENE_XML_MORE_FINDINGS = 108,     /* further findings were left out */
  SCENE_XML_NUMBER_FORM = 109,       /* a number text read whole but not written as the format
                                        writes it: a fixed-point value other than a plain decimal
                                        (an exponent, hexadecimal, inf, nan), an integer with
                                        white space, a time with a sign */
  SCENE_XML_CHILD_NAME = 110,        /* a child of a polygon or an event named other than "point"
                                        or "part": read as one all the same */
  SCENE_XML_IGNORED_TEXT = 111       /* character data other than white space, which the reader
                                        skips (a CDATA section included) */
} SceneXmlCode;

typedef struct SceneXmlFinding {
  int32_t severity;    /* SceneXmlSeverity */
  int32_t code;        /* SceneXmlCode */
  uint64_t offset;     /* byte offset into the text of the markup (element or attribute) */
  uint32_t line;       /* of offset, from 1 */
  uint32_t column;     /* of offset, from 1, in bytes */
  int32_t in_object;   /* 1 within an object element that has an id, else 0 */
  int32_t object_id;   /* that object's id as read; 0 when in_object is 0 */
  const char *message; /* one line of text without a line end, held with the findings */
} SceneXmlFinding;

/* Checks a NUL-terminated document read with frac_bits fraction bits and returns the number of
 * findings, stored in document order as a new array in *findings (NULL when there are none; free
 * with scene_free_findings). At most 1000 findings are stored, the error among them when there
 * is one; when there are more, the first 1000 are followed by one of SCENE_XML_MORE_FINDINGS
 * that says how many were left out (1001 in all).
 * -1 when text or findings is NULL or the findings cannot be stored. */
SCENE_API int32_t scene_check_xml(const char *text, uint32_t frac_bits,
                                  SceneXmlFinding **findings) SCENE_NOEXCEPT;

/* Flags of scene_check_xml_flags. SCENE_XML_CHECK_ALL: go on after an error, so that every
 * error of a well-formed document is found (each missing attribute, each bad class, each empty
 * object, ...), each a finding of its own with its place; a document that is not well-formed
 * still ends the check where it stops being so, with that error last. */
#define SCENE_XML_CHECK_ALL 1u

/* scene_check_xml with flags (0: exactly as scene_check_xml, or SCENE_XML_CHECK_ALL); -1 also
 * for any other flag bit. */
SCENE_API int32_t scene_check_xml_flags(const char *text, uint32_t frac_bits, uint32_t flags,
                                        SceneXmlFinding **findings) SCENE_NOEXCEPT;

/* The most fraction bits, from 0 to most, with which every fixed-point value of the
 * NUL-terminated document fits its field (16 bits for boxes, points and colour entries, 32 for
 * pan, tilt, zoom and velocities): the F to read a document with when nothing else says which
 * (pixels of a 1920x1080 image fit F = 4, percent F = 8). Reads the document as
 * scene_deserialize does, in one pass, writing no line and keeping no scene. -1 with errno set
 * when there is none: EINVAL for NULL text or most above 31, EBADMSG when scene_deserialize
 * refuses the document (scene_check_xml says why) or memory ran short, ERANGE when a value fits
 * its field at no F (above 32767 in 16 bits, say). */
SCENE_API int32_t scene_xml_fit_frac_bits(const char *text, uint32_t most) SCENE_NOEXCEPT;

/* Releases what scene_check_xml stored; NULL does nothing. */
SCENE_API void scene_free_findings(SceneXmlFinding *findings) SCENE_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* LIBSCENE_SCENE_H */
