// The Windows side of the seam: wide-character calls with UTF-8 inside, the login and profile
// of the account, the shell's open action, MessageBoxW, BCrypt for digests and random bytes.
#ifdef _WIN32

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
#include <bcrypt.h>
#include <shellapi.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <string_view>

#include <cerrno>
#include <cstdlib>

#include "kalmero_core/platform.hpp"
#include "kalmero_core/platform/detail.hpp"
#include "kalmero_core/tekst.hpp"

namespace kalmero_core::platform {

namespace fs = std::filesystem;

std::wstring wide(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string utf8(std::wstring_view s) {
  if (s.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

namespace {
fs::path _program_file() {
  std::wstring bufor(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, bufor.data(), static_cast<DWORD>(bufor.size()));
    if (n == 0) return {};
    if (n < bufor.size()) return fs::path(bufor.substr(0, n));
    bufor.resize(bufor.size() * 2);
  }
}

// The process's own environment, where a variable may be set and empty (the C runtime's copy
// drops empty ones).
std::optional<std::string> _zmienna(const wchar_t* nazwa) {
  const DWORD n = GetEnvironmentVariableW(nazwa, nullptr, 0);
  if (n == 0) return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<std::string>("");
  std::wstring v(n, L'\0');
  v.resize(GetEnvironmentVariableW(nazwa, v.data(), n));
  return utf8(v);
}

// A command line the C runtime of the started program splits back into `argv`.
std::wstring _wiersz_polecenia(const std::vector<std::string>& argv) {
  std::wstring out;
  for (const auto& a : argv) {
    if (!out.empty()) out += L' ';
    const std::wstring w = wide(a);
    if (!w.empty() && w.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
      out += w;
      continue;
    }
    out += L'"';
    size_t ukosniki = 0;
    for (wchar_t c : w) {
      if (c == L'\\') {
        ++ukosniki;
      } else if (c == L'"') {
        out.append(ukosniki * 2 + 1, L'\\');
        ukosniki = 0;
      } else {
        out.append(ukosniki, L'\\');
        ukosniki = 0;
      }
      if (c != L'\\') out += c;
    }
    out.append(ukosniki * 2, L'\\');
    out += L'"';
  }
  return out;
}
}  // namespace

// The program's own folder is an installed tree when its interface files lie beside it.
std::optional<fs::path> installed_files_dir() {
  const fs::path dir = program_dir();
  std::error_code ec;
  if (!fs::is_directory(dir / "static", ec)) return std::nullopt;
  return dir;
}

std::optional<std::string> login_name() {
  // The system's name of the process's user first; the variable only where it gives none.
  wchar_t nazwa[257];
  DWORD n = 257;
  if (GetUserNameW(nazwa, &n) && n > 1) return utf8(std::wstring_view(nazwa, n - 1));
  if (auto v = _zmienna(L"USERNAME"); v && !v->empty()) return v;
  return std::nullopt;
}

std::filesystem::path home_dir() {
  if (auto v = _zmienna(L"USERPROFILE"); v && !v->empty()) return tekst::sciezka(*v);
  const auto dysk = _zmienna(L"HOMEDRIVE"), sciezka = _zmienna(L"HOMEPATH");
  if (dysk && sciezka) return tekst::sciezka(*dysk + *sciezka);
  return fs::path(L"C:\\");
}

std::filesystem::path program_dir() {
  const fs::path exe = _program_file();
  if (exe.empty()) {
    std::error_code ec;
    return fs::current_path(ec);
  }
  return exe.parent_path();
}

std::optional<std::string> getenv(const std::string& name) { return _zmienna(wide(name).c_str()); }

void setenv(const std::string& name, const std::string& value) {
  // The C runtime's copy (read by _wgetenv) and the process's own (inherited by children).
  _wputenv_s(wide(name).c_str(), wide(value).c_str());
  SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str());
}

void unsetenv(const std::string& name) {
  _wputenv_s(wide(name).c_str(), L"");
  SetEnvironmentVariableW(wide(name).c_str(), nullptr);
}

bool copy_file_over(const fs::path& from, const fs::path& to, std::error_code& ec) {
  ec.clear();
  if (CopyFileW(from.c_str(), to.c_str(), FALSE)) return true;
  ec.assign(static_cast<int>(GetLastError()), std::system_category());
  return false;
}

bool utrwal(int fd) { return _commit(fd) == 0; }  // FlushFileBuffers of the descriptor's handle

bool detail::utrwal(const fs::path& p, std::error_code& ec) {
  // A folder's renames were written through (MOVEFILE_WRITE_THROUGH): nothing is left to sync.
  if (fs::is_directory(p, ec)) return true;
  if (ec) return false;
  HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  const bool ok = h != INVALID_HANDLE_VALUE && FlushFileBuffers(h);
  if (!ok) ec.assign(static_cast<int>(GetLastError()), std::system_category());
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  return ok;
}

bool detail::przemianuj(const fs::path& from, const fs::path& to, std::error_code& ec) {
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
  ec.assign(static_cast<int>(GetLastError()), std::system_category());
  return false;
}

void return_free_memory() {}

bool ten_sam_plik(int fd, const fs::path& path) {
  // The C runtime's stat has no inode there: the volume and the file index of both handles.
  BY_HANDLE_FILE_INFORMATION otwarty{}, plik{};
  const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &otwarty)) return false;
  HANDLE p = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (p == INVALID_HANDLE_VALUE) return false;
  const bool jest = GetFileInformationByHandle(p, &plik);
  CloseHandle(p);
  return jest && otwarty.dwVolumeSerialNumber == plik.dwVolumeSerialNumber &&
         otwarty.nFileIndexHigh == plik.nFileIndexHigh && otwarty.nFileIndexLow == plik.nFileIndexLow;
}

std::error_code call_error(int numer) {
  if (numer == 0) numer = EIO;
  // The runtime keeps the system's code of its last failed call in _doserrno; it belongs to
  // this failure when it gives this errno (a file held open or locked elsewhere is EACCES in
  // the runtime, EBUSY in the C++ library's mapping).
  const int kod = static_cast<int>(_doserrno);
  const bool z_kodu =
      kod != 0 && (std::system_category().default_error_condition(kod) == std::error_condition(numer, std::generic_category()) ||
                   (numer == EACCES && (kod == ERROR_SHARING_VIOLATION || kod == ERROR_LOCK_VIOLATION)));
  if (z_kodu) return {kod, std::system_category()};
  return {numer, std::generic_category()};
}

std::vector<std::string> network_addresses() {
  std::vector<std::string> wynik;
  ULONG rozmiar = 16 * 1024;
  std::vector<unsigned char> bufor;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int proba = 0; proba < 3 && rc == ERROR_BUFFER_OVERFLOW; ++proba) {
    bufor.resize(rozmiar);
    rc = GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(bufor.data()), &rozmiar);
  }
  if (rc != NO_ERROR) return wynik;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(bufor.data()); a; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      char tekst[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(u->Address.lpSockaddr)->sin_addr, tekst, sizeof tekst);
      if (std::string(tekst).starts_with("127.")) continue;
      if (std::find(wynik.begin(), wynik.end(), tekst) == wynik.end()) wynik.emplace_back(tekst);
    }
  }
  return wynik;
}

bool random_bytes(unsigned char* out, std::size_t n) {
  return BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

std::array<unsigned char, 32> sha256(std::string_view text) {
  std::array<unsigned char, 32> out{};
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return out;
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (BCRYPT_SUCCESS(BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0))) {
    BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(text.data())), static_cast<ULONG>(text.size()), 0);
    BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0);
    BCryptDestroyHash(hash);
  }
  BCryptCloseAlgorithmProvider(alg, 0);
  return out;
}

bool detail::spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  std::wstring wiersz = _wiersz_polecenia(argv);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, wiersz.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | DETACHED_PROCESS,
                      nullptr, nullptr, &si, &pi))
    return false;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

std::optional<std::string> detail::run_and_read(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::nullopt;
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE czytaj = nullptr, pisz = nullptr;
  if (!CreatePipe(&czytaj, &pisz, &sa, 0)) return std::nullopt;
  SetHandleInformation(czytaj, HANDLE_FLAG_INHERIT, 0);
  std::wstring wiersz = _wiersz_polecenia(argv);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = pisz;
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION pi{};
  const BOOL ok =
      CreateProcessW(nullptr, wiersz.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
  CloseHandle(pisz);
  if (!ok) {
    CloseHandle(czytaj);
    return std::nullopt;
  }
  std::string out;
  char bufor[4096];
  DWORD n = 0;
  while (ReadFile(czytaj, bufor, sizeof bufor, &n, nullptr) && n > 0) out.append(bufor, n);
  CloseHandle(czytaj);
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return out;
}

bool detail::shell_open(const std::string& target) {
  const auto wynik = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", wide(target).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  return wynik > 32;  // values up to 32 are the call's error codes
}

namespace {
std::atomic<DWORD> g_watek_komunikatu{0};  // the thread whose box is up, 0 when none is

BOOL CALLBACK _zamknij_komunikat(HWND okno, LPARAM zamkniete) {
  wchar_t klasa[16] = {};
  if (GetClassNameW(okno, klasa, 16) && std::wstring_view(klasa) == L"#32770" &&
      PostMessageW(okno, WM_COMMAND, IDNO, 0))
    *reinterpret_cast<bool*>(zamkniete) = true;
  return TRUE;
}
}  // namespace

int detail::message_box(const std::string& text, const std::string& caption, unsigned style) {
  g_watek_komunikatu = GetCurrentThreadId();
  const int wynik = MessageBoxW(nullptr, wide(text).c_str(), wide(caption).c_str(), style);
  g_watek_komunikatu = 0;
  return wynik;
}

void detail::end_message_box() {
  // A box about to be shown has no window yet: it is waited for, a little.
  for (int i = 0; i < 100; ++i) {
    const DWORD watek = g_watek_komunikatu.load();
    if (!watek) return;
    bool zamkniete = false;
    EnumThreadWindows(watek, _zamknij_komunikat, reinterpret_cast<LPARAM>(&zamkniete));
    if (zamkniete) return;
    Sleep(20);
  }
}

}  // namespace kalmero_core::platform

#endif
