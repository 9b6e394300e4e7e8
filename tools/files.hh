// Reading scenes from files and writing results, for scenetool. Every failure is reported on
// stderr as one line that names the file, and comes back as an empty result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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
  kArea
};

// An XML document begins with "<", after an optional byte order mark and white space; an area
// begins with its fraction bits, a little number whose high bytes are 0. So the first bytes
// tell the two apart. A UTF-16 or UTF-32 text is XML too (see wide_encoding).
Form detect_form(std::span<const std::byte> bytes);

// "UTF-16" or "UTF-32" when the bytes begin as a document in one of these does (a byte order
// mark, or the zero bytes of a first character that no area's fraction bits have), else empty.
// The library reads UTF-8 only; the tool names the encoding rather than a NUL byte.
std::string_view wide_encoding(std::span<const std::byte> bytes);

// The fraction bits that XML (which does not carry them) is read with unless --frac-bits says
// otherwise; the demo's sample has as many, so the tour reads it back without the option.
constexpr uint32_t kDefaultFracBits = 8;
// Fraction bits a scene may have in scene XML and ONVIF text.
constexpr int kMaxFracBits = 31;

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

// A scene from the bytes of a file: XML read with frac_bits (an ONVIF metadata stream, told
// apart by its root element, gives its first frame, with coordinates in image's pixels when one
// is given), or an area checked with scene_area_length against the whole size first.
std::optional<libscene::Scene> load_scene(std::string_view name, std::span<const std::byte> bytes,
                                          Form form, uint32_t frac_bits, ImageSize image = {});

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
