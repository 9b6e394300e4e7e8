// The command families of scenetool. A family is one file that gives its table of commands
// through FAMILY_commands(); to add one, declare it here and list it in kFamilies.
#pragma once

#include <span>

#include "tools/options.hh"

namespace scenetool {

std::span<const Command> demo_commands();     // demo.cc: demo
std::span<const Command> feed_commands();     // feed.cc: feed
std::span<const Command> inspect_commands();  // inspect.cc: dump, validate
std::span<const Command> convert_commands();  // convert.cc: convert
std::span<const Command> render_commands();   // render.cc: render
std::span<const Command> mqtt_commands();     // mqtt.cc: publish, subscribe
std::span<const Command> ring_commands();     // ring.cc: ring (create, publish, ...), watch
std::span<const Command> rtsp_commands();     // rtsp.cc: serve
std::span<const Command> history_commands();  // history.cc: record, query, replay

// The families in the order of the list of commands.
inline constexpr std::span<const Command> (*const kFamilies[])() = {
    demo_commands, feed_commands, inspect_commands, convert_commands, render_commands,
    mqtt_commands, ring_commands, rtsp_commands,    history_commands,
};

}  // namespace scenetool
