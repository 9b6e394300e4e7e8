// scenetool render: the SVG is built as a document of the library's XML writer over a names
// table of SVG's own, coordinates as fixed-point values of 8 fraction bits printed with at most
// two decimal places (a hundredth of a pixel is finer than any screen).
#include "tools/render.hh"

#include <glib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <deque>
#include <string_view>
#include <unordered_map>

#include "libscene/xml.h"
#include "tools/commands.hh"
#include "tools/input.hh"

#ifdef SCENETOOL_WITH_RSVG
#include <cairo.h>
#include <librsvg/rsvg.h>
#endif

namespace scenetool {
namespace {

// SVG's element and attribute names, in the order of Name.
constexpr const char *kNames[] = {"svg",
                                  "g",
                                  "rect",
                                  "polygon",
                                  "line",
                                  "text",
                                  "title",
                                  "image",
                                  "xmlns",
                                  "xmlns:xlink",
                                  "width",
                                  "height",
                                  "viewBox",
                                  "x",
                                  "y",
                                  "x1",
                                  "y1",
                                  "x2",
                                  "y2",
                                  "points",
                                  "fill",
                                  "stroke",
                                  "stroke-width",
                                  "fill-opacity",
                                  "font-family",
                                  "font-size",
                                  "font-weight",
                                  "xlink:href",
                                  "preserveAspectRatio"};
enum Name : uint32_t {
  kSvg,
  kG,
  kRect,
  kPolygon,
  kLine,
  kText,
  kTitle,
  kImage,
  kXmlns,
  kXmlnsXlink,
  kWidth,
  kHeight,
  kViewBox,
  kX,
  kY,
  kX1,
  kY1,
  kX2,
  kY2,
  kPoints,
  kFill,
  kStroke,
  kStrokeWidth,
  kFillOpacity,
  kFontFamily,
  kFontSize,
  kFontWeight,
  kHref,
  kPreserveAspectRatio,
  kNameCount
};
static_assert(std::size(kNames) == kNameCount);

constexpr uint32_t kPixelFracBits = 8;
constexpr uint32_t kPixelPlaces = 2;
constexpr double kDefaultLongSide = 800;
constexpr double kLegendWidth = 300;
constexpr double kCaptionHeight = 36;
constexpr double kLineHeight = 18;
constexpr size_t kMostLegendLines = 40;

// Distinct colours for outlines, chosen by group (or, without one, by object id).
constexpr const char *kPalette[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e",
                                    "#9467bd", "#8c564b", "#e377c2", "#17becf"};

// The shortest text that reads back as value.
std::string number_text(double value) {
  char buffer[32];
  return {buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr};
}

// A pixel position in a list of points, to a hundredth as the writer prints single values.
std::string pixel_text(double value) { return number_text(std::round(value * 100) / 100); }

// A document of the XML writer under construction. Children are appended after their last
// sibling, so they print in the order of adding; strings are kept here until the document is
// printed, since the writer borrows them.
class SvgDocument {
 public:
  SvgDocument() : doc_(xml_create(kNames, kNameCount, kPixelFracBits, kPixelPlaces)) {}
  ~SvgDocument() { xml_delete(doc_); }
  SvgDocument(const SvgDocument &) = delete;
  SvgDocument &operator=(const SvgDocument &) = delete;

  // The svg element, made at the first call.
  XmlNode *root() {
    if (root_ == nullptr) root_ = xml_add_root(doc_, kSvg);
    return root_;
  }
  XmlNode *add(XmlNode *parent, Name element) {
    XmlNode *&last = last_child_[parent];
    last = last == nullptr ? xml_add_child(doc_, parent, element)
                           : xml_add_sibling(doc_, last, element);
    return last;
  }
  // A length or coordinate in pixels.
  void pixels(XmlNode *node, Name name, double value) {
    const double fixed = std::round(std::ldexp(value, kPixelFracBits));
    xml_add_attr_x(doc_, node, static_cast<int32_t>(name),
                   static_cast<int32_t>(std::clamp(fixed, -2147483648.0, 2147483647.0)));
  }
  void text(XmlNode *node, Name name, std::string value) {
    strings_.push_back(std::move(value));
    xml_add_attr_s(doc_, node, static_cast<int32_t>(name), strings_.back().c_str());
  }
  // The element's own text.
  void content(XmlNode *node, std::string value) {
    strings_.push_back(std::move(value));
    xml_add_attr_s(doc_, node, XML_NODE_VALUE, strings_.back().c_str());
  }
  std::optional<std::string> print() {
    if (doc_ == nullptr || xml_error(doc_) != 0) return std::nullopt;
    const int32_t length = xml_serialize(doc_, nullptr, 0);
    if (length < 0) return std::nullopt;
    std::string out(static_cast<size_t>(length), '\0');
    if (xml_serialize(doc_, out.data(), static_cast<uint32_t>(length) + 1) != length) {
      return std::nullopt;
    }
    return out;
  }

 private:
  XmlDoc *doc_;
  XmlNode *root_ = nullptr;
  std::unordered_map<XmlNode *, XmlNode *> last_child_;
  std::deque<std::string> strings_;
};

// What the boxes and polygons cover, in scene units.
struct Bounds {
  double left = 0, top = 0, right = 0, bottom = 0;
  bool any = false;

  void take(double x, double y) {
    left = any ? std::min(left, x) : x;
    top = any ? std::min(top, y) : y;
    right = any ? std::max(right, x) : x;
    bottom = any ? std::max(bottom, y) : y;
    any = true;
  }
};

Bounds bounds_of(const libscene::Scene &scene) {
  Bounds b;
  for (const libscene::Object object : scene.objects()) {
    if (auto box = object.box()) {
      b.take(scene.real(box->x), scene.real(box->y));
      b.take(scene.real(box->x) + scene.real(box->width),
             scene.real(box->y) + scene.real(box->height));
    }
    if (auto polygon = object.polygon()) {
      for (const ScenePoint &point : *polygon) b.take(scene.real(point.x), scene.real(point.y));
    }
  }
  return b;
}

// A number of one significant digit 1, 2 or 5 times a power of ten, at most value.
double round_down_nicely(double value) {
  const double power = std::pow(10.0, std::floor(std::log10(value)));
  for (double step : {5.0, 2.0, 1.0})
    if (step * power <= value) return step * power;
  return power;
}

// The time a velocity arrow shows: as given, or such that the fastest object's arrow is about a
// tenth of the picture's longer side.
double arrow_time_of(const libscene::Scene &scene, const RenderOptions &options, double scale,
                     double long_side) {
  if (!std::isnan(options.arrow_time)) return options.arrow_time;
  double fastest = 0;
  for (const libscene::Object object : scene.objects()) {
    if (auto v = object.velocity())
      fastest = std::max(fastest, std::hypot(scene.real(v->x), scene.real(v->y)) * scale);
  }
  return fastest > 0 ? round_down_nicely(0.1 * long_side / fastest) : 1;
}

// The colour value of full brightness: as given, or 100 when every Y, Cb and Cr of the scene
// lies within it (percent), else 255.
double color_max_of(const libscene::Scene &scene, const RenderOptions &options) {
  if (!std::isnan(options.color_max)) return options.color_max;
  for (const libscene::Object object : scene.objects()) {
    if (auto colors = object.colors()) {
      for (const SceneColor &c : *colors)
        if (std::abs(scene.real(c.y)) > 100 || std::abs(scene.real(c.cb)) > 100 ||
            std::abs(scene.real(c.cr)) > 100)
          return 255;
    }
  }
  return 100;
}

std::string hex_color(Rgb rgb) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "#%02x%02x%02x", rgb.r, rgb.g, rgb.b);
  return buffer;
}

// A rectangle of the drawing, in pixels.
struct Area {
  double x0, y0, x1, y1;
  bool overlaps(const Area &o) const { return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1; }
};

// Where the picture's pixels come from: scene units from an origin, at a scale.
struct View {
  double origin_x = 0, origin_y = 0, scale = 1;
  double width_px = 0, height_px = 0;
  double arrow_time = 1, color_max = 255;
};

// What a picture of a scene needs to know besides the scene.
class Painter {
 public:
  Painter(const libscene::Scene &scene, const View &view, SvgDocument &svg)
      : scene_(scene), view_(view), svg_(svg), arrow_time_(view.arrow_time) {
    for (const libscene::Object object : scene.objects())
      if (auto area = outline_of(object)) outlines_.push_back(*area);
  }

  void object(XmlNode *parent, const libscene::Object &object) {
    XmlNode *group = svg_.add(parent, kG);
    const int64_t key = object.group_id().value_or(object.id());
    const std::string color = kPalette[static_cast<uint64_t>(key < 0 ? -key : key) % 8];
    svg_.content(svg_.add(group, kTitle), title(object));

    std::optional<std::pair<double, double>> centre;
    const std::optional<Area> extent = outline_of(object);  // for the label
    if (auto polygon = object.polygon(); polygon && !polygon->empty()) {
      centre = outline(group, *polygon, color);
    }
    if (auto box = object.box()) {
      const double x = x_px(box->x), y = y_px(box->y), w = length_px(box->width),
                   h = length_px(box->height);
      XmlNode *rect = svg_.add(group, kRect);
      svg_.pixels(rect, kX, x);
      svg_.pixels(rect, kY, y);
      svg_.pixels(rect, kWidth, w);
      svg_.pixels(rect, kHeight, h);
      svg_.text(rect, kFill, "none");
      svg_.text(rect, kStroke, color);
      svg_.text(rect, kStrokeWidth, "3");
      centre = {x + w / 2, y + h / 2};
    }
    if (auto velocity = object.velocity(); velocity && centre) {
      arrow(group, *centre, *velocity, color);
    }
    if (extent) label(group, object, *extent, color);
  }

 private:
  double x_px(int64_t fixed) const { return (scene_.real(fixed) - view_.origin_x) * view_.scale; }
  double y_px(int64_t fixed) const { return (scene_.real(fixed) - view_.origin_y) * view_.scale; }
  double length_px(int64_t fixed) const { return scene_.real(fixed) * view_.scale; }

  // What the object's box, or else its polygon, covers.
  std::optional<Area> outline_of(const libscene::Object &object) const {
    if (auto box = object.box()) {
      const double x = x_px(box->x), y = y_px(box->y);
      return Area{x, y, x + length_px(box->width), y + length_px(box->height)};
    }
    std::optional<Area> area;
    if (auto polygon = object.polygon()) {
      for (const ScenePoint &point : *polygon) {
        const double x = x_px(point.x), y = y_px(point.y);
        area = area ? Area{std::min(area->x0, x), std::min(area->y0, y), std::max(area->x1, x),
                           std::max(area->y1, y)}
                    : Area{x, y, x, y};
      }
    }
    return area;
  }

  // The polygon, filled lightly; returns its centre.
  std::pair<double, double> outline(XmlNode *group, std::span<const ScenePoint> polygon,
                                    const std::string &color) {
    XmlNode *shape = svg_.add(group, kPolygon);
    std::string points;
    double sum_x = 0, sum_y = 0;
    for (const ScenePoint &point : polygon) {
      const double x = x_px(point.x), y = y_px(point.y);
      sum_x += x;
      sum_y += y;
      if (!points.empty()) points += ' ';
      points += pixel_text(x);
      points += ',';
      points += pixel_text(y);
    }
    svg_.text(shape, kPoints, points);
    svg_.text(shape, kFill, color);
    svg_.text(shape, kFillOpacity, "0.25");
    svg_.text(shape, kStroke, color);
    svg_.text(shape, kStrokeWidth, "1.5");
    const auto count = static_cast<double>(polygon.size());
    return {sum_x / count, sum_y / count};
  }

  // The label of an object: "7 Human 92%", then a line per colour entry, a swatch in the colour
  // it stands for and its values. Placed above the outline where it meets no label placed
  // before, else below, beside, or further up or down.
  void label(XmlNode *group, const libscene::Object &object, const Area &outline,
             const std::string &color) {
    const std::string head = label_text(object);
    std::vector<std::string> lines;
    std::vector<Rgb> swatches;
    if (auto colors = object.colors()) {
      for (const SceneColor &c : *colors) {
        lines.push_back("Y " + number_text(scene_.real(c.y)) + "  Cb " +
                        number_text(scene_.real(c.cb)) + "  Cr " + number_text(scene_.real(c.cr)) +
                        "  " + std::to_string(std::lround(scene_.real(c.coverage) * 100)) + "%");
        swatches.push_back(
            ycbcr_to_rgb(scene_.real(c.y), scene_.real(c.cb), scene_.real(c.cr), view_.color_max));
      }
    }
    // Widths by the count of characters: 7.5 pixels each in the 13-pixel bold face, 6 in the
    // 10-pixel one.
    double width = static_cast<double>(head.size()) * 7.5;
    for (const std::string &line : lines)
      width = std::max(width, kSwatch + 4 + static_cast<double>(line.size()) * 6);
    const double height = kHeadLine + kColorLine * static_cast<double>(lines.size());
    const Area at = place(outline, width, height);
    placed_.push_back(at);

    XmlNode *text = svg_.add(group, kText);
    svg_.pixels(text, kX, at.x0);
    svg_.pixels(text, kY, at.y0 + kHeadLine - 4);
    svg_.text(text, kFill, color);
    svg_.text(text, kFontWeight, "bold");
    svg_.content(text, head);
    for (size_t i = 0; i < lines.size(); ++i) {
      const double top = at.y0 + kHeadLine + kColorLine * static_cast<double>(i);
      XmlNode *square = svg_.add(group, kRect);
      svg_.pixels(square, kX, at.x0);
      svg_.pixels(square, kY, top);
      svg_.pixels(square, kWidth, kSwatch);
      svg_.pixels(square, kHeight, kSwatch);
      svg_.text(square, kFill, hex_color(swatches[i]));
      svg_.text(square, kStroke, "#000000");
      svg_.text(square, kStrokeWidth, "0.5");
      XmlNode *values = svg_.add(group, kText);
      svg_.pixels(values, kX, at.x0 + kSwatch + 4);
      svg_.pixels(values, kY, top + kSwatch - 1);
      svg_.text(values, kFontSize, "10");
      svg_.content(values, lines[i]);
    }
  }

  // The first place of a label of width x height near the outline that meets no label placed
  // before: above it, below it, right, left (kept within the picture's width), at best inside
  // the picture and clear of the other objects' outlines too; then further up and down in steps
  // of a line.
  Area place(const Area &o, double width, double height) const {
    const auto clear_of = [](const std::vector<Area> &areas, const Area &a, const Area *own) {
      return std::none_of(areas.begin(), areas.end(), [&](const Area &p) {
        return p.overlaps(a) && !(own != nullptr && p.x0 == own->x0 && p.y0 == own->y0 &&
                                  p.x1 == own->x1 && p.y1 == own->y1);
      });
    };
    const auto free = [&](const Area &a) { return clear_of(placed_, a, nullptr); };
    const auto at = [&](double x, double y) {
      x = std::max(0.0, std::min(x, view_.width_px - width));
      return Area{x, y, x + width, y + height};
    };
    const auto inside = [&](const Area &a) {
      return a.x0 >= 0 && a.y0 >= 0 && a.x1 <= view_.width_px && a.y1 <= view_.height_px;
    };
    const Area candidates[] = {at(o.x0, o.y0 - height - 2), at(o.x0, o.y1 + 2), at(o.x1 + 4, o.y0),
                               at(o.x0 - width - 4, o.y0)};
    for (const bool clear : {true, false}) {
      for (const bool within : {true, false}) {
        for (const Area &a : candidates)
          if (free(a) && (!clear || clear_of(outlines_, a, &o)) && (inside(a) || !within)) return a;
      }
    }
    for (int step = 1; step <= 40; ++step) {
      const double shift = kHeadLine * step;
      for (const Area &a : {at(o.x0, o.y0 - height - 2 - shift), at(o.x0, o.y1 + 2 + shift)})
        if (free(a)) return a;
    }
    return candidates[0];
  }

  std::string title(const libscene::Object &object) const {
    std::string text = "object " + std::to_string(object.id());
    if (auto group = object.group_id()) text += ", group " + std::to_string(*group);
    if (auto velocity = object.velocity()) {
      text += ", velocity " + number_text(scene_.real(velocity->x)) + ", " +
              number_text(scene_.real(velocity->y));
    }
    if (auto classes = object.classes(); classes && !classes->empty()) {
      text += ", classes";
      for (const SceneClass &c : *classes) {
        text += ' ';
        text += percent_text(c);
      }
    }
    return text;
  }

  // The id, and the best candidate with its likelihood in percent: "7 Human 92%".
  static std::string label_text(const libscene::Object &object) {
    std::string text = std::to_string(object.id());
    if (auto best = object.best_class()) {
      text += ' ';
      text += percent_text(*best);
    }
    return text;
  }
  static std::string percent_text(const SceneClass &c) {
    std::string text = c.type;
    text += ' ';
    text += std::to_string(std::lround(c.likelihood * 100.0));
    text += '%';
    return text;
  }

  // From the centre, the distance covered in options_.arrow_time, with a head.
  void arrow(XmlNode *group, std::pair<double, double> from, const SceneVelocity &velocity,
             const std::string &color) {
    const double dx = length_px(velocity.x) * arrow_time_;
    const double dy = length_px(velocity.y) * arrow_time_;
    const double length = std::hypot(dx, dy);
    if (!(length >= 1)) return;
    const double to_x = from.first + dx, to_y = from.second + dy;
    XmlNode *line = svg_.add(group, kLine);
    svg_.pixels(line, kX1, from.first);
    svg_.pixels(line, kY1, from.second);
    svg_.pixels(line, kX2, to_x);
    svg_.pixels(line, kY2, to_y);
    svg_.text(line, kStroke, color);
    svg_.text(line, kStrokeWidth, "2");
    const double ux = dx / length, uy = dy / length, head = std::min(9.0, length);
    const double base_x = to_x - ux * head, base_y = to_y - uy * head;
    XmlNode *tip = svg_.add(group, kPolygon);
    svg_.text(tip, kPoints,
              pixel_text(to_x) + "," + pixel_text(to_y) + " " + pixel_text(base_x - uy * head / 2) +
                  "," + pixel_text(base_y + ux * head / 2) + " " +
                  pixel_text(base_x + uy * head / 2) + "," + pixel_text(base_y - ux * head / 2));
    svg_.text(tip, kFill, color);
  }

  static constexpr double kHeadLine = 16, kColorLine = 13, kSwatch = 11;

  const libscene::Scene &scene_;
  const View &view_;
  SvgDocument &svg_;
  double arrow_time_;
  std::vector<Area> placed_, outlines_;
};

std::string event_line(const libscene::Event &event, Order order) {
  std::string line = event.action_name().empty() ? "action " + std::to_string(event.action())
                                                 : std::string(event.action_name());
  if (auto object = event.object_id()) line += "  object " + std::to_string(*object);
  if (auto parts = event.parts()) {
    line += "  parts";
    const std::vector<int32_t> ids = in_order(*parts, order);
    for (size_t i = 0; i < ids.size(); ++i) line += (i == 0 ? " " : ", ") + std::to_string(ids[i]);
    if (ids.empty()) line += " (none)";
  }
  return line;
}

// The image's bytes as a data URI, so that the drawing is one self-contained file.
std::optional<std::string> data_uri(const std::vector<std::byte> &image) {
  const std::string_view head(reinterpret_cast<const char *>(image.data()),
                              std::min<size_t>(image.size(), 8));
  const char *type = head.starts_with("\x89PNG")        ? "image/png"
                     : head.starts_with("\xFF\xD8\xFF") ? "image/jpeg"
                                                        : nullptr;
  if (type == nullptr) return std::nullopt;
  gchar *base64 = g_base64_encode(reinterpret_cast<const guchar *>(image.data()), image.size());
  std::string uri = std::string("data:") + type + ";base64," + base64;
  g_free(base64);
  return uri;
}

}  // namespace

Rgb ycbcr_to_rgb(double y, double cb, double cr, double color_max) {
  const double k = color_max > 0 ? 255 / color_max : 1;
  y *= k;
  cb *= k;
  cr *= k;
  const auto channel = [](double value) {
    return static_cast<uint8_t>(std::lround(std::clamp(value, 0.0, 255.0)));
  };
  return {channel(y + 1.402 * cr), channel(y - 0.344136 * cb - 0.714136 * cr),
          channel(y + 1.772 * cb)};
}

namespace {

// Where the parts of a drawing go: the picture at the top left, the legend to its right, the
// caption below.
struct Layout {
  View view;
  double picture_w, picture_h;
  double total_w, total_h;
};

Layout layout_of(const libscene::Scene &scene, const RenderOptions &options, size_t events) {
  const Bounds b = bounds_of(scene);
  View view;
  double width = 100, height = 100;
  if (options.width > 0) {
    width = options.width;
    height = options.height;
  } else if (!options.background.empty() || !b.any) {
    // Over a camera's image the picture starts at its corner, 0,0, and reaches the farthest
    // edge, with a little room beyond it for strokes and labels.
    if (b.right > 0) width = std::ceil(b.right * 1.05);
    if (b.bottom > 0) height = std::ceil(b.bottom * 1.05);
  } else {
    // Else it is what the objects cover, with a margin.
    const double margin = std::max(1.0, 0.1 * std::max(b.right - b.left, b.bottom - b.top));
    view.origin_x = b.left - margin;
    view.origin_y = b.top - margin;
    width = b.right - b.left + 2 * margin;
    height = b.bottom - b.top + 2 * margin;
  }
  Layout l{};
  view.scale = options.scale > 0 ? options.scale : kDefaultLongSide / std::max(width, height);
  l.picture_w = width * view.scale;
  l.picture_h = height * view.scale;
  view.width_px = l.picture_w;
  view.height_px = l.picture_h;
  view.arrow_time = arrow_time_of(scene, options, view.scale, std::max(l.picture_w, l.picture_h));
  view.color_max = color_max_of(scene, options);
  l.view = view;
  const size_t legend_lines = std::min(events, kMostLegendLines) + 5;
  l.total_w = std::ceil(l.picture_w + kLegendWidth);
  l.total_h = std::ceil(
      std::max(l.picture_h, kLineHeight * static_cast<double>(legend_lines) + 16) + kCaptionHeight);
  return l;
}

// The root's attributes, the white paper, the background image and the picture's frame; false
// when the background cannot be embedded.
bool paint_page(SvgDocument &svg, const Layout &l, const std::vector<std::byte> &background) {
  XmlNode *root = svg.root();
  svg.text(root, kXmlns, "http://www.w3.org/2000/svg");
  svg.text(root, kXmlnsXlink, "http://www.w3.org/1999/xlink");
  svg.pixels(root, kWidth, l.total_w);
  svg.pixels(root, kHeight, l.total_h);
  svg.text(root, kViewBox, "0 0 " + number_text(l.total_w) + " " + number_text(l.total_h));
  svg.text(root, kFontFamily, "sans-serif");
  svg.text(root, kFontSize, "13");

  XmlNode *paper = svg.add(root, kRect);
  svg.pixels(paper, kWidth, l.total_w);
  svg.pixels(paper, kHeight, l.total_h);
  svg.text(paper, kFill, "#ffffff");
  if (!background.empty()) {
    auto uri = data_uri(background);
    if (!uri) return false;
    XmlNode *image = svg.add(root, kImage);
    svg.pixels(image, kWidth, l.picture_w);
    svg.pixels(image, kHeight, l.picture_h);
    svg.text(image, kPreserveAspectRatio, "none");
    svg.text(image, kHref, std::move(*uri));
  }
  XmlNode *frame = svg.add(root, kRect);
  svg.pixels(frame, kWidth, l.picture_w);
  svg.pixels(frame, kHeight, l.picture_h);
  svg.text(frame, kFill, "none");
  svg.text(frame, kStroke, "#808080");
  return true;
}

// The counts and the events, one line each, as many as there is room for.
void paint_legend(SvgDocument &svg, const Layout &l, const libscene::Scene &scene,
                  const std::vector<libscene::Event> &events, Order order) {
  XmlNode *legend = svg.add(svg.root(), kG);
  double line_y = 24;
  const auto legend_line = [&](std::string text, bool bold) {
    XmlNode *node = svg.add(legend, kText);
    svg.pixels(node, kX, l.picture_w + 16);
    svg.pixels(node, kY, line_y);
    if (bold) svg.text(node, kFontWeight, "bold");
    svg.content(node, std::move(text));
    line_y += kLineHeight;
  };
  const int32_t object_count = scene.object_count(), event_count = scene.event_count();
  legend_line(std::to_string(object_count) + (object_count == 1 ? " object, " : " objects, ") +
                  std::to_string(event_count) + (event_count == 1 ? " event" : " events"),
              true);
  for (size_t i = 0; i < std::min(events.size(), kMostLegendLines); ++i) {
    legend_line(event_line(events[i], order), false);
  }
  if (events.size() > kMostLegendLines) {
    legend_line("... and " + std::to_string(events.size() - kMostLegendLines) + " more", false);
  }
  // The scales of what the picture shows.
  line_y += kLineHeight / 2;
  bool moving = false, coloured = false;
  for (const libscene::Object object : scene.objects()) {
    moving = moving || object.velocity().has_value();
    coloured = coloured || object.colors().has_value();
  }
  if (moving)
    legend_line("arrows: the way gone in " + number_text(l.view.arrow_time) + " time unit" +
                    (l.view.arrow_time == 1 ? "" : "s"),
                false);
  if (coloured) legend_line("colours: YCbCr, " + number_text(l.view.color_max) + " full", false);
}

// Time, pan, tilt, zoom and the fraction bits below the picture.
void paint_caption(SvgDocument &svg, const Layout &l, const libscene::Scene &scene) {
  std::string caption;
  if (auto time = scene.time()) {
    caption += "time " + std::to_string(*time);
    if (const std::string utc = utc_time(*time); !utc.empty()) caption += " (" + utc + ")";
    caption += ", ";
  }
  const std::pair<const char *, std::optional<int32_t>> camera[] = {
      {"pan", scene.pan()}, {"tilt", scene.tilt()}, {"zoom", scene.zoom()}};
  for (const auto &[name, value] : camera) {
    if (value) caption += std::string(name) + " " + number_text(scene.real(*value)) + ", ";
  }
  caption += std::to_string(scene.frac_bits()) + " fraction bits";
  XmlNode *text = svg.add(svg.root(), kText);
  svg.pixels(text, kX, 8);
  svg.pixels(text, kY, l.total_h - 12);
  svg.content(text, std::move(caption));
}

}  // namespace

std::optional<Rendered> render_svg(const libscene::Scene &scene, Order order,
                                   const RenderOptions &options) {
  const std::vector<libscene::Event> events = in_order(scene.events(), order);
  const Layout layout = layout_of(scene, options, events.size());
  SvgDocument svg;
  if (!paint_page(svg, layout, options.background)) return std::nullopt;
  XmlNode *objects = svg.add(svg.root(), kG);
  Painter painter(scene, layout.view, svg);
  for (const libscene::Object &object : in_order(scene.objects(), order)) {
    painter.object(objects, object);
  }
  paint_legend(svg, layout, scene, events, order);
  paint_caption(svg, layout, scene);
  auto printed = svg.print();
  if (!printed) return std::nullopt;
  return Rendered{std::move(*printed), static_cast<int>(layout.total_w),
                  static_cast<int>(layout.total_h)};
}

#ifdef SCENETOOL_WITH_RSVG
std::optional<std::vector<std::byte>> svg_to_png(const Rendered &rendered) {
  GError *error = nullptr;
  RsvgHandle *handle = rsvg_handle_new_from_data(
      reinterpret_cast<const guint8 *>(rendered.svg.data()), rendered.svg.size(), &error);
  std::optional<std::vector<std::byte>> png;
  if (handle != nullptr) {
    cairo_surface_t *surface =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, rendered.width_px, rendered.height_px);
    cairo_t *cairo = cairo_create(surface);
    const RsvgRectangle viewport{0, 0, static_cast<double>(rendered.width_px),
                                 static_cast<double>(rendered.height_px)};
    if (rsvg_handle_render_document(handle, cairo, &viewport, &error)) {
      std::vector<std::byte> bytes;
      const auto append = [](void *closure, const unsigned char *data, unsigned int length) {
        auto *out = static_cast<std::vector<std::byte> *>(closure);
        const auto *begin = reinterpret_cast<const std::byte *>(data);
        out->insert(out->end(), begin, begin + length);
        return CAIRO_STATUS_SUCCESS;
      };
      if (cairo_surface_write_to_png_stream(surface, append, &bytes) == CAIRO_STATUS_SUCCESS) {
        png = std::move(bytes);
      }
    }
    cairo_destroy(cairo);
    cairo_surface_destroy(surface);
    g_object_unref(handle);
  }
  if (error != nullptr) {
    report("render", std::string("librsvg: ") + error->message);
    g_error_free(error);
  } else if (!png) {
    report("render", "the drawing could not be made into a PNG");
  }
  return png;
}
#else
std::optional<std::vector<std::byte>> svg_to_png(const Rendered &) {
  report("render", "--png needs a scenetool built with librsvg (librsvg2-dev)");
  return std::nullopt;
}
#endif

namespace {

// "W" "x" "H" as two positive numbers.
bool parse_size(std::string_view text, double &width, double &height) {
  const size_t x = text.find('x');
  if (x == std::string_view::npos) return false;
  const auto number = [](std::string_view part, double &value) {
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    return error == std::errc() && end == part.data() + part.size() && value > 0 &&
           std::isfinite(value);
  };
  return number(text.substr(0, x), width) && number(text.substr(x + 1), height);
}

struct RenderCommand {
  RenderOptions render;
  gchar *const *out = nullptr;
  gchar *const *background = nullptr;
  gboolean png = FALSE;
  ReadOptions read;
};

bool parse(CommandLine &line, int &argc, char **&argv, RenderCommand &c) {
  c.out = &line.text("output", "Write the drawing to OUT (required)", "OUT", true, 'o');
  line.add("png", G_OPTION_ARG_NONE, &c.png, "Write PNG instead of SVG");
  c.background = &line.text(
      "background", "Draw over IMAGE (PNG or JPEG), stretched over the picture", "IMAGE", true);
  gchar *const &size =
      line.text("size", "The picture's width and height in scene units (e.g. 1920x1080)", "WxH");
  RenderOptions &r = c.render;
  line.add("scale", G_OPTION_ARG_DOUBLE, &r.scale, "Pixels per scene unit", "PX");
  line.add("arrow-time", G_OPTION_ARG_DOUBLE, &r.arrow_time,
           "Velocity arrows show the way gone in T units of time (default: a round number "
           "that makes the fastest a tenth of the picture)",
           "T");
  line.add("color-max", G_OPTION_ARG_DOUBLE, &r.color_max,
           "The colour value of full brightness (default: 100 when no value is above it, else "
           "255)",
           "N");
  c.read.add_to(line);
  if (!line.parse(argc, argv, 1) || !c.read.check(line)) return false;
  const char *wrong = nullptr;
  if (*c.out == nullptr) {
    wrong = "-o OUT is required";
  } else if (size != nullptr && !parse_size(size, r.width, r.height)) {
    wrong = "--size takes WxH, two positive numbers such as 1920x1080";
  } else if (!(r.scale >= 0) || !(std::isnan(r.color_max) || r.color_max > 0) ||
             !(std::isnan(r.arrow_time) || r.arrow_time > 0)) {
    wrong = "--scale, --arrow-time and --color-max take positive numbers";
  }
  if (wrong != nullptr) line.usage_error(wrong);
  return wrong == nullptr;
}

int run_render(CommandLine &line, int argc, char **argv) {
  RenderCommand c;
  if (!parse(line, argc, argv, c)) return kBadUsage;
  const char *background = *c.background;
  if (background != nullptr) {
    auto image = read_file(background, c.read.max_bytes);
    if (!image) return kBadInput;
    c.render.background = std::move(*image);
  }
  int exit_code = kDone;
  auto loaded = load(line, argv[1], c.read, exit_code);
  if (!loaded) return exit_code;
  auto drawing = render_svg(loaded->scene(), file_order(loaded->form), c.render);
  if (!drawing) {
    report(background != nullptr ? std::string(background) : shown_name(argv[1]),
           background != nullptr ? "is neither a PNG nor a JPEG image"
                                 : "the drawing could not be written");
    return kBadInput;
  }
  const std::string out = *c.out;
  if (c.png) {
    auto bytes = svg_to_png(*drawing);
    return bytes && write_file(out, *bytes) ? kDone : kBadInput;
  }
  const auto svg = std::as_bytes(std::span(drawing->svg.data(), drawing->svg.size()));
  return write_file(out, svg) ? kDone : kBadInput;
}

constexpr Command kCommands[] = {
    {.name = "render",
     .parameters = "FILE",
     .brief = "Draw the scene as SVG or PNG",
     .summary = "Draws the scene in FILE into OUT: boxes, polygons, velocity arrows, ids and "
                "colour swatches of the objects,\nthe events in a legend, time, pan, tilt and "
                "zoom in a caption.",
     .description =
         "Coordinates are drawn in scene units: the picture is what the boxes and polygons "
         "cover,\nwith a margin (with --background: from 0,0 to the farthest; --size W x H: "
         "from 0,0), scaled to\n800 pixels on its longer side (or --scale pixels per unit). A "
         "velocity arrow shows the way\ngone in T units of time, T (--arrow-time) a round number "
         "that makes the fastest arrow a\ntenth of the picture unless given; the legend says "
         "it. Each label, placed where it meets\nno other, names the object and its best class "
         "and shows each colour entry as a swatch\nwith its Y, Cb, Cr and coverage: full-range "
         "BT.601 YCbCr with Cb and Cr around 0, --color-max\nbeing full brightness (100 when no "
         "value is above it, else 255). The caption's time is also\nin UTC. The SVG is one "
         "self-contained file; a background image is embedded in it.",
     .run = run_render},
};

}  // namespace

std::span<const Command> render_commands() { return kCommands; }

}  // namespace scenetool
