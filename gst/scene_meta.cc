// The scene meta: registration, its life on a buffer, and its transforms.
#include "scene_meta.h"

#include <gst/video/video.h>

namespace {

bool view_is_valid(const GstSceneView &view) {
  return view.width > 0 && view.height > 0;  // false for NaN too
}

gboolean scene_meta_init(GstMeta *meta, gpointer /*params*/, GstBuffer * /*buffer*/) {
  auto *scene_meta = reinterpret_cast<GstSceneMeta *>(meta);
  scene_meta->scene = nullptr;
  scene_meta->view = GstSceneView{0, 0, 1, 1};
  return TRUE;
}

void scene_meta_free(GstMeta *meta, GstBuffer * /*buffer*/) {
  auto *scene_meta = reinterpret_cast<GstSceneMeta *>(meta);
  if (scene_meta->scene != nullptr) scene_unref(scene_meta->scene);
  scene_meta->scene = nullptr;
}

// A copy and a scaling both keep the scene and the view: the view counts scene coordinates per
// picture, not per pixel. Any other transform (a rotation, a crop done by copying pixels) would
// move the objects on the picture, so the meta is not carried over.
gboolean scene_meta_transform(GstBuffer *destination, GstMeta *meta, GstBuffer * /*source*/,
                              GQuark type, gpointer /*data*/) {
  if (!GST_META_TRANSFORM_IS_COPY(type) && !GST_VIDEO_META_TRANSFORM_IS_SCALE(type)) return FALSE;
  const auto *scene_meta = reinterpret_cast<const GstSceneMeta *>(meta);
  if (scene_meta->scene == nullptr) return FALSE;
  return gst_buffer_add_scene_meta(destination, scene_meta->scene, &scene_meta->view) != nullptr;
}

}  // namespace

extern "C" GType gst_scene_meta_api_get_type(void) {
  static GType type = 0;
  static const gchar *tags[] = {GST_META_TAG_VIDEO_STR, GST_META_TAG_VIDEO_ORIENTATION_STR,
                                GST_META_TAG_VIDEO_SIZE_STR, nullptr};
  if (g_once_init_enter(&type)) {
    const GType registered = gst_meta_api_type_register("GstSceneMetaAPI", tags);
    g_once_init_leave(&type, registered);
  }
  return type;
}

extern "C" const GstMetaInfo *gst_scene_meta_get_info(void) {
  static const GstMetaInfo *info = nullptr;
  if (g_once_init_enter(&info)) {
    const GstMetaInfo *registered =
        gst_meta_register(GST_SCENE_META_API_TYPE, "GstSceneMeta", sizeof(GstSceneMeta),
                          scene_meta_init, scene_meta_free, scene_meta_transform);
    g_once_init_leave(&info, registered);
  }
  return info;
}

extern "C" GstSceneMeta *gst_buffer_add_scene_meta(GstBuffer *buffer, Scene *scene,
                                                   const GstSceneView *view) {
  g_return_val_if_fail(GST_IS_BUFFER(buffer), nullptr);
  g_return_val_if_fail(scene != nullptr && view != nullptr, nullptr);
  if (!gst_buffer_is_writable(buffer) || !view_is_valid(*view)) return nullptr;
  auto *meta =
      reinterpret_cast<GstSceneMeta *>(gst_buffer_add_meta(buffer, GST_SCENE_META_INFO, nullptr));
  if (meta == nullptr) return nullptr;
  meta->scene = scene_ref(scene);
  meta->view = *view;
  return meta;
}
