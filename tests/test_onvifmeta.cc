// The RTP payload of ONVIF metadata: onvifmetapay's packets (size, marker, timestamps), the way
// back through onvifmetadepay, and hostile packets that the depayloader drops and counts.
#include <gst/check/gstharness.h>
#include <gst/rtp/rtp.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gst/onvifmeta.hh"

namespace {

// Pushes metadata documents and hand-made RTP packets through the ONVIF payloader and depayloader
// in a GstHarness and checks what comes out. On the payloading side, Collect drains the packets
// and sums them up in a Packetized; on the way back, Packet or Bytes builds the input and
// Documents gathers the output. The fixture holds one harness at a time in harness_, which
// Documents and Counter read and TearDown frees. A test that builds several in a loop must
// therefore tear each one down and clear the pointer before building the next.
class OnvifMetaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gst_init(nullptr, nullptr);
    ASSERT_TRUE(scene_onvif_meta_register(nullptr));
  }
  void TearDown() override {
    if (harness_ != nullptr) gst_harness_teardown(harness_);
  }

  GstHarness *Payloader(guint mtu) {
    // Set before the element starts, which is when it takes the offset.
    const std::string line = "onvifmetapay timestamp-offset=1000 mtu=" + std::to_string(mtu);
    harness_ = gst_harness_new_parse(line.c_str());
    gst_harness_set_src_caps_str(harness_, libscene::gst::kOnvifMetaCaps);
    return harness_;
  }
  GstHarness *Depayloader() {
    harness_ = gst_harness_new("onvifmetadepay");
    gst_harness_set_src_caps_str(harness_,
                                 "application/x-rtp, media=application, clock-rate=90000, "
                                 "encoding-name=VND.ONVIF.METADATA, payload=96");
    return harness_;
  }

  // Copies the text, so the string may go away before the buffer does. Pushing the buffer hands it
  // over to the harness.
  static GstBuffer *Bytes(const std::string &text) {
    return gst_buffer_new_memdup(text.data(), text.size());
  }
  // Takes the length from the mapping, so zero bytes inside a document survive. The buffer still
  // belongs to the caller, who must unref it.
  static std::string Text(GstBuffer *buffer) {
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_READ);
    std::string text(reinterpret_cast<const char *>(map.data), map.size);
    gst_buffer_unmap(buffer, &map);
    return text;
  }
  // An RTP packet of payload type 96 with the given header fields.
  static GstBuffer *Packet(guint16 seq, guint32 timestamp, bool marker, const std::string &bytes) {
    GstBuffer *buffer = gst_rtp_buffer_new_allocate(static_cast<guint>(bytes.size()), 0, 0);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    gst_rtp_buffer_map(buffer, GST_MAP_WRITE, &rtp);
    gst_rtp_buffer_set_payload_type(&rtp, 96);
    gst_rtp_buffer_set_seq(&rtp, seq);
    gst_rtp_buffer_set_timestamp(&rtp, timestamp);
    // The same SSRC in each packet makes them one stream, so that only the sequence, timestamp and
    // marker differ between cases.
    gst_rtp_buffer_set_ssrc(&rtp, 0x5ce7e);
    gst_rtp_buffer_set_marker(&rtp, marker);
    std::copy(bytes.begin(), bytes.end(), static_cast<char *>(gst_rtp_buffer_get_payload(&rtp)));
    gst_rtp_buffer_unmap(&rtp);
    return buffer;
  }
  // The documents that came out so far.
  std::vector<std::string> Documents() {
    std::vector<std::string> documents;
    while (GstBuffer *buffer = gst_harness_try_pull(harness_)) {
      documents.push_back(Text(buffer));
      gst_buffer_unref(buffer);
    }
    return documents;
  }
  guint64 Counter(const char *name) {
    guint64 value = 0;
    // g_object_get writes through the pointer in the property's own type, so the variable must be
    // as wide as the property; the nullptr ends the argument list.
    g_object_get(harness_->element, name, &value, nullptr);
    return value;
  }

  GstHarness *harness_ = nullptr;
};

// What Collect found in a run of packets. The two flags that start as true are only ever cleared,
// so they also hold when no packet came; check the packet count beside them.
struct Packetized {
  std::string joined;
  guint packets = 0, largest = 0, markers = 0;
  bool marker_last = false, one_timestamp = true, consecutive = true;
  guint32 timestamp = 0;
};

Packetized Collect(GstHarness *harness) {
  Packetized result;
  guint16 previous = 0;
  while (GstBuffer *buffer = gst_harness_try_pull(harness)) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    EXPECT_TRUE(gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp));
    const guint32 timestamp = gst_rtp_buffer_get_timestamp(&rtp);
    const guint16 seq = gst_rtp_buffer_get_seq(&rtp);
    // The first packet sets the timestamp that the later ones are compared with.
    if (result.packets == 0) result.timestamp = timestamp;
    result.one_timestamp &= timestamp == result.timestamp;
    // The sum is an int, so it is cut back to 16 bits: after 65535 the next number expected is 0,
    // not 65536. The first packet has no predecessor and passes.
    result.consecutive &= result.packets == 0 || seq == static_cast<guint16>(previous + 1);
    previous = seq;
    // Overwritten by each packet, so after the loop it tells of the last one.
    result.marker_last = gst_rtp_buffer_get_marker(&rtp);
    result.markers += result.marker_last ? 1 : 0;
    result.joined.append(static_cast<const char *>(gst_rtp_buffer_get_payload(&rtp)),
                         gst_rtp_buffer_get_payload_len(&rtp));
    gst_rtp_buffer_unmap(&rtp);
    // Measures the whole packet with its header, since that is what the MTU limits.
    result.largest =
        std::max<guint>(result.largest, static_cast<guint>(gst_buffer_get_size(buffer)));
    ++result.packets;
    gst_buffer_unref(buffer);
  }
  return result;
}

TEST_F(OnvifMetaTest, DocumentsBecomePacketsOfAtMostTheMtuWithTheMarkerOnTheLast) {
  // An MTU of 100 leaves 88 payload bytes after the 12-byte header.
  struct Case {
    size_t bytes;
    guint packets;
  };
  // One byte, an exact fit, one byte over, and many packets: 56 full payloads hold 4928 of the
  // 5000 bytes, and the 57th takes the last 72.
  constexpr Case kCases[] = {{1, 1}, {88, 1}, {89, 2}, {5000, 57}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.bytes);
    GstHarness *h = Payloader(100);
    std::string document(c.bytes, 'x');
    // A repeating alphabet instead of one letter, so that swapped pieces show up in the joined
    // text: 88 is not a multiple of 26, and neighbouring packets start at different letters.
    for (size_t i = 0; i < document.size(); ++i) document[i] = static_cast<char>('a' + i % 26);
    GstBuffer *buffer = Bytes(document);
    // Two seconds are 180000 ticks at 90 kHz, so with the offset of 1000 the packets must carry
    // 181000.
    GST_BUFFER_PTS(buffer) = 2 * GST_SECOND;
    ASSERT_EQ(gst_harness_push(h, buffer), GST_FLOW_OK);
    const Packetized out = Collect(h);
    EXPECT_EQ(out.packets, c.packets);
    EXPECT_LE(out.largest, 100u);
    // One marker in all, together with marker_last, means that no earlier packet has it.
    EXPECT_EQ(out.markers, 1u);
    EXPECT_TRUE(out.marker_last);
    EXPECT_TRUE(out.one_timestamp);
    EXPECT_TRUE(out.consecutive);
    EXPECT_EQ(out.joined, document);
    // 90 kHz from the buffer's time, after the configured offset.
    EXPECT_EQ(out.timestamp, 1000u + 2 * 90000u);
    gst_harness_teardown(harness_);
    // Without this TearDown would free the last harness a second time.
    harness_ = nullptr;
  }
}

TEST_F(OnvifMetaTest, TheSourceCapsNameTheOnvifEncodingAtNinetyKilohertz) {
  GstHarness *h = Payloader(1400);
  // Caps reach the harness's sink pad only once data flows, so a document goes through first.
  ASSERT_EQ(gst_harness_push(h, Bytes("<a/>")), GST_FLOW_OK);
  GstCaps *caps = gst_pad_get_current_caps(h->sinkpad);
  ASSERT_NE(caps, nullptr);
  const GstStructure *s = gst_caps_get_structure(caps, 0);
  EXPECT_STREQ(gst_structure_get_string(s, "encoding-name"), "VND.ONVIF.METADATA");
  EXPECT_STREQ(gst_structure_get_string(s, "media"), "application");
  int rate = 0;
  EXPECT_TRUE(gst_structure_get_int(s, "clock-rate", &rate));
  EXPECT_EQ(rate, 90000);
  // The structure s belongs to the caps, so they are released only after its last use.
  gst_caps_unref(caps);
}

TEST_F(OnvifMetaTest, AnEmptyBufferSendsNothing) {
  GstHarness *h = Payloader(1400);
  // An empty buffer is no error: the push succeeds, yet not even a bare header comes out.
  ASSERT_EQ(gst_harness_push(h, gst_buffer_new()), GST_FLOW_OK);
  EXPECT_EQ(Collect(h).packets, 0u);
}

TEST_F(OnvifMetaTest, PayloaderAndDepayloaderGiveTheDocumentsBackWithTheirTimes) {
  // An MTU of 64 leaves 52 payload bytes, so the documents below take one packet, 20 packets, and
  // one that is exactly full.
  harness_ = gst_harness_new_parse("onvifmetapay mtu=64 ! onvifmetadepay");
  gst_harness_set_src_caps_str(harness_, libscene::gst::kOnvifMetaCaps);
  const std::vector<std::string> documents = {"<tt:MetadataStream/>", std::string(1000, 'q'),
                                              std::string(52, 'r')};
  for (size_t i = 0; i < documents.size(); ++i) {
    GstBuffer *buffer = Bytes(documents[i]);
    // Steps of 40 ms are 3600 ticks at 90 kHz, a whole number, so the times survive the conversion
    // to RTP and back without rounding.
    GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(i) * 40 * GST_MSECOND;
    ASSERT_EQ(gst_harness_push(harness_, buffer), GST_FLOW_OK);
  }
  std::vector<std::string> out;
  std::vector<GstClockTime> times;
  while (GstBuffer *buffer = gst_harness_try_pull(harness_)) {
    out.push_back(Text(buffer));
    times.push_back(GST_BUFFER_PTS(buffer));
    gst_buffer_unref(buffer);
  }
  EXPECT_EQ(out, documents);
  ASSERT_EQ(times.size(), 3u);
  // Compares the distance between the first and third documents, not their absolute times.
  EXPECT_EQ(times[2] - times[0], 80 * GST_MSECOND);
}

// What arrives, and which documents and counters come out of it.
struct HostileCase {
  const char *what;
  // A function rather than ready buffers: each case's packets are made just before they are
  // pushed, and the push consumes them.
  std::vector<GstBuffer *> (*packets)();
  std::vector<std::string> documents;
  const char *counter;  // the counter that must be 1, or nullptr
};

TEST_F(OnvifMetaTest, HostilePacketsAreDroppedAndCountedWhileGoodDocumentsPass) {
  using P = std::vector<GstBuffer *>;
  const HostileCase kCases[] = {
      {"a packet lost inside a document",
       [] {
         // Number 2 is missing, so the end of the first document must not come out as a document
         // of its own.
         return P{Packet(1, 90, false, "<a>"), Packet(3, 90, true, "</a>"),
                  Packet(4, 180, true, "<b/>")};
       },
       {"<b/>"},
       "lost"},
      {"a lost packet and the rest of its document",
       [] {
         // Packets 3 and 4 follow each other properly, but their document already has a gap: they
         // are dropped up to the marker, and the loss still counts once.
         return P{Packet(1, 90, false, "<a"), Packet(3, 90, false, "x"), Packet(4, 90, true, "/>"),
                  Packet(5, 180, true, "<b/>")};
       },
       {"<b/>"},
       "lost"},
      {"a document without a marker",
       [] {
         // No number is missing here; the timestamp moving from 90 to 180 is what shows that the
         // first document was never ended.
         return P{Packet(1, 90, false, "<a>"), Packet(2, 180, true, "<b/>")};
       },
       {"<b/>"},
       "unfinished"},
      {"a document beyond max-size, never ended",
       [] {
         // The second packet brings the document to 120 bytes, over the limit of 100 set below.
         // The short third one, with its marker, must not pass as a document.
         return P{Packet(1, 90, false, std::string(60, 'x')),
                  Packet(2, 90, false, std::string(60, 'x')), Packet(3, 90, true, "x"),
                  Packet(4, 180, true, "<b/>")};
       },
       {"<b/>"},
       "oversized"},
      {"a marker on an empty packet and garbage bytes",
       [] {
         // The empty packet yields no document and no error. The length of 3 is given explicitly
         // because the bytes start with a zero, which would end a C string.
         return P{Packet(1, 90, true, ""), Packet(2, 180, true, std::string("\0\xff<", 3))};
       },
       {std::string("\0\xff<", 3)},
       nullptr},
  };
  for (const HostileCase &c : kCases) {
    SCOPED_TRACE(c.what);
    GstHarness *h = Depayloader();
    g_object_set(h->element, "max-size", 100u, nullptr);
    // Dropping a packet must not fail the stream, so each push has to return GST_FLOW_OK, even for
    // damaged documents.
    for (GstBuffer *packet : c.packets()) ASSERT_EQ(gst_harness_push(h, packet), GST_FLOW_OK);
    EXPECT_EQ(Documents(), c.documents);
    if (c.counter != nullptr) {
      // Only the counter named by the case is checked, and it must be exactly 1, however many
      // packets were dropped.
      EXPECT_EQ(Counter(c.counter), 1u);
    }
    gst_harness_teardown(harness_);
    harness_ = nullptr;
  }
}

TEST_F(OnvifMetaTest, BytesThatAreNoRtpPacketAreDropped) {
  GstHarness *h = Depayloader();
  // Shorter than a header, a wrong version, padding longer than the packet, a header extension
  // beyond the end: the packet's header is checked before anything is joined.
  const std::vector<std::string> raw = {
      std::string("\x80", 1), std::string("\x40\x60\x00\x01\0\0\0\0\0\0\0\0<x/>", 16),
      std::string("\xa0\xe0\x00\x02\0\0\0\0\0\0\0\0<x/>\xff", 17),
      std::string("\x90\xe0\x00\x03\0\0\0\0\0\0\0\0\xab\xac\xff\xff", 16)};
  // The results of these pushes are not checked; what counts is that the valid packet after them
  // is accepted and that its document is the only one to come out.
  for (const std::string &bytes : raw) gst_harness_push(h, Bytes(bytes));
  ASSERT_EQ(gst_harness_push(h, Packet(10, 900, true, "<ok/>")), GST_FLOW_OK);
  EXPECT_EQ(Documents(), std::vector<std::string>{"<ok/>"});
}

}  // namespace
