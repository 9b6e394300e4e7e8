// The C++ interface: build a scene, send it through an area and through XML, and walk what
// comes back. Nothing throws; every failure is an empty optional.
//
//   scene_roundtrip
#include <libscene/scene.hpp>

#include <array>
#include <cstdio>

int main() {
  constexpr uint32_t kFracBits = 8;
  auto scene = libscene::Scene::create(kFracBits);
  if (!scene) return 1;
  scene->set_time(1718035200040);
  for (int32_t id : {1, 2, 3}) {
    auto object = scene->add_object(id);
    if (!object) return 1;
    object->set_box({int16_t(id << 10), 0, 256, 512});
    object->set_polygon(std::array<ScenePoint, 2>{{{0, 0}, {int16_t(id << 8), 256}}});
    object->set_velocity({id * 64, -128});
  }
  if (auto merge = scene->add_event(SCENE_ACTION_MERGE)) {
    merge->set_object_id(1);
    merge->set_parts(std::array<int32_t, 2>{2, 3});
  }

  auto area = scene->to_area();  // exactly as long as the area is
  if (!area) return 1;
  auto from_area = libscene::Scene::from_area(*area);  // checked before it is read
  auto xml = scene->to_xml(8);
  if (!from_area || !xml) return 1;
  auto from_xml = libscene::Scene::from_xml(*xml, kFracBits);
  if (!from_xml) return 1;

  std::printf("area %zu bytes, XML %zu bytes\n", area->size(), xml->size());
  for (const libscene::Object object : from_xml->objects()) {
    const SceneBox box = object.box().value_or(SceneBox{});
    std::printf("object %d at %g,%g, %zu outline points\n", object.id(), scene->real(box.x),
                scene->real(box.y), object.polygon().value_or(std::span<const ScenePoint>{}).size());
  }
  for (const libscene::Event event : from_area->events()) {
    std::printf("%.*s of object %d with %zu parts\n", int(event.action_name().size()),
                event.action_name().data(), event.object_id().value_or(-1),
                event.parts().value_or(std::span<const int32_t>{}).size());
  }
  // Both copies came back the same: the XML of one is the XML of the other.
  return from_area->to_xml(8) == xml ? 0 : 1;
}
