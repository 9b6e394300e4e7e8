// Reading scenes from files and writing results, for scenetool. Every failure is reported on
// stderr as one line that names the file, and comes back as an empty result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libscene/scene.hpp"

namespace scenetool {

// Exit codes of every command.
enum Exit : int {
  kDone = 0,
  kBadInput = 1,
  kBadUsage = 2
};

// "scenetool: FILE: what" on stderr.
void report(std::string_view file, std::string_view what);

// The name to show for a path: "-" is the standard input or output.
std::string shown_name(std::string_view path);

enum class Form {
  kXml,
  kArea,
  kJson  // what dump --json writes
};

// An XML document begins with "<", after an optional byte order mark and white space; an area
// begins with its fraction bits, a little number whose high bytes are 0. So the first bytes
// tell the two apart. A UTF-16 or UTF-32 text is XML too (see wide_encoding).
Form detect_form(std::span<const std::byte> bytes);

// "UTF-16" or "UTF-32" when the bytes begin as a document in one of these does (a byte order
// mark, or the zero bytes of a first character that no area's fraction bits have), else empty.
// The library reads UTF-8 only; the tool names the encoding rather than a NUL byte.
std::string_view wide_encoding(std::span<const std::byte> bytes);

// XML does not carry its fraction bits. Unless told otherwise, the tool reads a document with
// the most fraction bits, up to kAutoFracBitsMost, at which every value of it fits its field:
// percent of the picture (up to 100) gets 8, the demo's sample as it was written; pixels of a
// 1920x1080 image get 4. kDefaultFracBits is as many, for what still takes a number.
constexpr uint32_t kAutoFracBitsMost = 8;
constexpr uint32_t kDefaultFracBits = kAutoFracBitsMost;
// Fraction bits a scene may have in scene XML and ONVIF text.
constexpr int kMaxFracBits = 31;

// How to read XML: with the fraction bits that fit (auto), or with a given number, whose
// values beyond their fields are refused unless allow_wrap keeps their low bits (as the
// library's reader does).
constexpr int kAutoFracBits = -1;
struct FracBits {
  int bits = kAutoFracBits;
  bool allow_wrap = false;

  FracBits() = default;
  FracBits(uint32_t given) : bits(static_cast<int>(given)) {}  // NOLINT: a number is given F
  FracBits(int given, bool wrap) : bits(given), allow_wrap(wrap) {}
  bool automatic() const { return bits == kAutoFracBits; }
};

// The fraction bits to read the NUL-terminated XML document with, and whether that is safe:
// bits is the F to use; fit the most that hold every value (-1: none); refused when the reader
// refuses the document whatever F, wraps when values would lose their high bits at bits.
struct XmlFracBits {
  uint32_t bits;
  int32_t fit;
  bool refused, wraps;
};
XmlFracBits xml_frac_bits(const char *text, FracBits given);

// Reports why a document is refused or does not fit, from the reader's own check, with the
// place: "scenetool: FILE:LINE:COL: error: what".
// first_line: the line of the file on which the text begins.
void report_xml_fault(std::string_view name, const char *text, const XmlFracBits &bits,
                      uint32_t first_line = 1);

// Files larger than this are refused unless --max-bytes says otherwise: a scene of 300,000
// objects is about 100 MB of XML, and reading one takes a few times its size in memory.
constexpr int64_t kDefaultMaxBytes = int64_t{256} << 20;

// The whole content of path ("-": the standard input), refused with a line once it would be
// longer than max_bytes: a regular file by its size before anything is read, a stream or a
// device as soon as it gives more.
std::optional<std::vector<std::byte>> read_file(const std::string &path, int64_t max_bytes);

// The image whose pixels ONVIF coordinates are converted to; 0 x 0: none (normalized).
struct ImageSize {
  uint32_t width = 0, height = 0;
};

// "WIDTHxHEIGHT", both above 0, as --image takes it; false (image untouched) for anything else.
bool parse_image(const char *text, ImageSize &image);

// The documents of an XML stream, each whole on a line of its own ("...</scene>"), with the
// number of its line; one or none for anything else (a document over several lines, say).
std::vector<std::pair<std::string_view, uint32_t>> document_lines(std::string_view text);

// The scenes in the bytes of a file: scene XML read with the fraction bits that frac_bits
// gives (one scene), an ONVIF metadata stream (told apart by its root element: a scene per
// tt:Frame, with coordinates in image's pixels when one is given, all with the same fraction
// bits), or an area checked with scene_area_length against the whole size first (one scene).
std::optional<std::vector<libscene::Scene>> load_scenes(std::string_view name,
                                                        std::span<const std::byte> bytes, Form form,
                                                        FracBits frac_bits, ImageSize image = {});

// The first scene of load_scenes.
std::optional<libscene::Scene> load_scene(std::string_view name, std::span<const std::byte> bytes,
                                          Form form, FracBits frac_bits, ImageSize image = {});

// The scenes as one ONVIF metadata stream document of as many tt:Frame elements (a camera's
// recording), with onvif_serialize's image and flags; empty when a scene cannot be written.
std::optional<std::string> onvif_document(std::span<const libscene::Scene> scenes, ImageSize image,
                                          uint32_t flags);

// Whether the XML text's root element is an ONVIF tt:MetadataStream (by its local name).
bool is_onvif(std::string_view text);

// Writes bytes to path ("-": the standard output) and never destroys what it does not own:
// - a regular file (new, or existing with its mode and owner kept) is replaced at once: the
//   bytes go to an unnamed file in the same directory, which is given its name only when all of
//   them are on disk, so no signal, not even SIGKILL, leaves a partial OUT or a temporary;
// - a symbolic link is followed by the kernel, which refuses what it refuses to follow
//   (fs.protected_symlinks, nosymfollow mounts), and the file it points to is written that way
//   (a dangling link creates the file it names, as a shell redirection does);
// - a FIFO, a character or block device is opened and written directly, as a shell would; a
//   FIFO that no process reads is refused at once ("no reader on FIFO") instead of waiting;
// - an existing file that the user may not write, or that has no write permission at all
//   (even for root), is refused and left alone;
// - a file with several hard links is replaced under this name only, with a note on stderr: the
//   other names keep the old content.
bool write_file(const std::string &path, std::span<const std::byte> bytes);

}  // namespace scenetool
