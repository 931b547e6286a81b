# What `cmake --install` puts on an operator's machine, and the Debian package
# made from it (`cpack -G DEB`, see tools/package.sh). Included at the end of
# the top CMakeLists.txt, once every target exists.
include(GNUInstallDirs)

set(KALVEX_PROGRAMS kalvex_spectrum kalvex_mini kalvex_wide)
# With a menu entry and a manual page of its own, not the monitors' template.
set(KALVEX_DRUM kalvex_drum)
# The sizes desktops look for in the hicolor theme.
set(KALVEX_ICON_SIZES 16 22 24 32 48 64 128 256 512)
set(_kalvex_in ${PROJECT_SOURCE_DIR}/packaging)
set(_kalvex_out ${PROJECT_BINARY_DIR}/packaging)

install(TARGETS ${KALVEX_PROGRAMS} ${KALVEX_DRUM} kalvex_sim kalvex_record RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The simulator is a tool, not a desktop program: no menu entry.
foreach(program IN LISTS KALVEX_PROGRAMS KALVEX_DRUM)
  install(FILES ${_kalvex_in}/example.kalvex.${program}.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
endforeach()
install(FILES ${_kalvex_in}/example.kalvex.monitor.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${_kalvex_in}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The icons come from drawing code, drawn at each size rather than scaled
# from one picture: the monitors' from the logo's, and the drum's.
add_executable(kalvex_icons packaging/make_icons.cpp app/logo.cpp)
target_include_directories(kalvex_icons PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(kalvex_icons PRIVATE Qt6::Gui)
set(_kalvex_icons)
foreach(size IN LISTS KALVEX_ICON_SIZES)
  foreach(name kalvex kalvex-drum)
    list(APPEND _kalvex_icons ${_kalvex_out}/icons/hicolor/${size}x${size}/apps/${name}.png)
  endforeach()
endforeach()
add_custom_command(
  OUTPUT ${_kalvex_icons}
  COMMAND kalvex_icons ${_kalvex_out}/icons ${KALVEX_ICON_SIZES}
  DEPENDS kalvex_icons
  COMMENT "Drawing the application icons"
  VERBATIM)
install(DIRECTORY ${_kalvex_out}/icons/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)

# Manual pages: one template for the three monitors, the drum's, the
# recorder's and the simulator's own.
set(_kalvex_summary_kalvex_spectrum "monitor for the Kalvex digitizer, with spectra")
set(_kalvex_window_kalvex_spectrum
    "shows the time traces of the Kalvex digitizer's three channels and, beside each, the channel's amplitude spectrum.")
set(_kalvex_summary_kalvex_mini "compact monitor for the Kalvex digitizer")
set(_kalvex_window_kalvex_mini
    "shows the time traces of the Kalvex digitizer's three channels in a compact window with short captions.")
set(_kalvex_summary_kalvex_wide "monitor for the Kalvex digitizer, with wide traces")
set(_kalvex_window_kalvex_wide "shows the Kalvex digitizer's three channels as wide time traces.")

set(_kalvex_pages)
foreach(program IN LISTS KALVEX_PROGRAMS)
  set(MAN_PROGRAM ${program})
  string(TOUPPER ${program} MAN_TITLE)
  set(MAN_SUMMARY "${_kalvex_summary_${program}}")
  set(MAN_WINDOW "${_kalvex_window_${program}}")
  set(MAN_SEE_ALSO)
  foreach(other IN LISTS KALVEX_PROGRAMS ITEMS kalvex_drum kalvex_record kalvex_sim)
    if(NOT other STREQUAL program)
      string(APPEND MAN_SEE_ALSO ".BR ${other} (1),\n")
    endif()
  endforeach()
  string(REGEX REPLACE ",\n$" "" MAN_SEE_ALSO "${MAN_SEE_ALSO}")
  configure_file(${_kalvex_in}/man/kalvex.1.in ${_kalvex_out}/man/${program}.1 @ONLY)
  list(APPEND _kalvex_pages ${program})
endforeach()
foreach(tool kalvex_drum kalvex_sim kalvex_record)
  configure_file(${_kalvex_in}/man/${tool}.1.in ${_kalvex_out}/man/${tool}.1 @ONLY)
  list(APPEND _kalvex_pages ${tool})
endforeach()

set(_kalvex_man)
foreach(page IN LISTS _kalvex_pages)
  set(_page ${_kalvex_out}/man/${page}.1)
  # -n: no name or time stamp, so the package is the same from build to build.
  add_custom_command(
    OUTPUT ${_page}.gz
    COMMAND gzip -9nkf ${_page}
    DEPENDS ${_page}
    VERBATIM)
  list(APPEND _kalvex_man ${_page}.gz)
endforeach()
install(FILES ${_kalvex_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Debian keeps a native package's changelog beside its copyright.
set(_kalvex_changelog ${_kalvex_out}/changelog)
configure_file(${_kalvex_in}/changelog ${_kalvex_changelog} COPYONLY)
add_custom_command(
  OUTPUT ${_kalvex_changelog}.gz
  COMMAND gzip -9nkf ${_kalvex_changelog}
  DEPENDS ${_kalvex_changelog}
  VERBATIM)
install(FILES ${_kalvex_changelog}.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The recorder as a service: a template unit, one instance a device, and its
# options file, a conffile of the package. systemd looks for units in its
# own folder whatever the prefix, so the unit names the programs' folder as
# installed (the prefix is known only at install time: /usr for the package).
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_get_variable(KALVEX_SYSTEMD_UNIT_DIR systemd systemdsystemunitdir)
endif()
if(NOT KALVEX_SYSTEMD_UNIT_DIR)
  set(KALVEX_SYSTEMD_UNIT_DIR /lib/systemd/system)
endif()
set(KALVEX_SYSTEMD_UNIT_DIR ${KALVEX_SYSTEMD_UNIT_DIR} CACHE PATH "systemd system unit folder")
install(CODE "
  set(KALVEX_UNIT_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  configure_file(\"${_kalvex_in}/systemd/kalvex-record@.service.in\"
                 \"${_kalvex_out}/systemd/kalvex-record@.service\" @ONLY)
  file(INSTALL \"${_kalvex_out}/systemd/kalvex-record@.service\"
       DESTINATION \"${KALVEX_SYSTEMD_UNIT_DIR}\")
")
install(FILES ${_kalvex_in}/systemd/kalvex-record.default
        DESTINATION /etc/default RENAME kalvex-record)

add_custom_target(kalvex_install_files ALL
  DEPENDS ${_kalvex_icons} ${_kalvex_man} ${_kalvex_changelog}.gz)

# ---- the Debian package ---------------------------------------------------------

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kalvex)
set(CPACK_PACKAGE_VENDOR "Kalvex")
set(CPACK_PACKAGE_CONTACT "Kalvex developers <kalvex@kalvex.example>")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://www.kalvex.example/")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "monitor for the Kalvex three-channel digitizer")
set(CPACK_PACKAGE_DESCRIPTION
    "The Kalvex digitizer streams three channels of 24-bit samples over a serial
line at 115200 baud. The monitor finds its frames and shows the digitizer's
clock, the frame count, the sample rate and the bytes waiting, and draws the
selected channels as scrolling traces.

The package holds three programs with a menu entry each: kalvex_spectrum
(time traces and each channel's amplitude spectrum), kalvex_mini (a compact
window) and kalvex_wide (wide time traces); the drum kalvex_drum, a day
of one recorded channel as rows of minutes, from the archive and live over
SeedLink, also as pictures made without a display; the recorder kalvex_record,
which keeps every sample as miniSEED in an SDS archive, with no window, also
as the systemd service kalvex-record@DEVICE; and
the digitizer simulator kalvex_sim, which stands in for the hardware on a
pseudo-terminal.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# Libraries come from dpkg-shlibdeps; the window tables are laid out for
# Arial's metrics, which Liberation Sans has and no shared library asks for.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-liberation")
# The options file is the operator's: kept on upgrade and remove, gone on purge.
# The scripts stop the service's instances before the program goes.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${_kalvex_in}/debian/conffiles ${_kalvex_in}/debian/prerm ${_kalvex_in}/debian/postinst
    ${_kalvex_in}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
