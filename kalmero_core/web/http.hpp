// The HTTP types every part of the framework speaks: headers, the request and the answer, and
// the failures an application raises (an HTTP exception, a request that fails its route's
// declaration).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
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

// The answer to a failure nobody foresaw: the program goes on, the user may try again.
inline constexpr const char* BLAD_NIEPRZEWIDZIANY =
    "Coś poszło nie tak przy wykonywaniu tej operacji. Program działa dalej — spróbuj ponownie.";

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

// The framework's own answer to an HTTP exception: its status and headers, the detail as the
// member `detail` of a JSON body where the status allows a body.
Response default_http_exception_response(const HttpException& e);

}  // namespace kalmero_core::web
