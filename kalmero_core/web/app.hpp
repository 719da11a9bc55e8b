// The application's side of the framework: an ordered route list (first match wins), routes by
// method and path with declared body fields and query parameters, failure handlers chosen by the
// most specific failure type, interface files mounted as a catch-all, uploads streamed to disk.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "kalmero_core/web/guard.hpp"
#include "kalmero_core/web/http.hpp"

namespace kalmero_core::web {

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
  // GET `path` whose handler answers at once and never waits (no database, no lock held long;
  // at most a file opened to be sent by the system): the server runs it on its I/O thread
  // instead of handing it to the pool of the handlers that may block. Interface files and
  // results are served so too.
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
    bool literal = false;  // no "{name}" segment: the route matches its own path alone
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

}  // namespace kalmero_core::web
