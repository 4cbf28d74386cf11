# Installing Tolvane as a desktop program on Linux (cmake --install, and the Debian package
# that CPack makes from the same rules): the executable, the resource folder the installed
# program finds beside it (see TOLV_RESOURCE_RELDIR), the menu entry and the hicolor icons.

install(TARGETS tolvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TOLV_GUI_MODULE)
  install(TARGETS tolvane_gui LIBRARY DESTINATION ${TOLV_GUI_MODULE_DEST} RUNTIME DESTINATION ${TOLV_GUI_MODULE_DEST})
endif()

if(WIN32)
  set(TOLV_RESOURCE_DEST ${CMAKE_INSTALL_BINDIR})
else()
  set(TOLV_RESOURCE_DEST ${CMAKE_INSTALL_DATADIR}/tolvane)
endif()
install(FILES assets/download_icon.ico assets/download_icon.svg DESTINATION ${TOLV_RESOURCE_DEST}/assets)
install(DIRECTORY extension/ DESTINATION ${TOLV_RESOURCE_DEST}/extension)

if(WIN32)
  return()
endif()

# ---- desktop integration ----
install(FILES assets/tolvane.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES assets/download_icon.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME tolvane.svg)

# PNG sizes rendered from the SVG at build time.
set(TOLV_ICON_SIZES 16 24 32 48 64 128 256)
find_program(RSVG_CONVERT rsvg-convert)
if(RSVG_CONVERT)
  set(icon_outputs)
  foreach(size IN LISTS TOLV_ICON_SIZES)
    set(png ${CMAKE_BINARY_DIR}/icons/${size}/tolvane.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icons/${size}
      COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} ${CMAKE_SOURCE_DIR}/assets/download_icon.svg -o ${png}
      DEPENDS ${CMAKE_SOURCE_DIR}/assets/download_icon.svg VERBATIM)
    list(APPEND icon_outputs ${png})
    install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
  add_custom_target(tolv_icons ALL DEPENDS ${icon_outputs})
else()
  message(WARNING "rsvg-convert (librsvg2-bin) not found: the install carries the SVG icon only")
endif()

# ---- Debian package documentation ----
set(TOLV_MAINTAINER "Tolvane developers <tolvane@users.noreply.github.com>" CACHE STRING
    "Maintainer field of the Debian package")
configure_file(assets/debian/changelog.in ${CMAKE_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/debian/changelog.gz
  COMMAND gzip -n -9 -c ${CMAKE_BINARY_DIR}/debian/changelog > ${CMAKE_BINARY_DIR}/debian/changelog.gz
  DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog VERBATIM)

configure_file(assets/debian/tolvane.1.in ${CMAKE_BINARY_DIR}/debian/tolvane.1 @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/debian/tolvane.1.gz
  COMMAND gzip -n -9 -c ${CMAKE_BINARY_DIR}/debian/tolvane.1 > ${CMAKE_BINARY_DIR}/debian/tolvane.1.gz
  DEPENDS ${CMAKE_BINARY_DIR}/debian/tolvane.1 VERBATIM)
install(FILES ${CMAKE_BINARY_DIR}/debian/tolvane.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES assets/debian/copyright ${CMAKE_BINARY_DIR}/debian/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tolvane)
add_custom_target(tolv_package_docs ALL
  DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.gz ${CMAKE_BINARY_DIR}/debian/tolvane.1.gz)

# ---- CPack: the Debian package ----
# Depends: the runtime block of scripts/deps.txt (between "# runtime-begin" and "# runtime-end").
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/scripts/deps.txt)
file(STRINGS ${CMAKE_SOURCE_DIR}/scripts/deps.txt deps_lines)
set(in_runtime OFF)
set(runtime_packages)
foreach(line IN LISTS deps_lines)
  string(STRIP "${line}" line)
  if(line MATCHES "^# *runtime-begin")
    set(in_runtime ON)
  elseif(line MATCHES "^# *runtime-end")
    set(in_runtime OFF)
  elseif(in_runtime AND NOT line STREQUAL "" AND NOT line MATCHES "^#")
    list(APPEND runtime_packages "${line}")
  endif()
endforeach()
if(NOT runtime_packages)
  message(FATAL_ERROR "scripts/deps.txt has no runtime block")
endif()
list(JOIN runtime_packages ", " TOLV_DEB_DEPENDS)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "download manager with segmented transfers and video-site support")
# The summary is the synopsis line; this is the extended description below it.
set(CPACK_PACKAGE_DESCRIPTION "Tolvane queues links typed in, caught from the clipboard or handed over by its
browser extension, and downloads them: plain files over many parallel
connections with pause and resume that lose nothing, and videos and music from
media sites through yt-dlp and FFmpeg.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TOLV_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${TOLV_DEB_DEPENDS}")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "aria2")
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
include(CPack)
