# The sender application's pieces: start-up with its single-instance control, the virtual
# camera (the screen read through FFmpeg's screen-grabbing input), the controller dialog,
# and the program itself (castsender).
find_package(Qt6 REQUIRED COMPONENTS Widgets)
pkg_check_modules(QV_APP_AV REQUIRED IMPORTED_TARGET libavdevice libavformat libavcodec libavutil)
pkg_check_modules(QV_APP_SDL REQUIRED IMPORTED_TARGET sdl2)

add_library(qvvirtualcamera STATIC ${CMAKE_CURRENT_LIST_DIR}/VirtualCamera.cpp)
target_include_directories(qvvirtualcamera PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qvvirtualcamera PUBLIC qvpipeline qvbase PRIVATE qvscreeninput PkgConfig::QV_APP_AV)

# The controller dialog's pure helpers (sound level, recording name): no window needed.
add_library(qvavclienthelpers STATIC ${CMAKE_CURRENT_LIST_DIR}/AVClientHelpers.cpp)
target_include_directories(qvavclienthelpers PUBLIC ${CMAKE_CURRENT_LIST_DIR})

# The controller dialog: the main window's owner, the connect road, timers and sound.
add_library(qvavclientdlg STATIC
  ${CMAKE_CURRENT_LIST_DIR}/AVClientDlg.h
  ${CMAKE_CURRENT_LIST_DIR}/AVClientDlg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AVClientDlgConnect.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AVClientDlgTimers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ExitSignals.h
  ${CMAKE_CURRENT_LIST_DIR}/ExitSignals.cpp)
set_target_properties(qvavclientdlg PROPERTIES AUTOMOC ON)
target_include_directories(qvavclientdlg PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qvavclientdlg
  PUBLIC qvdialogs qvduidlg qvvirtualcamera qvpipeline qvprotocol qvbase Qt6::Widgets
  PRIVATE qvavclienthelpers qvvideograb qvaudiocapture qvuithread qvprocess PkgConfig::QV_APP_SDL)

add_library(qvavclient STATIC ${CMAKE_CURRENT_LIST_DIR}/AVClient.cpp)
target_include_directories(qvavclient PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qvavclient PUBLIC qvbase Qt6::Widgets PRIVATE qvavclientdlg qvprocess qvscreeninput)

# The program, with the skin archive beside it.
if(NOT QV_FUZZ)
  add_executable(castsender ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
  target_link_libraries(castsender PRIVATE qvavclient log4z qvbase)
  qv_skin_beside(castsender)
endif()
