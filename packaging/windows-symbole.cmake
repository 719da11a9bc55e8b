# What ships is stripped (debug sections and symbol table); the debug information stays
# beside the build, in debug/, linked from each file by its name (gnu_debuglink). Called in
# the folder that makes the target (a POST_BUILD command must be added there).
include_guard(GLOBAL)
function(windows_bez_symboli cel)
  add_custom_command(TARGET ${cel} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/debug
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${cel}> ${CMAKE_BINARY_DIR}/debug/$<TARGET_FILE_NAME:${cel}>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=${CMAKE_BINARY_DIR}/debug/$<TARGET_FILE_NAME:${cel}>.debug
            $<TARGET_FILE:${cel}>
    VERBATIM)
endfunction()
