# The installed tree and its packages, Debian's (`make package`) and an RPM (`make package-rpm`),
# both made by CPack from one configuration.
#
#   bin/tampilon                          the program
#   lib/<multiarch>/tampilon/             kalmero_core and the window module, a private folder
#                                         that the program finds through its RUNPATH ($ORIGIN)
#   share/tampilon/static/                the interface files; the program finds them from its
#                                         own place (platform::installed_files_dir), which is
#                                         also how it knows that it runs as the packaged build
#   share/applications, metainfo, icons/hicolor, man/man1 (English), man/pl/man1 (Polish),
#   doc/tampilon, lintian/overrides (the .deb only)
#
# Every path is relative to the program, so the tree works wherever it is unpacked. The package
# is made from the build the tests use: nothing is compiled for it.

# Installing (and CPack) takes what is built and builds nothing: `make package` builds the
# program first, and the package test runs after the build.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

include(GNUInstallDirs)

# The private folder under the multiarch folder, where Debian keeps a package's own libraries
# (and where no ldconfig run is needed).
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(TAMPILON_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE}/tampilon)
else()
  set(TAMPILON_LIBDIR lib/tampilon)
endif()
set(TAMPILON_DATADIR ${CMAKE_INSTALL_DATADIR}/tampilon)
set(TAMPILON_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/tampilon)
set(PAKIET_ZRODLA ${CMAKE_SOURCE_DIR}/packaging)
set(PAKIET_PLIKI ${CMAKE_BINARY_DIR}/pakiet)

file(RELATIVE_PATH _biblioteki_z_programu ${CMAKE_INSTALL_FULL_BINDIR}
     ${CMAKE_INSTALL_PREFIX}/${TAMPILON_LIBDIR})
set_target_properties(tampilon PROPERTIES INSTALL_RPATH "$ORIGIN/${_biblioteki_z_programu}")
set_target_properties(kalmero_okno_gtk PROPERTIES INSTALL_RPATH "$ORIGIN")

# Debian's hardening flags for what is shipped (`dpkg-buildflags` with
# DEB_BUILD_MAINT_OPTIONS=hardening=+all): the stack protector, fortified C library calls (they
# need optimisation, so not in a Debug build), format checks, a position-independent program and
# full RELRO (-z now: every symbol bound at start, then read-only). The test programs keep their
# flags, and with them their compile cache; the sanitizer and fuzz presets turn this off.
set(_wysylane kalmero_core kalmero_okno_gtk tampilon)
if(KALMERO_HARDENING)
  foreach(cel ${KALMERO_MODULY} kalmero_okno_gtk tampilon tampilon_app)
    target_compile_options(${cel} PRIVATE -fstack-protector-strong -Wformat -Werror=format-security)
    target_compile_definitions(${cel} PRIVATE $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
  endforeach()
  foreach(cel ${_wysylane})
    target_link_options(${cel} PRIVATE -Wl,-z,relro -Wl,-z,now)
  endforeach()
  target_link_options(tampilon PRIVATE -pie)
endif()

# Shared objects are read, not run: 0644, as Debian wants them.
set(_bez_wykonywania OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(TARGETS tampilon RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS kalmero_core kalmero_okno_gtk
        LIBRARY DESTINATION ${TAMPILON_LIBDIR} NAMELINK_SKIP PERMISSIONS ${_bez_wykonywania})
install(DIRECTORY ${TAMPILON_ROOT}/static DESTINATION ${TAMPILON_DATADIR})
# A stripped install (CPACK_STRIP_FILES) strips as dh_strip does: the compiler's .comment and the
# .note section go too.
install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  foreach(f ${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:tampilon> ${TAMPILON_LIBDIR}/$<TARGET_FILE_NAME:kalmero_core>
            ${TAMPILON_LIBDIR}/$<TARGET_FILE_NAME:kalmero_okno_gtk>)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${f}\" COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
endif()")

# Menu entry, AppStream metadata, icons.
install(FILES ${PAKIET_ZRODLA}/tampilon.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
configure_file(${PAKIET_ZRODLA}/pl.kalmero.tampilon.metainfo.xml.in ${PAKIET_PLIKI}/pl.kalmero.tampilon.metainfo.xml
               @ONLY)
install(FILES ${PAKIET_PLIKI}/pl.kalmero.tampilon.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
foreach(rozmiar 16 24 32 48 64 128 256)
  install(FILES ${PAKIET_ZRODLA}/ikony/${rozmiar}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${rozmiar}x${rozmiar}/apps RENAME tampilon.png)
endforeach()

# Manual pages (English, and Polish under pl/) and change log, compressed as Debian wants them
# (gzip -9n: no name, no time, so the same text gives the same bytes). Done while configuring:
# they are tiny.
foreach(plik tampilon.1 tampilon.pl.1 changelog)
  configure_file(${PAKIET_ZRODLA}/${plik}.in ${PAKIET_PLIKI}/${plik} @ONLY)
  execute_process(COMMAND gzip -9nc INPUT_FILE ${PAKIET_PLIKI}/${plik} OUTPUT_FILE ${PAKIET_PLIKI}/${plik}.gz
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
install(FILES ${PAKIET_PLIKI}/tampilon.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PAKIET_PLIKI}/tampilon.pl.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/pl/man1 RENAME tampilon.1.gz)
install(FILES ${PAKIET_ZRODLA}/copyright ${PAKIET_PLIKI}/changelog.gz DESTINATION ${TAMPILON_DOCDIR})
# Lintian's remarks that do not hold here, each with its reason (left out of the RPM below).
install(FILES ${PAKIET_ZRODLA}/tampilon.lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME tampilon)

set(CPACK_GENERATOR DEB RPM)
set(CPACK_PACKAGE_NAME tampilon)
set(CPACK_PACKAGE_VERSION ${TAMPILON_VERSION})
set(CPACK_PACKAGE_VENDOR Kalmero)
set(CPACK_PACKAGE_CONTACT "Kalmero <pomoc@kalmero.pl>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "lokalne narzędzie Kalmero dla drukarni")
set(CPACK_PACKAGE_DESCRIPTION
    "Tampilon uruchamia na tym komputerze lokalny serwer z interfejsem narzędzia\n\
i pokazuje go w oknie programu (GTK i WebKitGTK), a gdy okna nie da\n\
się otworzyć, w przeglądarce systemowej. Dane są w bazie SQLite w profilu\n\
użytkownika; uszkodzona baza jest przy starcie naprawiana z najnowszej dobrej\n\
kopii zapasowej.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Dependencies come from the binaries themselves (dpkg-shlibdeps), so they follow the libraries
# the build really links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
# xdg-open opens the browser fallback and reveals folders.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS xdg-utils)

# The RPM: its dependencies likewise read from the binaries (rpmbuild's ELF scan, sonames with
# symbol versions). The library in the private folder is the package's own business: it is not
# offered to other packages, nor asked of them.
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_SUMMARY "Lokalne narzędzie Kalmero dla drukarni")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_PACKAGE_LICENSE LicenseRef-proprietary)
set(CPACK_RPM_PACKAGE_GROUP Applications/Productivity)
set(CPACK_RPM_COMPRESSION_TYPE xz)
set(CPACK_RPM_PACKAGE_AUTOREQ ON)
set(CPACK_RPM_PACKAGE_AUTOPROV ON)
# No /usr/lib/.build-id links: there is no debug package for them to lead to, and the tree stays
# the .deb's. Two tags that CPack does not write itself: the packager, and xdg-utils as a weak
# dependency (CPack 3.25 drops its own weak-dependency tags: its check of rpmbuild runs an
# undefined command).
set(CPACK_RPM_SPEC_MORE_DEFINE "%global __provides_exclude_from ^/usr/${TAMPILON_LIBDIR}/.*$
%global __requires_exclude ^libkalmero_core[.]so.*$
%global _build_id_links none
Packager: ${CPACK_PACKAGE_CONTACT}
Recommends: xdg-utils")
configure_file(${PAKIET_ZRODLA}/changelog.rpm.in ${PAKIET_PLIKI}/changelog.rpm @ONLY)
set(CPACK_RPM_CHANGELOG_FILE ${PAKIET_PLIKI}/changelog.rpm)
# Folders of the system and of other packages are not the package's own.
cmake_path(GET TAMPILON_LIBDIR PARENT_PATH _biblioteki_systemu)
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/${_biblioteki_systemu} /usr/share/applications /usr/share/metainfo /usr/share/icons /usr/share/man
    /usr/share/lintian /usr/share/lintian/overrides)
foreach(rozmiar 16 24 32 48 64 128 256)
  list(APPEND CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/icons/hicolor/${rozmiar}x${rozmiar}
       /usr/share/icons/hicolor/${rozmiar}x${rozmiar}/apps)
endforeach()
list(APPEND CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/icons/hicolor /usr/share/man/man1
     /usr/share/man/pl /usr/share/man/pl/man1)
set(CPACK_RPM_USER_FILELIST "%exclude /usr/share/lintian/overrides/tampilon")

set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
