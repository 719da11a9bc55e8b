// The Linux back-end of the window toolkit: GTK 3 and WebKitGTK 4.1. GTK lives on the thread
// that loaded the toolkit; calls from other threads are carried there with
// g_main_context_invoke and waited for.
#if defined(__linux__) || defined(__FreeBSD__)

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "kalmero_core/desktop_shell/okno.hpp"
#include "kalmero_core/platform.hpp"

namespace kalmero_core::desktop_shell::okno {

namespace fs = std::filesystem;

namespace {

// The bridge lives in a script world of its own, which only the top frame of the program's
// own page gets: no other frame, and no page of another origin, can post to it. The page's
// scripts reach it through `kalmeroOkno.call`, which sends the call as a window message to
// that same window; the bridge's world accepts only messages the top frame sent to itself
// from the program's origin, and answers the same way. `__ORIGIN__` stands for that origin.
constexpr const char* SWIAT_MOSTU = "kalmero";

constexpr const char* SKRYPT_STRONY = R"JS(
(function () {
  const ORIGIN = __ORIGIN__;
  if (location.origin !== ORIGIN || window.kalmeroOkno) return;
  const KANAL = "kalmero-most";
  const wyslij = window.postMessage.bind(window);
  let next = 0;
  const waiting = new Map();
  window.addEventListener("message", (e) => {
    const d = e.data;
    if (e.source !== window || e.origin !== ORIGIN || !d || d.kanal !== KANAL || d.wynik !== true) return;
    const w = waiting.get(d.id);
    if (!w) return;
    waiting.delete(d.id);
    if (d.ok) w[0](d.value); else w[1](new Error(d.value));
  });
  Object.defineProperty(window, "kalmeroOkno", {
    value: Object.freeze({
      call(method, args) {
        return new Promise((resolve, reject) => {
          const id = ++next;
          const tresc = JSON.stringify({ id: id, method: String(method), args: args === undefined ? [] : args });
          waiting.set(id, [resolve, reject]);
          wyslij({ kanal: KANAL, wywolanie: tresc }, ORIGIN);
        });
      },
    }),
  });
})();
)JS";

constexpr const char* SKRYPT_MOSTU = R"JS(
(function () {
  const ORIGIN = __ORIGIN__;
  if (location.origin !== ORIGIN) return;
  const KANAL = "kalmero-most";
  window.addEventListener("message", (e) => {
    const d = e.data;
    if (e.source !== window || e.origin !== ORIGIN || !d || d.kanal !== KANAL || typeof d.wywolanie !== "string") return;
    window.webkit.messageHandlers.kalmero.postMessage(d.wywolanie);
  });
  window.kalmeroMost = {
    wynik(id, ok, value) {
      window.postMessage({ kanal: KANAL, wynik: true, id: id, ok: ok, value: value }, ORIGIN);
    },
  };
})();
)JS";

// Shown over a page whose web process died again right after it had been loaded anew.
constexpr const char* KOMUNIKAT_AWARII =
    "Strona programu przestała działać i nie udało się jej wczytać ponownie. Wybierz „Wczytaj ponownie” albo "
    "zamknij okno i uruchom program jeszcze raz.";
// A second death within this time after the page came back counts as dying again at once.
constexpr std::chrono::seconds CZAS_PONOWNEJ_AWARII{10};
// Zoom steps of Ctrl+plus and Ctrl+minus.
constexpr double POZIOMY_ZOOMU[] = {0.5, 0.67, 0.75, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0};

std::thread::id g_watek_gtk;

std::string _tekst(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// The origin of an address as the web view counts it ("http://127.0.0.1:8765"); empty when it
// has none that could match a served page.
std::string _origin(const std::string& uri) {
  WebKitSecurityOrigin* o = webkit_security_origin_new_for_uri(uri.c_str());
  if (!o) return "";
  std::string out = _tekst(webkit_security_origin_to_string(o));
  webkit_security_origin_unref(o);
  return out == "null" ? "" : out;
}

std::string _podstaw_origin(std::string skrypt, const std::string& origin) {
  const std::string znacznik = "__ORIGIN__";
  const std::string literal = dump_json(origin);
  for (auto pos = skrypt.find(znacznik); pos != std::string::npos; pos = skrypt.find(znacznik, pos + literal.size()))
    skrypt.replace(pos, znacznik.size(), literal);
  return skrypt;
}

class GtkToolkit;

class GtkOkno : public Window, public std::enable_shared_from_this<GtkOkno> {
 public:
  GtkOkno(GtkToolkit* tk, WindowOptions o) : tk_(tk), opt_(std::move(o)) {}

  void restore() override {
    if (!_wykonaj([this] { gtk_window_deiconify(GTK_WINDOW(win_)); })) throw std::runtime_error("okno zamknięte");
  }
  void show() override {
    if (!_wykonaj([this] {
          gtk_widget_show_all(win_);
          gtk_window_present(GTK_WINDOW(win_));
        }))
      throw std::runtime_error("okno zamknięte");
  }
  void set_on_top(bool on) override {
    if (!_wykonaj([this, on] { gtk_window_set_keep_above(GTK_WINDOW(win_), on); }))
      throw std::runtime_error("okno zamknięte");
  }
  void evaluate_js(const std::string& script) override {
    _wykonaj([this, &script] {
      webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }
  Json run_js(const std::string& body, double timeout_s) override;
  void close() override {
    _wykonaj([this] { gtk_window_close(GTK_WINDOW(win_)); });
  }
  bool closed() const override {
    std::lock_guard lock(m_);
    return closed_;
  }
  void reload() override {
    _wykonaj([this] { _wczytaj_ponownie(); });
  }
  void zoom(int step) override {
    _wykonaj([this, step] { _zoom(step); });
  }
  std::string komunikat() const override {
    std::lock_guard lock(m_);
    return komunikat_;
  }
  fs::path folder_pobranych() const override;

  // Builds the widgets (window thread, at the start of the event loop).
  void zbuduj(WebKitWebContext* ctx, const std::vector<Menu>& menu);
  void uruchomione() {
    std::lock_guard lock(m_);
    running_ = true;
    cv_.notify_all();
  }
  // The loop could not start: whoever waits for it (the show-window callback, say) is let go,
  // and every later operation acts as on a closed window.
  void porzuc() {
    std::lock_guard lock(m_);
    closed_ = true;
    cv_.notify_all();
  }

 protected:
  std::vector<std::string> _pokaz_dialog(const DialogOptions& o) override;

 private:
  struct Zadanie {
    std::function<void()> fn;
    std::exception_ptr blad;
    bool done = false;
    bool porzucone = false;
    std::shared_ptr<GtkOkno> okno;
  };
  struct Oczekiwanie {  // an answer that comes later on the window's thread
    bool gotowe = false;
    std::vector<std::string> sciezki;
    Json wynik;
    std::string blad;
    bool ok = true;
    std::shared_ptr<GtkOkno> okno;
  };

  // Runs `fn` on the window's thread and waits for it; false when the window closed first.
  bool _wykonaj(std::function<void()> fn);
  // Waits until `w` is answered or the window closes (runs the loop when on its own thread).
  bool _czekaj(const std::shared_ptr<Oczekiwanie>& w, std::optional<double> timeout_s = std::nullopt);
  void _zamkniete();
  bool _nasz_adres(const std::string& uri) const;
  void _wiadomosc(const std::string& tekst);
  // Runs a script in the bridge's own world of the top frame.
  void _w_swiecie_mostu(const std::string& script);
  GtkWidget* _zbuduj_menu(const std::vector<Menu>& menu);
  GtkWidget* _zbuduj_pasek_komunikatu();
  void _dopasuj_do_ekranu();
  void _wczytaj_ponownie();
  void _zoom(int step);
  void _po_awarii(WebKitWebProcessTerminationReason powod);
  void _wczytana();
  void _pokaz_komunikat(const std::string& tekst);

  static gboolean _on_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer self);
  static void _on_message(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self);

 public:
  // A download the page started: the bridge chooses where it goes, on a thread of its own.
  void zapytaj_o_cel(WebKitDownload* d, const std::string& proponowana);

 private:
  GtkToolkit* tk_;
  WindowOptions opt_;
  std::string origin_;  // the origin of the program's own page
  GtkWidget* win_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* pasek_ = nullptr;        // the message over a page that stopped working
  GtkWidget* pasek_tekst_ = nullptr;
  std::string komunikat_;             // guarded by m_
  // The page is being loaded again after its web process died; when it last came back so.
  bool po_awarii_ = false;
  std::optional<std::chrono::steady_clock::time_point> odnowiona_;
  std::string ostatnia_strona_;  // the last page of the program's own that the view showed
  std::vector<GtkFileChooserNative*> dialogi_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool running_ = false;
  bool closed_ = false;
  std::shared_ptr<GtkOkno> ja_;  // keeps the window alive while GTK holds it
};

class GtkToolkit : public Toolkit {
 public:
  std::string name() const override { return "GTK/WebKitGTK"; }
  void settings(bool allow_downloads, bool open_external) override {
    allow_downloads_ = allow_downloads;
    open_external_ = open_external;
  }
  std::shared_ptr<Window> create_window(const WindowOptions& options) override {
    auto w = std::make_shared<GtkOkno>(this, options);
    nowe_.push_back(w);
    return w;
  }
  void start(const std::vector<Menu>& menu, bool private_mode, const fs::path& storage_path,
             const std::string& backend) override;

  bool allow_downloads_ = true;
  bool open_external_ = true;
  int otwarte_ = 0;

 private:
  static gboolean _on_destination(WebKitDownload* d, gchar* suggested, gpointer);
  static void _on_download(WebKitWebContext*, WebKitDownload* d, gpointer self);
  void _uruchom(const std::vector<Menu>& menu, bool private_mode, const fs::path& storage_path,
                const std::string& backend);
  std::vector<std::shared_ptr<GtkOkno>> nowe_;
};

bool GtkOkno::_wykonaj(std::function<void()> fn) {
  if (std::this_thread::get_id() == g_watek_gtk) {
    if (closed() || !win_) return false;
    fn();
    return true;
  }
  std::unique_lock lock(m_);
  cv_.wait(lock, [this] { return running_ || closed_; });
  if (closed_) return false;
  auto z = new std::shared_ptr<Zadanie>(std::make_shared<Zadanie>());
  auto zadanie = *z;
  zadanie->fn = std::move(fn);
  zadanie->okno = shared_from_this();
  lock.unlock();
  g_main_context_invoke(
      nullptr,
      [](gpointer p) -> gboolean {
        auto z = static_cast<std::shared_ptr<Zadanie>*>(p);
        auto& zad = **z;
        auto okno = zad.okno;
        bool run;
        {
          std::lock_guard l(okno->m_);
          run = !zad.porzucone && !okno->closed_;
        }
        if (run) {
          try {
            zad.fn();
          } catch (...) {
            zad.blad = std::current_exception();
          }
        }
        {
          std::lock_guard l(okno->m_);
          zad.done = true;
        }
        okno->cv_.notify_all();
        delete z;
        return G_SOURCE_REMOVE;
      },
      z);
  lock.lock();
  cv_.wait(lock, [&] { return zadanie->done || closed_; });
  if (!zadanie->done) {
    zadanie->porzucone = true;
    return false;
  }
  if (zadanie->blad) std::rethrow_exception(zadanie->blad);
  return true;
}

bool GtkOkno::_czekaj(const std::shared_ptr<Oczekiwanie>& w, std::optional<double> timeout_s) {
  auto koniec = std::chrono::steady_clock::now() +
                std::chrono::milliseconds(static_cast<long long>(timeout_s.value_or(1e9) * 1000));
  if (std::this_thread::get_id() == g_watek_gtk) {
    while (!w->gotowe && !closed() && std::chrono::steady_clock::now() < koniec) g_main_context_iteration(nullptr, TRUE);
    return w->gotowe;
  }
  std::unique_lock lock(m_);
  cv_.wait_until(lock, koniec, [&] { return w->gotowe || closed_; });
  return w->gotowe;
}

void GtkOkno::_zamkniete() {
  {
    std::lock_guard lock(m_);
    closed_ = true;
  }
  cv_.notify_all();
  for (auto* d : std::exchange(dialogi_, {})) gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(d));
  win_ = nullptr;
  view_ = nullptr;
  if (--tk_->otwarte_ <= 0) gtk_main_quit();
  ja_.reset();  // last: may destroy this
}

bool GtkOkno::_nasz_adres(const std::string& uri) const {
  if (uri.rfind("about:", 0) == 0 || uri.rfind("data:", 0) == 0 || uri.rfind("blob:", 0) == 0) return true;
  return !origin_.empty() && _origin(uri) == origin_;
}

gboolean GtkOkno::_on_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer p) {
  auto* self = static_cast<GtkOkno*>(p);
  if (t == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(d);
    WebKitURIResponse* resp = webkit_response_policy_decision_get_response(rd);
    // Another site never fills the window: a script or a redirect that takes the top frame
    // there is stopped here (a user's click has already gone to the browser).
    const char* adres = webkit_uri_response_get_uri(resp);
    if (self->tk_->open_external_ && webkit_response_policy_decision_is_main_frame_main_resource(rd) && adres &&
        !self->_nasz_adres(adres)) {
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
    if (!self->tk_->allow_downloads_) return FALSE;
    SoupMessageHeaders* h = webkit_uri_response_get_http_headers(resp);
    const char* cd = h ? soup_message_headers_get_one(h, "Content-Disposition") : nullptr;
    bool zalacznik = cd && g_ascii_strncasecmp(cd, "attachment", 10) == 0;
    if (zalacznik || !webkit_response_policy_decision_is_mime_type_supported(rd)) {
      webkit_policy_decision_download(d);
      return TRUE;
    }
    return FALSE;
  }
  auto* nd = WEBKIT_NAVIGATION_POLICY_DECISION(d);
  WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(nd);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
  const std::string adres = uri ? uri : "";
  const bool uzytkownik = webkit_navigation_action_is_user_gesture(a);
  if (t == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // A new window would have no menu and no bridge: the system browser takes it, when the
    // user asked for it.
    if (uzytkownik && adres_zewnetrzny(adres)) platform::open_in_browser(adres);
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  // Only a user's click on a link to another site leaves for the browser. Frames that load
  // another site, and scripts, never open it by themselves.
  const bool klik = uzytkownik && webkit_navigation_action_get_navigation_type(a) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (self->tk_->open_external_ && klik && !adres.empty() && !self->_nasz_adres(adres)) {
    if (adres_zewnetrzny(adres)) platform::open_in_browser(adres);
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  return FALSE;
}

void GtkOkno::_on_message(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer p) {
  auto* self = static_cast<GtkOkno*>(p);
  // The bridge's world exists only on the program's own page; a message that comes in after
  // the top frame has left it is not answered.
  const char* uri = self->view_ ? webkit_web_view_get_uri(self->view_) : nullptr;
  if (!uri || self->origin_.empty() || _origin(uri) != self->origin_) return;
  JSCValue* v = webkit_javascript_result_get_js_value(r);
  self->_wiadomosc(jsc_value_is_string(v) ? _tekst(jsc_value_to_string(v)) : "");
}

// A call of the page runs on its own thread, so that a dialog or a long download never holds
// up the window; the answer goes back as a script.
void GtkOkno::_wiadomosc(const std::string& tekst) {
  auto msg = parse_json(tekst);
  if (!msg || !msg->is_object() || !(*msg)["id"].is_number_integer()) return;
  const long long id = (*msg)["id"].get<long long>();
  const std::string method = (*msg).value("method", "");
  Json args = (*msg).contains("args") ? (*msg)["args"] : Json::array();
  std::thread([self = shared_from_this(), id, method, args] {
    bool ok = true;
    Json wynik;
    try {
      if (!self->opt_.js_api) throw BridgeError("brak mostu");
      wynik = self->opt_.js_api->call(method, args);
    } catch (const std::exception& e) {
      ok = false;
      wynik = e.what();
    } catch (...) {
      ok = false;
      wynik = "nieznany błąd";
    }
    self->_w_swiecie_mostu("window.kalmeroMost && kalmeroMost.wynik(" + std::to_string(id) + ", " +
                           (ok ? "true" : "false") + ", " + dump_json(wynik) + ")");
  }).detach();
}

void GtkOkno::_w_swiecie_mostu(const std::string& script) {
  _wykonaj([this, &script] {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, SWIAT_MOSTU, nullptr, nullptr, nullptr, nullptr);
  });
}

void GtkOkno::zapytaj_o_cel(WebKitDownload* d, const std::string& proponowana) {
  g_object_ref(d);
  std::thread([self = shared_from_this(), d, proponowana] {
    std::optional<std::string> cel;
    try {
      if (self->opt_.js_api) cel = self->opt_.js_api->save_download(proponowana);
    } catch (const std::exception& e) {
      _log("Nie udało się wybrać miejsca na pobierany plik: " + std::string(e.what()));
    } catch (...) {
    }
    using Odpowiedz = std::pair<WebKitDownload*, std::optional<std::string>>;
    g_main_context_invoke(
        nullptr,
        [](gpointer p) -> gboolean {
          std::unique_ptr<Odpowiedz> o(static_cast<Odpowiedz*>(p));
          if (o->second) {
            // The Save dialog has already asked whether to replace an existing file.
            webkit_download_set_allow_overwrite(o->first, TRUE);
            webkit_download_set_destination(o->first, o->second->c_str());
          } else {
            webkit_download_cancel(o->first);
          }
          g_object_unref(o->first);
          return G_SOURCE_REMOVE;
        },
        new Odpowiedz(d, cel));
  }).detach();
}

Json GtkOkno::run_js(const std::string& body, double timeout_s) {
  auto w = std::make_shared<Oczekiwanie>();
  w->okno = shared_from_this();
  struct Dane {
    std::shared_ptr<Oczekiwanie> w;
  };
  bool started = _wykonaj([&] {
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer p) {
          auto* d = static_cast<Dane*>(p);
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
          auto& w = *d->w;
          {
            std::lock_guard l(w.okno->m_);
            if (err) {
              w.ok = false;
              w.blad = err->message;
              g_error_free(err);
            } else if (!v || jsc_value_is_undefined(v) || jsc_value_is_null(v)) {
              w.wynik = nullptr;
            } else {
              auto parsed = parse_json(_tekst(jsc_value_to_json(v, 0)));
              w.wynik = parsed ? *parsed : Json();
            }
            w.gotowe = true;
          }
          if (v) g_object_unref(v);
          w.okno->cv_.notify_all();
          delete d;
        },
        new Dane{w});
  });
  if (!started || !_czekaj(w, timeout_s)) throw BridgeError("skrypt nie odpowiedział");
  std::lock_guard l(m_);
  if (!w->ok) throw BridgeError(w->blad);
  return w->wynik;
}

// "Opis (*.pdf;*.png)" is a named filter; "*.pdf;*.png" a bare list of patterns.
GtkFileFilter* _filtr(const std::string& wpis) {
  GtkFileFilter* f = gtk_file_filter_new();
  std::string nazwa = wpis, wzorce = wpis;
  auto l = wpis.rfind('('), r = wpis.rfind(')');
  if (l != std::string::npos && r != std::string::npos && r > l) {
    wzorce = wpis.substr(l + 1, r - l - 1);
  }
  gtk_file_filter_set_name(f, nazwa.c_str());
  size_t start = 0;
  while (start <= wzorce.size()) {
    auto end = wzorce.find_first_of("; ", start);
    if (end == std::string::npos) end = wzorce.size();
    std::string w = wzorce.substr(start, end - start);
    if (!w.empty()) gtk_file_filter_add_pattern(f, w.c_str());
    start = end + 1;
  }
  return f;
}

std::vector<std::string> GtkOkno::_pokaz_dialog(const DialogOptions& o) {
  auto w = std::make_shared<Oczekiwanie>();
  w->okno = shared_from_this();
  bool shown = _wykonaj([&] {
    GtkFileChooserAction action = o.kind == DialogKind::SAVE     ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : o.kind == DialogKind::FOLDER ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                 : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* d = gtk_file_chooser_native_new(opt_.title.c_str(), GTK_WINDOW(win_), action, nullptr, nullptr);
    auto* fc = GTK_FILE_CHOOSER(d);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
    if (!o.directory.empty()) gtk_file_chooser_set_current_folder(fc, o.directory.c_str());
    if (o.kind == DialogKind::SAVE) {
      gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
      gtk_file_chooser_set_current_name(fc, o.save_filename.c_str());
    }
    if (o.kind == DialogKind::OPEN) gtk_file_chooser_set_select_multiple(fc, o.allow_multiple);
    for (const auto& t : o.file_types) gtk_file_chooser_add_filter(fc, _filtr(t));
    dialogi_.push_back(d);
    g_signal_connect(d, "response", G_CALLBACK(+[](GtkNativeDialog* dlg, gint response, gpointer p) {
                       auto* wp = static_cast<std::shared_ptr<Oczekiwanie>*>(p);
                       auto& w = **wp;
                       std::vector<std::string> sciezki;
                       // Escape gives "delete event", not "cancel": only an accept is a choice.
                       if (response == GTK_RESPONSE_ACCEPT) {
                         GSList* lista = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dlg));
                         for (GSList* i = lista; i; i = i->next) sciezki.push_back(_tekst(static_cast<gchar*>(i->data)));
                         g_slist_free(lista);
                       }
                       auto okno = w.okno;
                       std::erase(okno->dialogi_, GTK_FILE_CHOOSER_NATIVE(dlg));
                       {
                         std::lock_guard l(okno->m_);
                         w.sciezki = std::move(sciezki);
                         w.gotowe = true;
                       }
                       okno->cv_.notify_all();
                       g_object_unref(dlg);
                       delete wp;
                     }),
                     new std::shared_ptr<Oczekiwanie>(w));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
  });
  if (!shown || !_czekaj(w)) return {};
  std::lock_guard l(m_);
  return w->sciezki;
}

void GtkOkno::zbuduj(WebKitWebContext* ctx, const std::vector<Menu>& menu) {
  ja_ = shared_from_this();
  origin_ = _origin(opt_.url);
  win_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win_), opt_.title.c_str());
  _dopasuj_do_ekranu();
  if (!opt_.icon.empty()) gtk_window_set_icon_from_file(GTK_WINDOW(win_), opt_.icon.c_str(), nullptr);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(win_), box);
  if (!menu.empty()) gtk_box_pack_start(GTK_BOX(box), _zbuduj_menu(menu), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), _zbuduj_pasek_komunikatu(), FALSE, FALSE, 0);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  WebKitUserScript* strona = webkit_user_script_new(_podstaw_origin(SKRYPT_STRONY, origin_).c_str(),
                                                    WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  WebKitUserScript* most = webkit_user_script_new_for_world(_podstaw_origin(SKRYPT_MOSTU, origin_).c_str(),
                                                            WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, SWIAT_MOSTU,
                                                            nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, strona);
  webkit_user_content_manager_add_script(ucm, most);
  webkit_user_script_unref(strona);
  webkit_user_script_unref(most);
  g_signal_connect(ucm, "script-message-received::kalmero", G_CALLBACK(_on_message), this);
  // Registered in the bridge's world only: the page's own world, and every frame's, has no such handler.
  webkit_user_content_manager_register_script_message_handler_in_world(ucm, "kalmero", SWIAT_MOSTU);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  g_object_set_data(G_OBJECT(view_), "kalmero-okno", this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(_on_policy), this);
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason r, gpointer p) {
                     static_cast<GtkOkno*>(p)->_po_awarii(r);
                   }),
                   this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer p) {
                     auto* self = static_cast<GtkOkno*>(p);
                     const char* uri = webkit_web_view_get_uri(v);
                     if (e == WEBKIT_LOAD_COMMITTED && uri && !self->origin_.empty() && _origin(uri) == self->origin_)
                       self->ostatnia_strona_ = uri;
                     if (e == WEBKIT_LOAD_FINISHED) self->_wczytana();
                   }),
                   this);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view_), TRUE, TRUE, 0);

  g_signal_connect(win_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) { static_cast<GtkOkno*>(p)->_zamkniete(); }),
                   this);
  ++tk_->otwarte_;
  webkit_web_view_load_uri(view_, opt_.url.c_str());
  gtk_widget_show_all(win_);
}

GtkWidget* GtkOkno::_zbuduj_menu(const std::vector<Menu>& menu) {
  GtkAccelGroup* skroty = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(win_), skroty);
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& m : menu) {
    GtkWidget* top = gtk_menu_item_new_with_label(m.title.c_str());
    GtkWidget* sub = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(sub), skroty);
    for (const auto& item : m.items) {
      if (item.is_separator()) {
        gtk_menu_shell_append(GTK_MENU_SHELL(sub), gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* mi = gtk_menu_item_new_with_label(item.label.c_str());
      g_signal_connect_data(
          mi, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
            try {
              (*static_cast<std::function<void()>*>(p))();
            } catch (...) {  // a menu action reports nothing
            }
          }),
          new std::function<void()>(item.action),
          [](gpointer p, GClosure*) { delete static_cast<std::function<void()>*>(p); }, GConnectFlags{});
      // The first shortcut is shown beside the label; the others work unseen.
      for (size_t i = 0; i < item.shortcuts.size(); ++i) {
        guint klawisz = 0;
        GdkModifierType mods{};
        gtk_accelerator_parse(item.shortcuts[i].c_str(), &klawisz, &mods);
        if (klawisz)
          gtk_widget_add_accelerator(mi, "activate", skroty, klawisz, mods, i == 0 ? GTK_ACCEL_VISIBLE : GtkAccelFlags{});
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(sub), mi);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), sub);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  g_object_unref(skroty);
  return bar;
}

GtkWidget* GtkOkno::_zbuduj_pasek_komunikatu() {
  pasek_ = gtk_info_bar_new_with_buttons("Wczytaj ponownie", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_info_bar_set_message_type(GTK_INFO_BAR(pasek_), GTK_MESSAGE_ERROR);
  pasek_tekst_ = gtk_label_new("");
  gtk_label_set_line_wrap(GTK_LABEL(pasek_tekst_), TRUE);
  gtk_label_set_xalign(GTK_LABEL(pasek_tekst_), 0);
  gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(pasek_))), pasek_tekst_);
  g_signal_connect(pasek_, "response",
                   G_CALLBACK(+[](GtkInfoBar*, gint, gpointer p) { static_cast<GtkOkno*>(p)->_wczytaj_ponownie(); }), this);
  gtk_widget_show_all(pasek_);
  gtk_widget_set_no_show_all(pasek_, TRUE);
  gtk_widget_hide(pasek_);
  return pasek_;
}

// The product's size where the screen's work area allows it, scaled down to it where not.
void GtkOkno::_dopasuj_do_ekranu() {
  std::pair<int, int> obszar{0, 0};
  if (GdkDisplay* ekran = gdk_display_get_default()) {
    GdkMonitor* m = gdk_display_get_primary_monitor(ekran);
    if (!m && gdk_display_get_n_monitors(ekran) > 0) m = gdk_display_get_monitor(ekran, 0);
    if (m) {
      GdkRectangle wa{};
      gdk_monitor_get_workarea(m, &wa);
      obszar = {wa.width, wa.height};
    }
  }
  const Rozmiar r = dopasuj_do_ekranu({opt_.width, opt_.height}, opt_.min_size, obszar);
  gtk_window_set_default_size(GTK_WINDOW(win_), r.size.first, r.size.second);
  GdkGeometry g{};
  g.min_width = r.min_size.first;
  g.min_height = r.min_size.second;
  gtk_window_set_geometry_hints(GTK_WINDOW(win_), nullptr, &g, GDK_HINT_MIN_SIZE);
}

void GtkOkno::_wczytaj_ponownie() {
  if (!view_) return;
  const char* uri = webkit_web_view_get_uri(view_);
  if (uri && !origin_.empty() && _origin(uri) == origin_)
    webkit_web_view_reload(view_);
  else  // a view whose process died may have lost its address: the last page of ours it showed
    webkit_web_view_load_uri(view_, (ostatnia_strona_.empty() ? opt_.url : ostatnia_strona_).c_str());
}

void GtkOkno::_zoom(int step) {
  const double teraz = webkit_web_view_get_zoom_level(view_);
  double nowy = 1.0;
  if (step > 0) {
    nowy = std::end(POZIOMY_ZOOMU)[-1];
    for (double z : POZIOMY_ZOOMU)
      if (z > teraz + 1e-6) {
        nowy = z;
        break;
      }
  } else if (step < 0) {
    nowy = POZIOMY_ZOOMU[0];
    for (double z : POZIOMY_ZOOMU)
      if (z < teraz - 1e-6) nowy = z;
  }
  webkit_web_view_set_zoom_level(view_, nowy);
}

// The web process behind the page died: the page is loaded again. When it dies again before
// the page is back, or soon after, loading it once more would only loop: the user is told.
void GtkOkno::_po_awarii(WebKitWebProcessTerminationReason powod) {
  const char* opis = powod == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "zabrakło mu pamięci"
                     : powod == WEBKIT_WEB_PROCESS_CRASHED             ? "awaria"
                                                                        : "zakończony przez program";
  const bool znowu = po_awarii_ || (odnowiona_ && std::chrono::steady_clock::now() - *odnowiona_ < CZAS_PONOWNEJ_AWARII);
  if (znowu) {
    po_awarii_ = false;
    odnowiona_.reset();
    _log(std::string("Proces strony w oknie znów przerwał pracę (") + opis + ") – w oknie pokazano komunikat.");
    _pokaz_komunikat(KOMUNIKAT_AWARII);
    return;
  }
  _log(std::string("Proces strony w oknie przerwał pracę (") + opis + ") – wczytuję stronę ponownie.");
  po_awarii_ = true;
  _wczytaj_ponownie();
}

void GtkOkno::_wczytana() {
  if (po_awarii_) {
    po_awarii_ = false;
    odnowiona_ = std::chrono::steady_clock::now();
  }
  if (!komunikat().empty()) _pokaz_komunikat("");
}

void GtkOkno::_pokaz_komunikat(const std::string& tekst) {
  {
    std::lock_guard lock(m_);
    komunikat_ = tekst;
  }
  if (!pasek_) return;
  gtk_label_set_text(GTK_LABEL(pasek_tekst_), tekst.c_str());
  gtk_widget_set_visible(pasek_, !tekst.empty());
}

fs::path GtkOkno::folder_pobranych() const {
  // Read anew each time: the user may have renamed the folder while the program runs.
  g_reload_user_special_dirs_cache();
  const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (!d || !*d) return {};
  const fs::path folder(d);
  // A folder set to the home folder itself is how the desktop says there is none.
  std::error_code ec;
  if (fs::equivalent(folder, platform::home_dir(), ec)) return {};
  return folder;
}

gboolean GtkToolkit::_on_destination(WebKitDownload* d, gchar* suggested, gpointer) {
  WebKitWebView* v = webkit_download_get_web_view(d);
  auto* okno = v ? static_cast<GtkOkno*>(g_object_get_data(G_OBJECT(v), "kalmero-okno")) : nullptr;
  if (!okno || okno->closed()) {
    webkit_download_cancel(d);
    return TRUE;
  }
  // Answered later: the download waits until the user has chosen where it goes.
  okno->zapytaj_o_cel(d, suggested ? suggested : "");
  return TRUE;
}

void GtkToolkit::_on_download(WebKitWebContext*, WebKitDownload* d, gpointer self) {
  if (!static_cast<GtkToolkit*>(self)->allow_downloads_) {
    webkit_download_cancel(d);
    return;
  }
  g_signal_connect(d, "decide-destination", G_CALLBACK(_on_destination), nullptr);
}

void GtkToolkit::start(const std::vector<Menu>& menu, bool private_mode, const fs::path& storage_path,
                       const std::string& backend) {
  try {
    _uruchom(menu, private_mode, storage_path, backend);
  } catch (...) {
    for (auto& w : std::exchange(nowe_, {})) w->porzuc();
    throw;
  }
}

void GtkToolkit::_uruchom(const std::vector<Menu>& menu, bool private_mode, const fs::path& storage_path,
                          const std::string&) {
  if (nowe_.empty()) throw std::runtime_error("brak okna do pokazania");
  WebKitWebsiteDataManager* dm;
  if (private_mode) {
    dm = webkit_website_data_manager_new_ephemeral();
  } else {
    if (storage_path.empty()) throw std::runtime_error("brak folderu danych widoku");
    fs::create_directories(storage_path);  // a failure leaves as an error: the loop cannot start
    const std::string dane = (storage_path / "data").string(), cache = (storage_path / "cache").string();
    dm = webkit_website_data_manager_new("base-data-directory", dane.c_str(), "base-cache-directory", cache.c_str(),
                                         nullptr);
  }
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(dm);
  if (!private_mode) {
    // Without an explicit storage the cookies would live only as long as the process.
    const std::string cookies = (storage_path / "cookies.sqlite").string();
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(dm), cookies.c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }
  g_object_unref(dm);
  g_signal_connect(ctx, "download-started", G_CALLBACK(_on_download), this);

  auto okna = std::move(nowe_);
  nowe_.clear();
  for (auto& w : okna) w->zbuduj(ctx, menu);
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer p) -> gboolean {
        for (auto& w : *static_cast<std::vector<std::shared_ptr<GtkOkno>>*>(p)) w->uruchomione();
        return G_SOURCE_REMOVE;
      },
      new std::vector<std::shared_ptr<GtkOkno>>(okna),
      [](gpointer p) { delete static_cast<std::vector<std::shared_ptr<GtkOkno>>*>(p); });
  gtk_main();
  g_object_unref(ctx);
}

}  // namespace

}  // namespace kalmero_core::desktop_shell::okno

namespace {
// GTK may be initialised once per process, on this thread; a display that cannot be opened
// stays so.
bool _gtk_gotowy() {
  using namespace kalmero_core::desktop_shell::okno;
  static const bool gotowy = [] {
    g_watek_gtk = std::this_thread::get_id();
    return gtk_init_check(nullptr, nullptr) != FALSE;
  }();
  return gotowy && std::this_thread::get_id() == g_watek_gtk;
}
}  // namespace

// The entry points of this back-end module (see okno_modul.cpp). A new toolkit, or null when
// no window can be had here:
extern "C" __attribute__((visibility("default"))) kalmero_core::desktop_shell::okno::Toolkit* kalmero_okno_toolkit() {
  if (!_gtk_gotowy()) return nullptr;
  return new kalmero_core::desktop_shell::okno::GtkToolkit();
}

namespace {
// The error box on show, and a close asked for before it showed (GTK's thread only).
GtkWidget* g_blad = nullptr;
bool g_blad_zamkniety = false;
}  // namespace

// A blocking error message with an OK button; 0 when GTK cannot run here.
extern "C" __attribute__((visibility("default"))) int kalmero_okno_blad(const char* tytul, const char* tresc) {
  if (!_gtk_gotowy()) return 0;
  if (g_blad_zamkniety) return 1;
  GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", tresc);
  gtk_window_set_title(GTK_WINDOW(d), tytul);
  gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
  g_blad = d;
  gtk_dialog_run(GTK_DIALOG(d));
  g_blad = nullptr;
  gtk_widget_destroy(d);
  while (gtk_events_pending()) gtk_main_iteration();
  return 1;
}

// Closes the error box from any thread: an idle call on GTK's own loop (the box's loop runs it).
extern "C" __attribute__((visibility("default"))) void kalmero_okno_blad_zamknij() {
  g_idle_add(
      [](gpointer) -> gboolean {
        g_blad_zamkniety = true;
        if (g_blad) gtk_dialog_response(GTK_DIALOG(g_blad), GTK_RESPONSE_OK);
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

#endif
