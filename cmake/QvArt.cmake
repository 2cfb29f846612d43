# Artwork is kept as SVG sources that a person can edit and is rendered to PNG at build time.
#
# qv_render_art(<out-var> DEST <dir> ITEMS <source.svg> <WxH> <out.png> [<source.svg> <WxH> <out.png> ...])
#   Renders each source at the given pixel size into DEST/<out.png> (rsvg-convert) and puts
#   the paths of the rendered files into <out-var>, for a custom target or a resource list
#   to depend on. Sources are relative to the calling folder.
find_program(QV_RSVG_CONVERT rsvg-convert REQUIRED)

function(qv_render_art out_var)
  cmake_parse_arguments(A "" "DEST" "ITEMS" ${ARGN})
  list(LENGTH A_ITEMS n)
  math(EXPR rem "${n} % 3")
  if(NOT rem EQUAL 0)
    message(FATAL_ERROR "qv_render_art: ITEMS come in triples (source size output)")
  endif()
  set(outputs "")
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 3)
    math(EXPR j "${i} + 1")
    math(EXPR k "${i} + 2")
    list(GET A_ITEMS ${i} src)
    list(GET A_ITEMS ${j} size)
    list(GET A_ITEMS ${k} out)
    string(REGEX MATCH "^([0-9]+)x([0-9]+)$" ok "${size}")
    if(NOT ok)
      message(FATAL_ERROR "qv_render_art: size '${size}' is not WxH")
    endif()
    set(w ${CMAKE_MATCH_1})
    set(h ${CMAKE_MATCH_2})
    get_filename_component(src_abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    set(dst ${A_DEST}/${out})
    add_custom_command(OUTPUT ${dst}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${A_DEST}
      COMMAND ${QV_RSVG_CONVERT} --width=${w} --height=${h} ${src_abs} --output=${dst}
      DEPENDS ${src_abs}
      COMMENT "Rendering ${out} (${w}x${h})"
      VERBATIM)
    list(APPEND outputs ${dst})
  endforeach()
  set(${out_var} ${outputs} PARENT_SCOPE)
endfunction()
