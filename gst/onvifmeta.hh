// The RTP payload of ONVIF metadata streams: whole tt:MetadataStream documents cut into RTP
// packets and put back together (encoding name "VND.ONVIF.METADATA", clock 90 kHz, the marker
// bit on the last packet of each document, every packet of a document with its timestamp).
//
// onvifmetapay takes one document per buffer (caps "application/x-onvif-metadata") and makes
// packets of at most its MTU, the RTP timestamp taken from the buffer's time; onvifmetadepay
// gives one document per buffer back, drops what it cannot complete and counts why.
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

GType scene_onvif_meta_pay_get_type(void);
GType scene_onvif_meta_depay_get_type(void);

// Registers the two elements with plugin, or for this process alone when plugin is NULL (a tool
// that builds its own pipelines needs no plugin path). TRUE when both are registered.
gboolean scene_onvif_meta_register(GstPlugin *plugin);

G_END_DECLS

namespace libscene::gst {

// The caps of one document per buffer, and the RTP encoding name that SDP carries.
inline constexpr char kOnvifMetaCaps[] = "application/x-onvif-metadata";
inline constexpr char kOnvifEncoding[] = "VND.ONVIF.METADATA";
inline constexpr int kOnvifClockRate = 90000;

}  // namespace libscene::gst
