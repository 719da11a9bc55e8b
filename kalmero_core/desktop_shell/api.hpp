// The window bridge: what the page in the native window may ask of the desktop (native
// dialogs, saving results and downloads under a chosen name, revealing folders, opening
// addresses). Failures the user must see are okno::BridgeError carrying one Polish sentence.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kalmero_core/desktop_shell/okno.hpp"

namespace kalmero_core::desktop_shell {

class Api : public okno::Bridge {
 public:
  // The window, stored right after it is created; until then dialogs give their neutral result.
  std::weak_ptr<okno::Window> window;

  // {version, data_dir, platform, desktop, product, name}, in that order.
  Json app_info() const;
  // Opens a web or mail address (http, https, mailto; a path beginning with "/" is one of the
  // local server) in the browser; false, with nothing started, for anything else.
  bool open_external(const std::string& target) const;
  // Saves a file of the output folder (or of the backups folder when `kind` is "backups")
  // where the user chooses; absent when it is not there, without a window, or cancelled.
  std::optional<std::string> save_output(const std::string& name, const std::string& kind = "output") const;
  // Saves a download of the local server (`href` is a path beginning with one "/") where the
  // user chooses; absent when refused, without a window, or cancelled.
  std::optional<std::string> save_url(const Json& href) const;
  // Starts the system's opener on the folder `path` (the output folder when empty); false
  // when it failed, or when `path` is not an existing folder (a file, a macOS bundle, which
  // the opener would start rather than show, or nothing at all).
  bool reveal(const std::string& path = "") const;
  // Opens a file that save_output or save_url of this bridge wrote, with the system's
  // default program for it; false for any other path, a file no longer there, or an opener
  // that did not start. The page can thus open what the user has just saved, nothing else.
  bool open_saved(const std::string& path) const;
  std::optional<std::string> pick_folder() const;
  std::optional<std::string> pick_file(const std::optional<std::vector<std::string>>& patterns = std::nullopt) const;
  std::vector<std::string> pick_files(const std::optional<std::vector<std::string>>& patterns = std::nullopt) const;
  // Asks for a path to save to; nothing is written.
  std::optional<std::string> save_path(const std::string& filename = "wynik.pdf") const;

  // The page's call of a method by name with positional arguments.
  Json call(const std::string& method, const Json& args) override;
  // A download the page started by itself goes where the user chooses in the same Save dialog.
  std::optional<std::string> save_download(const std::string& proposed) override;

 private:
  std::vector<std::string> _dialog(okno::DialogKind kind, const std::string& filename = "", bool multiple = false,
                                   const std::optional<std::vector<std::string>>& patterns = std::nullopt) const;
  void _zapamietaj(const std::string& zapisany) const;

  mutable std::mutex zapisane_mutex_;
  mutable std::set<std::string> zapisane_;  // the paths this bridge saved to, for open_saved
};

// The toolkit's constant for the dialog kind "SAVE", "FOLDER" or "OPEN".
okno::DialogKind _dialog_kind(std::string_view kind);
// The sentence for a failed write of `dst`: the file-system advice, else a generic one.
std::string _blad_zapisu(const std::exception& error, const std::filesystem::path& dst);
// The sentence for an error answer of the local server with this body: its "detail", or a
// generic one.
std::string _tresc_bledu_http(const std::string& body);
// The file name a download is offered under: the Content-Disposition header (UTF-8 form
// first), else the last segment of `href`, else "plik"; never with a folder.
std::string _nazwa_pobierania(const std::string& content_disposition, const std::string& href);
// The name a Save dialog proposes for `name`: its last path component; "plik" when that is
// empty or made only of dots.
std::string _nazwa_proponowana(const std::string& name);
// Percent-decoding whose bytes are read as UTF-8 (invalid ones become U+FFFD).
std::string _odkoduj_procenty(std::string_view s);

}  // namespace kalmero_core::desktop_shell
