// The MQTT bridge library without a broker: how payloads name their format, the frame tag, the
// broker address and topic checks, the ordered pool, and the payloads the publisher makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libscene/scene.hpp"
#include "mqtt/ordered_pool.hh"
#include "mqtt/payload.hh"
#include "mqtt/publisher.hh"
#include "mqtt/subscriber.hh"

namespace {

using namespace libscene::mqtt;
// The host's byte order. Expectations about foreign_order are built from it, so the area cases
// hold on big-endian and little-endian machines alike.
constexpr bool kLittle = std::endian::native == std::endian::little;

// Each format is sent through both pairs, name to format and content type to kind, so a format
// added to one side but not to the other shows up here.
TEST(MqttPayload, ContentTypesRoundTripAndRefuseWhatNamesNoFormat) {
  for (const Format format : {Format::kXml, Format::kArea, Format::kOnvif}) {
    SCOPED_TRACE(std::string(format_name(format)));
    EXPECT_EQ(format_named(format_name(format)), format);
    const auto kind = parse_content_type(content_type(format, 5));
    ASSERT_TRUE(kind);
    EXPECT_EQ(kind->format, format);
    // The 5 passed in comes back for XML and ONVIF only. The area type carries no frac-bits
    // parameter, so its kind must report none rather than a default.
    EXPECT_EQ(kind->frac_bits, format == Format::kArea ? std::nullopt : std::optional(5u));
    EXPECT_FALSE(kind->foreign_order);
  }
  // Spaces around the parts and parameters of later versions are taken.
  const auto spaced =
      parse_content_type(" application/vnd.libscene.scene+xml ;  frac-bits=31 ; level=2");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->frac_bits, 31u);
  // Names the order this host does not have, so a little-endian host parses byte-order=big and
  // must report foreign_order.
  const auto other_order = parse_content_type(std::string("application/vnd.libscene.area; ") +
                                              (kLittle ? "byte-order=big" : "byte-order=little"));
  ASSERT_TRUE(other_order);
  EXPECT_TRUE(other_order->foreign_order);

  // The frac-bits limit is pinned from both sides: 31 was accepted above and 32 is refused here. A
  // known parameter with a bad or absent value refuses the whole type.
  const char *const kRefused[] = {
      "",
      "text/plain",
      "application/vnd.libscene.scene+xml; frac-bits=32",
      "application/vnd.libscene.scene+xml; frac-bits=eight",
      "application/vnd.libscene.scene+xml; frac-bits=",
      "application/vnd.libscene.scene+xml; frac-bits",
      "application/vnd.libscene.area; byte-order=middle",
  };
  for (const char *type : kRefused) {
    SCOPED_TRACE(type);
    EXPECT_FALSE(parse_content_type(type));
  }
  EXPECT_FALSE(format_named("json"));
}

// Without a content type the last topic level has to carry the byte order as well, so area-le and
// area-be are names while a bare area is none.
TEST(MqttPayload, TheTopicsLastLevelNamesTheFormatUnderMqtt311) {
  struct Case {
    const char *topic;
    std::optional<Format> format;
    bool foreign;
  };
  // The foreign column follows the host: on a little-endian one a/area-le is native and a/area-be
  // foreign. In a/xml/status the xml is not the last level, so it names nothing.
  const Case kCases[] = {
      {"site/cam1/scene/xml", Format::kXml, false}, {"onvif", Format::kOnvif, false},
      {"a/area-le", Format::kArea, !kLittle},       {"a/area-be", Format::kArea, kLittle},
      {"a/xml/status", std::nullopt, false},        {"a/area", std::nullopt, false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.topic);
    const auto kind = kind_from_topic(c.topic);
    // Stops the test when only one side has a value, since c.format is dereferenced below.
    ASSERT_EQ(kind.has_value(), c.format.has_value());
    if (!kind) continue;
    EXPECT_EQ(kind->format, *c.format);
    EXPECT_EQ(kind->foreign_order, c.foreign);
    // The suffix for a format must read back as this host's own order, which for an area means
    // that topic_suffix has to pick the matching one of the two names.
    EXPECT_EQ(kind_from_topic("t/" + std::string(topic_suffix(kind->format)))->foreign_order,
              false);
  }
  EXPECT_EQ(last_level("cam/1/status"), "status");
  // The newline comes back as two characters, a backslash and an n, so a topic cannot break a line
  // of output.
  EXPECT_EQ(shown_topic("a\nb"), "a\\nb");
}

TEST(MqttPayload, FrameTagsRoundTripAndRefuseTheMalformed) {
  // Values that a narrower or signed parse would damage: an instance with its top bit set, the
  // largest 64-bit sequence and a negative time.
  const FrameTag tag{0xfedcba9876543210u, 18446744073709551615u, -42};
  const auto back = parse_tag(tag_text(tag));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->instance, tag.instance);
  EXPECT_EQ(back->sequence, tag.sequence);
  EXPECT_EQ(back->entered_us, tag.entered_us);
  // A tag has exactly three fields, none empty. The list covers too few, a bad digit in either
  // kind of field, an empty middle, a trailing colon and a fourth field.
  for (const char *text : {"", "1:2", "zz:1:2", "1::2", "1:x:2", "1:2:", "1:2:3:4"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_tag(text));
  }
}

TEST(MqttPayload, TheTagLineLeadsTheDocumentUnderMqtt311) {
  // The instance is written as 16 zero-padded hex digits, so 0xab becomes 00000000000000ab, while
  // the sequence and the time are plain decimal.
  const FrameTag tag{0xab, 7, 1700000000000000};
  const std::string payload = tag_line(tag) + "<scene/>";
  EXPECT_EQ(payload, "frame=00000000000000ab:7:1700000000000000\n<scene/>");
  // Receives the size of the tag line with its newline, 42 bytes for this tag, so that
  // substr(length) starts at the document.
  size_t length = 0;
  const auto back = parse_tag_line(payload, length);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sequence, 7u);
  EXPECT_EQ(payload.substr(length), "<scene/>");
  // Every field at its widest: 6 characters of prefix, 16 hex digits, two numbers of 20
  // characters, two colons and the newline, 65 in all. A cap on the line's length must not fall
  // below that.
  const std::string longest = tag_line({~uint64_t{0}, ~uint64_t{0}, INT64_MIN});
  EXPECT_TRUE(parse_tag_line(longest, length));
  EXPECT_EQ(length, longest.size());
  // No line of its own, or a malformed one, is no tag: the payload is read as it is.
  for (const std::string &text :
       {std::string("<scene/>"), std::string("frame=1:2:3"),
        "frame=1:2:" + std::string(100, '3') + "\n", std::string("frame=1:x:3\n")}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_tag_line(text, length));
  }
}

// The frame numbers of one run as a subscriber meets them: repeats within the window dropped,
// gaps counted as lost (and taken back when the frame comes late), and a number far out of line
// starting a new series rather than silencing the genuine frames after it.
TEST(MqttFrameNumbers, RepeatsGapsAndNumbersFarOutOfLine) {
  using Arrival = FrameNumbers::Arrival;
  constexpr uint64_t kMax = ~uint64_t{0};
  constexpr uint64_t kWindow = FrameNumbers::kWindow;
  // One arrival and the counters after it. lost and restarts are running totals, not what this
  // step added.
  struct Step {
    uint64_t number;
    Arrival arrival;
    uint64_t lost, restarts;
  };
  struct Case {
    const char *name;
    std::vector<Step> steps;
  };
  // In the gap case 14 after 10 counts 11, 12 and 13 as lost, and the late 12 brings the total
  // down to 2. A restart also takes back a gap just counted: 50100 after 100 adds 49999, and 101
  // returns the total to 0. A jump of exactly kFarAhead is still a gap, not a restart.
  const Case kCases[] = {
      {"in order, then repeats",
       {{0, Arrival::kNew, 0, 0},
        {1, Arrival::kNew, 0, 0},
        {1, Arrival::kRepeat, 0, 0},
        {0, Arrival::kRepeat, 0, 0}}},
      {"a gap, filled late",
       {{10, Arrival::kNew, 0, 0},
        {14, Arrival::kNew, 3, 0},
        {12, Arrival::kNew, 2, 0},
        {12, Arrival::kRepeat, 2, 0},
        {15, Arrival::kNew, 2, 0}}},
      {"the window's edge",
       {{5000, Arrival::kNew, 0, 0},
        {5000 - kWindow + 1, Arrival::kNew, 0, 0},
        {5000 - kWindow + 1, Arrival::kRepeat, 0, 0}}},
      {"a forged 2^64-1, then the genuine frames",
       {{100, Arrival::kNew, 0, 0},
        {kMax, Arrival::kRestart, 0, 1},
        {101, Arrival::kRestart, 0, 2},
        {102, Arrival::kNew, 0, 2},
        {101, Arrival::kRepeat, 0, 2}}},
      {"a forgery within reach of a gap is taken back",
       {{100, Arrival::kNew, 0, 0},
        {100 + 50000, Arrival::kNew, 49999, 0},
        {101, Arrival::kRestart, 0, 1},
        {102, Arrival::kNew, 0, 1}}},
      {"a long gap the broker could cause",
       {{0, Arrival::kNew, 0, 0},
        {FrameNumbers::kFarAhead, Arrival::kNew, FrameNumbers::kFarAhead - 1, 0}}},
      {"a number from the distant past",
       {{kMax - 1, Arrival::kNew, 0, 0}, {0, Arrival::kRestart, 0, 1}, {1, Arrival::kNew, 0, 1}}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh tracker for each case, because every step depends on the numbers seen before it.
    FrameNumbers numbers;
    for (const Step &step : c.steps) {
      SCOPED_TRACE(step.number);
      EXPECT_EQ(numbers.note(step.number), step.arrival);
      EXPECT_EQ(numbers.lost(), step.lost);
      EXPECT_EQ(numbers.restarts(), step.restarts);
    }
  }
}

TEST(MqttPayload, BrokerAddressesAndTopics) {
  struct Case {
    const char *text;
    bool good;
    const char *host;
    int port;
  };
  // Several colons without brackets make the whole text an IPv6 host, so ::1 keeps the default
  // port. A port must be 1 to 65535, with nothing after its digits.
  const Case kCases[] = {
      {"localhost", true, "localhost", 1883},
      {"10.0.0.1:1884", true, "10.0.0.1", 1884},
      {"[::1]", true, "::1", 1883},
      {"[::1]:8883", true, "::1", 8883},
      {"::1", true, "::1", 1883},
      {"", false, "", 0},
      {":1883", false, "", 0},
      {"host:", false, "", 0},
      {"host:0", false, "", 0},
      {"host:65536", false, "", 0},
      {"host:12ab", false, "", 0},
      {"[::1", false, "", 0},
      {"[::1]x", false, "", 0},
      {"[::1]:", false, "", 0},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.text);
    std::string host;
    // Preset on every round, because an address without a port must leave the caller's value
    // standing.
    int port = 1883;
    ASSERT_EQ(parse_broker(c.text, host, port), c.good);
    if (!c.good) continue;
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }

  std::vector<BrokerAddress> list;
  // The port argument fills in for each entry that names none: h1 keeps 1884 while the other two
  // get 8883. The second call appends, which makes h4 the fourth entry.
  ASSERT_TRUE(parse_brokers("mqtt://h1:1884,[::1],h3", 8883, list));
  ASSERT_TRUE(parse_brokers("h4:1", 1883, list));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].shown(), "h1:1884");
  EXPECT_EQ(list[1].shown(), "[::1]:8883");
  EXPECT_EQ(list[2].shown(), "h3:8883");
  EXPECT_EQ(list[3].shown(), "h4:1");
  // A list is taken whole or not at all: in the last text h1:0 is bad and h2 is good, yet nothing
  // may be added to the four entries.
  for (const char *bad : {"mqtt://", "h1,", ",h1", "h1,,h2", "mqtt://h1:0,h2"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_brokers(bad, 1883, list));
    EXPECT_EQ(list.size(), 4u);
  }

  // The second argument says whether wildcards are allowed. Even then + must fill a level by
  // itself and # must be the last level.
  EXPECT_TRUE(valid_topic("site/cam1/scene", false));
  EXPECT_FALSE(valid_topic("site/+/scene", false));
  EXPECT_TRUE(valid_topic("site/+/scene", true));
  EXPECT_TRUE(valid_topic("site/#", true));
  EXPECT_FALSE(valid_topic("site/#/x", true));
  EXPECT_FALSE(valid_topic("site/a+", true));
  EXPECT_FALSE(valid_topic("", true));
  EXPECT_FALSE(valid_topic("bad\xff", false));
  // MQTT strings carry a 16-bit length, so 65535 bytes is the most a topic can have.
  EXPECT_FALSE(valid_topic(std::string(65536, 'a'), false));
}

// Jobs that take longer the earlier they come still arrive in order, and no more than the
// pending bound are ever outstanding.
TEST(MqttOrderedPool, DeliversInSubmissionOrderWithinItsBound) {
  constexpr size_t kPending = 6;
  std::atomic<int> outstanding{0}, most{0};
  std::vector<int> delivered;
  {
    OrderedPool<int, int> pool(
        4, kPending,
        [&](int &job) {
          // Counted up when work starts and down only on delivery, so results that wait for an
          // earlier job count against the bound too.
          const int now = ++outstanding;
          int seen = most.load();
          // Raises the maximum without a lock. A failed exchange reloads seen, and the loop ends
          // once the stored value is at least now.
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          // Sleeps 0 to 300 microseconds: job 6 takes 300 and job 7 none, so later jobs tend to
          // finish first and the order has to be restored.
          std::this_thread::sleep_for(std::chrono::microseconds(50 * (job % 7)));
          return job * 2;
        },
        [&](int &result) {
          // The vector has no lock of its own, so the pool must never run this callback on two
          // threads at once.
          delivered.push_back(result);
          --outstanding;
        });
    for (int i = 0; i < 300; ++i) pool.submit(int{i}, i % 5 == 0);
    // All 300 results must be in by the time this returns; the next line reads the vector while
    // the pool still exists.
    pool.drain();
    EXPECT_EQ(delivered.size(), 300u);
  }
  for (size_t i = 0; i < delivered.size(); ++i) ASSERT_EQ(delivered[i], 2 * int(i));
  EXPECT_LE(most.load(), int{kPending});
}

// Gives each test a scene of two boxed objects, a loader that hands out that scene and counts its
// calls, and a record of every report. Tests may change scene_ before they build a document from
// it.
class MqttFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto scene = libscene::Scene::create(8);
    ASSERT_TRUE(scene);
    // Coordinates are fixed point with the scene's 8 fraction bits, so 1 << 8 is 1.0.
    ASSERT_TRUE(scene->add_object(1)->set_box({1 << 8, 2 << 8, 3 << 8, 4 << 8}));
    ASSERT_TRUE(scene->add_object(2)->set_box({5 << 8, 6 << 8, 7 << 8, 8 << 8}));
    scene_ = std::move(*scene);
    options_.frac_bits = 8;
    // Ignores the document and returns the fixture's scene, so conversions do not depend on the
    // XML reader. It captures this, which ties the options to the fixture's lifetime.
    options_.load = [this](const Document &) {
      ++loads_;
      return scene_;
    };
    options_.report = [this](std::string_view name, std::string_view what) {
      reports_.push_back(std::string(name) + ": " + std::string(what));
    };
  }
  Document XmlDocument() const {
    const auto xml = scene_->to_xml(8);
    const auto bytes = std::as_bytes(std::span(xml->data(), xml->size()));
    return {"doc", {bytes.begin(), bytes.end()}, Format::kXml, 0};
  }

  std::optional<libscene::Scene> scene_;
  PublishOptions options_;
  int loads_ = 0;
  std::vector<std::string> reports_;
};

// The payload must be the document's own bytes, and the loader's count of zero shows that no scene
// was read to make it.
TEST_F(MqttFrameTest, ADocumentInThePayloadsFormatGoesOutUnread) {
  const Document document = XmlDocument();
  const auto frame = make_frame(document, options_);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload, document.bytes);
  EXPECT_EQ(frame->frac_bits, 8u);
  EXPECT_EQ(loads_, 0);
}

TEST_F(MqttFrameTest, ConversionsWriteEveryPartThatAllObjectsHave) {
  options_.format = Format::kArea;
  const auto area = make_frame(XmlDocument(), options_);
  ASSERT_TRUE(area);
  // Both objects have a box and nothing else, so only the first of the three parts is asked for.
  EXPECT_EQ(area->payload, scene_->to_area({true, false, false}));
  options_.format = Format::kOnvif;
  const auto onvif = make_frame(XmlDocument(), options_);
  EXPECT_FALSE(onvif);  // the scene has no time, which ONVIF needs
  // The count covers both conversions, so the area one above must have reported nothing.
  ASSERT_EQ(reports_.size(), 1u);
  // rfind with position 0 matches only at the start, which leaves the rest of the message free to
  // change.
  EXPECT_EQ(reports_[0].rfind("doc: cannot be written as ONVIF (no time", 0), 0u) << reports_[0];
}

TEST_F(MqttFrameTest, AnAreaRefusesAPartOnlySomeObjectsHave) {
  // Added before XmlDocument runs, so the document and the loader's scene both hold it. Objects 1
  // and 2 keep their boxes, which makes the part present on some objects only.
  scene_->add_object(3);  // no box
  options_.format = Format::kArea;
  EXPECT_FALSE(make_frame(XmlDocument(), options_));
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_NE(reports_[0].find("doc: object 3 lacks a box"), std::string::npos) << reports_[0];
}

}  // namespace
