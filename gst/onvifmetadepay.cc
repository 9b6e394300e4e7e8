// onvifmetadepay: RTP packets of ONVIF metadata back into one document per buffer. The bytes of
// the packets are joined until the packet with the marker bit; what cannot be a whole document
// is dropped and counted, never passed on:
// - a packet lost on the way (a gap in the sequence numbers) ends the document being joined;
//   the packets after the gap that still carry its timestamp are skipped up to its marker;
// - a new timestamp before the marker means the previous document's last packet never came;
// - a document longer than max-size is skipped up to its marker, so that a sender that never
//   sets the marker cannot grow the memory without end.
// The bytes are not read here: the receiver's reader refuses a document that is not well formed,
// including one whose first packets were lost before the receiver joined.
#include <gst/rtp/rtp.h>

#include "gst/onvifmeta.hh"

struct SceneOnvifMetaDepay {
  GstRTPBaseDepayload parent;
  GByteArray *document;    // the bytes joined so far
  guint32 timestamp;       // of the document being joined, when document holds bytes
  gboolean skipping;       // up to the next marker
  guint32 skip_timestamp;  // the timestamp whose packets are skipped
  guint max_size;
  guint64 documents, lost, unfinished, oversized;
};

struct SceneOnvifMetaDepayClass {
  GstRTPBaseDepayloadClass parent_class;
};

G_DEFINE_TYPE(SceneOnvifMetaDepay, scene_onvif_meta_depay, GST_TYPE_RTP_BASE_DEPAYLOAD)

namespace {

constexpr guint kDefaultMaxSize = 16u << 20;

enum Property {
  kPropMaxSize = 1,
  kPropDocuments,
  kPropLost,
  kPropUnfinished,
  kPropOversized
};

GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("application/x-rtp, media = (string) application, clock-rate = (int) 90000, "
                    "encoding-name = (string) VND.ONVIF.METADATA"));

GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("application/x-onvif-metadata"));

SceneOnvifMetaDepay *from(gpointer object) {
  return G_TYPE_CHECK_INSTANCE_CAST(object, scene_onvif_meta_depay_get_type(), SceneOnvifMetaDepay);
}

void forget(SceneOnvifMetaDepay *self) {
  GST_OBJECT_LOCK(self);
  g_byte_array_set_size(self->document, 0);
  self->skipping = FALSE;
  GST_OBJECT_UNLOCK(self);
}

// Drops the document being joined and skips the packets of its timestamp up to its marker.
void skip(SceneOnvifMetaDepay *self, guint32 timestamp) {
  g_byte_array_set_size(self->document, 0);
  self->skipping = TRUE;
  self->skip_timestamp = timestamp;
}

gboolean set_caps(GstRTPBaseDepayload *depayload, GstCaps *) {
  depayload->clock_rate = libscene::gst::kOnvifClockRate;
  GstCaps *caps = gst_caps_new_empty_simple(libscene::gst::kOnvifMetaCaps);
  const gboolean done = gst_pad_set_caps(GST_RTP_BASE_DEPAYLOAD_SRCPAD(depayload), caps);
  gst_caps_unref(caps);
  return done;
}

// The packet's bytes joined to the document; the whole document once the marker came.
GBytes *join(SceneOnvifMetaDepay *self, GstRTPBuffer *rtp) {
  const guint32 timestamp = gst_rtp_buffer_get_timestamp(rtp);
  const gboolean marker = gst_rtp_buffer_get_marker(rtp);
  const guint length = gst_rtp_buffer_get_payload_len(rtp);
  const auto *bytes = static_cast<const guint8 *>(gst_rtp_buffer_get_payload(rtp));

  if (GST_BUFFER_IS_DISCONT(rtp->buffer) && self->document->len > 0) {
    ++self->lost;
    skip(self, self->timestamp);
  }
  if (self->skipping && timestamp != self->skip_timestamp) self->skipping = FALSE;
  if (self->skipping) {
    if (marker) self->skipping = FALSE;
    return nullptr;
  }
  if (self->document->len > 0 && timestamp != self->timestamp) {
    ++self->unfinished;
    g_byte_array_set_size(self->document, 0);
  }
  if (static_cast<guint64>(self->document->len) + length > self->max_size) {
    ++self->oversized;
    skip(self, timestamp);
    if (marker) self->skipping = FALSE;
    return nullptr;
  }
  self->timestamp = timestamp;
  g_byte_array_append(self->document, bytes, length);
  if (!marker || self->document->len == 0) return nullptr;

  ++self->documents;
  GBytes *document = g_byte_array_free_to_bytes(self->document);
  self->document = g_byte_array_new();
  return document;
}

// The state and the counters are kept under the object lock, which the properties take too.
GstBuffer *process_rtp_packet(GstRTPBaseDepayload *depayload, GstRTPBuffer *rtp) {
  SceneOnvifMetaDepay *self = from(depayload);
  GST_OBJECT_LOCK(self);
  GBytes *document = join(self, rtp);
  GST_OBJECT_UNLOCK(self);
  if (document == nullptr) return nullptr;
  GstBuffer *buffer = gst_buffer_new_wrapped_bytes(document);  // holds its own reference
  g_bytes_unref(document);
  return buffer;
}

gboolean handle_event(GstRTPBaseDepayload *depayload, GstEvent *event) {
  if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP) forget(from(depayload));
  return GST_RTP_BASE_DEPAYLOAD_CLASS(scene_onvif_meta_depay_parent_class)
      ->handle_event(depayload, event);
}

GstStateChangeReturn change_state(GstElement *element, GstStateChange transition) {
  const GstStateChangeReturn result =
      GST_ELEMENT_CLASS(scene_onvif_meta_depay_parent_class)->change_state(element, transition);
  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) forget(from(element));
  return result;
}

void set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  if (id == kPropMaxSize) {
    GST_OBJECT_LOCK(object);
    from(object)->max_size = g_value_get_uint(value);
    GST_OBJECT_UNLOCK(object);
  } else {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  SceneOnvifMetaDepay *self = from(object);
  GST_OBJECT_LOCK(object);
  switch (id) {
    case kPropMaxSize: g_value_set_uint(value, self->max_size); break;
    case kPropDocuments: g_value_set_uint64(value, self->documents); break;
    case kPropLost: g_value_set_uint64(value, self->lost); break;
    case kPropUnfinished: g_value_set_uint64(value, self->unfinished); break;
    case kPropOversized: g_value_set_uint64(value, self->oversized); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
  GST_OBJECT_UNLOCK(object);
}

void finalize(GObject *object) {
  g_byte_array_unref(from(object)->document);
  G_OBJECT_CLASS(scene_onvif_meta_depay_parent_class)->finalize(object);
}

GParamSpec *counter(const char *name, const char *blurb) {
  return g_param_spec_uint64(name, name, blurb, 0, G_MAXUINT64, 0,
                             static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS));
}

}  // namespace

static void scene_onvif_meta_depay_class_init(SceneOnvifMetaDepayClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  GstRTPBaseDepayloadClass *depayload_class = GST_RTP_BASE_DEPAYLOAD_CLASS(klass);
  object_class->set_property = set_property;
  object_class->get_property = get_property;
  object_class->finalize = finalize;
  g_object_class_install_property(
      object_class, kPropMaxSize,
      g_param_spec_uint("max-size", "Maximum size",
                        "Longest document in bytes; a longer one is dropped", 1, G_MAXUINT32,
                        kDefaultMaxSize,
                        static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property(object_class, kPropDocuments,
                                  counter("documents", "Documents passed on"));
  g_object_class_install_property(
      object_class, kPropLost,
      counter("lost", "Documents dropped because one of their packets was lost"));
  g_object_class_install_property(
      object_class, kPropUnfinished,
      counter("unfinished", "Documents dropped because a new timestamp came before the marker"));
  g_object_class_install_property(
      object_class, kPropOversized,
      counter("oversized", "Documents dropped because they grew beyond max-size"));
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(
      element_class, "ONVIF metadata RTP depayloader", "Codec/Depayloader/Network/RTP",
      "Joins RTP packets of ONVIF metadata (VND.ONVIF.METADATA) into one document per buffer, "
      "up to each marker bit; drops and counts documents with lost packets",
      "libscene");
  element_class->change_state = change_state;
  depayload_class->set_caps = set_caps;
  depayload_class->process_rtp_packet = process_rtp_packet;
  depayload_class->handle_event = handle_event;
}

static void scene_onvif_meta_depay_init(SceneOnvifMetaDepay *self) {
  self->document = g_byte_array_new();
  self->max_size = kDefaultMaxSize;
}

GST_ELEMENT_REGISTER_DEFINE(onvifmetadepay, "onvifmetadepay", GST_RANK_SECONDARY,
                            scene_onvif_meta_depay_get_type())

GST_ELEMENT_REGISTER_DECLARE(onvifmetapay)

gboolean scene_onvif_meta_register(GstPlugin *plugin) {
  return GST_ELEMENT_REGISTER(onvifmetapay, plugin) && GST_ELEMENT_REGISTER(onvifmetadepay, plugin);
}
