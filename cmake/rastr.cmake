# Shared build logic: Tcl/Tk stubs, the plug-in frame and the package index.

# The Tcl/Tk to build against: 8.6 or 9.0, or empty for the first of them
# whose headers and stub libraries are installed (8.6 first). A build for
# one major version does not load into the other.
set(RAS_TCL_VERSION "" CACHE STRING "Tcl/Tk version to build against (8.6 or 9.0; empty: the first installed)")
if(RAS_TCL_VERSION)
  set(ras_candidates ${RAS_TCL_VERSION})
else()
  set(ras_candidates 8.6 9.0)
endif()
foreach(v ${ras_candidates})
  find_path(TCL_INCLUDE_DIR_${v} tcl.h PATHS /usr/include/tcl${v} NO_DEFAULT_PATH)
  find_path(TK_INCLUDE_DIR_${v} tk.h PATHS /usr/include/tcl${v} NO_DEFAULT_PATH)
  find_library(TCL_STUB_LIBRARY_${v} NAMES tclstub${v})
  find_library(TK_STUB_LIBRARY_${v} NAMES tkstub${v})
  if(TCL_INCLUDE_DIR_${v} AND TK_INCLUDE_DIR_${v} AND TCL_STUB_LIBRARY_${v} AND TK_STUB_LIBRARY_${v})
    set(RAS_TCL ${v})
    break()
  endif()
endforeach()
if(NOT RAS_TCL)
  message(FATAL_ERROR "rastr: no Tcl/Tk ${ras_candidates} headers and stub libraries found "
    "(Debian: tcl8.6-dev tk8.6-dev, or tcl9.0-dev tk9.0-dev)")
endif()
set(TCL_INCLUDE_DIR ${TCL_INCLUDE_DIR_${RAS_TCL}})
set(TK_INCLUDE_DIR ${TK_INCLUDE_DIR_${RAS_TCL}})
set(TCL_STUB_LIBRARY ${TCL_STUB_LIBRARY_${RAS_TCL}})
set(TK_STUB_LIBRARY ${TK_STUB_LIBRARY_${RAS_TCL}})
string(REGEX REPLACE "\\..*" "" RAS_TCL_MAJOR ${RAS_TCL})
# The tclsh the tests run under: plain "tclsh", looked up on PATH when the
# tests run (so that a tclsh put first on PATH, such as the sanitizer
# build's, is the one used), when it is of this version; else
# tclsh<version> (Debian 13's tclsh is 8.6).
find_program(RAS_TCLSH_${RAS_TCL} NAMES tclsh${RAS_TCL})
execute_process(COMMAND sh -c "echo 'puts [info tclversion]' | tclsh"
  OUTPUT_VARIABLE ras_plain_version OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(ras_plain_version STREQUAL RAS_TCL OR NOT RAS_TCLSH_${RAS_TCL})
  set(RAS_TCLSH tclsh)
else()
  set(RAS_TCLSH ${RAS_TCLSH_${RAS_TCL}})
endif()
message(STATUS "rastr: building against Tcl/Tk ${RAS_TCL} (${TCL_INCLUDE_DIR})")

# Library file names: Tcl 9 extensions are named libtcl9<name>.so, so that a
# build for each major version can sit in one package folder.
if(RAS_TCL_MAJOR GREATER_EQUAL 9)
  set(RAS_LIBPREFIX libtcl9)
else()
  set(RAS_LIBPREFIX lib)
endif()
find_path(X11_INC X11/Xlib.h)

set(RAS_WARNINGS -Wall -Wextra)

# Every deliverable: a shared library named librastrix<name>148.so (Tcl 9:
# libtcl9rastrix<name>148.so) in the package folder, built against the stubs and linked with nothing of ours.
# (NOINSTALL: built for the tests only, never installed.)
function(rastr_library target)
  cmake_parse_arguments(L "NOINSTALL" "" "" ${ARGN})
  set_target_properties(${target} PROPERTIES
    PREFIX "${RAS_LIBPREFIX}"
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
  if(NOT L_NOINSTALL)
    install(TARGETS ${target} LIBRARY DESTINATION ${RAS_INSTALL_DIR})
  endif()
endfunction()

# rastr_plugin(NAME name SOURCES a.cpp ... [LIBS lib ...] [PACKAGES pkg ...])
# One plug-in: librastrix<name>148.so (or libtcl9...), entry point Rastrix<name>_Init, and one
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
    set_property(GLOBAL APPEND PROPERTY RAS_PKGINDEX "${pkg}|rastrix${P_NAME}${RAS_NODOTS}|Rastrix${P_NAME}")
  endforeach()
  set_property(GLOBAL APPEND PROPERTY RAS_PLUGINS ${target})
endfunction()

# rastr_codec_plugin(NAME name SOURCES a.cpp ... MODULES module ... MISSING "text")
# A plug-in on a codec library that pkg-config finds (the modules); without
# it the plug-in is left out with a warning that the text (the library and
# its Debian package) is missing. RAS_CODEC_FOUND tells the caller which.
function(rastr_codec_plugin)
  cmake_parse_arguments(C "" "NAME;MISSING" "SOURCES;MODULES" ${ARGN})
  find_package(PkgConfig)
  if(PkgConfig_FOUND)
    pkg_check_modules(RAS_CODEC_${C_NAME} IMPORTED_TARGET ${C_MODULES})
  endif()
  if(RAS_CODEC_${C_NAME}_FOUND)
    rastr_plugin(NAME ${C_NAME} SOURCES ${C_SOURCES} LIBS PkgConfig::RAS_CODEC_${C_NAME})
    set(RAS_CODEC_FOUND TRUE PARENT_SCOPE)
  else()
    message(WARNING "rastr: ${C_NAME} left out, ${C_MISSING} is missing")
    set(RAS_CODEC_FOUND FALSE PARENT_SCOPE)
  endif()
endfunction()

# The package index serves both builds, whichever of them this one is: a
# Tcl 9 interpreter loads the libtcl9*.so libraries, Tcl 8.6 the lib*.so
# ones, so that `cmake --install` of an 8.6 and of a 9.0 build into one
# folder gives each tclsh its own.
function(rastr_write_pkgindex)
  get_property(entries GLOBAL PROPERTY RAS_PKGINDEX)
  set(entries "rastr::base|rastrix${RAS_NODOTS}|Rastrix" ${entries})
  set(text "# Package index of rastr ${RAS_VERSION}: every rastr::* package.\n")
  string(APPEND text "# Tcl 9 loads the builds for Tcl 9 (libtcl9*.so), Tcl 8.6 those for 8.6 (lib*.so).\n")
  string(APPEND text "if {[package vsatisfies [package provide Tcl] 9-]} {\n")
  foreach(prefix libtcl9 lib)
    foreach(e ${entries})
      string(REPLACE "|" ";" f "${e}")
      list(GET f 0 pkg)
      list(GET f 1 file)
      list(GET f 2 init)
      string(APPEND text "package ifneeded ${pkg} ${RAS_VERSION} [list load [file join $dir ${prefix}${file}.so] ${init}]\n")
    endforeach()
    if(prefix STREQUAL "libtcl9")
      string(APPEND text "} else {\n")
    endif()
  endforeach()
  string(APPEND text "}\n")
  # The umbrella package: every format plug-in and the pixmap type.
  get_property(pkgs GLOBAL PROPERTY RAS_PACKAGES)
  set(umbrella "# rastr ${RAS_VERSION}: loads every format of the family.\npackage require Tk 8.3-\n")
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
