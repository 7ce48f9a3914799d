# Shared build logic: Tcl/Tk stubs, the plug-in frame and the package index.
find_path(TCL_INCLUDE_DIR tcl.h PATHS /usr/include/tcl8.6 /usr/include/tcl REQUIRED)
find_path(TK_INCLUDE_DIR tk.h PATHS /usr/include/tcl8.6 /usr/include/tcl REQUIRED)
find_library(TCL_STUB_LIBRARY NAMES tclstub8.6 tclstub REQUIRED)
find_library(TK_STUB_LIBRARY NAMES tkstub8.6 tkstub REQUIRED)
find_path(X11_INC X11/Xlib.h)

set(RAS_WARNINGS -Wall -Wextra)

# Every deliverable: a shared library named librastrix<name>148.so in the
# package folder, built against the stubs and linked with nothing of ours.
function(rastr_library target)
  set_target_properties(${target} PROPERTIES
    PREFIX "lib"
    LIBRARY_OUTPUT_DIRECTORY ${RAS_LIBDIR}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_compile_definitions(${target} PRIVATE USE_TCL_STUBS USE_TK_STUBS
    RAS_VERSION_STRING="${RAS_VERSION}")
  target_compile_options(${target} PRIVATE ${RAS_WARNINGS})
  target_include_directories(${target} PRIVATE
    ${CMAKE_SOURCE_DIR}/base ${CMAKE_SOURCE_DIR}/frame
    ${TCL_INCLUDE_DIR} ${TK_INCLUDE_DIR} ${X11_INC})
  target_link_libraries(${target} PRIVATE ${TK_STUB_LIBRARY} ${TCL_STUB_LIBRARY})
  target_link_options(${target} PRIVATE -Wl,--no-undefined -Wl,--exclude-libs,ALL)
  install(TARGETS ${target} LIBRARY DESTINATION ${RAS_INSTALL_DIR})
endfunction()

# rastr_plugin(NAME name SOURCES a.cpp ... [LIBS lib ...] [PACKAGES pkg ...])
# One plug-in: librastrix<name>148.so, entry point Rastrix<name>_Init, and one
# package index line per package it provides (default rastr::<name>).
function(rastr_plugin)
  cmake_parse_arguments(P "" "NAME" "SOURCES;LIBS;PACKAGES;INCLUDES" ${ARGN})
  set(target rastrix${P_NAME}${RAS_NODOTS})
  # A folder whose sources are not all there yet (work in progress) is left
  # out with a warning instead of breaking the whole configuration.
  foreach(src ${P_SOURCES})
    if(NOT IS_ABSOLUTE ${src})
      set(src ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    if(NOT EXISTS ${src})
      message(WARNING "rastr: ${P_NAME} left out, ${src} is missing")
      return()
    endif()
  endforeach()
  add_library(${target} MODULE ${P_SOURCES} ${CMAKE_SOURCE_DIR}/frame/frame.cpp)
  rastr_library(${target})
  if(P_LIBS)
    target_link_libraries(${target} PRIVATE ${P_LIBS})
  endif()
  if(P_INCLUDES)
    target_include_directories(${target} PRIVATE ${P_INCLUDES})
  endif()
  if(NOT P_PACKAGES)
    set(P_PACKAGES rastr::${P_NAME})
  endif()
  string(SUBSTRING ${P_NAME} 0 1 first)
  string(TOUPPER ${first} first)
  string(SUBSTRING ${P_NAME} 1 -1 rest)
  foreach(pkg ${P_PACKAGES})
    set_property(GLOBAL APPEND PROPERTY RAS_PACKAGES ${pkg})
    set_property(GLOBAL APPEND PROPERTY RAS_PKGINDEX
      "package ifneeded ${pkg} ${RAS_VERSION} [list load [file join $dir lib${target}.so] Rastrix${P_NAME}]")
  endforeach()
  set_property(GLOBAL APPEND PROPERTY RAS_PLUGINS ${target})
endfunction()

function(rastr_write_pkgindex)
  get_property(lines GLOBAL PROPERTY RAS_PKGINDEX)
  set(text "# Package index of rastr ${RAS_VERSION}: every rastr::* package.\n")
  string(APPEND text "package ifneeded rastr::base ${RAS_VERSION} [list load [file join $dir librastrix${RAS_NODOTS}.so] Rastrix]\n")
  foreach(l ${lines})
    string(APPEND text "${l}\n")
  endforeach()
  # The umbrella package: every format plug-in and the pixmap type.
  get_property(pkgs GLOBAL PROPERTY RAS_PACKAGES)
  set(umbrella "# rastr ${RAS_VERSION}: loads every format of the family.\npackage require Tk 8.3\n")
  foreach(pkg ${pkgs})
    string(APPEND umbrella "package require ${pkg} ${RAS_VERSION}\n")
  endforeach()
  string(APPEND umbrella "package provide rastr ${RAS_VERSION}\n")
  file(GENERATE OUTPUT ${RAS_LIBDIR}/rastr.tcl CONTENT "${umbrella}")
  install(FILES ${RAS_LIBDIR}/rastr.tcl DESTINATION ${RAS_INSTALL_DIR})
  string(APPEND text "package ifneeded rastr ${RAS_VERSION} [list source [file join $dir rastr.tcl]]\n")
  file(GENERATE OUTPUT ${RAS_LIBDIR}/pkgIndex.tcl CONTENT "${text}")
  install(FILES ${RAS_LIBDIR}/pkgIndex.tcl DESTINATION ${RAS_INSTALL_DIR})
endfunction()
