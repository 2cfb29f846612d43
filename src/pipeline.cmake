# The media pipeline: encodes pictures and sound and hands them to the terminal front.
add_library(qvpipeline STATIC ${CMAKE_CURRENT_LIST_DIR}/MediaProcess.cpp ${CMAKE_CURRENT_LIST_DIR}/Letterbox.cpp)
target_include_directories(qvpipeline PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qvpipeline PUBLIC qvmediasdk qvcodec qvbase)
