// Our small window toolkit: a native window that shows a web page, with an application menu,
// a script bridge, file dialogs and a blocking event loop. Each operating system has one
// back-end, a module of its own (okno_gtk.cpp → libkalmero_okno_gtk.so on Linux) that exports
// `kalmero_okno_toolkit`; `zaladuj_toolkit` (okno_modul.cpp) loads it on demand. Everything
// above this seam (run_window, the bridge) speaks only to these classes.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kalmero_core/desktop_shell.hpp"
#include "kalmero_core/web.hpp"

namespace kalmero_core::desktop_shell::okno {

enum class DialogKind { SAVE, FOLDER, OPEN };

struct DialogOptions {
  DialogKind kind = DialogKind::OPEN;
  std::string directory;                // starting folder; "" leaves it to the dialog
  std::string save_filename;            // name proposed by a Save dialog
  bool allow_multiple = false;          // OPEN: several files
  std::vector<std::string> file_types;  // filters, "Opis (*.pdf;*.png)" or "*.pdf;*.png"
};

// A failure the page receives as the rejection of its call, with `what()` as the message.
class BridgeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The object the page reaches through the script bridge: a method name and positional JSON
// arguments in, a JSON result out; a thrown exception rejects the page's call with its text.
// Only the top frame of the window's own page (its address's origin) reaches it.
struct Bridge {
  virtual ~Bridge() = default;
  virtual Json call(const std::string& method, const Json& args) = 0;
  // Where a download that the page started by itself (a link, a navigation) is saved: asked
  // with the name the page proposes, on a thread of its own; absent cancels the download.
  virtual std::optional<std::string> save_download(const std::string& proposed) {
    (void)proposed;
    return std::nullopt;
  }
};

struct WindowOptions {
  std::string title;
  std::string url;
  std::shared_ptr<Bridge> js_api;  // kept alive while any call of the page still runs
  std::string icon;                // window icon file; "" for none
  int width = 1500;
  int height = 950;
  std::pair<int, int> min_size{1100, 700};
  bool text_select = true;
  bool confirm_close = false;
};

// One entry of an application menu: an action, or a separator (empty label, no action).
// `shortcuts` are keys in the form "F5", "<Control>q", "<Control>plus": the first is shown
// beside the label, all of them run the action.
struct MenuItem {
  std::string label;
  std::function<void()> action;
  std::vector<std::string> shortcuts = {};
  static MenuItem separator() { return {}; }
  bool is_separator() const { return !action; }
};
struct Menu {
  std::string title;
  std::vector<MenuItem> items;
};

// A window of the toolkit. Every operation may be called from any thread: it is carried to
// the window's thread and waited for. Before the event loop runs, callers wait for it; after
// the window has closed, operations do nothing (dialogs give a cancel).
class Window : public OknoDoPokazania {
 public:
  // Runs a script in the page without waiting for its result.
  virtual void evaluate_js(const std::string& script) = 0;
  // Runs `body` as the body of an async function in the page and waits for its JSON result;
  // throws BridgeError with the rejection's message.
  virtual Json run_js(const std::string& body, double timeout_s = 30.0) = 0;
  // Closes the window as if the user had.
  virtual void close() = 0;
  // True once the window has been closed.
  virtual bool closed() const = 0;
  // Loads the page again (its own page when it has left it).
  virtual void reload() = 0;
  // Zooms the page one step in (+1) or out (-1), or back to its own size (0).
  virtual void zoom(int step) = 0;
  // The message the window shows over a page that stopped working; empty when none.
  virtual std::string komunikat() const = 0;
  // The user's Downloads folder as the desktop names it; empty when it names none.
  virtual std::filesystem::path folder_pobranych() const = 0;
  // Shows a file dialog and waits for the user: the chosen paths, empty when cancelled.
  // A test hook set with `testing::ustaw_odpowiedz_dialogu` answers instead of the dialog.
  std::vector<std::string> create_file_dialog(const DialogOptions& options);

 protected:
  virtual std::vector<std::string> _pokaz_dialog(const DialogOptions& options) = 0;
};

class Toolkit {
 public:
  virtual ~Toolkit() = default;
  // The toolkit's name for log lines ("GTK/WebKitGTK").
  virtual std::string name() const = 0;
  // Global settings: downloads started by the page are allowed; links that leave the
  // window's address open in the system browser.
  virtual void settings(bool allow_downloads, bool open_external_links_in_browser) = 0;
  // Creates a window; it appears when the event loop starts.
  virtual std::shared_ptr<Window> create_window(const WindowOptions& options) = 0;
  // Runs the event loop until every window is closed. `storage_path` holds the web view's
  // persistent profile unless `private_mode`; `backend` chooses the engine where the toolkit
  // offers more than one ("" is its default). Throws when the loop cannot start.
  virtual void start(const std::vector<Menu>& menu, bool private_mode, const std::filesystem::path& storage_path,
                     const std::string& backend = "") = 0;
};

// The toolkit of this system; null when no native window can be had here (no display, no
// back-end for this system).
std::unique_ptr<Toolkit> zaladuj_toolkit();

// A blocking error message with one OK button, titled `tytul`, through the toolkit's own
// dialog; false when no dialog can be shown here (no display, no back-end).
bool pokaz_blad(const std::string& tytul, const std::string& tresc);
// Closes the box of `pokaz_blad` as its OK button would, from any thread; a box that is still
// to come is closed as soon as it shows.
void zamknij_blad();

// True for the addresses that may leave the program for the system's browser or mail program:
// http, https and mailto. Everything else (files, other programs' schemes) stays refused.
bool adres_zewnetrzny(const std::string& adres);

// Window size on a screen whose work area is `obszar` (width, height): the wanted size and
// minimum size where they fit; where not, the size scaled down to the work area, title bar
// included, and the minimum half of it.
struct Rozmiar {
  std::pair<int, int> size;
  std::pair<int, int> min_size;
  bool operator==(const Rozmiar&) const = default;
};
Rozmiar dopasuj_do_ekranu(std::pair<int, int> size, std::pair<int, int> min_size, std::pair<int, int> obszar);

// The program's name and icon in the Dock and the menu bar (AppKit); nothing where the
// back-end has no Dock. Never fails.
void ustaw_tozsamosc_docka(const std::string& nazwa, const std::string& ikona);

namespace testing {
// Answers every file dialog instead of showing it: the hook gets the options and returns the
// chosen paths (empty: cancel). An empty function restores the real dialogs.
void ustaw_odpowiedz_dialogu(std::function<std::vector<std::string>(const DialogOptions&)> hook);
}  // namespace testing

}  // namespace kalmero_core::desktop_shell::okno
