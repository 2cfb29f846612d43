# The program's own version comes from the project's version: one place to change it.
# Target qvversion gives the generated header QvVersion.h. Parts the version leaves out
# count as 0.
foreach(_part MAJOR MINOR PATCH TWEAK)
  set(QV_VERSION_${_part} ${PROJECT_VERSION_${_part}})
  if(QV_VERSION_${_part} STREQUAL "")
    set(QV_VERSION_${_part} 0)
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/QvVersion.h.in ${CMAKE_BINARY_DIR}/generated/QvVersion.h @ONLY)
add_library(qvversion INTERFACE)
target_include_directories(qvversion INTERFACE ${CMAKE_BINARY_DIR}/generated)
