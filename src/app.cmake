# The sender application's pieces: start-up with its single-instance control, and the
# virtual camera (the screen read through FFmpeg's screen-grabbing input).
find_package(Qt6 REQUIRED COMPONENTS Widgets)
pkg_check_modules(QV_APP_AV REQUIRED IMPORTED_TARGET libavdevice libavformat libavcodec libavutil)

add_library(qvvirtualcamera STATIC ${CMAKE_CURRENT_LIST_DIR}/VirtualCamera.cpp)
target_include_directories(qvvirtualcamera PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qvvirtualcamera PUBLIC qvpipeline qvbase PRIVATE qvscreeninput PkgConfig::QV_APP_AV)

add_library(qvavclient STATIC ${CMAKE_CURRENT_LIST_DIR}/AVClient.cpp)
target_include_directories(qvavclient PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qvavclient PUBLIC qvbase Qt6::Widgets PRIVATE qvprocess qvscreeninput)
