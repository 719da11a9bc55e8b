# Cross-building for 64-bit Windows with Debian's mingw-w64 (the POSIX thread model, for
# std::thread). Libraries come from the folder scripts/windows-deps fills
# (KALMERO_WINDOWS_DEPS; by default build/windows-deps of this checkout).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT KALMERO_WINDOWS_DEPS)
  if(DEFINED ENV{KALMERO_WINDOWS_DEPS})
    set(KALMERO_WINDOWS_DEPS $ENV{KALMERO_WINDOWS_DEPS})
  else()
    get_filename_component(KALMERO_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build/windows-deps" ABSOLUTE)
  endif()
endif()
set(KALMERO_WINDOWS_DEPS ${KALMERO_WINDOWS_DEPS} CACHE PATH "Windows libraries built by scripts/windows-deps")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KALMERO_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${KALMERO_WINDOWS_DEPS}/prefix)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees only the libraries built for Windows.
set(ENV{PKG_CONFIG_LIBDIR} ${KALMERO_WINDOWS_DEPS}/prefix/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Windows 10 API (SO_EXCLUSIVEADDRUSE, BCrypt, the wide-character calls).
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)
# Boost.Asio takes POSIX threads on mingw-w64 only where <unistd.h> came before it, so sources
# would disagree on its thread type (an io_context made by one and destroyed by another then
# waits forever): the choice is made once, for every source.
add_compile_definitions(BOOST_ASIO_HAS_PTHREADS=1)

# Test programs run under Wine in a prefix of their own (scripts/wine-run).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
