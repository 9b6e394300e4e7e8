# The RTP payload of ONVIF metadata (onvifmetapay, onvifmetadepay): a static library that the
# plugin registers and that scenetool's RTSP commands register for themselves. Needs
# gstreamer-1.0 and gstreamer-rtp-1.0 (GST_ONVIFMETA_FOUND).
add_library(scene_onvifmeta STATIC
  ${CMAKE_CURRENT_LIST_DIR}/onvifmetapay.cc
  ${CMAKE_CURRENT_LIST_DIR}/onvifmetadepay.cc)
target_include_directories(scene_onvifmeta PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(scene_onvifmeta PUBLIC PkgConfig::GST_ONVIFMETA)
libscene_warnings(scene_onvifmeta)
