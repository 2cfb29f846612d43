# Capture: loopback sound (with its resampler), the desktop grabber and its region frame.
pkg_check_modules(QV_SWRESAMPLE REQUIRED IMPORTED_TARGET libswresample libavcodec libavutil)

add_library(qvaudiocapture STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ConversionStreamFFmpeg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/QueueBuffer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/WSAPICaptureRender.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CoreAudioCaptureThread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CoreAudioCapture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PcmDump.cpp)
target_include_directories(qvaudiocapture PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qvaudiocapture PUBLIC qvbase qvpulsecapture PkgConfig::QV_SWRESAMPLE)

find_package(Qt6 REQUIRED COMPONENTS Widgets)
add_library(qvvideograb STATIC
  ${CMAKE_CURRENT_LIST_DIR}/CaptureRoi.h
  ${CMAKE_CURRENT_LIST_DIR}/RecordingMarkDlg.h
  ${CMAKE_CURRENT_LIST_DIR}/RecordingMarkDlg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/NoteVideoTape.cpp)
set_target_properties(qvvideograb PROPERTIES AUTOMOC ON)
target_include_directories(qvvideograb PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qvvideograb PUBLIC qvbase Qt6::Widgets PRIVATE qvx11grab)
