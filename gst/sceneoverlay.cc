// sceneoverlay: the boxes, ids, best classes and velocities of a buffer's scene meta (or, without
// one, of its region-of-interest metas) drawn on the picture with cairo and blended through the
// video overlay composition API.
#include <cairo.h>
#include <gst/video/gstvideofilter.h>
#include <gst/video/video-overlay-composition.h>
#include <gst/video/video.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scene_element.hh"

// For each frame, the filter gathers what to draw as a list of marks, turns the marks into pieces
// on a canvas, merges the pieces into overlay rectangles and blends these onto the frame in place.
// Frames with a scene keep their finished drawing in the state, to be blended again while nothing
// it depends on changes; frames with regions are drawn afresh each time. The settings are shared
// with the property calls, so the object lock guards them, and each frame works from its own copy.
// Stopping drops the kept drawing, and finalizing frees the whole state.
GST_DEBUG_CATEGORY_STATIC(scene_overlay_debug);
#define GST_CAT_DEFAULT scene_overlay_debug

namespace {

using libscene::Scene;

// What is drawn of one object, in pixels of the picture.
struct Mark {
  // Not empty in any mark that reaches the drawing, as both builders skip empty boxes.
  gstscene::PixelBox box;
  int32_t id = 0;
  std::string label;
  std::optional<std::pair<double, double>> velocity;  // pixels per unit of scene time
};

// These defaults must agree with the ones in class_init: the properties are not construct
// properties, so GObject does not write its defaults here. A new field also belongs in
// same_settings.
struct Settings {
  guint line_width = 2;
  gboolean show_labels = TRUE;
  gboolean show_velocity = TRUE;
  gdouble arrow_time = 1;
  gdouble font_size = 14;
};

// Makes a Composition own one reference, given back when it is reset, replaced or goes out of
// scope.
struct CompositionDeleter {
  void operator()(GstVideoOverlayComposition *c) const { gst_video_overlay_composition_unref(c); }
};
using Composition = std::unique_ptr<GstVideoOverlayComposition, CompositionDeleter>;

// Kept apart from the instance struct because GObject hands out zeroed memory and runs no C++
// constructors; made with new, the state gets its default values and its members' constructors.
struct State {
  Settings settings;  // under the object lock
  // The last scene drawn and its drawing: the same scene on the next buffer (a scene held
  // over several frames, the latest mode) is blended again without drawing.
  std::optional<Scene> scene;
  // Part of the cache key: the same scene under another view lands on other pixels.
  GstSceneView view{};
  // The settings behind the kept composition, so that a property changed while playing causes a
  // redraw even if the scene stays the same.
  Settings drawn_with;
  int width = 0, height = 0;
  GstVideoFormat format = GST_VIDEO_FORMAT_UNKNOWN;  // the rectangles' form follows the picture's
  // The matrix and range decide the YUV values already written into the rectangles, so a change of
  // either makes the drawing stale.
  GstVideoColorimetry colorimetry{};
  // Null before the first scene and after stop, which by itself forces a new drawing.
  Composition composition;
};

}  // namespace

// The parent must stay the first member: GObject's casts, and from() below, rely on both structs
// starting at the same address.
struct GstSceneOverlay {
  GstVideoFilter parent;
  State *state;
};

struct GstSceneOverlayClass {
  GstVideoFilterClass parent_class;
};

// Declares static init and class_init functions at global scope, which is why those two are
// defined outside the anonymous namespace, and defines the parent class pointer that finalize
// chains through.
G_DEFINE_TYPE(GstSceneOverlay, gst_scene_overlay, GST_TYPE_VIDEO_FILTER)

GST_ELEMENT_REGISTER_DEFINE(sceneoverlay, "sceneoverlay", GST_RANK_NONE,
                            gst_scene_overlay_get_type())

namespace {

// GObject reserves property id 0, so the real ids start at 1.
enum : guint {
  PROP_0,
  PROP_LINE_WIDTH,
  PROP_SHOW_LABELS,
  PROP_SHOW_VELOCITY,
  PROP_ARROW_TIME,
  PROP_FONT_SIZE
};

// A plain cast without GObject's runtime type check; callers must pass an instance of this
// element.
GstSceneOverlay *from(gpointer object) { return reinterpret_cast<GstSceneOverlay *>(object); }

// Writes under the object lock, so the streaming thread copies either the old value or the new
// one. The change shows from the next frame on, when same_settings finds the difference.
void set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  GstSceneOverlay *self = from(object);
  Settings &s = self->state->settings;
  GST_OBJECT_LOCK(self);
  switch (id) {
    case PROP_LINE_WIDTH: s.line_width = g_value_get_uint(value); break;
    case PROP_SHOW_LABELS: s.show_labels = g_value_get_boolean(value); break;
    case PROP_SHOW_VELOCITY: s.show_velocity = g_value_get_boolean(value); break;
    case PROP_ARROW_TIME: s.arrow_time = g_value_get_double(value); break;
    case PROP_FONT_SIZE: s.font_size = g_value_get_double(value); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
  }
  GST_OBJECT_UNLOCK(self);
}

void get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  GstSceneOverlay *self = from(object);
  const Settings &s = self->state->settings;
  GST_OBJECT_LOCK(self);
  switch (id) {
    case PROP_LINE_WIDTH: g_value_set_uint(value, s.line_width); break;
    case PROP_SHOW_LABELS: g_value_set_boolean(value, s.show_labels); break;
    case PROP_SHOW_VELOCITY: g_value_set_boolean(value, s.show_velocity); break;
    case PROP_ARROW_TIME: g_value_set_double(value, s.arrow_time); break;
    case PROP_FONT_SIZE: g_value_set_double(value, s.font_size); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
  }
  GST_OBJECT_UNLOCK(self);
}

// Compares the doubles exactly, on purpose: any change at all must redraw. A setting left out here
// would have no effect while the same scene is held.
bool same_settings(const Settings &a, const Settings &b) {
  return a.line_width == b.line_width && a.show_labels == b.show_labels &&
         a.show_velocity == b.show_velocity && a.arrow_time == b.arrow_time &&
         a.font_size == b.font_size;
}

// Id 7 with type "car" and likelihood 0.876 gives "7 car 0.88". Without a type, null or empty, the
// likelihood is dropped too and the label is just "7".
std::string label_of(int32_t id, const char *type, std::optional<double> likelihood) {
  std::string label = std::to_string(id);
  if (type != nullptr && *type != '\0') {
    label += ' ';
    label += type;
    if (likelihood) {
      // snprintf cuts a longer number to the buffer's size and still ends it with a zero byte.
      char number[16];
      std::snprintf(number, sizeof number, " %.2f", *likelihood);
      label += number;
    }
  }
  return label;
}

// The caller has checked that the meta holds a scene. An object without a box, or whose box comes
// out empty in this picture, yields no mark, so its label and velocity are not drawn either.
std::vector<Mark> marks_of_scene(const GstSceneMeta &meta, int width, int height) {
  std::vector<Mark> marks;
  const Scene scene = *Scene::share(meta.scene);
  const gstscene::PixelMap map(meta.view, width, height);
  for (libscene::Object object : scene.objects()) {
    const auto box = object.box();
    if (!box) continue;
    Mark mark;
    mark.box = gstscene::pixel_box(map, scene, *box, width, height);
    if (mark.box.empty()) continue;
    mark.id = object.id();
    const auto best = object.best_class();
    // The type's characters are copied into the label here, so a mark keeps no pointer into the
    // scene.
    mark.label = label_of(mark.id, best ? best->type : nullptr,
                          best ? std::optional<double>(best->likelihood) : std::nullopt);
    if (const auto velocity = object.velocity()) {
      mark.velocity = {map.dx(scene.real(velocity->x)), map.dy(scene.real(velocity->y))};
    }
    marks.push_back(std::move(mark));
  }
  return marks;
}

// Takes the regions as already being in pixels of this picture, so they are clipped but not
// scaled.
std::vector<Mark> marks_of_regions(GstBuffer *buffer, int width, int height) {
  std::vector<Mark> marks;
  gpointer iter = nullptr;
  while (GstMeta *meta = gst_buffer_iterate_meta_filtered(
             buffer, &iter, GST_VIDEO_REGION_OF_INTEREST_META_API_TYPE)) {
    auto *roi = reinterpret_cast<GstVideoRegionOfInterestMeta *>(meta);
    Mark mark;
    const auto w = static_cast<guint>(width), h = static_cast<guint>(height);
    // The corner is clamped before the size because the subtraction is unsigned and would wrap for
    // a corner past the edge. In a picture 640 wide, x 600 and w 100 give a width of 40; x 700
    // becomes 640 with width 0.
    mark.box.x = std::min(roi->x, w);
    mark.box.y = std::min(roi->y, h);
    mark.box.width = std::min(roi->w, w - mark.box.x);
    mark.box.height = std::min(roi->h, h - mark.box.y);
    if (mark.box.empty()) continue;
    mark.id = roi->id;
    const GstStructure *object =
        gst_video_region_of_interest_meta_get_param(roi, gstscene::kObjectParam);
    const GstStructure *detection =
        gst_video_region_of_interest_meta_get_param(roi, gstscene::kDetectionParam);
    double value = 0;
    std::optional<double> likelihood;
    // The object's likelihood wins, and the detection's confidence is read when the first is
    // missing or not a double. With neither, the label has no number.
    if ((object != nullptr && gst_structure_get_double(object, "likelihood", &value)) ||
        (detection != nullptr && gst_structure_get_double(detection, "confidence", &value))) {
      likelihood = value;
    }
    // Null for a region whose type quark is 0. The placeholder for "no class" is treated the same
    // way, so it does not show up as a class name in the label.
    const char *type = g_quark_to_string(roi->roi_type);
    if (type != nullptr && std::string_view(type) == gstscene::kNoClassType) type = nullptr;
    mark.label = label_of(mark.id, type, likelihood);
    double vx = 0, vy = 0;
    // Both components or none: a structure that holds just one of them leaves the mark without an
    // arrow.
    if (object != nullptr && gst_structure_get_double(object, "velocity-x", &vx) &&
        gst_structure_get_double(object, "velocity-y", &vy)) {
      mark.velocity = {vx, vy};
    }
    marks.push_back(std::move(mark));
  }
  return marks;
}

struct Rgb {
  double r, g, b;
};

// A colour per id, so that a track keeps its colour from frame to frame.
Rgb color_of(int32_t id) {
  static constexpr Rgb kPalette[] = {{0.90, 0.10, 0.29}, {0.24, 0.71, 0.29}, {1.00, 0.88, 0.10},
                                     {0.00, 0.51, 0.78}, {0.96, 0.51, 0.19}, {0.57, 0.12, 0.71},
                                     {0.27, 0.94, 0.94}, {0.94, 0.20, 0.90}};
  constexpr auto kColors = static_cast<int32_t>(std::size(kPalette));
  // The remainder of a negative id is negative in C++, hence the second step: -3 gives -3, then 5,
  // a valid index. Id 10 gives 2, the same colour as id 2, since the palette repeats after its
  // last entry.
  return kPalette[((id % kColors) + kColors) % kColors];
}

// The drawing of one composition. Pieces (lines, labels, arrows) are gathered first and then
// merged into bands of rows, one rectangle per band: the blend's cost grows with the rows of every
// rectangle (each row of the picture a rectangle covers is unpacked and packed again whole), so
// one rectangle per band costs at most one pass over the rows that hold anything, where a
// rectangle per piece cost a pass per piece. The rectangles hold the form that the blend takes
// without converting: AYUV with the picture's matrix and range for YUV pictures, the RGB overlay
// format for RGB ones, both with straight alpha.
class Canvas {
 public:
  Canvas(const GstVideoInfo &info, int width, int height)
      : yuv_(GST_VIDEO_INFO_IS_YUV(&info)),
        full_range_(info.colorimetry.range == GST_VIDEO_COLOR_RANGE_0_255),
        width_(width),
        height_(height) {
    double kr = 0.299, kb = 0.114;  // BT.601, when the caps say nothing
    // Returns false for a matrix without such factors, an unknown or RGB one, and BT.601 stands
    // in. For RGB pictures the resulting matrix goes unused, as pack returns before reaching it.
    if (!gst_video_color_matrix_get_Kr_Kb(info.colorimetry.matrix, &kr, &kb)) {
      kr = 0.299;
      kb = 0.114;
    }
    // Y'CbCr from 8-bit R'G'B' in 16.16 fixed point: luma, then the two colour differences.
    const double kg = 1 - kr - kb;
    // Limited range has 219 steps of luma and 224 of colour difference where full range has 255.
    // White then comes to 219 plus the offset of 16, that is 235.
    const double luma_scale = full_range_ ? 1.0 : 219.0 / 255;
    const double chroma_scale = full_range_ ? 1.0 : 224.0 / 255;
    const double rows[3][3] = {{kr * luma_scale, kg * luma_scale, kb * luma_scale},
                               {-kr / (2 * (1 - kb)) * chroma_scale,
                                -kg / (2 * (1 - kb)) * chroma_scale, 0.5 * chroma_scale},
                               {0.5 * chroma_scale, -kg / (2 * (1 - kr)) * chroma_scale,
                                -kb / (2 * (1 - kr)) * chroma_scale}};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j)
        matrix_[i][j] = static_cast<int32_t>(std::lround(rows[i][j] * 65536));
    }
    // Only luma's offset depends on the range; the colour differences are centred on 128 in both
    // cases, which pack adds itself.
    luma_offset_ = full_range_ ? 0 : 16;
  }

  int width() const { return width_; }
  int height() const { return height_; }

  // A w x h piece at (x, y) of one opaque colour.
  void solid(int x, int y, int w, int h, const Rgb &color) {
    // draw_mark counts on this: in a low box the side lines have no rows left and arrive with a
    // height of zero or less.
    if (w <= 0 || h <= 0) return;
    const auto byte = [](double v) {
      return std::clamp(static_cast<int>(std::lround(v * 255)), 0, 255);
    };
    // The empty pixel vector is what marks the piece as one opaque colour for add_band.
    pieces_.push_back({x, y, w, h, pack(byte(color.r), byte(color.g), byte(color.b), 255), {}});
  }

  // A w x h piece at (x, y) drawn by cairo; draw gets a context in the picture's coordinates.
  template <class Draw>
  void drawn(int x, int y, int w, int h, Draw draw) {
    if (w <= 0 || h <= 0) return;
    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    // On failure cairo returns a surface in an error state, not null. The piece is then left out,
    // and the surface is still destroyed below.
    if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
      cairo_t *cr = cairo_create(surface);
      // Shifts the origin so that the picture's pixel (x, y) lands on the surface's (0, 0).
      cairo_translate(cr, -x, -y);
      draw(cr);
      cairo_destroy(cr);
      // Cairo requires a flush before the surface's bytes are read directly.
      cairo_surface_flush(surface);
      const guint8 *source = cairo_image_surface_get_data(surface);
      // Cairo chooses the row length, so rows are stepped by the stride and not by 4 * w.
      const int stride = cairo_image_surface_get_stride(surface);
      Piece piece{x, y, w, h, {}, std::vector<Pixel>(static_cast<size_t>(w) * h)};
      for (int row = 0; row < h; ++row) {
        for (int column = 0; column < w; ++column) {
          uint32_t argb = 0;  // cairo's premultiplied pixel, in native byte order
          std::memcpy(&argb, source + row * stride + 4 * column, 4);
          piece.pixels[static_cast<size_t>(row) * w + column] = unpremultiply(argb);
        }
      }
      pieces_.push_back(std::move(piece));
    }
    cairo_surface_destroy(surface);
  }

  // Sorts the pieces by top row and sweeps down them, closing a band when the next piece starts at
  // or below its bottom. With the pieces cleared at the end, the canvas could gather another
  // drawing. Without pieces the composition has no rectangles.
  Composition take() {
    Composition composition(gst_video_overlay_composition_new(nullptr));
    // Stable: pieces drawn later stay over earlier ones (a label over its box's line).
    std::stable_sort(pieces_.begin(), pieces_.end(),
                     [](const Piece &a, const Piece &b) { return a.y < b.y; });
    for (size_t first = 0; first < pieces_.size();) {
      // A band: pieces whose rows overlap, in turn.
      int top = pieces_[first].y, bottom = top + pieces_[first].h;
      int left = pieces_[first].x, right = left + pieces_[first].w;
      size_t end = first + 1;
      // Bottom is exclusive. A top line at y 10 of height 2 ends at 12, so side lines starting at
      // 12 open a new band; with a label at y 10 of height 20 the bottom moves to 30 and they join
      // it. The columns widen along the way, so the rectangle covers every piece in the band.
      for (; end < pieces_.size() && pieces_[end].y < bottom; ++end) {
        bottom = std::max(bottom, pieces_[end].y + pieces_[end].h);
        left = std::min(left, pieces_[end].x);
        right = std::max(right, pieces_[end].x + pieces_[end].w);
      }
      add_band(composition.get(), left, top, right - left, bottom - top, first, end);
      first = end;
    }
    pieces_.clear();
    return composition;
  }

 private:
  // Alpha is byte 3 in the RGB form on little-endian machines, byte 0 otherwise.
  using Pixel = std::array<guint8, 4>;
  // A piece of one opaque colour holds no pixels; a drawn one w x h of them.
  struct Piece {
    // In the picture's coordinates; add_band subtracts the band's corner.
    int x, y, w, h;
    Pixel color;
    std::vector<Pixel> pixels;
  };

  size_t alpha_index() const { return !yuv_ && G_BYTE_ORDER == G_LITTLE_ENDIAN ? 3 : 0; }

  // The pieces [first, end) in one transparent rectangle, later ones over earlier ones.
  void add_band(GstVideoOverlayComposition *composition, int x, int y, int w, int h, size_t first,
                size_t end) {
    // Widened before multiplying, so that the product is not computed in int.
    const gsize size = static_cast<gsize>(w) * static_cast<gsize>(h) * 4;
    GstBuffer *pixels = gst_buffer_new_allocate(nullptr, size, nullptr);
    GstMapInfo map;
    // If the memory can't be had or mapped, this band is missing from the drawing and the others
    // still appear.
    if (pixels == nullptr || !gst_buffer_map(pixels, &map, GST_MAP_WRITE)) {
      if (pixels != nullptr) gst_buffer_unref(pixels);
      return;
    }
    // Zero alpha makes the gaps between pieces transparent, and over() recognises an untouched
    // pixel by it.
    std::memset(map.data, 0, size);
    const size_t alpha = alpha_index();
    for (size_t p = first; p < end; ++p) {
      const Piece &piece = pieces_[p];
      for (int row = 0; row < piece.h; ++row) {
        // In a band at (10, 20) of width 100, a piece at (15, 22) starts 2 rows and 5 pixels in,
        // at byte (2 * 100 + 5) * 4 = 820.
        guint8 *line = map.data + (static_cast<size_t>(piece.y - y + row) * w + (piece.x - x)) * 4;
        if (piece.pixels.empty()) {
          for (int column = 0; column < piece.w; ++column) {
            // A plain copy is enough, since an opaque colour hides whatever lies under it.
            std::memcpy(line + 4 * column, piece.color.data(), 4);
          }
          continue;
        }
        const Pixel *from = piece.pixels.data() + static_cast<size_t>(row) * piece.w;
        for (int column = 0; column < piece.w; ++column) {
          over(from[column], line + 4 * column, alpha);
        }
      }
    }
    gst_buffer_unmap(pixels, &map);
    // The rectangle takes its pixel format and size from this meta, so it must be attached before
    // the rectangle is made.
    gst_buffer_add_video_meta(
        pixels, GST_VIDEO_FRAME_FLAG_NONE,
        yuv_ ? GST_VIDEO_OVERLAY_COMPOSITION_FORMAT_YUV : GST_VIDEO_OVERLAY_COMPOSITION_FORMAT_RGB,
        static_cast<guint>(w), static_cast<guint>(h));
    // No flag means straight alpha; cairo's pixels were already divided by their alpha in
    // unpremultiply.
    GstVideoOverlayRectangle *rectangle = gst_video_overlay_rectangle_new_raw(
        pixels, x, y, static_cast<guint>(w), static_cast<guint>(h),
        GST_VIDEO_OVERLAY_FORMAT_FLAG_NONE);
    // The rectangle holds its own reference to the pixels and the composition its own to the
    // rectangle, so both local references are given up.
    gst_buffer_unref(pixels);
    gst_video_overlay_composition_add_rectangle(composition, rectangle);
    gst_video_overlay_rectangle_unref(rectangle);
  }

  // Source over destination, straight alpha: the colour channels mix by the source's share.
  static void over(const Pixel &source, guint8 *destination, size_t alpha) {
    const unsigned a = source[alpha];
    if (a == 0) return;
    const unsigned under = destination[alpha];
    // An opaque source hides the destination, and an untouched destination has no colour to mix
    // in, so either way the pixel is copied.
    if (a == 255 || under == 0) {
      std::memcpy(destination, source.data(), 4);
      return;
    }
    // Alpha 128 over 255 gives 128 + 127 = 255; a channel of 200 over 100 then becomes (25600 +
    // 12700) / 255 = 150. The divisor can't be zero, because a is above zero here.
    const unsigned out = a + under * (255 - a) / 255;
    for (size_t c = 0; c < 4; ++c) {
      if (c == alpha) continue;
      destination[c] =
          static_cast<guint8>((source[c] * a + destination[c] * under * (255 - a) / 255) / out);
    }
    destination[alpha] = static_cast<guint8>(out);
  }

  // One 8-bit colour with straight alpha in the rectangles' form.
  Pixel pack(int r, int g, int b, int a) const {
    // The clamp is needed even for valid colours: pure red in full range gives a red difference of
    // 128 + 128 = 256, one too many for a byte.
    const auto u8 = [](int32_t v) { return static_cast<guint8>(std::clamp(v, 0, 255)); };
    if (!yuv_) {
      // The RGB overlay format is BGRA in memory on little-endian machines, ARGB on big-endian.
      if (G_BYTE_ORDER == G_LITTLE_ENDIAN) return {u8(b), u8(g), u8(r), u8(a)};
      return {u8(a), u8(r), u8(g), u8(b)};
    }
    // Adding 32768, half of 65536, rounds to nearest instead of down when the shift drops the
    // fraction.
    const auto row = [&](int i) {
      return (matrix_[i][0] * r + matrix_[i][1] * g + matrix_[i][2] * b + 32768) >> 16;
    };
    return {u8(a), u8(luma_offset_ + row(0)), u8(128 + row(1)), u8(128 + row(2))};
  }

  // cairo's premultiplied pixel in the rectangles' form; runs of one value (most of a label)
  // are converted once.
  Pixel unpremultiply(uint32_t argb) {
    // The remembered pair starts as 0 and an all-zero pixel, which is just what a transparent
    // pixel converts to, so the first lookup is right as well.
    if (argb == last_argb_) return last_pixel_;
    const int a = static_cast<int>(argb >> 24);
    Pixel pixel{};
    if (a > 0) {
      // Divides by alpha with rounding: 64 stored at alpha 128 is (64 * 255 + 64) / 128 = 128.
      // Alpha zero is kept out by the test above, as it would divide by zero.
      const auto straight = [a](uint32_t c) {
        return static_cast<int>((c * 255 + static_cast<uint32_t>(a) / 2) /
                                static_cast<uint32_t>(a));
      };
      pixel = pack(straight((argb >> 16) & 0xff), straight((argb >> 8) & 0xff),
                   straight(argb & 0xff), a);
    }
    last_argb_ = argb;
    last_pixel_ = pixel;
    return pixel;
  }

  std::vector<Piece> pieces_;
  bool yuv_;
  bool full_range_;
  int width_, height_;
  // Rows are Y, Cb and Cr, columns R, G and B, in 16.16 fixed point.
  int32_t matrix_[3][3] = {};
  int32_t luma_offset_ = 16;
  // last_argb_ and last_pixel_ change together, in unpremultiply.
  uint32_t last_argb_ = 0;
  Pixel last_pixel_{};
};

// Only the lines, the label and the arrow are blended, each as its own small rectangle: a box's
// inside is never touched.
void draw_mark(Canvas &canvas, const Mark &mark, const Settings &s) {
  const Rgb color = color_of(mark.id);
  const int x = static_cast<int>(mark.box.x), y = static_cast<int>(mark.box.y);
  const int w = static_cast<int>(mark.box.width), h = static_cast<int>(mark.box.height);
  // Lines grow inwards and are held to half the box, rounded up, so they stay inside it. In a box
  // 3 pixels high a width of 4 becomes at most 2: the top and bottom lines share the middle row,
  // and the sides, with height -1, are dropped by solid.
  const int line = std::min({static_cast<int>(s.line_width), (w + 1) / 2, (h + 1) / 2});
  canvas.solid(x, y, w, line, color);
  canvas.solid(x, y + h - line, w, line, color);
  // The sides fill the rows between the top and bottom lines, so the corners belong to the
  // horizontal ones.
  canvas.solid(x, y + line, line, h - 2 * line, color);
  canvas.solid(x + w - line, y + line, line, h - 2 * line, color);

  if (s.show_labels && !mark.label.empty()) {
    // A band of the box's colour inside its top left corner, cut at the box's edges.
    cairo_surface_t *probe = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    // The label's size must be known before its surface can be made, so a 1 x 1 surface carries a
    // context just for measuring. The face and size set here must match those in the drawing
    // below, or the band won't fit the text.
    cairo_t *measure = cairo_create(probe);
    cairo_select_font_face(measure, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(measure, s.font_size);
    cairo_font_extents_t font{};
    cairo_text_extents_t text{};
    cairo_font_extents(measure, &font);
    cairo_text_extents(measure, mark.label.c_str(), &text);
    cairo_destroy(measure);
    cairo_surface_destroy(probe);
    const double pad = std::max(1.0, s.font_size / 6);
    // At font size 14 the pad is 2.33, so a text advancing 60 pixels needs ceil(64.67) = 65, or
    // the box's width if that is less.
    const int band_w = std::min(w, static_cast<int>(std::ceil(text.x_advance + 2 * pad)));
    const int band_h = std::min(h, static_cast<int>(std::ceil(font.ascent + font.descent + pad)));
    // True when the ink should be dark, judged by the background's brightness: the palette's
    // yellow comes to about 0.83 and gets black text, its blue to about 0.39 and gets white.
    const bool dark = 0.299 * color.r + 0.587 * color.g + 0.114 * color.b > 0.55;
    canvas.drawn(x, y, band_w, band_h, [&](cairo_t *cr) {
      cairo_set_source_rgb(cr, color.r, color.g, color.b);
      cairo_paint(cr);
      cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
      cairo_set_font_size(cr, s.font_size);
      const double ink = dark ? 0.0 : 1.0;
      cairo_set_source_rgb(cr, ink, ink, ink);
      // Cairo places text by its baseline, hence the ascent added to the top.
      cairo_move_to(cr, x + pad, y + pad / 2 + font.ascent);
      cairo_show_text(cr, mark.label.c_str());
    });
  }

  if (s.show_velocity && mark.velocity) {
    // From the box's centre, the distance covered in arrow-time, with a head.
    const double cx = x + w / 2.0, cy = y + h / 2.0;
    const double dx = mark.velocity->first * s.arrow_time;
    const double dy = mark.velocity->second * s.arrow_time;
    const double length = std::hypot(dx, dy);
    // Written as a negated test so that a NaN length is turned away too. Arrows shorter than a
    // pixel are skipped, which makes an arrow-time of 0 draw none.
    if (!(length >= 1) || !std::isfinite(length)) return;
    // With a line width of 2 the head is 12 pixels long, but an arrow of length 10 gets 5, so the
    // head takes at most half of it.
    const double head = std::min(length / 2, 4.0 * s.line_width + 4);
    const double margin = head + s.line_width;
    // The margin leaves room for the head's wings and the round line ends, which reach beyond the
    // two end points. The area is cut to the picture, and cairo clips what falls outside it.
    const int left = std::max(0, static_cast<int>(std::floor(std::min(cx, cx + dx) - margin)));
    const int top = std::max(0, static_cast<int>(std::floor(std::min(cy, cy + dy) - margin)));
    const int right =
        std::min(canvas.width(), static_cast<int>(std::ceil(std::max(cx, cx + dx) + margin)));
    const int bottom =
        std::min(canvas.height(), static_cast<int>(std::ceil(std::max(cy, cy + dy) + margin)));
    canvas.drawn(left, top, right - left, bottom - top, [&](cairo_t *cr) {
      cairo_set_source_rgb(cr, color.r, color.g, color.b);
      cairo_set_line_width(cr, s.line_width);
      cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
      const double ux = dx / length, uy = dy / length;
      cairo_move_to(cr, cx, cy);
      cairo_line_to(cr, cx + dx, cy + dy);
      // Each wing goes back from the tip by head and sideways by half of it. For an arrow pointing
      // right with a head of 12, the wings end 12 pixels left of the tip, 6 below and 6 above.
      cairo_move_to(cr, cx + dx - head * (ux + uy * 0.5), cy + dy - head * (uy - ux * 0.5));
      cairo_line_to(cr, cx + dx, cy + dy);
      cairo_line_to(cr, cx + dx - head * (ux - uy * 0.5), cy + dy - head * (uy + ux * 0.5));
      cairo_stroke(cr);
    });
  }
}

// The canvas lives for one drawing, so its colour conversion always follows the info passed in.
Composition compose(const std::vector<Mark> &marks, const Settings &s, const GstVideoInfo &info,
                    int width, int height) {
  Canvas canvas(info, width, height);
  for (const Mark &mark : marks) draw_mark(canvas, mark, s);
  return canvas.take();
}

bool same_view(const GstSceneView &a, const GstSceneView &b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// A buffer's scene takes precedence even if it yields no marks: the function returns before
// looking at the regions.
GstFlowReturn transform_frame_ip(GstVideoFilter *filter, GstVideoFrame *frame) {
  GstSceneOverlay *self = from(filter);
  State &state = *self->state;
  GST_OBJECT_LOCK(self);
  // Copied so that the drawing runs without the lock and a property call need not wait for it.
  const Settings settings = state.settings;
  GST_OBJECT_UNLOCK(self);
  const int width = GST_VIDEO_FRAME_WIDTH(frame), height = GST_VIDEO_FRAME_HEIGHT(frame);

  if (const GstSceneMeta *meta = gst_buffer_get_scene_meta(frame->buffer); meta && meta->scene) {
    // Scenes are compared by pointer, not by content. The rest of the test covers what else shapes
    // the pixels: view, picture size, settings, format and colorimetry. Anything new that affects
    // the drawing must be compared here and stored below.
    const bool same = state.composition && state.scene && state.scene->get() == meta->scene &&
                      same_view(state.view, meta->view) && state.width == width &&
                      state.height == height && same_settings(state.drawn_with, settings) &&
                      state.format == GST_VIDEO_FRAME_FORMAT(frame) &&
                      gst_video_colorimetry_is_equal(&state.colorimetry, &frame->info.colorimetry);
    if (!same) {
      state.composition =
          compose(marks_of_scene(*meta, width, height), settings, frame->info, width, height);
      state.scene = Scene::share(meta->scene);
      state.view = meta->view;
      state.width = width;
      state.height = height;
      state.drawn_with = settings;
      state.format = GST_VIDEO_FRAME_FORMAT(frame);
      state.colorimetry = frame->info.colorimetry;
    }
    gst_video_overlay_composition_blend(state.composition.get(), frame);
    return GST_FLOW_OK;
  }
  const std::vector<Mark> marks = marks_of_regions(frame->buffer, width, height);
  // Spares a frame without regions the cost of a canvas and a blend.
  if (marks.empty()) return GST_FLOW_OK;
  const Composition composition = compose(marks, settings, frame->info, width, height);
  gst_video_overlay_composition_blend(composition.get(), frame);
  return GST_FLOW_OK;
}

// Lets go of the kept drawing and its scene. The other key fields may stay as they are, since a
// null composition already forces a redraw; the settings survive for the next start.
gboolean stop(GstBaseTransform *trans) {
  State &state = *from(trans)->state;
  state.composition.reset();
  state.scene.reset();
  return TRUE;
}

// The state goes first, while the instance is still valid, and then the parent class must get its
// turn to release what it holds.
void finalize(GObject *object) {
  delete from(object)->state;
  G_OBJECT_CLASS(gst_scene_overlay_parent_class)->finalize(object);
}

constexpr char kFormats[] =
    "{ I420, YV12, NV12, NV21, Y42B, Y444, YUY2, UYVY, AYUV, RGBx, BGRx, xRGB, xBGR, RGBA, BGRA, "
    "ARGB, ABGR, RGB, BGR }";

}  // namespace

static void gst_scene_overlay_init(GstSceneOverlay *self) { self->state = new State(); }

static void gst_scene_overlay_class_init(GstSceneOverlayClass *klass) {
  GST_DEBUG_CATEGORY_INIT(scene_overlay_debug, "sceneoverlay", 0, "scenes drawn on video");
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = set_property;
  object_class->get_property = get_property;
  object_class->finalize = finalize;

  // The names and texts are literals, so GObject need not copy them. The last flag announces that
  // the properties may change while playing, which the locked copy per frame allows for.
  const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                              GST_PARAM_MUTABLE_PLAYING);
  // The minimum of 1 keeps the lines visible: in a non-empty box draw_mark can't arrive at a width
  // of 0.
  g_object_class_install_property(
      object_class, PROP_LINE_WIDTH,
      g_param_spec_uint("line-width", "Line width", "Pixels of a box's lines, inside the box", 1,
                        64, 2, flags));
  g_object_class_install_property(
      object_class, PROP_SHOW_LABELS,
      g_param_spec_boolean("show-labels", "Show labels",
                           "Draw the id, best class and likelihood inside each box's top left "
                           "corner",
                           TRUE, flags));
  g_object_class_install_property(
      object_class, PROP_SHOW_VELOCITY,
      g_param_spec_boolean("show-velocity", "Show velocity",
                           "Draw each velocity as an arrow from the box's centre", TRUE, flags));
  g_object_class_install_property(
      object_class, PROP_ARROW_TIME,
      g_param_spec_double("arrow-time", "Arrow time",
                          "An arrow is the distance covered in this many units of scene time", 0,
                          G_MAXDOUBLE, 1, flags));
  g_object_class_install_property(
      object_class, PROP_FONT_SIZE,
      g_param_spec_double("font-size", "Font size", "Pixels of the labels' font", 4, 256, 14,
                          flags));

  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  gst_element_class_set_static_metadata(
      element_class, "Scene overlay", "Filter/Editor/Video",
      "Draws the objects of each buffer's scene meta, or without one its region-of-interest "
      "metas: boxes in a colour per id, the id with the best class and likelihood, and velocity "
      "arrows",
      "libscene");
  gstscene::add_pad_templates(element_class,
                              (std::string("video/x-raw, format=(string)") + kFormats).c_str());

  GST_BASE_TRANSFORM_CLASS(klass)->stop = stop;
  // Setting the in-place method, and no transform_frame, makes the base class pass a single frame
  // that is both input and output.
  GST_VIDEO_FILTER_CLASS(klass)->transform_frame_ip = transform_frame_ip;
}
