// The documents of one file or of standard input, for scenetool publish. An XML stream holds one
// document per line (the serializer writes a document as one line); an area stream holds areas
// back to back, each as long as scene_area_length finds. The first bytes decide which. A stop
// request ends a wait for input as the end of the stream.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/files.hh"

namespace scenetool {

class DocumentStream {
 public:
  explicit DocumentStream(const std::string &path) : path_(path) {}
  ~DocumentStream();
  DocumentStream(const DocumentStream &) = delete;
  DocumentStream &operator=(const DocumentStream &) = delete;

  enum class Next {
    kDocument,
    kEnd,
    kBroken
  };

  // False after a message when the file cannot be opened.
  bool open();
  // The next document in document; kBroken after a message when the rest cannot be read.
  Next next(std::span<const std::byte> &document, Form &form);

 private:
  bool next_line(std::span<const std::byte> rest, std::span<const std::byte> &document);
  bool fill();

  std::string path_;
  int fd_ = -1;
  std::vector<std::byte> buffer_;
  size_t start_ = 0;
  bool end_ = false;
  std::optional<Form> form_;
};

}  // namespace scenetool
