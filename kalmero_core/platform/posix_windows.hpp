// The few POSIX file calls the library makes, on Windows: descriptors from the C runtime, wide
// paths (a std::filesystem::path hands out wchar_t there), no inheritance by child processes,
// and appends that stay whole lines when several threads write (FILE_APPEND_DATA).
// The Windows build includes this header in every source (cmake/windows-x86_64.cmake).
#pragma once

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef O_CLOEXEC
#define O_CLOEXEC _O_NOINHERIT
#endif
#ifndef F_GETFD
#define F_GETFD 1
#endif

#ifdef __cplusplus
// open() of a wide path; O_APPEND opens the file for appends only, so that each write lands
// whole at its end.
int open(const wchar_t* path, int flags, int mode = 0);
// Only F_GETFD: -1 when the descriptor is not open.
int fcntl(int fd, int cmd);
#endif
#endif
