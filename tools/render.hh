// scenetool render: a picture of a scene as SVG, written with the library's own XML writer.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "libscene/scene.hpp"
#include "tools/listing.hh"

namespace scenetool {

struct RenderOptions {
  // The picture's extent in scene units from 0,0; 0 for what the objects cover, with a margin
  // (from 0,0 to the farthest edge with a background image).
  double width = 0, height = 0;
  // Pixels per scene unit; 0 for a picture of 800 pixels on its longer side.
  double scale = 0;
  // The value of full brightness in the colour entries: 255 for 8-bit YCbCr (Cb and Cr centred on
  // 0), 100 for percent; NaN: 100 when every value of the scene lies within it, else 255.
  double color_max = std::numeric_limits<double>::quiet_NaN();
  // The time whose distance a velocity arrow shows, in the velocities' unit of time; NaN: a
  // round number that makes the fastest object's arrow about a tenth of the picture.
  double arrow_time = std::numeric_limits<double>::quiet_NaN();
  // A PNG or JPEG file shown under the scene, stretched over the picture; empty for none.
  std::vector<std::byte> background;
};

struct Rendered {
  std::string svg;
  int width_px;  // the whole drawing: the picture, the legend to its right, the caption below
  int height_px;
};

// Boxes, polygons, velocity arrows (the distance covered in one unit of time), ids and colour
// swatches of every object over the background; the events in a legend; time, pan, tilt, zoom
// and the fraction bits in a caption. Empty when the XML writer refused something.
std::optional<Rendered> render_svg(const libscene::Scene &scene, Order order,
                                   const RenderOptions &options);

// An 8-bit RGB colour for display from a colour entry's Y, Cb and Cr (full-range BT.601, Cb and
// Cr signed around 0), each of them scaled so that color_max is full brightness.
struct Rgb {
  uint8_t r, g, b;
};
Rgb ycbcr_to_rgb(double y, double cb, double cr, double color_max);

// The SVG drawn into a PNG of its own size, with librsvg; empty (after a line on stderr) when
// scenetool was built without it or the drawing failed.
std::optional<std::vector<std::byte>> svg_to_png(const Rendered &rendered);

}  // namespace scenetool
