/*
 * libscene ONVIF form: a scene written as an ONVIF metadata stream document
 * (tt:MetadataStream / tt:VideoAnalytics / tt:Frame), and such documents read back into scenes,
 * one scene per tt:Frame. doc/onvif.md holds the mapping.
 *
 * Conventions of this interface:
 * 1. Text buffers stay the caller's. A reader belongs to its creator and is released with
 *    onvif_reader_free; each scene it hands out holds one reference for the caller.
 * 2. NULL is "none": a function given no scene or reader returns its failure value.
 * 3. Failure values: -1 for integer results, NULL for records. Readers report why through an
 *    OnvifError (a fixed reason text and the byte offset in the document), never on stderr.
 * 4. Coordinates of scenes read back are normalized (-1 to 1, y up) unless the reader is given
 *    an image size, in which case they are pixels of that image (origin top left, y down).
 * 5. One thread at a time per reader; readers and writers keep no shared state.
 * 6. Memory: scenes come from GLib's slice allocator, and a document is read into GLib lists
 *    and written with GLib strings; GLib ends the process when memory for these runs out
 *    (scene.h, convention 4). The library's own buffers fail softly: onvif_serialize returns -1,
 *    onvif_reader_create NULL and onvif_reader_next -1, the readers with "out of memory" as the
 *    reason. Nothing throws.
 */
#ifndef LIBSCENE_ONVIF_H
#define LIBSCENE_ONVIF_H

#include <stddef.h>
#include <stdint.h>

#include "api.h"
#include "scene.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Why a document was refused. reason is a constant text of the library (never freed);
 * offset is the byte offset of the fault, or of the start tag of the element it was found in. */
typedef struct OnvifError {
  size_t offset;
  const char *reason;
} OnvifError;

/* Stable codes of the refusals, for callers that act on the kind of fault: onvif_error_code
 * gives the code of an OnvifError that a reader function filled in. */
typedef enum OnvifErrorCode {
  ONVIF_ERROR_NO_TEXT = 1,              /* no text was given */
  ONVIF_ERROR_BAD_ARGUMENT = 2,         /* frac_bits above 31, or one image dimension only */
  ONVIF_ERROR_NOT_WELL_FORMED = 3,      /* no well-formed XML, or beyond the parser's limits; the
                                           reason is the XML layer's */
  ONVIF_ERROR_ROOT_NAME = 4,            /* the root element is not tt:MetadataStream */
  ONVIF_ERROR_NO_UTC_TIME = 5,          /* a tt:Frame without UtcTime */
  ONVIF_ERROR_BAD_UTC_TIME = 6,         /* a UtcTime that the scene's time cannot hold */
  ONVIF_ERROR_NO_OBJECT_ID = 7,         /* a tt:Object with neither ObjectId nor UUID */
  ONVIF_ERROR_BAD_OBJECT_ID = 8,        /* an ObjectId that is no integer from 0 to 2^31 - 1 */
  ONVIF_ERROR_DUPLICATE_OBJECT = 9,     /* two tt:Object elements of a frame with one id */
  ONVIF_ERROR_MISSING_NUMBER = 10,      /* a coordinate or colour attribute missing */
  ONVIF_ERROR_NOT_A_NUMBER = 11,        /* a number that is no finite xs:float */
  ONVIF_ERROR_DOES_NOT_FIT = 12,        /* a value beyond its fixed-point field at frac_bits (see
                                           onvif_reader_fit_frac_bits) */
  ONVIF_ERROR_BAD_GROUP_ID = 13,        /* an ls:groupId that is no 32-bit integer */
  ONVIF_ERROR_BAD_SPLIT = 14,           /* a tt:Split without one tt:from and a tt:to */
  ONVIF_ERROR_BAD_MERGE = 15,           /* a tt:Merge without a tt:from and one tt:to */
  ONVIF_ERROR_NO_PART_ID = 16,          /* a part with neither ObjectId nor UUID */
  ONVIF_ERROR_BAD_ORDER = 17,           /* an ls:order that is no order of the frame's events */
  ONVIF_ERROR_TOO_MANY = 18,            /* more entries than a scene holds */
  ONVIF_ERROR_NO_MEMORY = 19,           /* a buffer of the library could not be had */
  ONVIF_ERROR_LATE_TRANSFORMATION = 20, /* a tt:Transformation after coordinates it applies to */
  ONVIF_ERROR_BAD_CLASS = 21            /* a class candidate that SceneClass cannot hold */
} OnvifErrorCode;

/* The OnvifErrorCode of the refusal that error reports (filled in by onvif_reader_create or
 * onvif_reader_next); -1 when error is NULL or holds no reason of this library. */
SCENE_API int32_t onvif_error_code(const OnvifError *error) SCENE_NOEXCEPT;

/* Writer flags. */
enum {
  /* Leave out events that the ONVIF object tree cannot express (a split or merge with fewer
   * than two parts, a delete with parts, action 3) instead of refusing the scene. */
  ONVIF_SKIP_INEXPRESSIBLE = 1,
  /* Leave out the objects' classes (tt:Class), for consumers that do not take them. */
  ONVIF_NO_CLASSES = 2
};

/* Writes the scene as one line of ONVIF metadata stream text into buffer (size bytes, NUL
 * included) and returns the whole text's length; a result of size or more means it did not fit
 * (the buffer then holds the text's first size - 1 bytes and a NUL in its last byte). buffer
 * NULL with size 0 only measures. image_width and image_height (both non-zero, or both 0 for
 * none) give the image whose pixels the scene's coordinates count: the frame then carries the
 * tt:Transformation to normalized coordinates. -1 when scene is NULL, its frac_bits is 32 or more,
 * it has no time, only one image dimension is given, an event cannot be expressed and flags lack
 * ONVIF_SKIP_INEXPRESSIBLE, or size is non-zero without a buffer; the buffer is then untouched. */
SCENE_API int32_t onvif_serialize(const Scene *scene, char *buffer, uint32_t size,
                                  uint32_t image_width, uint32_t image_height,
                                  uint32_t flags) SCENE_NOEXCEPT;

/* onvif_serialize, with the scale of the speed: metres_per_second is what one unit of the
 * scene's velocity (a step of its coordinates per the producer's unit of time) is in metres per
 * second. ONVIF's tt:Speed counts metres per second, so it is written (the velocity's length
 * times metres_per_second) only when metres_per_second is above 0; with 0, as onvif_serialize
 * writes, there is no tt:Speed and the velocity is only in the library's own namespace
 * (ls:Velocity, scene units). -1 as onvif_serialize, and when metres_per_second is negative or
 * not finite. */
SCENE_API int32_t onvif_serialize_speed(const Scene *scene, char *buffer, uint32_t size,
                                        uint32_t image_width, uint32_t image_height, uint32_t flags,
                                        double metres_per_second) SCENE_NOEXCEPT;

typedef struct OnvifReader OnvifReader;

/* Parses the length bytes at text (no NUL needed) as an ONVIF metadata stream document. Scenes
 * get frac_bits fraction bits (0 to 31); image_width and image_height (both non-zero, or both 0)
 * choose the coordinates of the scenes (see convention 4). NULL when text is NULL, an argument is
 * out of range, the text is not well-formed XML or its root is not tt:MetadataStream; *error
 * (when error is not NULL) then says why. The whole text is read here, in one pass: the reader
 * holds the frames' scenes and not the text, which the caller may release at once. */
SCENE_API OnvifReader *onvif_reader_create(const char *text, size_t length, uint32_t frac_bits,
                                           uint32_t image_width, uint32_t image_height,
                                           OnvifError *error) SCENE_NOEXCEPT;

/* The scene of the next tt:Frame, in document order: 1 with a new scene in *scene; 0 when no
 * frame is left; -1 when the frame is refused (*error says why; the reader then stays at its
 * end) or reader or scene is NULL. *scene is written only on success. */
SCENE_API int32_t onvif_reader_next(OnvifReader *reader, Scene **scene,
                                    OnvifError *error) SCENE_NOEXCEPT;

/* After onvif_reader_next refused a frame with ONVIF_ERROR_DOES_NOT_FIT: the most fraction bits
 * (fewer than the reader's frac_bits) with which the value refused would fit its field, -1 when
 * none makes it fit. -1 too when reader is NULL or no frame was refused for that reason. */
SCENE_API int32_t onvif_reader_fit_frac_bits(const OnvifReader *reader) SCENE_NOEXCEPT;

/* Releases the reader and the scenes it has not handed out (those handed out stay); NULL does
 * nothing. */
SCENE_API void onvif_reader_free(OnvifReader *reader) SCENE_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* LIBSCENE_ONVIF_H */
