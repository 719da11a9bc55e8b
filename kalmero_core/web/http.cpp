// Requests, answers, HTTP exceptions and validation failures of the web layer.
#include <algorithm>
#include <cctype>

#include "kalmero_core/tekst.hpp"
#include "kalmero_core/web.hpp"

namespace kalmero_core::web {

namespace {
std::string _guess_content_type(const std::filesystem::path& p) {
  // The extension is lower-cased first, so "FOTO.PNG" finds the ".png" row. Just the last
  // extension counts: "a.tar.gz" is looked up as ".gz", matches no row and falls through to the
  // generic binary type.
  const std::string ext = tekst::male(tekst::utf8(p.extension()));
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"}, {".json", "application/json"},
      {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
      {".svg", "image/svg+xml"}, {".ico", "image/x-icon"}, {".webp", "image/webp"},
      {".woff", "font/woff"}, {".woff2", "font/woff2"}, {".ttf", "font/ttf"},
      {".pdf", "application/pdf"}, {".zip", "application/zip"}, {".csv", "text/csv; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"}, {".xml", "application/xml"},
  };
  for (const auto& [e, t] : types) {
    if (ext == e) return t;
  }
  return "application/octet-stream";
}
}  // namespace

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [k, v] : items) {
    // The first match in list order wins, so when `add` has stored a name twice, the later value
    // is reachable only through `items`.
    if (tekst::rowne_bez_wielkosci(k, name)) return v;
  }
  return std::nullopt;
}

void Headers::set(std::string name, std::string value) {
  // Drops each spelling of the name, so setting "etag" also removes "ETag". The lambda reads
  // `name`, so this has to run before the next line moves it away.
  std::erase_if(items, [&](const auto& kv) { return tekst::rowne_bez_wielkosci(kv.first, name); });
  items.emplace_back(std::move(name), std::move(value));
}

void Headers::add(std::string name, std::string value) { items.emplace_back(std::move(name), std::move(value)); }

std::optional<std::string> Request::query_value(const std::string& name) const {
  auto it = query.find(name);
  // A parameter stored with an empty value counts as present and comes back as "", not as nullopt.
  // For a repeated name a single value is returned; a caller that needs them all must walk
  // `query`.
  if (it == query.end()) return std::nullopt;
  return it->second;
}

std::optional<Json> Request::json() const { return parse_json(body); }

Response Response::json(const Json& value, int status) {
  Response r;
  r.status = status;
  r.content_type = "application/json";
  r.body = dump_json(value);
  return r;
}

Response Response::text(std::string text, int status) {
  Response r;
  r.status = status;
  r.body = std::move(text);
  return r;
}

Response Response::send_file(std::filesystem::path path, std::string content_type) {
  Response r;
  // The guess reads `path`, so it must come before the move below. Nothing is opened here: a
  // missing file shows up only when the server streams it.
  r.content_type = content_type.empty() ? _guess_content_type(path) : std::move(content_type);
  r.file = std::move(path);
  return r;
}

std::string reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 507: return "Insufficient Storage";
    default: return "";
  }
}

namespace {
// A text detail is used bare, without the quotes that dumping it as JSON would add.
std::string _detail_text(const Json& detail) { return detail.is_string() ? detail.get<std::string>() : dump_json(detail); }
}  // namespace

// The base class is initialised before the members, so it must copy from `detail_`; only the
// member below may move it. A null detail becomes the reason phrase: HttpException(413) carries
// "Request Entity Too Large" both in `what()` and in `detail`. A status the table lacks gives "".
HttpException::HttpException(int status_, Json detail_, Headers headers_)
    : std::runtime_error(_detail_text(detail_.is_null() ? Json(reason_phrase(status_)) : detail_)),
      status(status_),
      detail(detail_.is_null() ? Json(reason_phrase(status_)) : std::move(detail_)),
      headers(std::move(headers_)) {}

namespace {
std::string _problems_text(const std::vector<Problem>& problems) {
  Json list = Json::array();
  for (const auto& p : problems) {
    list.push_back({{"type", p.type}, {"loc", p.loc}, {"msg", p.msg}, {"input", p.input}});
  }
  return dump_json(list);
}
}  // namespace

// The text is built while the base is initialised, before the list is moved into the member;
// `problems_text` later just returns that stored text.
RequestValidationError::RequestValidationError(std::vector<Problem> problems_)
    : std::runtime_error(_problems_text(problems_)), problems(std::move(problems_)) {}

std::string RequestValidationError::problems_text() const { return what(); }

Response default_http_exception_response(const HttpException& e) {
  Response r;
  r.status = e.status;
  r.headers = e.headers;
  // Statuses below 200, 204 and 304 must go out without a body. A plain 404 gives {"detail":"Not
  // Found"}, while a 304 keeps just its status and headers.
  bool body_allowed = !(e.status < 200 || e.status == 204 || e.status == 304);
  if (body_allowed) {
    r.content_type = "application/json";
    r.body = dump_json(Json{{"detail", e.detail}});
  } else {
    // A new Response starts as text/plain, so the type has to be cleared for an answer that has no
    // content.
    r.content_type.clear();
  }
  return r;
}

}  // namespace kalmero_core::web
