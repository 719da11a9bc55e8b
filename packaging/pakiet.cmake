# The installed tree and its Debian package (`make package`, CPack).
#
#   bin/tampilon                          the program
#   lib/<multiarch>/tampilon/             kalmero_core and the window module, a private folder
#                                         that the program finds through its RUNPATH ($ORIGIN)
#   share/tampilon/static/                the interface files; the program finds them from its
#                                         own place (platform::installed_files_dir), which is
#                                         also how it knows that it runs as the packaged build
#   share/applications, metainfo, icons/hicolor, man/man1, doc/tampilon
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

# Shared objects are read, not run: 0644, as Debian wants them.
set(_bez_wykonywania OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(TARGETS tampilon RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS kalmero_core kalmero_okno_gtk
        LIBRARY DESTINATION ${TAMPILON_LIBDIR} NAMELINK_SKIP PERMISSIONS ${_bez_wykonywania})
install(DIRECTORY ${TAMPILON_ROOT}/static DESTINATION ${TAMPILON_DATADIR})

# Menu entry, AppStream metadata, icons.
install(FILES ${PAKIET_ZRODLA}/tampilon.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
configure_file(${PAKIET_ZRODLA}/pl.kalmero.tampilon.metainfo.xml.in ${PAKIET_PLIKI}/pl.kalmero.tampilon.metainfo.xml
               @ONLY)
install(FILES ${PAKIET_PLIKI}/pl.kalmero.tampilon.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
foreach(rozmiar 16 24 32 48 64 128 256)
  install(FILES ${PAKIET_ZRODLA}/ikony/${rozmiar}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${rozmiar}x${rozmiar}/apps RENAME tampilon.png)
endforeach()

# Manual page and change log, compressed as Debian wants them (gzip -9n: no name, no time, so
# the same text gives the same bytes). Done while configuring: both are tiny.
foreach(plik tampilon.1 changelog)
  configure_file(${PAKIET_ZRODLA}/${plik}.in ${PAKIET_PLIKI}/${plik} @ONLY)
  execute_process(COMMAND gzip -9nc INPUT_FILE ${PAKIET_PLIKI}/${plik} OUTPUT_FILE ${PAKIET_PLIKI}/${plik}.gz
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
install(FILES ${PAKIET_PLIKI}/tampilon.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PAKIET_ZRODLA}/copyright ${PAKIET_PLIKI}/changelog.gz DESTINATION ${TAMPILON_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tampilon)
set(CPACK_PACKAGE_VERSION ${TAMPILON_VERSION})
set(CPACK_PACKAGE_VENDOR Kalmero)
set(CPACK_PACKAGE_CONTACT "Kalmero <pomoc@kalmero.pl>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "lokalne narzędzie Kalmero dla drukarni")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Tampilon uruchamia na tym komputerze lokalny serwer z interfejsem narzędzia\n\
i pokazuje go we własnym oknie programu (GTK i WebKitGTK), a gdy okna nie da\n\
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
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
