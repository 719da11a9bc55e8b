# The Windows program: tampilon.exe (windowed, no console) with everything it needs in its own
# folder, so that the folder can be copied anywhere and run: kalmero_core.dll, the compiler's
# runtime DLLs and the interface files in static/.
set_target_properties(tampilon PROPERTIES WIN32_EXECUTABLE ON)

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++-6.dll
                OUTPUT_VARIABLE _libstdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libgcc_s_seh-1.dll
                OUTPUT_VARIABLE _libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)
find_file(_winpthread libwinpthread-1.dll PATHS /usr/x86_64-w64-mingw32/lib NO_DEFAULT_PATH REQUIRED)
set(KALMERO_RUNTIME_DLLS ${_libstdcxx} ${_libgcc} ${_winpthread})

set(_runtime_w_folderze ${KALMERO_RUNTIME_DLLS})
list(TRANSFORM _runtime_w_folderze REPLACE ".*/" "${CMAKE_BINARY_DIR}/")
# The runtime DLLs ship stripped too (Debian's libstdc++-6.dll carries 20 MB of debug sections).
add_custom_command(TARGET tampilon POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${KALMERO_RUNTIME_DLLS} $<TARGET_FILE_DIR:tampilon>
  COMMAND ${CMAKE_STRIP} --strip-all ${_runtime_w_folderze}
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${TAMPILON_ROOT}/static $<TARGET_FILE_DIR:tampilon>/static
  VERBATIM)

# A proper executable: the icon (made from the Linux package's icons by icotool, the 256-pixel
# one kept as PNG), the version information from TAMPILON_VERSION and the manifest (UTF-8 code
# page, per-monitor DPI awareness, common controls 6, Windows 10 and 11), compiled by windres.
enable_language(RC)
find_program(ICOTOOL icotool REQUIRED)
set(_ikony ${CMAKE_SOURCE_DIR}/packaging/ikony)
set(TAMPILON_ICO ${CMAKE_BINARY_DIR}/zasoby/tampilon.ico)
add_custom_command(OUTPUT ${TAMPILON_ICO}
  COMMAND ${ICOTOOL} -c -o ${TAMPILON_ICO} ${_ikony}/16.png ${_ikony}/24.png ${_ikony}/32.png ${_ikony}/48.png
          ${_ikony}/64.png ${_ikony}/128.png --raw=${_ikony}/256.png
  DEPENDS ${_ikony}/16.png ${_ikony}/24.png ${_ikony}/32.png ${_ikony}/48.png ${_ikony}/64.png ${_ikony}/128.png
          ${_ikony}/256.png
  VERBATIM)
string(REPLACE "." ";" _czesci ${TAMPILON_VERSION})
list(APPEND _czesci 0 0 0)
list(SUBLIST _czesci 0 4 _czesci)
list(JOIN _czesci "," TAMPILON_VERSION_RC)
list(JOIN _czesci "." TAMPILON_VERSION_WIN)
set(TAMPILON_MANIFEST ${CMAKE_BINARY_DIR}/zasoby/tampilon.manifest)
configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/tampilon.manifest ${TAMPILON_MANIFEST} @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/tampilon.rc.in ${CMAKE_BINARY_DIR}/zasoby/tampilon.rc @ONLY)
target_sources(tampilon PRIVATE ${CMAKE_BINARY_DIR}/zasoby/tampilon.rc)
set_source_files_properties(${CMAKE_BINARY_DIR}/zasoby/tampilon.rc PROPERTIES
  OBJECT_DEPENDS "${TAMPILON_ICO};${TAMPILON_MANIFEST}")

# What ships is stripped, its debug information in debug/ (kalmero_core.dll in its own folder).
include(${CMAKE_CURRENT_LIST_DIR}/windows-symbole.cmake)
windows_bez_symboli(tampilon)

# The installer (`make windows-installer`, makensis of Debian's nsis):
# Tampilon-<version>-setup.exe in this folder, holding the program's files named in
# packaging/windows/tampilon.nsi and nothing else of the folder.
find_program(MAKENSIS makensis REQUIRED)
set(TAMPILON_NSI ${CMAKE_SOURCE_DIR}/packaging/windows/tampilon.nsi)
set(TAMPILON_INSTALATOR ${CMAKE_BINARY_DIR}/Tampilon-${TAMPILON_VERSION}-setup.exe)
file(GLOB_RECURSE _interfejs CONFIGURE_DEPENDS ${TAMPILON_ROOT}/static/*)
# The interface files are copied afresh: the folder's copy is made only when tampilon is linked.
add_custom_command(OUTPUT ${TAMPILON_INSTALATOR}
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${TAMPILON_ROOT}/static ${CMAKE_BINARY_DIR}/static
  COMMAND ${MAKENSIS} -V2 -DVERSION=${TAMPILON_VERSION} -DFOLDER=${CMAKE_BINARY_DIR} -DIKONA=${TAMPILON_ICO}
          -DWYNIK=${TAMPILON_INSTALATOR} ${TAMPILON_NSI}
  DEPENDS tampilon kalmero_core ${TAMPILON_NSI} ${TAMPILON_ICO} ${_interfejs}
  VERBATIM)
add_custom_target(windows-installer DEPENDS ${TAMPILON_INSTALATOR})
