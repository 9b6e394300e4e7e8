/*
 * The scene meta: a whole scene on a video buffer (doc/gstreamer.md).
 *
 * The API type is registered as "GstSceneMetaAPI", the implementation as "GstSceneMeta"; code
 * outside the plugin finds the API type with g_type_from_name("GstSceneMetaAPI") and reads the
 * record below, whose layout stays as it is.
 *
 * 1. The meta holds one reference to its scene. The scene is shared, never changed: copying a
 *    buffer (a tee, a queue, a writable buffer) gives the copy the same scene with one more
 *    reference. Whoever wants to change it works on scene_copy(meta->scene).
 * 2. The scene's coordinates map onto the picture through a view: the rectangle (x, y, width,
 *    height) of scene coordinates that the whole picture shows. Scene point (sx, sy) is at pixel
 *    ((sx - x) * W / width, (sy - y) * H / height) of a W x H picture. Scaling a picture leaves
 *    the view as it is, so the meta survives scaling unchanged.
 */
#ifndef LIBSCENE_GST_SCENE_META_H
#define LIBSCENE_GST_SCENE_META_H

#include <gst/gst.h>

#include "libscene/scene.h"

G_BEGIN_DECLS

/* The rectangle of scene coordinates that a picture shows. */
typedef struct GstSceneView {
  gdouble x;
  gdouble y;
  gdouble width;  /* more than 0 */
  gdouble height; /* more than 0 */
} GstSceneView;

typedef struct GstSceneMeta {
  GstMeta meta;
  Scene *scene; /* one reference, held by the meta; read-only */
  GstSceneView view;
} GstSceneMeta;

GType gst_scene_meta_api_get_type(void);
#define GST_SCENE_META_API_TYPE (gst_scene_meta_api_get_type())

const GstMetaInfo *gst_scene_meta_get_info(void);
#define GST_SCENE_META_INFO (gst_scene_meta_get_info())

/* The buffer's scene meta, or NULL. */
#define gst_buffer_get_scene_meta(b) \
  ((GstSceneMeta *)gst_buffer_get_meta((b), GST_SCENE_META_API_TYPE))

/* Adds a scene meta holding a new reference to scene (which must not be NULL) and the view.
 * NULL when the buffer is not writable or the view is empty. */
GstSceneMeta *gst_buffer_add_scene_meta(GstBuffer *buffer, Scene *scene, const GstSceneView *view);

G_END_DECLS

#endif /* LIBSCENE_GST_SCENE_META_H */
