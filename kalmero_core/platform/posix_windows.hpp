// The few POSIX file calls the library makes, on Windows: descriptors from the C runtime, wide
// paths (a std::filesystem::path hands out wchar_t there), no inheritance by child processes,
// appends that stay whole lines when several threads write (FILE_APPEND_DATA), and advisory
// whole-file locks (LockFileEx).
// The Windows build includes this header in every source (cmake/windows-x86_64.cmake); web/
// calls them, the rest of the library goes through platform/ (plik.hpp, blokada.hpp).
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
#define LOCK_SH 1
#define LOCK_EX 2
#define LOCK_NB 4
#define LOCK_UN 8

#ifdef __cplusplus
// open() of a wide path; O_APPEND opens the file for appends only, so that each write lands
// whole at its end.
int open(const wchar_t* path, int flags, int mode = 0);
// Only F_GETFD: -1 when the descriptor is not open.
int fcntl(int fd, int cmd);
// flock() over the whole file; a lock held by the descriptor is replaced, as flock converts it.
// EWOULDBLOCK when LOCK_NB finds the file locked elsewhere.
int flock(int fd, int operation);
#endif
#endif
