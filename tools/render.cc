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

// The farthest point that a box or polygon reaches, in scene units.
std::pair<double, double> extent(const libscene::Scene &scene) {
  double right = 0, bottom = 0;
  for (const libscene::Object object : scene.objects()) {
    if (auto box = object.box()) {
      right = std::max(right, scene.real(box->x) + scene.real(box->width));
      bottom = std::max(bottom, scene.real(box->y) + scene.real(box->height));
    }
    if (auto polygon = object.polygon()) {
      for (const ScenePoint &point : *polygon) {
        right = std::max(right, scene.real(point.x));
        bottom = std::max(bottom, scene.real(point.y));
      }
    }
  }
  // A little room beyond the farthest edge, so that strokes and labels stay inside.
  return {right > 0 ? std::ceil(right * 1.05) : 100, bottom > 0 ? std::ceil(bottom * 1.05) : 100};
}

std::string hex_color(Rgb rgb) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "#%02x%02x%02x", rgb.r, rgb.g, rgb.b);
  return buffer;
}

// What a picture of a scene needs to know besides the scene.
class Painter {
 public:
  Painter(const libscene::Scene &scene, const RenderOptions &options, SvgDocument &svg,
          double scale)
      : scene_(scene), options_(options), svg_(svg), scale_(scale) {}

  void object(XmlNode *parent, const libscene::Object &object) {
    XmlNode *group = svg_.add(parent, kG);
    const int64_t key = object.group_id().value_or(object.id());
    const std::string color = kPalette[static_cast<uint64_t>(key < 0 ? -key : key) % 8];
    svg_.content(svg_.add(group, kTitle), title(object));

    std::optional<std::pair<double, double>> centre, label;
    if (auto polygon = object.polygon(); polygon && !polygon->empty()) {
      centre = outline(group, *polygon, color);
      label = {px((*polygon)[0].x), px((*polygon)[0].y)};
    }
    std::optional<std::pair<double, double>> corner;
    if (auto box = object.box()) {
      const double x = px(box->x), y = px(box->y), w = px(box->width), h = px(box->height);
      XmlNode *rect = svg_.add(group, kRect);
      svg_.pixels(rect, kX, x);
      svg_.pixels(rect, kY, y);
      svg_.pixels(rect, kWidth, w);
      svg_.pixels(rect, kHeight, h);
      svg_.text(rect, kFill, "none");
      svg_.text(rect, kStroke, color);
      svg_.text(rect, kStrokeWidth, "3");
      centre = {x + w / 2, y + h / 2};
      label = {x, y};
      corner = {x + w, y};
    }
    if (auto velocity = object.velocity(); velocity && centre) {
      arrow(group, *centre, *velocity, color);
    }
    if (label) {
      XmlNode *id = svg_.add(group, kText);
      svg_.pixels(id, kX, label->first);
      svg_.pixels(id, kY, label->second - 5);
      svg_.text(id, kFill, color);
      svg_.text(id, kFontWeight, "bold");
      svg_.content(id, label_text(object));
    }
    if (auto colors = object.colors(); colors && corner) swatches(group, *colors, *corner);
  }

 private:
  double px(int64_t fixed) const { return scene_.real(fixed) * scale_; }

  // The polygon, filled lightly; returns its centre.
  std::pair<double, double> outline(XmlNode *group, std::span<const ScenePoint> polygon,
                                    const std::string &color) {
    XmlNode *shape = svg_.add(group, kPolygon);
    std::string points;
    double sum_x = 0, sum_y = 0;
    for (const ScenePoint &point : polygon) {
      const double x = px(point.x), y = px(point.y);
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
    const double dx = px(velocity.x) * options_.arrow_time;
    const double dy = px(velocity.y) * options_.arrow_time;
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

  // One square per colour entry, in the colour it stands for, down the box's right side.
  void swatches(XmlNode *group, std::span<const SceneColor> colors,
                std::pair<double, double> corner) {
    double y = corner.second;
    for (const SceneColor &c : colors) {
      XmlNode *square = svg_.add(group, kRect);
      svg_.pixels(square, kX, corner.first + 4);
      svg_.pixels(square, kY, y);
      svg_.pixels(square, kWidth, 11);
      svg_.pixels(square, kHeight, 11);
      svg_.text(square, kFill,
                hex_color(ycbcr_to_rgb(scene_.real(c.y), scene_.real(c.cb), scene_.real(c.cr),
                                       options_.color_max)));
      svg_.text(square, kStroke, "#000000");
      svg_.text(square, kStrokeWidth, "0.5");
      svg_.content(svg_.add(square, kTitle), "Y " + number_text(scene_.real(c.y)) + ", Cb " +
                                                 number_text(scene_.real(c.cb)) + ", Cr " +
                                                 number_text(scene_.real(c.cr)) + ", coverage " +
                                                 number_text(scene_.real(c.coverage)));
      y += 13;
    }
  }

  const libscene::Scene &scene_;
  const RenderOptions &options_;
  SvgDocument &svg_;
  double scale_;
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
  double scale;
  double picture_w, picture_h;
  double total_w, total_h;
};

Layout layout_of(const libscene::Scene &scene, const RenderOptions &options, size_t events) {
  auto [width, height] = extent(scene);
  if (options.width > 0) width = options.width;
  if (options.height > 0) height = options.height;
  Layout l{};
  l.scale = options.scale > 0 ? options.scale : kDefaultLongSide / std::max(width, height);
  l.picture_w = width * l.scale;
  l.picture_h = height * l.scale;
  const size_t legend_lines = std::min(events, kMostLegendLines) + 3;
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
}

// Time, pan, tilt, zoom and the fraction bits below the picture.
void paint_caption(SvgDocument &svg, const Layout &l, const libscene::Scene &scene) {
  std::string caption;
  if (auto time = scene.time()) caption += "time " + std::to_string(*time) + ", ";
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
  Painter painter(scene, options, svg, layout.scale);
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
           "Velocity arrows show the distance covered in T units of time (default 1)", "T");
  line.add("color-max", G_OPTION_ARG_DOUBLE, &r.color_max,
           "The colour value of full brightness (default 255)", "N");
  c.read.add_to(line);
  if (!line.parse(argc, argv, 1) || !c.read.check(line)) return false;
  const char *wrong = nullptr;
  if (*c.out == nullptr) {
    wrong = "-o OUT is required";
  } else if (size != nullptr && !parse_size(size, r.width, r.height)) {
    wrong = "--size takes WxH, two positive numbers such as 1920x1080";
  } else if (!(r.scale >= 0) || !(r.color_max > 0) || !(r.arrow_time > 0)) {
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
         "Coordinates are drawn in scene units: the picture reaches from 0,0 to the farthest "
         "box\nor point (or --size), scaled to 800 pixels on its longer side (or --scale pixels "
         "per\nunit). A velocity arrow shows the distance covered in one unit of time (or in T "
         "units\nwith --arrow-time). Colour entries are shown as full-range BT.601 YCbCr with Cb "
         "and Cr\naround 0, --color-max being full brightness (255 for 8-bit values, 100 for "
         "percent).\nThe SVG is one self-contained file; a background image is embedded in it.",
     .run = run_render},
};

}  // namespace

std::span<const Command> render_commands() { return kCommands; }

}  // namespace scenetool
