// onvifmetapay: one ONVIF metadata document per buffer into RTP packets of at most the MTU. The
// document is cut into consecutive pieces (a piece may end inside a tag or a UTF-8 sequence: the
// receiver joins the bytes before reading them), every packet carries the buffer's timestamp and
// the last one the marker bit, so a receiver knows where a document ends without reading it.
#include <gst/rtp/rtp.h>

#include <algorithm>

#include "gst/onvifmeta.hh"

struct SceneOnvifMetaPay {
  GstRTPBasePayload parent;
};

struct SceneOnvifMetaPayClass {
  GstRTPBasePayloadClass parent_class;
};

G_DEFINE_TYPE(SceneOnvifMetaPay, scene_onvif_meta_pay, GST_TYPE_RTP_BASE_PAYLOAD)

namespace {

GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("application/x-onvif-metadata"));

GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("application/x-rtp, media = (string) application, payload = (int) [ 96, 127 ], "
                    "clock-rate = (int) 90000, encoding-name = (string) VND.ONVIF.METADATA"));

gboolean set_caps(GstRTPBasePayload *payload, GstCaps *) {
  gst_rtp_base_payload_set_options(payload, "application", TRUE, libscene::gst::kOnvifEncoding,
                                   libscene::gst::kOnvifClockRate);
  return gst_rtp_base_payload_set_outcaps(payload, nullptr);
}

GstFlowReturn handle_buffer(GstRTPBasePayload *payload, GstBuffer *buffer) {
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    gst_buffer_unref(buffer);
    GST_ELEMENT_ERROR(payload, STREAM, FAILED, ("could not read a document buffer"), (nullptr));
    return GST_FLOW_ERROR;
  }
  // An empty buffer holds no document: a receiver would get a marker on nothing.
  if (map.size == 0) {
    gst_buffer_unmap(buffer, &map);
    gst_buffer_unref(buffer);
    return GST_FLOW_OK;
  }
  const guint piece = gst_rtp_buffer_calc_payload_len(GST_RTP_BASE_PAYLOAD_MTU(payload), 0, 0);
  GstBufferList *list = gst_buffer_list_new_sized((map.size + piece - 1) / piece);
  for (gsize at = 0; at < map.size; at += piece) {
    const guint length = static_cast<guint>(std::min<gsize>(piece, map.size - at));
    GstBuffer *packet = gst_rtp_base_payload_allocate_output_buffer(payload, length, 0, 0);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    gst_rtp_buffer_map(packet, GST_MAP_WRITE, &rtp);
    std::copy_n(map.data + at, length, static_cast<guint8 *>(gst_rtp_buffer_get_payload(&rtp)));
    gst_rtp_buffer_set_marker(&rtp, at + length == map.size);
    gst_rtp_buffer_unmap(&rtp);
    GST_BUFFER_PTS(packet) = GST_BUFFER_PTS(buffer);
    GST_BUFFER_DTS(packet) = GST_BUFFER_DTS(buffer);
    gst_buffer_list_add(list, packet);
  }
  gst_buffer_unmap(buffer, &map);
  gst_buffer_unref(buffer);
  return gst_rtp_base_payload_push_list(payload, list);
}

}  // namespace

static void scene_onvif_meta_pay_class_init(SceneOnvifMetaPayClass *klass) {
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  GstRTPBasePayloadClass *payload_class = GST_RTP_BASE_PAYLOAD_CLASS(klass);
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(
      element_class, "ONVIF metadata RTP payloader", "Codec/Payloader/Network/RTP",
      "Cuts each ONVIF metadata stream document into RTP packets (VND.ONVIF.METADATA, 90 kHz) "
      "of at most the MTU, the marker bit on its last packet",
      "libscene");
  payload_class->set_caps = set_caps;
  payload_class->handle_buffer = handle_buffer;
}

static void scene_onvif_meta_pay_init(SceneOnvifMetaPay *) {}

GST_ELEMENT_REGISTER_DEFINE(onvifmetapay, "onvifmetapay", GST_RANK_NONE,
                            scene_onvif_meta_pay_get_type())
