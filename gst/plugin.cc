// The plugin gstscene: registers the elements of elements.def and the scene meta.
#include <gst/gst.h>

#include "scene_meta.h"

#define SCENE_ELEMENT(name) GST_ELEMENT_REGISTER_DECLARE(name)
#include "elements.def"
#undef SCENE_ELEMENT

namespace {

gboolean plugin_init(GstPlugin *plugin) {
  // The meta's types exist before any element puts one on a buffer.
  gst_scene_meta_get_info();
  gboolean registered = FALSE;
#define SCENE_ELEMENT(name) registered = GST_ELEMENT_REGISTER(name, plugin) || registered;
#include "elements.def"
#undef SCENE_ELEMENT
  return registered;
}

}  // namespace

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, scene,
                  "Scenes of libscene in video pipelines: the scene meta, scenes attached to "
                  "video from a frame ring or files, collected from region-of-interest metas, "
                  "and drawn on the picture",
                  plugin_init, VERSION, "MIT", "libscene", "libscene")
