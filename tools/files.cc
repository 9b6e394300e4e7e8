#include "tools/files.hh"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "libscene/onvif.h"
#include "tools/json_input.hh"

namespace scenetool {
namespace {

std::string errno_text() { return std::strerror(errno); }

// Every frame, with the given fraction bits or, for auto, the most up to kAutoFracBitsMost that
// hold every value of every frame: the reader refuses a value beyond its field and names the
// fraction bits that would hold it, so each refusal is read again with fewer.
std::optional<std::vector<libscene::Scene>> load_onvif(std::string_view name, std::string_view text,
                                                       FracBits given, ImageSize image) {
  uint32_t bits = given.automatic() ? kAutoFracBitsMost : static_cast<uint32_t>(given.bits);
  for (;;) {
    OnvifError error{0, nullptr};
    OnvifReader *reader =
        onvif_reader_create(text.data(), text.size(), bits, image.width, image.height, &error);
    std::vector<libscene::Scene> scenes;
    ::Scene *scene = nullptr;
    int32_t status = -1;
    while (reader != nullptr && (status = onvif_reader_next(reader, &scene, &error)) == 1)
      scenes.push_back(std::move(*libscene::Scene::adopt(scene)));
    // For a value beyond its field, the fraction bits that would hold it.
    const int32_t fit = onvif_reader_fit_frac_bits(reader);
    onvif_reader_free(reader);
    if (status == 0 && !scenes.empty()) return scenes;
    const bool too_wide = status < 0 && onvif_error_code(&error) == ONVIF_ERROR_DOES_NOT_FIT;
    if (too_wide && given.automatic() && fit >= 0) {
      bits = static_cast<uint32_t>(fit);
      continue;
    }
    std::string why = status == 0 ? std::string("is an ONVIF metadata stream without a frame")
                                  : "is refused as an ONVIF metadata stream at byte " +
                                        std::to_string(error.offset) + ": " + error.reason;
    if (too_wide) {
      why += fit >= 0 ? " (it fits with --frac-bits " + std::to_string(fit) + " or fewer)"
                      : " (no --frac-bits makes it fit)";
    }
    report(name, why);
    return std::nullopt;
  }
}

std::optional<std::vector<libscene::Scene>> load_xml(std::string_view name,
                                                     std::span<const std::byte> bytes,
                                                     FracBits given, ImageSize image) {
  const std::string_view text(reinterpret_cast<const char *>(bytes.data()), bytes.size());
  if (const std::string_view wide = wide_encoding(bytes); !wide.empty()) {
    report(name, "1:1: unsupported encoding: " + std::string(wide));
    return std::nullopt;
  }
  if (is_onvif(text)) return load_onvif(name, text, given, image);
  // The reader takes a NUL-terminated text; a NUL inside would silently cut the document.
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    report(name,
           "holds a NUL byte at offset " + std::to_string(nul) + ", which no XML document holds");
    return std::nullopt;
  }
  // One document, or a stream of them, one per line (as convert and feed write frames), all
  // read with the same fraction bits: for auto, the fewest that one of them needs.
  std::vector<std::pair<std::string, uint32_t>> documents;  // and the line each is on
  const std::vector<std::pair<std::string_view, uint32_t>> lines = document_lines(text);
  if (lines.size() > 1) {
    for (const auto &[line, number] : lines) documents.emplace_back(line, number);
  } else {
    documents.emplace_back(text, 1);
  }
  std::vector<XmlFracBits> fits;
  uint32_t bits = given.automatic() ? kAutoFracBitsMost : static_cast<uint32_t>(given.bits);
  for (const auto &[document, number] : documents) {
    const XmlFracBits fit = xml_frac_bits(document.c_str(), given);
    if (fit.refused || fit.wraps) {
      report_xml_fault(name, document.c_str(), fit, number);
      return std::nullopt;
    }
    bits = std::min(bits, fit.bits);
  }
  std::vector<libscene::Scene> scenes;
  for (const auto &[document, number] : documents) {
    auto scene = libscene::Scene::adopt(scene_deserialize(document.c_str(), bits));
    if (!scene) {
      report(name, "cannot be read: out of memory");
      return std::nullopt;
    }
    scenes.push_back(std::move(*scene));
  }
  return scenes;
}

// One area, or several back to back (a feed's frames), each checked with scene_area_length.
std::optional<std::vector<libscene::Scene>> load_areas(std::string_view name,
                                                       std::span<const std::byte> bytes) {
  std::vector<libscene::Scene> scenes;
  size_t at = 0;
  while (at < bytes.size()) {
    const std::span<const std::byte> rest = bytes.subspan(at);
    const int64_t length = scene_area_length(rest.data(), rest.size());
    if (length <= 0) {
      report(name, at == 0 ? "holds no complete scene area in its " + std::to_string(bytes.size()) +
                                 " bytes"
                           : "holds a scene area of " + std::to_string(at) + " bytes followed by " +
                                 std::to_string(rest.size()) + " bytes that belong to none");
      return std::nullopt;
    }
    auto scene = libscene::Scene::from_area(rest.first(static_cast<size_t>(length)));
    if (!scene) {
      report(name, "holds a scene area whose counts are too large to read");
      return std::nullopt;
    }
    scenes.push_back(std::move(*scene));
    at += static_cast<size_t>(length);
  }
  return scenes;
}

}  // namespace

std::vector<std::pair<std::string_view, uint32_t>> document_lines(std::string_view text) {
  std::vector<std::pair<std::string_view, uint32_t>> lines;
  uint32_t number = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    ++number;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    if (!line.ends_with("</scene>")) return {};
    lines.emplace_back(line, number);
  }
  return lines;
}

void report(std::string_view file, std::string_view what) {
  std::fprintf(stderr, "scenetool: %.*s: %.*s\n", static_cast<int>(file.size()), file.data(),
               static_cast<int>(what.size()), what.data());
}

std::string shown_name(std::string_view path) {
  return path == "-" ? std::string("standard input") : std::string(path);
}

std::string_view wide_encoding(std::span<const std::byte> bytes) {
  const auto at = [bytes](size_t i) { return i < bytes.size() ? static_cast<int>(bytes[i]) : -1; };
  const auto marks = [&](std::initializer_list<int> first) {
    size_t i = 0;
    for (int b : first)
      if (at(i++) != b) return false;
    return true;
  };
  // UTF-32: a mark, or '<' as its first character (both byte orders). An area's fraction bits
  // are a little number first: 60 for the little-endian '<' is beyond any scene's.
  if (marks({0xFF, 0xFE, 0, 0}) || marks({0, 0, 0xFE, 0xFF}) || marks({'<', 0, 0, 0}) ||
      (marks({0, 0, 0}) && at(3) > 0))
    return "UTF-32";
  // UTF-16: a mark, or a first character with a zero high byte: big-endian, a zero then a
  // character; little-endian, two characters each followed by a zero.
  if (marks({0xFF, 0xFE}) || marks({0xFE, 0xFF}) || (at(0) == 0 && at(1) > 0) ||
      (at(0) > 0 && at(1) == 0 && at(2) > 0 && at(3) == 0))
    return "UTF-16";
  return {};
}

Form detect_form(std::span<const std::byte> bytes) {
  if (!wide_encoding(bytes).empty()) return Form::kXml;
  std::string_view text(reinterpret_cast<const char *>(bytes.data()), bytes.size());
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return Form::kArea;
  // An area's first byte is its fraction bits, never as much as '{' or '['.
  return text[first] == '<'                         ? Form::kXml
         : text[first] == '{' || text[first] == '[' ? Form::kJson
                                                    : Form::kArea;
}

bool is_onvif(std::string_view text) {
  // The first start tag after the declaration, comments and processing instructions.
  size_t at = 0;
  while ((at = text.find('<', at)) != std::string_view::npos) {
    const std::string_view rest = text.substr(at + 1);
    if (rest.starts_with("?") || rest.starts_with("!")) {
      const size_t end = text.find(rest.starts_with("!--") ? "-->" : ">", at);
      if (end == std::string_view::npos) return false;
      at = end;
      continue;
    }
    const std::string_view name = rest.substr(0, rest.find_first_of(" \t\r\n/>"));
    const size_t colon = name.find(':');
    return (colon == std::string_view::npos ? name : name.substr(colon + 1)) == "MetadataStream";
  }
  return false;
}

std::optional<std::vector<std::byte>> read_file(const std::string &path, int64_t max_bytes) {
  const bool standard = path == "-";
  const std::string name = shown_name(path);
  const int fd = standard ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    report(path, "cannot be opened: " + errno_text());
    return std::nullopt;
  }
  struct Closer {
    int fd;
    bool standard;
    ~Closer() {
      if (!standard) ::close(fd);
    }
  } closer{fd, standard};
  const auto too_large = [&] {
    report(name, "is larger than " + std::to_string(max_bytes) +
                     " bytes, the most that --max-bytes lets scenetool read");
    return std::nullopt;
  };
  std::vector<std::byte> bytes;
  struct stat info;
  const bool known = ::fstat(fd, &info) == 0;
  if (known && S_ISDIR(info.st_mode)) {
    report(name, "cannot be read: " + std::string(std::strerror(EISDIR)));
    return std::nullopt;
  }
  if (known && S_ISREG(info.st_mode)) {
    if (info.st_size > max_bytes) return too_large();
    bytes.reserve(static_cast<size_t>(info.st_size));
  }
  std::byte chunk[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      report(name, "cannot be read: " + errno_text());
      return std::nullopt;
    }
    if (n == 0) break;
    if (static_cast<int64_t>(bytes.size()) + n > max_bytes) return too_large();
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  return bytes;
}

XmlFracBits xml_frac_bits(const char *text, FracBits given) {
  errno = 0;
  const int32_t fit = scene_xml_fit_frac_bits(
      text, given.automatic() ? kAutoFracBitsMost : static_cast<uint32_t>(kMaxFracBits));
  const bool refused = fit < 0 && errno == EBADMSG;
  XmlFracBits bits{0, fit, refused, false};
  if (given.automatic()) {
    bits.bits = fit >= 0 ? static_cast<uint32_t>(fit) : 0;
    bits.wraps = !refused && fit < 0;
  } else {
    bits.bits = static_cast<uint32_t>(given.bits);
    bits.wraps = !refused && fit < given.bits;
  }
  if (given.allow_wrap) bits.wraps = false;
  return bits;
}

void report_xml_fault(std::string_view name, const char *text, const XmlFracBits &bits,
                      uint32_t first_line) {
  SceneXmlFinding *findings = nullptr;
  const int32_t count = scene_check_xml(text, bits.bits, &findings);
  // The error that refuses the document, or the first value beyond its field at F.
  const SceneXmlFinding *fault = nullptr;
  for (int32_t i = 0; i < count && fault == nullptr; ++i) {
    const SceneXmlFinding &f = findings[i];
    if (bits.refused
            ? f.severity == SCENE_XML_ERROR
            : f.code == SCENE_XML_OUT_OF_RANGE &&
                  std::string_view(f.message).find(" fraction bits (") != std::string_view::npos)
      fault = &f;
  }
  std::string where(name);
  std::string what = bits.refused ? "error: is not a scene XML document" : "error: a value";
  if (fault != nullptr) {
    where +=
        ":" + std::to_string(fault->line + first_line - 1) + ":" + std::to_string(fault->column);
    what = std::string("error: ") + fault->message;
  }
  if (!bits.refused) {
    what += bits.fit >= 0 ? "; every value fits with --frac-bits " + std::to_string(bits.fit) +
                                " or fewer (auto finds it), --allow-wrap keeps the low bits"
                          : "; no fraction bits hold it, --allow-wrap keeps the low bits";
  }
  scene_free_findings(findings);
  report(where, what);
}

std::optional<std::vector<libscene::Scene>> load_scenes(std::string_view name,
                                                        std::span<const std::byte> bytes, Form form,
                                                        FracBits frac_bits, ImageSize image) {
  if (bytes.empty()) {
    report(name, "is empty");
    return std::nullopt;
  }
  if (form == Form::kXml) return load_xml(name, bytes, frac_bits, image);
  if (form == Form::kJson)
    return read_json_scenes(name, {reinterpret_cast<const char *>(bytes.data()), bytes.size()});
  return load_areas(name, bytes);
}

std::optional<std::string> onvif_document(std::span<const libscene::Scene> scenes, ImageSize image,
                                          uint32_t flags) {
  // Each scene is written as a document of one frame; the frames of the later ones go into the
  // first one's tt:VideoAnalytics.
  constexpr std::string_view kOpen = "<tt:VideoAnalytics>", kClose = "</tt:VideoAnalytics>";
  std::string document;
  size_t insert_at = 0;
  for (const libscene::Scene &scene : scenes) {
    const int32_t length =
        onvif_serialize(scene.get(), nullptr, 0, image.width, image.height, flags);
    if (length < 0) return std::nullopt;
    std::string text(static_cast<size_t>(length), '\0');
    if (onvif_serialize(scene.get(), text.data(), static_cast<uint32_t>(length) + 1, image.width,
                        image.height, flags) != length)
      return std::nullopt;
    const size_t open = text.find(kOpen), close = text.rfind(kClose);
    if (open == std::string::npos || close == std::string::npos) return std::nullopt;
    if (document.empty()) {
      document = std::move(text);
      insert_at = close;
      continue;
    }
    const std::string_view frames =
        std::string_view(text).substr(open + kOpen.size(), close - open - kOpen.size());
    document.insert(insert_at, frames);
    insert_at += frames.size();
  }
  return document;
}

std::optional<libscene::Scene> load_scene(std::string_view name, std::span<const std::byte> bytes,
                                          Form form, FracBits frac_bits, ImageSize image) {
  auto scenes = load_scenes(name, bytes, form, frac_bits, image);
  if (!scenes) return std::nullopt;
  return std::move(scenes->front());
}

// "WIDTHxHEIGHT", both above 0.
bool parse_image(const char *text, ImageSize &image) {
  unsigned width = 0, height = 0;
  char end = '\0';
  if (std::sscanf(text, "%ux%u%c", &width, &height, &end) != 2 || width == 0 || height == 0) {
    return false;
  }
  image = {width, height};
  return true;
}

}  // namespace scenetool
