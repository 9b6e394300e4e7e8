// The RTSP client: the ONVIF metadata track of any RTSP source (ours or a camera's). Only that
// track is set up; each document is read with the strict ONVIF reader and its frames handed on
// in the order they came. A document that holds no good frame is counted and its reason said
// once; one that a lost packet left incomplete is dropped by the depayloader and counted the
// same way. When the server goes away the client connects again, waiting longer each time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "libscene/scene.hpp"
#include "rtsp/common.hh"

namespace libscene::rtsp {

struct ClientOptions {
  std::string url;
  uint32_t frac_bits = 8;
  uint32_t width = 0, height = 0;  // scenes in pixels of this image; 0 x 0: normalized
  uint64_t count = 0;              // frames before the end; 0: no end
  bool udp = false;
  int latency_ms = 200;
  unsigned max_document = 16u << 20;
  int reconnect_max_s = 10;
  int threads = 1;  // workers reading the documents
  std::optional<Credentials> credentials;
  // On a worker: the text a frame is shown as (empty: none), written in the frames' order.
  std::function<std::string(const Scene &)> show;
  // In the frames' order: takes a frame, or says why it cannot (a reason said once).
  std::function<const char *(const Scene &)> take;
  // Where the texts of a document go, in the frames' order.
  std::function<void(std::string_view)> write;
  // Polled: whether the program was asked to stop (a signal).
  bool (*stopping)() = nullptr;
  // What begins every line the client says on stderr.
  std::string who = "scenetool subscribe";
};

// Receives until a stop or the count, then says what came; false (said) when the source offers
// no metadata track or GStreamer lacks the elements.
bool receive(const ClientOptions &options);

}  // namespace libscene::rtsp
