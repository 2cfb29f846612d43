# Control protocols below the user interface: cast codes, the receiver's SOAP requests,
# the cloud client, the event listener, settings and history, the online update and
# the character-set helpers.
find_package(CURL REQUIRED)
pkg_check_modules(QV_AVDEVICE REQUIRED IMPORTED_TARGET libavdevice libavformat)

add_library(qvprotocol STATIC
  ${CMAKE_CURRENT_LIST_DIR}/CharsetHelpers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ProtocolManager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/EventListener.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ClientSettings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/OnlineUpdate.cpp)
# The parameter records (VideoEncodeParams, TransParams) come from the codec layer's header.
target_include_directories(qvprotocol PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR}/codec/source)
target_link_libraries(qvprotocol PUBLIC qvbase CURL::libcurl PRIVATE PkgConfig::QV_AVDEVICE qvversion)
