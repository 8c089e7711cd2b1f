# Desktop integration, system files and the Debian package.
#
# Install layout, relative to the prefix so that /usr (the .deb) and /usr/local both work:
#   bin/kestrovane                               (installed by src/app)
#   lib/kestrovane/kestrovane-tray.so            (the tray interface, src/gui; only with KESTROVANE_GUI)
#   share/applications/kestrovane.desktop
#   share/icons/hicolor/scalable/apps/kestrovane.svg
#   lib/systemd/user/kestrovane.service
#   lib/udev/rules.d/60-kestrovane-i2c.rules
#   lib/modules-load.d/kestrovane.conf
#   share/man/man1/kestrovane.1.gz, kestrovane-remote.1.gz
#   share/bash-completion/completions/kestrovane, kestrovane-remote
#   share/doc/kestrovane/copyright, changelog.gz (and the same under doc/kestrovane-tray)
#   share/kestrovane/translations/kestrovane_en.qm (src/gui; only with KESTROVANE_GUI)
#
# Two packages: "kestrovane" (component helper: the program, kestrovane-remote and the system
# files; runs headless without Qt) and, with KESTROVANE_GUI, "kestrovane-tray" (component tray: the
# tray module, its translation, the menu entry and icon, and Qt's platform plug-ins).
# systemd, udev and systemd-modules-load read lib/... under both /usr and /usr/local. These are
# spelled "lib", not CMAKE_INSTALL_LIBDIR, which is the multiarch library directory on Debian.
include(GNUInstallDirs)

set(KV_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})

# Without the tray interface the helper answers pairing requests on its terminal, so a menu entry
# that started it without one would leave nobody to approve a phone.
if(KESTROVANE_GUI)
  set(KV_DESKTOP_EXEC "kestrovane")
  set(KV_DESKTOP_TERMINAL "false")
else()
  set(KV_DESKTOP_EXEC "kestrovane --headless")
  set(KV_DESKTOP_TERMINAL "true")
endif()
configure_file(${KV_PACKAGING_DIR}/kestrovane.desktop.in ${CMAKE_BINARY_DIR}/packaging/kestrovane.desktop @ONLY)

# The menu entry starts the tray, so it comes with the tray's package; a build without the tray
# keeps its terminal entry with the helper.
if(KESTROVANE_GUI)
  set(KV_DESKTOP_COMPONENT tray)
else()
  set(KV_DESKTOP_COMPONENT helper)
endif()
install(FILES ${CMAKE_BINARY_DIR}/packaging/kestrovane.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
        COMPONENT ${KV_DESKTOP_COMPONENT})
install(FILES ${KV_PACKAGING_DIR}/kestrovane.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        COMPONENT ${KV_DESKTOP_COMPONENT})

# Manual pages (roff sources in packaging/man, the version filled in) and the Debian changelog,
# compressed as Debian wants them: gzip -9n, so the result does not depend on the build's time.
find_program(KV_GZIP gzip REQUIRED)
set(kv_gz_files)
foreach(page kestrovane kestrovane-remote kestrovane-ctl)
  configure_file(${KV_PACKAGING_DIR}/man/${page}.1 ${CMAKE_BINARY_DIR}/packaging/man/${page}.1 @ONLY)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/man/${page}.1.gz
                     COMMAND ${KV_GZIP} -9nkf ${CMAKE_BINARY_DIR}/packaging/man/${page}.1
                     DEPENDS ${CMAKE_BINARY_DIR}/packaging/man/${page}.1 VERBATIM)
  list(APPEND kv_gz_files ${CMAKE_BINARY_DIR}/packaging/man/${page}.1.gz)
endforeach()
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
                   COMMAND ${KV_GZIP} -9nc ${KV_PACKAGING_DIR}/debian/changelog > ${CMAKE_BINARY_DIR}/packaging/changelog.gz
                   DEPENDS ${KV_PACKAGING_DIR}/debian/changelog)
list(APPEND kv_gz_files ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_target(kestrovane-docs ALL DEPENDS ${kv_gz_files})
install(FILES ${CMAKE_BINARY_DIR}/packaging/man/kestrovane.1.gz ${CMAKE_BINARY_DIR}/packaging/man/kestrovane-remote.1.gz
              ${CMAKE_BINARY_DIR}/packaging/man/kestrovane-ctl.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${KV_PACKAGING_DIR}/completion/kestrovane ${KV_PACKAGING_DIR}/completion/kestrovane-remote
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${KV_PACKAGING_DIR}/debian/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kestrovane)
if(KESTROVANE_GUI)
  install(FILES ${KV_PACKAGING_DIR}/debian/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kestrovane-tray COMPONENT tray)
endif()
install(FILES ${KV_PACKAGING_DIR}/60-kestrovane-i2c.rules DESTINATION lib/udev/rules.d)
install(FILES ${KV_PACKAGING_DIR}/kestrovane-modules.conf DESTINATION lib/modules-load.d RENAME kestrovane.conf)

# The unit needs the absolute path of the installed binary, and the prefix is only final at install
# time (`cmake --install --prefix`, CPack's /usr), so the unit is written then. DESTDIR is applied
# by file(INSTALL) and stays out of the path inside the unit.
install(CODE "
  if(IS_ABSOLUTE \"${CMAKE_INSTALL_BINDIR}\")
    set(KV_EXEC \"${CMAKE_INSTALL_BINDIR}/kestrovane\")
  else()
    set(KV_EXEC \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/kestrovane\")
  endif()
  # One scratch copy per destination, so installs into different places do not share a file.
  string(MD5 kv_where \"\$ENV{DESTDIR}|\${CMAKE_INSTALL_PREFIX}\")
  set(kv_unit \"${CMAKE_BINARY_DIR}/packaging/unit-\${kv_where}/kestrovane.service\")
  configure_file(\"${KV_PACKAGING_DIR}/kestrovane.service.in\" \"\${kv_unit}\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/user\" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES \"\${kv_unit}\")
")

# Debian package: `cpack -G DEB` in the build directory.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrovane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Kestrovane developers")
set(CPACK_PACKAGE_CONTACT "Kestrovane developers <dev@kestrovane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "phone remote for external monitors over DDC/CI")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Kestrovane developers <dev@kestrovane.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# CPack puts the summary above this as the synopsis line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Kestrovane lets a paired phone change the brightness, contrast, input
source, volume and other settings of the computer's external monitors
over DDC/CI, set the computer's output volume, put the displays to sleep,
wake them and keep them awake. It listens on the local network,
advertises itself by DNS-SD, pairs each phone once after a six-digit
code comparison and accepts only signed requests from paired phones.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_COMPONENTS_ALL helper)
# The helper: no Qt. It loads libpulse and libsecret at run time rather than linking them (a
# headless machine without a sound server or keyring then maps neither), so dpkg-shlibdeps cannot
# see them; the package still brings them. CPack adds the libraries it finds to this list.
set(CPACK_DEBIAN_HELPER_PACKAGE_NAME kestrovane)
set(CPACK_DEBIAN_HELPER_PACKAGE_DEPENDS "libpulse0, libsecret-1-0")
set(CPACK_DEBIAN_HELPER_PACKAGE_RECOMMENDS avahi-daemon)
set(CPACK_DEBIAN_HELPER_PACKAGE_SUGGESTS kestrovane-tray)
set(CPACK_DEBIAN_HELPER_PACKAGE_CONTROL_EXTRA ${KV_PACKAGING_DIR}/debian/postinst ${KV_PACKAGING_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# CPack puts the summary above each component's description as its synopsis line.
set(CPACK_COMPONENT_HELPER_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}\n.\nThis package holds the helper, which runs without a desktop (--headless),\nand kestrovane-remote, a command-line phone. The tray icon comes with\nkestrovane-tray.")
if(KESTROVANE_GUI)
  list(APPEND CPACK_COMPONENTS_ALL tray)
  # The tray module links Qt (found by dpkg-shlibdeps); Qt loads its platform plug-in at run time:
  # xcb comes with qt6-qpa-plugins, Wayland's with qt6-wayland.
  set(CPACK_DEBIAN_TRAY_PACKAGE_NAME kestrovane-tray)
  set(CPACK_DEBIAN_TRAY_PACKAGE_DEPENDS "kestrovane (= ${PROJECT_VERSION}), qt6-qpa-plugins, fonts-noto-cjk")
  set(CPACK_DEBIAN_TRAY_PACKAGE_RECOMMENDS qt6-wayland)
  set(CPACK_DEBIAN_TRAY_PACKAGE_SECTION utils)
  set(CPACK_COMPONENT_TRAY_DESCRIPTION "The tray interface of kestrovane: a tray icon whose panel shows the\nmonitors with their brightness, contrast, volume and input controls, the\npaired phones and the keep-awake and login switches, and the window that\napproves a phone's pairing. Qt 6, in Japanese and English.")
endif()
set(CPACK_SOURCE_GENERATOR TXZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/")
include(CPack)

# Installs into temporary prefixes and builds the .deb, checking what lands where.
if(KESTROVANE_TESTS)
  foreach(kv_check install deb)
    add_test(NAME packaging.${kv_check}
             COMMAND bash ${KV_PACKAGING_DIR}/tests/check_packaging.sh ${kv_check} ${CMAKE_BINARY_DIR}
                     ${CMAKE_COMMAND} ${CMAKE_CPACK_COMMAND} ${KV_PACKAGING_DIR}
                     $<TARGET_EXISTS:kestrovane-remote> $<TARGET_EXISTS:kestrovane-tray>)
    set_tests_properties(packaging.${kv_check} PROPERTIES LABELS "packaging" TIMEOUT 300 RESOURCE_LOCK kv_install_tree)
  endforeach()
endif()
