// Our small web framework over Boost.Beast: an application object with an ordered route list
// (first match wins), routes by method and path with declared body fields and query
// parameters, JSON answers, HTTP exceptions, failure handlers chosen by the most specific
// failure type, interface files mounted as a catch-all, uploads streamed to disk, one access
// line per request, and the proxy-free local client.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "kalmero_core/json.hpp"

namespace kalmero_core::web {

// A header list with case-insensitive look-up.
struct Headers {
  std::vector<std::pair<std::string, std::string>> items;
  std::optional<std::string> get(std::string_view name) const;
  void set(std::string name, std::string value);  // replaces every header of that name
  void add(std::string name, std::string value);
};

// One file of a multipart form upload, streamed into a work file of the route's upload folder.
// The handler moves the work files it keeps; whatever is left there is removed afterwards.
struct FormFile {
  std::string name;      // the form field
  std::string filename;  // as the client sent it (any bytes); never trust it as a path
  std::string content_type;
  std::filesystem::path path;  // the work file
  std::uint64_t size = 0;
};

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string path;    // URL path, percent-decoded, without the query
  std::string target;  // the request target as sent (path and query)
  Headers headers;
  std::multimap<std::string, std::string> query;       // decoded query parameters
  std::map<std::string, std::string> path_params;      // "{name}" segments of the route
  std::string body;               // empty for an upload route: see `files` and `form`
  std::vector<FormFile> files;    // file parts of an upload route's form, in order
  std::multimap<std::string, std::string> form;  // the other fields of that form
  std::string remote_addr;  // the client's address, "" when unknown
  int remote_port = 0;
  // A client of this computer whose program belongs to another of its accounts.
  bool other_account = false;
  // Set by the router when the route declares body fields: the body parsed as a JSON object.
  Json body_json;

  std::optional<std::string> header(std::string_view name) const { return headers.get(name); }
  std::optional<std::string> query_value(const std::string& name) const;
  // The body parsed as JSON; absent when it is not JSON.
  std::optional<Json> json() const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  // A body streamed from a file instead of `body`. The server opens it before any header goes
  // out, so that a file that cannot be read gets an error answer instead of a broken one; it
  // answers ranges, HEAD and conditional requests for it (ETag, Last-Modified).
  std::optional<std::filesystem::path> file;

  static Response json(const Json& value, int status = 200);
  static Response text(std::string text, int status = 200);
  // Streams `path`; `content_type` empty means guessed from the file name.
  static Response send_file(std::filesystem::path path, std::string content_type = "");
};

// Standard reason phrase of an HTTP status ("Not Found"), "" for an unknown one.
std::string reason_phrase(int status);

// An HTTP failure answer: status, a detail that is text or any JSON value, extra headers.
// Raised without a detail it carries the reason phrase of its status.
class HttpException : public std::runtime_error {
 public:
  explicit HttpException(int status, Json detail = nullptr, Headers headers = {});
  int status;
  Json detail;
  Headers headers;
};

// One problem of a request that does not match what its route declares.
struct Problem {
  std::string type;  // "missing" for an absent value; "int_parsing", "string_type", ...
  Json loc;          // e.g. ["body", "file_id"], ["query", "page"]
  std::string msg;
  Json input;        // the rejected value (null when missing)
};

class RequestValidationError : public std::runtime_error {
 public:
  explicit RequestValidationError(std::vector<Problem> problems);
  std::vector<Problem> problems;
  // The whole list as text (type, location, message and input of each).
  std::string problems_text() const;
};

// What a route declares of its request.
enum class Kind { text, integer, number, boolean, object, array, any };
struct Param {
  enum class Where { body, query };
  Where where;
  std::string name;
  Kind kind = Kind::text;
  bool required = true;
};
inline Param body_field(std::string name, Kind kind = Kind::text, bool required = true) {
  return {Param::Where::body, std::move(name), kind, required};
}
inline Param query_param(std::string name, Kind kind = Kind::text, bool required = true) {
  return {Param::Where::query, std::move(name), kind, required};
}

using Handler = std::function<Response(const Request&)>;

// Access from other machines: a request whose peer is not this computer must carry the access
// key, once in the address ("?klucz=…", answered with a cookie and a redirect to the same
// address without it), afterwards in that cookie. Wrong keys from one address are slowed down.
struct DostepZSieci {
  std::function<std::string()> klucz;  // the current key; "" (or no function) lets no machine in
  std::string ciasteczko = "kalmero_klucz";
  int proby_bez_przerwy = 10;             // wrong keys from one address before the slow-down
  std::chrono::milliseconds przerwa{1000};  // then one try per this long
};

// True when the request's peer is this computer (a loopback address); an unknown peer is not.
bool ten_komputer(const Request& req);

// Wrong keys per address: after `bez_przerwy` of them, one try per `przerwa`. Thread-safe;
// remembers a bounded number of addresses.
class ProbyKlucza {
 public:
  using Chwila = std::chrono::steady_clock::time_point;
  ProbyKlucza(int bez_przerwy, std::chrono::milliseconds przerwa) : bez_przerwy_(bez_przerwy), przerwa_(przerwa) {}
  // True when `adres` may try a key at `teraz`.
  bool wolno(const std::string& adres, Chwila teraz) const;
  void nieudana(const std::string& adres, Chwila teraz);
  void udana(const std::string& adres);

 private:
  struct Stan {
    int nieudane = 0;
    Chwila ostatnia;
  };
  int bez_przerwy_;
  std::chrono::milliseconds przerwa_;
  mutable std::mutex mutex_;
  std::map<std::string, Stan> adresy_;
};

// The largest body of an ordinary route (JSON and forms): larger ones get 413 unread.
inline constexpr std::uint64_t BODY_LIMIT = 1 << 20;

// A route that takes files: a multipart form whose file parts are streamed into work files
// (names beginning with ".wgrywany-") in `folder()`, up to `max_bytes` in all.
struct Upload {
  std::function<std::filesystem::path()> folder;
  std::uint64_t max_bytes = std::uint64_t{64} << 30;
};

// What the request line and headers decide before any body byte is read.
struct BodyPlan {
  std::optional<Response> answer;  // refused already: send this and read no body
  std::uint64_t limit = BODY_LIMIT;
  const Upload* upload = nullptr;  // the body is a form streamed to disk
  bool quick = false;              // the handler answers from memory and never waits
  const void* route = nullptr;     // the route chosen, for App::handle(req, plan)
};

class App {
 public:
  // Routes: `path` is exact, or holds "{name}" segments that match one path segment each.
  void add_route(std::string method, std::string path, Handler handler, std::vector<Param> params = {});
  void insert_route_front(std::string method, std::string path, Handler handler,
                          std::vector<Param> params = {});
  void get(std::string path, Handler h, std::vector<Param> p = {}) { add_route("GET", std::move(path), std::move(h), std::move(p)); }
  void post(std::string path, Handler h, std::vector<Param> p = {}) { add_route("POST", std::move(path), std::move(h), std::move(p)); }
  void del(std::string path, Handler h, std::vector<Param> p = {}) { add_route("DELETE", std::move(path), std::move(h), std::move(p)); }
  // GET `path` whose handler answers from memory at once and never waits (no database, no
  // file, no lock held long): the server runs it on its I/O thread instead of handing it to
  // the pool of the handlers that may block. Interface files are served so too.
  void get_quick(std::string path, Handler h);
  // POST `path` taking a multipart form with files (see Upload).
  void upload(std::string path, Handler h, Upload upload);

  // Interface files of `folder` under `prefix` ("/" takes every path no earlier route
  // matched), appended to the route list. GET and HEAD only; "/" and folders give their
  // index.html; nothing outside `folder` is ever served. The folder is listed once, here; a
  // file added later is still found, by a slower look-up. Small files are kept in memory and
  // answered from there while unchanged on disk.
  void mount_static(std::string prefix, std::filesystem::path folder);

  // A failure of type E (or derived from it) goes to the handler of its most specific
  // registered type, whatever the order of registration. E = std::exception takes every
  // other failure.
  template <class E>
  void exception_handler(std::function<Response(const Request&, const E&)> handler) {
    ExceptionEntry entry;
    entry.type = &typeid(E);
    entry.throw_pointer = [] { throw static_cast<E*>(nullptr); };
    entry.matches = [](std::exception_ptr ep) {
      try { std::rethrow_exception(ep); } catch (const E&) { return true; } catch (...) {}
      return false;
    };
    entry.catches_pointer = [](const std::function<void()>& thrower) {
      try { thrower(); } catch (E*) { return true; } catch (...) {}
      return false;
    };
    entry.handle = [handler](const Request& req, std::exception_ptr ep) -> std::optional<Response> {
      try { std::rethrow_exception(ep); } catch (const E& e) { return handler(req, e); } catch (...) {}
      return std::nullopt;
    };
    std::erase_if(exception_handlers_, [&](const ExceptionEntry& x) { return *x.type == typeid(E); });
    exception_handlers_.push_back(std::move(entry));
  }

  // Routes the request, validates it, runs the handler and turns any failure into an answer
  // through the registered handlers. Never throws.
  Response handle(Request& req) const;
  // The same for a request that before_body has already guarded and routed (`plan` without
  // an answer): the route it chose runs at once. Never throws.
  Response handle(Request& req, const BodyPlan& plan) const;
  // The guard and the route choice on the request line and headers alone: a refusal to send
  // at once, or how much body the route takes and where. Never throws.
  BodyPlan before_body(Request& req) const;
  // The answer of the registered handlers to a failure that happened around a request (a body
  // that broke off, a send cut short: then only their log record matters). Never throws.
  Response answer_failure(const Request& req, std::exception_ptr failure) const;

  // Lets machines of the network in with the access key (see DostepZSieci). Without this
  // call no request from another machine passes the guard.
  void dostep_z_sieci(DostepZSieci dostep);

  // The number of routes, and the method and path of each in order (for tests and the log).
  std::vector<std::pair<std::string, std::string>> routes() const;

  // An interface file as its folder's listing found it; a small one with its content, which
  // answers while the file's size and time on disk are still those it was read with.
  struct StaticFile {
    std::filesystem::path path;
    std::string content_type;
    std::shared_ptr<const std::string> content;
    std::uint64_t size = 0;
    std::int64_t seconds = 0, nanoseconds = 0;  // modification time of `content`
  };

 private:
  struct Route {
    std::string method;  // "" for a static mount
    std::string path;
    std::vector<std::string> segments;
    Handler handler;
    std::vector<Param> params;
    std::filesystem::path static_root;
    // The mount's files as they were when it was made: request path below the prefix (a
    // folder's too, for its index.html) -> the file.
    std::map<std::string, StaticFile, std::less<>> static_files;
    std::optional<Upload> upload;
    bool quick = false;
  };
  struct ExceptionEntry {
    const std::type_info* type;
    std::function<void()> throw_pointer;                                  // throws E*
    std::function<bool(const std::function<void()>&)> catches_pointer;    // catches as E*
    std::function<bool(std::exception_ptr)> matches;
    std::function<std::optional<Response>(const Request&, std::exception_ptr)> handle;
  };
  static Route make_route(std::string method, std::string path, Handler h, std::vector<Param> p);
  // The route that serves the request; throws HttpException 404/405 when none does.
  const Route* find_route(const Request& req, std::map<std::string, std::string>* params) const;
  Response dispatch(Request& req) const;
  // Validates the request for `route` (its "{name}" segments in `params`) and runs it.
  Response run(const Route& route, Request& req, std::map<std::string, std::string> params) const;

  // The access-key check after the origin guard: an answer for the request (a refusal, or the
  // cookie and redirect for a key in the address), or absent to go on. Throws a refusal.
  std::optional<Response> check_access_key(const Request& req) const;

  std::vector<Route> routes_;
  std::vector<ExceptionEntry> exception_handlers_;
  struct Klucz {
    explicit Klucz(DostepZSieci d = {}) : dostep(std::move(d)), proby(dostep.proby_bez_przerwy, dostep.przerwa) {}
    DostepZSieci dostep;
    ProbyKlucza proby;
  };
  std::shared_ptr<Klucz> klucz_ = std::make_shared<Klucz>();
};

// A request refused before routing because it comes from a foreign web page (a Host that is
// not this computer's, or a cross-site write). Status 403, Polish detail.
class ForeignRequest : public HttpException {
 public:
  using HttpException::HttpException;
};
// The guard in front of every route: throws ForeignRequest for a request that a foreign web
// page may have sent. App::handle calls it first.
void _sprawdz_pochodzenie(const Request& req);
// The guard's rule for another account of this computer: its launches may read the health
// answer (the product and account mark choose their own port) and nothing else; throws
// HttpException 403 with a Polish detail.
void _sprawdz_konto(const Request& req);

// The access-key check of the guard for a request from `req`'s peer: absent to go on, or the
// answer that sets the cookie and redirects; throws HttpException 401/429 for a refusal.
std::optional<Response> _sprawdz_klucz(const Request& req, const DostepZSieci& dostep, ProbyKlucza& proby);

// The framework's own answer to an HTTP exception: its status and headers, the detail as the
// member `detail` of a JSON body where the status allows a body.
Response default_http_exception_response(const HttpException& e);

// Runs an App on host:port, event-driven. The server keeps no socket of another process's
// (SO_REUSEADDR only), answers with TCP_NODELAY, reads headers within a deadline and bodies
// within their route's limit, streams uploads and files, and writes one access line per
// request to standard output.
// How long the server waits for a client: a request's line and headers (from the first wait),
// each piece of an upload's body, the whole body of any other request, and each piece of an
// answer (a client that reads nothing for that long is let go).
struct Czasy {
  std::chrono::milliseconds naglowki{10'000}, kawalek_tresci{30'000}, cala_tresc{30'000}, wysylanie{60'000};
};

class HttpServer {
 public:
  explicit HttpServer(std::shared_ptr<const App> app);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the listening socket; false with the reason in `error()`. Port 0 picks a free one.
  bool bind(const std::string& host, int port);
  // Serves until `stop`; false when it could not run.
  bool run();
  void stop();
  bool running() const;
  int port() const { return port_; }
  std::string error() const;
  // Other waits than the defaults (tests); before `run`.
  void ustaw_czasy(const Czasy& czasy);
  // Failures that escaped a completion handler and were caught by the I/O loop (each recorded
  // with a mark); 0 while every failure stays where it belongs.
  std::size_t awarie_petli() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// The proxy-free local client: talks straight to host:port whatever proxy settings the
// environment holds.
struct ClientReply {
  int status = 0;
  Headers headers;
  std::string body;
};
// One request with `timeout_s` for connecting and for each read and write; absent when no
// answer came (refused, timed out, reset).
std::optional<ClientReply> _lokalnie(const std::string& method, const std::string& host, int port,
                                     const std::string& target, double timeout_s,
                                     const std::string& body = "", const Headers& headers = {});

// A streamed GET: `on_headers` sees status and headers (values exactly as sent) before any
// body byte and says whether to read the body (declining is no failure); `on_data` takes the
// body in chunks, whether sent with a length or chunked, and may stop it by returning false.
// Returns false when no answer came or the transfer broke off.
bool _lokalnie_strumien(const std::string& host, int port, const std::string& target, double timeout_s,
                        const std::function<bool(int status, const Headers& headers)>& on_headers,
                        const std::function<bool(const char* data, size_t len)>& on_data);

}  // namespace kalmero_core::web
