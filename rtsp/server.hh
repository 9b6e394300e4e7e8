// The RTSP server: scenes as the ONVIF metadata track of an RTSP session, so that a
// video-management system reads a scene feed as it reads a camera. One media is shared by every
// client: a client gets each frame from the one it joined at. A client that stops reading is
// dropped, never the others held up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libscene/ring.hpp"
#include "libscene/scene.hpp"
#include "rtsp/common.hh"

namespace libscene::rtsp {

struct ServerOptions {
  int port = 0;  // 0: any free one
  std::string path = "/scene";
  std::string bind = "127.0.0.1";
  std::string video;               // "", "test" or a file
  uint32_t width = 0, height = 0;  // the scenes count pixels of this image; 0 x 0: normalized
  int mtu = 1400;
  bool loop = false;  // recorded scenes again and again
  int threads = 1;    // writing the documents of a ring's frames
  std::optional<Credentials> credentials;
  // Polled: whether the program was asked to stop (a signal).
  bool (*stopping)() = nullptr;
  // What begins every line the server says on stderr.
  std::string who = "scenetool serve";
};

// Every frame published into the ring from the start on, until a stop. False (and said) when
// the server cannot listen.
bool serve_ring(const ServerOptions &options, Ring &ring);

// The recorded scenes, paced by their times from the first client on, until a stop. False (and
// said) when the server cannot listen.
bool serve_scenes(const ServerOptions &options, const std::vector<Scene> &scenes);

}  // namespace libscene::rtsp
