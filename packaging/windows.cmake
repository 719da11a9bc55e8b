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

add_custom_command(TARGET tampilon POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${KALMERO_RUNTIME_DLLS} $<TARGET_FILE_DIR:tampilon>
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${TAMPILON_ROOT}/static $<TARGET_FILE_DIR:tampilon>/static
  VERBATIM)
