// The deep copy: records and arrays of its own, in the order of the source.
#include "libscene/scene.h"
#include "scene/scene_internal.hh"

using namespace libscene::detail;

extern "C" Scene *scene_copy(const Scene *source) noexcept {
  if (source == nullptr) return nullptr;
  Scene *copy = scene_create(source->frac_bits);
  if (copy == nullptr) return nullptr;
  copy->valid = source->valid;
  copy->time = source->time;
  copy->pan = source->pan;
  copy->tilt = source->tilt;
  copy->zoom = source->zoom;

  // Identifiers, actions, bits and arrays are taken over as they are, without the tests of the
  // adding and setting operations.
  for (const SceneObject *from = source->first_object; from != nullptr; from = from->next) {
    SceneObject *to = append_object(copy, from->id);
    to->valid = from->valid;
    to->group_id = from->group_id;
    to->box = from->box;
    to->velocity = from->velocity;
    to->points = array_dup<ScenePoint>(from->points, from->point_count);
    to->point_count = to->points != nullptr ? from->point_count : 0;
    to->colors = array_dup<SceneColor>(from->colors, from->color_count);
    to->color_count = to->colors != nullptr ? from->color_count : 0;
    to->classes = array_dup<SceneClass>(from->classes, from->class_count);
    to->class_count = to->classes != nullptr ? from->class_count : 0;
  }
  for (const SceneEvent *from = source->first_event; from != nullptr; from = from->next) {
    SceneEvent *to = append_event(copy, from->action);
    to->valid = from->valid;
    to->object_id = from->object_id;
    to->part_ids = array_dup<int32_t>(from->part_ids, from->part_count);
    to->part_count = to->part_ids != nullptr ? from->part_count : 0;
  }
  return copy;
}
