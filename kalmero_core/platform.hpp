// The few facts and calls that differ between operating systems. Everything above this seam
// asks `system()` instead of testing the build platform, so that the macOS and Windows rules
// run (and are tested) on any machine; tests choose the system with `testing::set_system`
// (platform/testing.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kalmero_core::platform {

enum class System { macos, windows, other };

// The system whose rules apply: the real one unless a test chose another.
System system();
// The platform identifier the interface is told: "darwin", "win32" or "linux".
std::string platform_id();
// True when the program runs as the package built for users, not from its source tree: from
// an installed tree (see `installed_files_dir`), wherever that tree was unpacked.
bool packaged();
// The folder of the program's own files in an installed tree: the program file lies in a
// folder `bin`, and its files in `share/{program file name}` beside that folder. Absent when
// the program runs from its build folder.
std::optional<std::filesystem::path> installed_files_dir();

// The account's login name from the system's account database for the effective user (the
// login variables only where the system has none); absent when none can be had.
std::optional<std::string> login_name();
// The user's home folder: the folder "~" stands for.
std::filesystem::path home_dir();
// The folder of the running program file.
std::filesystem::path program_dir();

// Value of an environment variable; absent when unset (an empty value is a value).
std::optional<std::string> getenv(const std::string& name);
void setenv(const std::string& name, const std::string& value);
void unsetenv(const std::string& name);

// Starts a program without waiting for it; false when it could not be started.
bool spawn_detached(const std::vector<std::string>& argv);
// Runs a program, waits for it and returns its standard output; absent when it failed to run.
std::optional<std::string> run_and_read(const std::vector<std::string>& argv);
// Opens an address in the system's default browser; false when no opener could be started.
bool open_in_browser(const std::string& url);
// Windows' MessageBoxW: the button the user pressed (6 = Yes); 0 where there is no such call.
int message_box(const std::string& text, const std::string& caption, unsigned style);
// Ends the box that message_box shows on another thread as if its "No" were chosen (an end of
// the program asked for elsewhere); nothing where there is no such box.
void end_message_box();

// Copies a file's content over `to`, which may exist (on Windows CopyFileW: the C++ library
// there takes every two files of one drive for the same file and refuses).
bool copy_file_over(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec);

// Whose program is at the other end of a TCP connection over loopback, from the client's
// address and port and the server's: this account's, another account's (root or Administrator
// are another account unless this program runs as them), or cannot tell (a system without such
// a look-up, a connection already gone).
enum class PeerOwner { this_account, other_account, unknown };
PeerOwner loopback_peer_owner(const std::string& client, int client_port, const std::string& server, int server_port);

// Gives memory the program has freed back to the system where the allocator keeps it (glibc's
// malloc_trim); nothing elsewhere.
void return_free_memory();

// Names the calling thread (at most 15 bytes; seen in debuggers and process lists).
void nazwij_watek(const char* nazwa);

// Files that survive a power cut. A file the program makes for the user counts only once it
// is durable: written under a work name, synced, renamed into place and its folder synced
// (fsync on POSIX systems; FlushFileBuffers and MoveFileExW with MOVEFILE_WRITE_THROUGH on
// Windows). A cut at any moment then leaves the old file or the new one, whole, never a part.
//
// Syncs the open file `fd` to the disk; false with errno when the system refuses.
bool utrwal(int fd);
// Syncs a file or a folder (its names: files made, renamed or removed in it) to the disk;
// false with `ec` when it cannot be done. On Windows a folder needs nothing: its renames were
// written through.
bool utrwal(const std::filesystem::path& p, std::error_code& ec);
// Puts the file `roboczy`, written whole, in place as `cel` (replacing what is there): syncs
// it (unless `utrwalony`, when its writer has synced it), renames it and syncs the folder of
// `cel`. A failure before the rename removes `roboczy` and leaves `cel` as it was; when only
// the folder's sync fails, the new file is in place but not known to be on the disk. Either
// way false comes with `ec`, and the caller answers for nothing.
bool przenies_trwale(const std::filesystem::path& roboczy, const std::filesystem::path& cel, std::error_code& ec,
                     bool utrwalony = false);
// Writes `tresc` as the file `cel` durably: to a work file beside it (a name beginning with a
// dot, readable by the account alone), then `przenies_trwale`. On failure nothing is left of
// the work file and false comes with `ec` (`cel` as `przenies_trwale` leaves it).
bool zapisz_trwale(const std::filesystem::path& cel, std::string_view tresc, std::error_code& ec);
// Removes from `folder` the work files `zapisz_trwale` leaves when the process ends between
// the write and the rename (a power cut, a kill), those last modified before `sprzed`: at a
// start, the ones of a run that was cut off, never one being written now. Returns how many
// were removed; never fails.
int usun_resztki_zapisu(const std::filesystem::path& folder,
                        std::filesystem::file_time_type sprzed = std::filesystem::file_time_type::max());

// Creates `dir` (its missing parents as usual) readable by the account alone (0700 on POSIX
// systems); a folder that exists is left as it is. OS failures throw
// std::filesystem::filesystem_error.
void folder_prywatny(const std::filesystem::path& dir);
// Creates `p` as an empty file readable by the account alone (0600) when nothing is there; true
// when it was created, false when an entry of that name exists. Other OS failures throw.
bool plik_prywatny(const std::filesystem::path& p);

// True when the entry `p` itself (a link not followed) belongs to this account; always true on
// Windows, where the profile's folders are the account's.
bool nalezy_do_konta(const std::filesystem::path& p);

// Local time formatted with strftime's `fmt` ("%Y%m%d-%H%M%S" for file names).
std::string czas_lokalny(const char* fmt, std::time_t t = std::time(nullptr));
// The current local time as "2024-05-01T14:03:09".
std::string now();

// A failure of the disk or the folder rather than of the data, as the advice knows it: ENOSPC
// for a full disk or quota, EACCES for no right to write (a read-only disk included); absent for
// any other errno.
std::optional<int> odmowa_dysku(int numer);

// True when the open descriptor `fd` and the file at `path` are one file (device and inode; on
// Windows volume and file index); false when either cannot be examined.
bool ten_sam_plik(int fd, const std::filesystem::path& path);

// Writes `dane` whole to the descriptor `fd` (the standard output or error stream) by system
// calls of its own, no stdio buffer; false when the descriptor refuses (the text is lost,
// never the caller's work). Before the write it tells the watch of the streams (see below).
bool wypisz_calosc(int fd, std::string_view dane);
// The watch of the standard streams: called with the size of each write about to reach them
// (the log's rotation while the program runs). One at a time; nullptr removes it.
using StrazWyjscia = void (*)(std::size_t bajty);
void ustaw_straz_wyjscia(StrazWyjscia straz);
// Tells the watch of a write of `bajty` to the streams' file made by other means (a writer
// that opens the file itself).
void zapowiedz_zapis(std::size_t bajty);

// The failure of a C runtime call that has just failed, from the errno it left (`numer`, read
// at once after the call; 0 counts as EIO): on Windows the system error code the runtime kept
// for that failure, in the system category, where the error layer reads it (a file held open
// by another program has advice of its own); else `numer` in the generic category.
std::error_code call_error(int numer);

// Writes `bytes` as the whole content of `path` (made, or emptied first), every write and the
// close checked. A failure throws std::filesystem::filesystem_error with the system's code
// (`call_error`); the file may then hold a part of `bytes`.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// The IPv4 addresses of this computer's network interfaces that are up, loopback left out.
std::vector<std::string> network_addresses();

// Random bytes from the system (OpenSSL; BCrypt on Windows); false when none could be had.
bool random_bytes(unsigned char* out, std::size_t n);
// `bajty` random bytes as lowercase hexadecimal digits (work-file names, identifiers, error
// marks, keys): from `random_bytes`, or std::random_device when the system gives none.
std::string losowe_hex(std::size_t bajty);
// SHA-256 of a text (OpenSSL; BCrypt on Windows).
std::array<unsigned char, 32> sha256(std::string_view text);

#ifdef _WIN32
// UTF-8 inside, UTF-16 at the Windows calls.
std::wstring wide(std::string_view utf8);
std::string utf8(std::wstring_view wide);
#endif

}  // namespace kalmero_core::platform
