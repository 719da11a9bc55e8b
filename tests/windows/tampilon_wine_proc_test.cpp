// The Windows program as a user starts it: tampilon.exe without its window (the browser
// fallback with its MessageBoxW), in a throw-away %APPDATA% with Polish letters in its path.
// It must answer health on loopback, take an upload, make a result and hand it back, keep its
// data under %APPDATA%, and end with status 0 when the box's "No" (stop) is chosen, or when
// the page's stop route is called while the box is up.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kalmero_core/platform.hpp"
#include "kalmero_core/web.hpp"
#include "../support/support.hpp"

namespace fs = std::filesystem;
namespace platform = kalmero_core::platform;
using kalmero_core::Json;
using kalmero_test::http;
using kalmero_test::read_file;

namespace {

constexpr int PORT = 8767;

// The environment block of this process with some variables replaced.
std::wstring _srodowisko(const std::vector<std::pair<std::wstring, std::wstring>>& zmiany) {
  std::wstring blok;
  wchar_t* env = GetEnvironmentStringsW();
  for (const wchar_t* p = env; *p; p += wcslen(p) + 1) {
    const std::wstring wpis(p);
    bool zmieniony = false;
    for (const auto& [k, v] : zmiany) zmieniony |= _wcsnicmp(wpis.c_str(), (k + L"=").c_str(), k.size() + 1) == 0;
    if (!zmieniony) blok += wpis + L'\0';
  }
  FreeEnvironmentStringsW(env);
  for (const auto& [k, v] : zmiany) blok += k + L"=" + v + L'\0';
  return blok + L'\0';
}

// The fallback's box: a top-level window with the program's name as its caption.
HWND _okno_komunikatu(DWORD pid) {
  struct Szukanie {
    DWORD pid;
    HWND znalezione;
  } s{pid, nullptr};
  EnumWindows(
      [](HWND h, LPARAM l) -> BOOL {
        auto* s = reinterpret_cast<Szukanie*>(l);
        DWORD wlasciciel = 0;
        GetWindowThreadProcessId(h, &wlasciciel);
        wchar_t tytul[128] = {};
        GetWindowTextW(h, tytul, 128);
        if (wlasciciel == s->pid && std::wstring(tytul) == L"Tampilon" && IsWindowVisible(h)) {
          s->znalezione = h;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&s));
  return s.znalezione;
}

struct Program {
  PROCESS_INFORMATION pi{};
  ~Program() {
    if (pi.hProcess) {
      if (WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(pi.hProcess, 9);
      CloseHandle(pi.hProcess);
      CloseHandle(pi.hThread);
    }
  }
};


// Starts tampilon.exe without its window in a throw-away %APPDATA% and waits for its health.
void _uruchom(const fs::path& appdata, Program& program) {
  const fs::path exe = platform::program_dir() / "tampilon.exe";
  ASSERT_TRUE(fs::exists(exe)) << exe.string();
  std::wstring wiersz = L"\"" + exe.wstring() + L"\"";
  std::wstring env = _srodowisko({{L"TAMPILON_NO_WINDOW", L"1"},
                                  {L"APPDATA", appdata.wstring()},
                                  {L"TAMPILON_DATA", L""},
                                  {L"TAMPILON_PORT", L""}});
  // Wine makes its desktop on the first use of a window by any process of the session. Made
  // here, before the program starts: when this test's search for the box and the box itself
  // both made it at once, Wine now and then never finished it, and the two processes spun.
  ASSERT_NE(GetDesktopWindow(), nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  ASSERT_TRUE(CreateProcessW(exe.c_str(), wiersz.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                             env.data(), nullptr, &si, &program.pi));
  ASSERT_TRUE(kalmero_test::eventually(
      [&] {
        const auto zdrowie = http("GET", PORT, "/api/health");
        return (zdrowie && zdrowie->status == 200) || WaitForSingleObject(program.pi.hProcess, 0) != WAIT_TIMEOUT;
      },
      std::chrono::seconds(60)));
  ASSERT_EQ(WaitForSingleObject(program.pi.hProcess, 0), WAIT_TIMEOUT) << "the program ended before answering";
}

// The fallback's box, waited for.
HWND _czekaj_na_okno(DWORD pid) {
  HWND okno = nullptr;
  for (int i = 0; i < 300 && !okno; ++i) {
    okno = _okno_komunikatu(pid);
    if (!okno) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return okno;
}

// The program has ended by itself, cleanly, and its server with it.
void _zakonczony(const Program& program) {
  ASSERT_EQ(WaitForSingleObject(program.pi.hProcess, 30000), WAIT_OBJECT_0);
  DWORD kod = 99;
  GetExitCodeProcess(program.pi.hProcess, &kod);
  EXPECT_EQ(kod, 0u);
  EXPECT_FALSE(http("GET", PORT, "/api/health"));
}

}  // namespace

TEST(TampilonWindows, StartsUploadsHandsBackAResultAndStopsFromItsBox) {
  kalmero_test::TempDir tmp;
  const fs::path appdata = tmp / L"próba-zażółć";
  fs::create_directories(appdata);
  Program program;
  _uruchom(appdata, program);
  if (HasFatalFailure()) return;

  // An upload with a Polish name, as the page sends it.
  const std::string granica = "----granica7MA4YWxk";
  const std::string nazwa = "zamówienie łódź.txt";
  const std::string tresc = "Treść próbki\r\n";
  const std::string cialo = "--" + granica + "\r\nContent-Disposition: form-data; name=\"plik\"; filename=\"" + nazwa +
                            "\"\r\nContent-Type: text/plain\r\n\r\n" + tresc + "\r\n--" + granica + "--\r\n";
  auto wgrane = http("POST", PORT, "/api/pliki", cialo, {{"Content-Type", "multipart/form-data; boundary=" + granica}});
  ASSERT_TRUE(wgrane);
  ASSERT_EQ(wgrane->status, 200) << wgrane->body;
  const Json plik = Json::parse(wgrane->body)["pliki"][0];
  EXPECT_EQ(plik["size"], tresc.size());

  auto wynik = http("POST", PORT, "/api/wyniki", Json{{"pliki", {plik["file_id"]}}}.dump(),
                    {{"Content-Type", "application/json"}});
  ASSERT_TRUE(wynik);
  ASSERT_EQ(wynik->status, 200) << wynik->body;
  const std::string wynik_nazwa = Json::parse(wynik->body)["nazwa"];
  auto pobrany = http("GET", PORT, "/api/wyniki/" + wynik_nazwa);
  ASSERT_TRUE(pobrany);
  ASSERT_EQ(pobrany->status, 200);
  EXPECT_NE(pobrany->body.find(plik["filename"].get<std::string>()), std::string::npos) << pobrany->body;

  // Everything the program keeps lies under the given %APPDATA%: the upload, the database
  // and the log with its start record.
  bool wgrany_na_dysku = false, baza = false, dziennik = false;
  for (const auto& e : fs::recursive_directory_iterator(appdata)) {
    const std::string n = platform::utf8(e.path().filename().wstring());
    wgrany_na_dysku |= n.ends_with(plik["filename"].get<std::string>()) && read_file(e.path()) == tresc;
    baza |= n == "tampilon.sqlite";
    dziennik |= n.ends_with(".log") && !read_file(e.path()).empty();
  }
  EXPECT_TRUE(wgrany_na_dysku);
  EXPECT_TRUE(baza);
  EXPECT_TRUE(dziennik);

  // The box is up; its "No" stops the program, which ends cleanly.
  const HWND okno = _czekaj_na_okno(program.pi.dwProcessId);
  ASSERT_NE(okno, nullptr) << "no MessageBoxW of the browser fallback";
  if (const auto zrzut = platform::getenv("ZRZUT_OKNA"); zrzut && !zrzut->empty()) {
    // A moment for the box to be drawn before the screenshot is taken from outside.
    std::ofstream(fs::path(platform::wide(*zrzut))) << "1";
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }
  PostMessageW(okno, WM_COMMAND, IDNO, 0);
  _zakonczony(program);
}

// The stop route (the page's "Zatrzymaj") ends the program while its box is up: the box goes
// away with it.
TEST(TampilonWindows, TheStopRouteClosesTheBoxAndEndsTheProgram) {
  kalmero_test::TempDir tmp;
  Program program;
  _uruchom(tmp.path(), program);
  if (HasFatalFailure()) return;
  ASSERT_NE(_czekaj_na_okno(program.pi.dwProcessId), nullptr) << "no MessageBoxW of the browser fallback";
  const auto stop = http("POST", PORT, "/api/zakoncz");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->status, 200) << stop->body;
  _zakonczony(program);
}
