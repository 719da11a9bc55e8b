// The application object: ordered routes, request validation, interface files and the
// choice of failure handler.
#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <set>

#include "kalmero_core/tekst.hpp"
#include "kalmero_core/web.hpp"
#include "kalmero_core/web/testing.hpp"
#include "kalmero_core/web/pobieranie.hpp"

namespace kalmero_core::web {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> _segments(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool _is_param_segment(std::string_view s) { return s.size() > 2 && s.front() == '{' && s.back() == '}'; }

// Whether `path` has the route's segments; walks the path in place, and fills `params` only
// for a route that matches.
bool _matches(const std::vector<std::string>& pattern, std::string_view path,
              std::map<std::string, std::string>* params) {
  auto each = [&](auto&& segment) {
    std::size_t start = 0;
    for (const auto& p : pattern) {
      if (start > path.size()) return false;
      std::size_t end = path.find('/', start);
      if (end == std::string_view::npos) end = path.size();
      if (!segment(p, path.substr(start, end - start))) return false;
      start = end + 1;
    }
    return start == path.size() + 1;
  };
  const bool match = each([](const std::string& p, std::string_view s) {
    return _is_param_segment(p) ? !s.empty() : p == s;
  });
  if (!match || !params) return match;
  params->clear();
  each([&](const std::string& p, std::string_view s) {
    if (_is_param_segment(p)) (*params)[p.substr(1, p.size() - 2)] = std::string(s);
    return true;
  });
  return true;
}

bool _parse_int(const std::string& s) {
  long long v = 0;
  std::string t = s;
  if (!t.empty() && t[0] == '+') t.erase(0, 1);
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  return !t.empty() && ec == std::errc() && p == t.data() + t.size();
}

bool _parse_number(const std::string& s) {
  if (s.empty()) return false;
  try {
    size_t used = 0;
    (void)std::stod(s, &used);
    return used == s.size();
  } catch (...) {
    return false;
  }
}

bool _parse_bool(const std::string& s) {
  static const std::set<std::string> ok = {"true", "false", "1", "0", "yes", "no", "on", "off"};
  return ok.contains(tekst::male(s));
}

// Checks one query value against its declared kind; a problem, or absent when it fits.
std::optional<Problem> _check_query_value(const Param& p, const std::string& v) {
  Json loc = Json::array({"query", p.name});
  switch (p.kind) {
    case Kind::integer:
      if (!_parse_int(v)) return Problem{"int_parsing", loc, "Input should be a valid integer, unable to parse string as an integer", v};
      break;
    case Kind::number:
      if (!_parse_number(v)) return Problem{"float_parsing", loc, "Input should be a valid number, unable to parse string as a number", v};
      break;
    case Kind::boolean:
      if (!_parse_bool(v)) return Problem{"bool_parsing", loc, "Input should be a valid boolean, unable to interpret input", v};
      break;
    default: break;
  }
  return std::nullopt;
}

std::optional<Problem> _check_body_value(const Param& p, const Json& v) {
  Json loc = Json::array({"body", p.name});
  switch (p.kind) {
    case Kind::text:
      if (!v.is_string()) return Problem{"string_type", loc, "Input should be a valid string", v};
      break;
    case Kind::integer:
      if (!v.is_number_integer()) return Problem{"int_type", loc, "Input should be a valid integer", v};
      break;
    case Kind::number:
      if (!v.is_number()) return Problem{"float_type", loc, "Input should be a valid number", v};
      break;
    case Kind::boolean:
      if (!v.is_boolean()) return Problem{"bool_type", loc, "Input should be a valid boolean", v};
      break;
    case Kind::object:
      if (!v.is_object()) return Problem{"dict_type", loc, "Input should be a valid dictionary", v};
      break;
    case Kind::array:
      if (!v.is_array()) return Problem{"list_type", loc, "Input should be a valid list", v};
      break;
    case Kind::any: break;
  }
  return std::nullopt;
}

void _validate(const std::vector<Param>& params, Request& req) {
  std::vector<Problem> problems;
  bool wants_body = std::any_of(params.begin(), params.end(), [](const Param& p) { return p.where == Param::Where::body; });
  Json body = Json::object();
  bool body_usable = true;
  if (wants_body) {
    if (req.body.empty()) {
      body = Json::object();
    } else if (json_too_deep(req.body)) {
      problems.push_back({"json_too_deep", Json::array({"body"}),
                          "JSON nested deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels", nullptr});
      body_usable = false;
    } else if (auto parsed = parse_json(req.body)) {
      body = std::move(*parsed);
      if (!body.is_object()) {
        problems.push_back({"model_attributes_type", Json::array({"body"}),
                            "Input should be a valid dictionary or object to extract fields from", body});
        body_usable = false;
      }
    } else {
      problems.push_back({"json_invalid", Json::array({"body"}), "JSON decode error", req.body});
      body_usable = false;
    }
  }
  for (const auto& p : params) {
    if (p.where == Param::Where::query) {
      auto [b, e] = req.query.equal_range(p.name);
      if (b == e) {
        if (p.required) problems.push_back({"missing", Json::array({"query", p.name}), "Field required", nullptr});
        continue;
      }
      for (auto it = b; it != e; ++it) {
        if (auto problem = _check_query_value(p, it->second)) problems.push_back(std::move(*problem));
      }
    } else if (body_usable) {
      auto it = body.find(p.name);
      if (it == body.end()) {
        if (p.required) problems.push_back({"missing", Json::array({"body", p.name}), "Field required", nullptr});
        continue;
      }
      // A null that stands for an optional field means "not given"; for a required one it is
      // a value of the wrong type, not a missing one.
      if (it->is_null() && !p.required) continue;
      if (auto problem = _check_body_value(p, *it)) problems.push_back(std::move(*problem));
    }
  }
  if (!problems.empty()) throw RequestValidationError(std::move(problems));
  if (wants_body) req.body_json = std::move(body);
}

// The path below `root` that a request names, or absent when it would leave `root`.
std::optional<fs::path> _static_file(const fs::path& root, const std::string& rel) {
  if (rel.find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  fs::path base = fs::weakly_canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path candidate = fs::weakly_canonical(base / tekst::sciezka(rel).relative_path(), ec);
  if (ec) return std::nullopt;
  auto [b_end, c_it] = std::mismatch(base.begin(), base.end(), candidate.begin(), candidate.end());
  if (b_end != base.end()) return std::nullopt;
  if (fs::is_directory(candidate, ec)) candidate /= "index.html";
  if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
  return candidate;
}

// Interface files kept in memory: each at most this large, all together at most that.
constexpr std::uint64_t W_PAMIECI_PLIK = 256 * 1024;
constexpr std::uint64_t W_PAMIECI_RAZEM = 16 * 1024 * 1024;

// The content of a small file and the size and time it was read with; nothing when the file
// changed while it was read.
bool _wczytaj(App::StaticFile& plik, std::uint64_t& razem) {
  const auto przed = detail::stan_pliku(plik.path);
  if (!przed || przed->rozmiar > W_PAMIECI_PLIK || razem + przed->rozmiar > W_PAMIECI_RAZEM) return false;
  std::ifstream in(plik.path, std::ios::binary);
  std::string tresc{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad() || tresc.size() != przed->rozmiar || detail::stan_pliku(plik.path) != przed) return false;
  plik.content = std::make_shared<const std::string>(std::move(tresc));
  plik.size = przed->rozmiar;
  plik.seconds = przed->sekundy;
  plik.nanoseconds = przed->nanosekundy;
  razem += przed->rozmiar;
  return true;
}

// The files below `root` that `_static_file` serves, listed once: their request paths (a
// folder's with and without its slash, for its index.html) -> the file and its type.
void _list_static(const fs::path& root, std::map<std::string, App::StaticFile, std::less<>>& out) {
  constexpr std::size_t MOST = 10'000;  // a larger folder is served by the look-up alone
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(root, ec);
  if (ec) return;
  std::uint64_t w_pamieci = 0;
  for (fs::recursive_directory_iterator it(base, ec), end; !ec && it != end && out.size() < MOST; it.increment(ec)) {
    std::error_code ignored;
    if (!it->is_regular_file(ignored)) continue;
    std::string rel;
    for (const auto& part : it->path().lexically_relative(base)) rel += (rel.empty() ? "" : "/") + tekst::utf8(part);
    // The same look-up as for a request, so that a link leading out of the folder stays out.
    auto file = _static_file(root, rel);
    if (!file) continue;
    App::StaticFile entry;
    entry.path = *file;
    entry.content_type = Response::send_file(*file).content_type;
    _wczytaj(entry, w_pamieci);
    if (it->path().filename() == "index.html") {
      const std::string folder = rel.substr(0, rel.size() - std::string_view("index.html").size());
      out.emplace(folder, entry);
      if (!folder.empty()) out.emplace(folder.substr(0, folder.size() - 1), entry);
    }
    out.emplace(std::move(rel), std::move(entry));
  }
}

// The answer of a file kept in memory, as the server gives it for a file on disk (ranges,
// HEAD, validators); absent when the file on disk is no longer what was read.
std::optional<Response> _z_pamieci(const App::StaticFile& plik, const Request& req) {
  const auto stan = detail::stan_pliku(plik.path);
  if (!stan || *stan != detail::StanPliku{plik.size, plik.seconds, plik.nanoseconds}) return std::nullopt;
  detail::PlanPliku plan = detail::plan_pliku(req, plik.size, plik.seconds, plik.nanoseconds);
  if (plan.status == 416) throw detail::poza_plikiem(plan, plik.size);
  Response r;
  r.status = plan.status;
  r.headers = std::move(plan.naglowki);
  if (plan.status == 304) {
    r.content_type.clear();
  } else {
    r.content_type = plik.content_type;
    r.body.assign(*plik.content, static_cast<std::size_t>(plan.od), static_cast<std::size_t>(plan.ile));
  }
  return r;
}

}  // namespace

App::Route App::make_route(std::string method, std::string path, Handler h, std::vector<Param> p) {
  Route r;
  r.method = std::move(method);
  r.segments = _segments(path);
  r.literal = std::none_of(r.segments.begin(), r.segments.end(), _is_param_segment);
  r.path = std::move(path);
  r.handler = std::move(h);
  r.params = std::move(p);
  return r;
}

void App::add_route(std::string method, std::string path, Handler handler, std::vector<Param> params) {
  routes_.push_back(make_route(std::move(method), std::move(path), std::move(handler), std::move(params)));
}

void App::insert_route_front(std::string method, std::string path, Handler handler, std::vector<Param> params) {
  routes_.insert(routes_.begin(), make_route(std::move(method), std::move(path), std::move(handler), std::move(params)));
}

void App::get_quick(std::string path, Handler handler) {
  Route r = make_route("GET", std::move(path), std::move(handler), {});
  r.quick = true;
  routes_.push_back(std::move(r));
}

void App::upload(std::string path, Handler handler, Upload upload) {
  Route r = make_route("POST", std::move(path), std::move(handler), {});
  r.upload = std::move(upload);
  routes_.push_back(std::move(r));
}

void App::mount_static(std::string prefix, fs::path folder) {
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  Route r;
  r.path = std::move(prefix);
  r.static_root = std::move(folder);
  _list_static(r.static_root, r.static_files);
  routes_.push_back(std::move(r));
}

std::vector<std::pair<std::string, std::string>> App::routes() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : routes_) out.emplace_back(r.static_root.empty() ? r.method : "STATIC", r.path);
  return out;
}

const App::Route* App::find_route(const Request& req, std::map<std::string, std::string>* params) const {
  // Control characters (a NUL or a line break decoded from the address) name nothing we
  // serve: refused here rather than matched by a "{name}" segment.
  if (std::any_of(req.path.begin(), req.path.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
    throw HttpException(404);
  static constexpr std::string_view known[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
  const bool known_method = std::find(std::begin(known), std::end(known), req.method) != std::end(known);
  // A route matches only a path of as many segments as its own.
  const std::size_t segments = static_cast<std::size_t>(std::count(req.path.begin(), req.path.end(), '/')) + 1;
  std::optional<std::vector<std::string>> allowed;
  auto allow = [&](const std::string& m) {
    if (std::find(allowed->begin(), allowed->end(), m) == allowed->end()) allowed->push_back(m);
  };
  for (const auto& route : routes_) {
    if (!route.static_root.empty()) {
      // Interface files answer GET and HEAD under their prefix; other known methods pass by.
      if (!req.path.starts_with(route.path)) continue;
      if (req.method == "GET" || req.method == "HEAD") return &route;
      if (!known_method) {
        if (!allowed) allowed.emplace();
        allow("GET");
        allow("HEAD");
      }
      continue;
    }
    if (route.literal ? route.path != req.path
                      : route.segments.size() != segments || !_matches(route.segments, req.path, params))
      continue;
    if (route.method == req.method || (req.method == "HEAD" && route.method == "GET")) return &route;
    if (!allowed) allowed.emplace();
    allow(route.method);
  }
  if (allowed || !known_method) {
    Headers h;
    std::string list;
    for (const auto& m : allowed.value_or(std::vector<std::string>{})) list += (list.empty() ? "" : ", ") + m;
    if (!list.empty()) h.set("Allow", list);
    throw HttpException(405, nullptr, std::move(h));
  }
  throw HttpException(404);
}

Response App::dispatch(Request& req) const {
  std::map<std::string, std::string> params;
  const Route* route = find_route(req, &params);
  return run(*route, req, std::move(params));
}

Response App::run(const Route& route, Request& req, std::map<std::string, std::string> params) const {
  if (!route.static_root.empty()) {
    const std::string_view rel = std::string_view(req.path).substr(route.path.size());
    Response r;
    if (const auto it = route.static_files.find(rel); it != route.static_files.end()) {
      const StaticFile& plik = it->second;
      auto z_pamieci = plik.content ? _z_pamieci(plik, req) : std::nullopt;
      r = z_pamieci ? std::move(*z_pamieci) : Response::send_file(plik.path, plik.content_type);
    } else {
      auto file = _static_file(route.static_root, std::string(rel));
      if (!file) throw HttpException(404);
      r = Response::send_file(*file);
    }
    // Revalidated at every use: the validators make that a 304 while the file is unchanged.
    r.headers.set("Cache-Control", "no-cache");
    return r;
  }
  req.path_params = std::move(params);
  _validate(route.params, req);
  // A file that cannot be opened is worded by the server, before any of its header goes out.
  return route.handler(req);
}

Response App::answer_failure(const Request& req, std::exception_ptr ep) const {
  // Anything thrown that is not a std::exception is handled as a plain failure.
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception&) {
  } catch (...) {
    ep = std::make_exception_ptr(std::runtime_error("nieznany rodzaj błędu"));
  }
  const ExceptionEntry* best = nullptr;
  for (const auto& entry : exception_handlers_) {
    if (!entry.matches(ep)) continue;
    // The most specific type: one that every other matching type is a base of.
    if (!best || best->catches_pointer(entry.throw_pointer)) best = &entry;
  }
  try {
    if (best) {
      if (auto r = best->handle(req, ep)) return *r;
    }
    std::rethrow_exception(ep);
  } catch (const HttpException& e) {
    return default_http_exception_response(e);
  } catch (...) {
  }
  return Response::json({{"detail", BLAD_NIEPRZEWIDZIANY}}, 500);
}

void App::dostep_z_sieci(DostepZSieci dostep) { klucz_ = std::make_shared<Klucz>(std::move(dostep)); }

std::optional<Response> App::check_access_key(const Request& req) const {
  return _sprawdz_klucz(req, klucz_->dostep, klucz_->proby);
}

Response App::handle(Request& req) const {
  try {
    _sprawdz_pochodzenie(req);
    _sprawdz_konto(req);
    if (auto odpowiedz = check_access_key(req)) return *odpowiedz;
    return dispatch(req);
  } catch (...) {
    return answer_failure(req, std::current_exception());
  }
}

Response App::handle(Request& req, const BodyPlan& plan) const {
  if (!plan.route || plan.answer) return handle(req);
  try {
    return run(*static_cast<const Route*>(plan.route), req, std::move(req.path_params));
  } catch (...) {
    return answer_failure(req, std::current_exception());
  }
}

BodyPlan App::before_body(Request& req) const {
  BodyPlan plan;
  try {
    _sprawdz_pochodzenie(req);
    _sprawdz_konto(req);
    if (auto odpowiedz = check_access_key(req)) {
      plan.answer = std::move(odpowiedz);
      return plan;
    }
    std::map<std::string, std::string> params;
    const Route* route = find_route(req, &params);
    if (route->upload) {
      plan.upload = &*route->upload;
      plan.limit = route->upload->max_bytes;
    }
    plan.quick = route->quick || !route->static_root.empty();
    plan.route = route;
    req.path_params = std::move(params);
  } catch (...) {
    plan.answer = answer_failure(req, std::current_exception());
  }
  return plan;
}

}  // namespace kalmero_core::web
