# Control protocols below the user interface: cast codes, the receiver's SOAP requests,
# the cloud client, the event listener, settings and history, the online update and
# the character-set helpers.
find_package(CURL REQUIRED)

add_library(qvprotocol STATIC
  ${CMAKE_CURRENT_LIST_DIR}/CharsetHelpers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ProtocolManager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/EventListener.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ClientSettings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/OnlineUpdate.cpp)
target_include_directories(qvprotocol PUBLIC ${CMAKE_CURRENT_LIST_DIR})
find_package(Qt6 REQUIRED COMPONENTS Core)
target_link_libraries(qvprotocol PUBLIC qvbase CURL::libcurl PRIVATE Qt6::Core qvscreeninput qvprocess qvversion)
