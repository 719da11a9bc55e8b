// The Windows program as a user starts it: tampilon.exe without its window (the browser
// fallback with its MessageBoxW), in a throw-away %APPDATA% with Polish letters in its path.
// It must answer health on loopback, take an upload, make a result and hand it back, keep its
// data under %APPDATA%, and end with status 0 when the box's "No" (stop) is chosen.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "kalmero_core/platform.hpp"
#include "kalmero_core/web.hpp"

namespace fs = std::filesystem;
namespace platform = kalmero_core::platform;
namespace web = kalmero_core::web;
using Json = nlohmann::ordered_json;

namespace {

constexpr int PORT = 8767;

std::string _czytaj(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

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
        if (wlasciciel == s->pid && std::wstring(tytul) == L"Kalmero Tampilon" && IsWindowVisible(h)) {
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

}  // namespace

TEST(TampilonWindows, StartsUploadsHandsBackAResultAndStopsFromItsBox) {
  wchar_t tmp[MAX_PATH];
  ASSERT_GT(GetTempPathW(MAX_PATH, tmp), 0u);
  const fs::path appdata = fs::path(tmp) / (L"próba-zażółć-" + std::to_wstring(GetCurrentProcessId()));
  fs::remove_all(appdata);
  fs::create_directories(appdata);

  const fs::path exe = platform::program_dir() / "tampilon.exe";
  ASSERT_TRUE(fs::exists(exe)) << exe.string();
  std::wstring wiersz = L"\"" + exe.wstring() + L"\"";
  std::wstring env = _srodowisko({{L"TAMPILON_NO_WINDOW", L"1"},
                                  {L"APPDATA", appdata.wstring()},
                                  {L"TAMPILON_DATA", L""},
                                  {L"TAMPILON_PORT", L""}});
  STARTUPINFOW si{};
  si.cb = sizeof si;
  Program program;
  ASSERT_TRUE(CreateProcessW(exe.c_str(), wiersz.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                             env.data(), nullptr, &si, &program.pi));

  std::optional<web::ClientReply> zdrowie;
  for (int i = 0; i < 600 && !(zdrowie && zdrowie->status == 200); ++i) {
    ASSERT_EQ(WaitForSingleObject(program.pi.hProcess, 0), WAIT_TIMEOUT) << "the program ended before answering";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    zdrowie = web::_lokalnie("GET", "127.0.0.1", PORT, "/api/health", 2);
  }
  ASSERT_TRUE(zdrowie && zdrowie->status == 200);

  // An upload with a Polish name, as the page sends it.
  const std::string granica = "----granica7MA4YWxk";
  const std::string nazwa = "zamówienie łódź.txt";
  const std::string tresc = "Treść próbki\r\n";
  const std::string cialo = "--" + granica + "\r\nContent-Disposition: form-data; name=\"plik\"; filename=\"" + nazwa +
                            "\"\r\nContent-Type: text/plain\r\n\r\n" + tresc + "\r\n--" + granica + "--\r\n";
  auto wgrane = web::_lokalnie("POST", "127.0.0.1", PORT, "/api/pliki", 10, cialo,
                               {{"Content-Type", "multipart/form-data; boundary=" + granica}});
  ASSERT_TRUE(wgrane);
  ASSERT_EQ(wgrane->status, 200) << wgrane->body;
  const Json plik = Json::parse(wgrane->body)["pliki"][0];
  EXPECT_EQ(plik["size"], tresc.size());

  auto wynik = web::_lokalnie("POST", "127.0.0.1", PORT, "/api/wyniki", 10, Json{{"pliki", {plik["id"]}}}.dump(),
                              {{"Content-Type", "application/json"}});
  ASSERT_TRUE(wynik);
  ASSERT_EQ(wynik->status, 200) << wynik->body;
  const std::string wynik_nazwa = Json::parse(wynik->body)["nazwa"];
  auto pobrany = web::_lokalnie("GET", "127.0.0.1", PORT, "/api/wyniki/" + wynik_nazwa, 10);
  ASSERT_TRUE(pobrany);
  ASSERT_EQ(pobrany->status, 200);
  EXPECT_NE(pobrany->body.find(plik["filename"].get<std::string>()), std::string::npos) << pobrany->body;

  // Everything the program keeps lies under the given %APPDATA%: the upload, the database
  // and the log with its start record.
  bool wgrany_na_dysku = false, baza = false, dziennik = false;
  for (const auto& e : fs::recursive_directory_iterator(appdata)) {
    const std::string n = platform::utf8(e.path().filename().wstring());
    wgrany_na_dysku |= n.ends_with(plik["filename"].get<std::string>()) && _czytaj(e.path()) == tresc;
    baza |= n == "tampilon.sqlite";
    dziennik |= n.ends_with(".log") && !_czytaj(e.path()).empty();
  }
  EXPECT_TRUE(wgrany_na_dysku);
  EXPECT_TRUE(baza);
  EXPECT_TRUE(dziennik);

  // The box is up; its "No" stops the program, which ends cleanly.
  HWND okno = nullptr;
  for (int i = 0; i < 300 && !okno; ++i) {
    okno = _okno_komunikatu(program.pi.dwProcessId);
    if (!okno) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_NE(okno, nullptr) << "no MessageBoxW of the browser fallback";
  if (const auto zrzut = platform::getenv("ZRZUT_OKNA"); zrzut && !zrzut->empty()) {
    // A moment for the box to be drawn before the screenshot is taken from outside.
    std::ofstream(platform::wide(*zrzut)) << "1";
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }
  PostMessageW(okno, WM_COMMAND, IDNO, 0);
  ASSERT_EQ(WaitForSingleObject(program.pi.hProcess, 30000), WAIT_OBJECT_0);
  DWORD kod = 99;
  GetExitCodeProcess(program.pi.hProcess, &kod);
  EXPECT_EQ(kod, 0u);
  EXPECT_FALSE(web::_lokalnie("GET", "127.0.0.1", PORT, "/api/health", 1));
  fs::remove_all(appdata);
}
