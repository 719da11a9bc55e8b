/*
 * Exercises the web layer end to end: each test builds an App with small lambda handlers, serves
 * it on a loopback port, and checks what a client receives over a real connection. Routes and
 * exception handlers are registered before the server starts, and the variables that handlers
 * capture are declared before it, so that they outlive it. Requests go either through the test
 * helper or through the library's own local client, whole or streamed. Three tests leave out the
 * usual server wrapper, to control binding, stopping or the raw bytes of an answer themselves.
 */
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "kalmero_core/web.hpp"
#include "support/serwer.hpp"

namespace web = kalmero_core::web;
namespace net = boost::asio;
using net::ip::tcp;
using kalmero_core::Json;
using web::Request;
using web::Response;
using kalmero_test::TempDir;

namespace {

// A real server on 127.0.0.1 with a free port, serving `app` until the end of the scope.
struct Served : kalmero_test::Serwer {
  using Serwer::Serwer;
  // The optional is empty when no reply came. Tests that dereference it directly take an answer
  // for granted; those that loop over targets assert it first, so that the failing case gets
  // named.
  std::optional<kalmero_test::Reply> call(const std::string& method, const std::string& target,
                                          const std::string& body = "") {
    return kalmero_test::http(method, port(), target, body);
  }
};

// Puts the handler's label into the JSON body, so a test can tell which of several competing
// routes or exception handlers produced the answer.
Response say(std::string what) {
  return Response::json({{"route", what}});
}

// A chain of three levels below std::runtime_error. MoreDerived never gets a handler of its own,
// so it shows that the lookup climbs to the nearest registered ancestor.
struct Base : std::runtime_error { using std::runtime_error::runtime_error; };
struct Derived : Base { using Base::Base; };
struct MoreDerived : Derived { using Derived::Derived; };

}  // namespace

TEST(Web, RoutesMatchInOrderFrontInsertsAndStaticCatchAll) {
  TempDir tmp;
  kalmero_test::write_file(tmp / "static" / "index.html", "<p>strona</p>");
  kalmero_test::write_file(tmp / "static" / "js" / "a.js", "let a = 1;");
  // Lies one level above the mounted folder, so a single ".." that gets through would reach it.
  kalmero_test::write_file(tmp / "sekret.txt", "nie dla obcych");
  auto app = std::make_shared<web::App>();
  app->get("/api/x", [](const Request&) { return say("first"); });
  app->get("/api/x", [](const Request&) { return say("second"); });
  app->get("/api/rzecz/{id}", [](const Request& r) { return say("rzecz " + r.path_params.at("id")); });
  // Mounted at "/", this takes every GET path that no earlier route has claimed. A route appended
  // later is therefore shadowed, which is why the handler labelled "never" must not answer.
  app->mount_static("/", tmp / "static");
  app->get("/api/after-static", [](const Request&) { return say("never"); });
  // Goes ahead of the mount, so it wins over both the static files and the identical path appended
  // just before.
  app->insert_route_front("GET", "/api/after-static", [](const Request&) { return say("front"); });

  Served s(app);
  EXPECT_EQ(Json::parse(s.call("GET", "/api/x")->body)["route"], "first");
  EXPECT_EQ(Json::parse(s.call("GET", "/api/rzecz/7")->body)["route"], "rzecz 7");
  EXPECT_EQ(Json::parse(s.call("GET", "/api/after-static")->body)["route"], "front");
  auto index = s.call("GET", "/");
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->body, "<p>strona</p>");
  EXPECT_EQ(index->headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(s.call("GET", "/js/a.js")->headers["content-type"], "text/javascript; charset=utf-8");
  // Nothing outside the folder, however the path climbs.
  for (const char* target : {"/../sekret.txt", "/js/../../sekret.txt", "/%2e%2e/sekret.txt", "/js/%2E%2E/%2E%2E/sekret.txt"}) {
    auto r = s.call("GET", target);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 404) << target;
    // Checked apart from the status, because a 404 that still carried the file's text would be a
    // leak too.
    EXPECT_EQ(r->body.find("nie dla obcych"), std::string::npos) << target;
  }
}

TEST(Web, UnknownPathAndWrongMethodRaiseTheFrameworksExceptions) {
  auto app = std::make_shared<web::App>();
  app->get("/api/x", [](const Request&) { return say("get"); });
  app->del("/api/x", [](const Request&) { return say("del"); });
  Served s(app);
  auto missing = s.call("GET", "/api/nie-ma");
  EXPECT_EQ(missing->status, 404);
  // With no exception handler registered, the built-in answer wraps the message in an object under
  // "detail".
  EXPECT_EQ(Json::parse(missing->body), Json({{"detail", "Not Found"}}));
  auto wrong = s.call("POST", "/api/x");
  EXPECT_EQ(wrong->status, 405);
  // The methods are gathered from all routes that match the path, here in the order of
  // registration.
  EXPECT_EQ(wrong->headers["allow"], "GET, DELETE");
  EXPECT_EQ(Json::parse(wrong->body), Json({{"detail", "Method Not Allowed"}}));
  // HEAD has no route here and is missing from the Allow list above, yet the GET route answers it.
  EXPECT_EQ(s.call("HEAD", "/api/x")->status, 200);
}

TEST(Web, FailureGoesToTheMostSpecificRegisteredHandler) {
  auto app = std::make_shared<web::App>();
  app->get("/base", [](const Request&) -> Response { throw Base("b"); });
  app->get("/derived", [](const Request&) -> Response { throw Derived("d"); });
  app->get("/more", [](const Request&) -> Response { throw MoreDerived("m"); });
  app->get("/plain", [](const Request&) -> Response { throw std::logic_error("l"); });
  // An int is no std::exception. The expected text shows that it still arrives at the
  // std::exception handler, wrapped in one with a fixed message.
  app->get("/int", [](const Request&) -> Response { throw 42; });
  // Its own status and detail would form the answer if nothing were registered. Here the
  // std::exception handler takes precedence, and what() yields the detail as compact JSON.
  app->get("/http", [](const Request&) -> Response { throw web::HttpException(418, Json{{"a", 1}}); });
  // Registered from most to least specific: the order must not matter.
  app->exception_handler<Derived>([](const Request&, const Derived& e) { return say(std::string("Derived:") + e.what()); });
  app->exception_handler<std::exception>([](const Request&, const std::exception& e) { return say(std::string("std:") + e.what()); });
  // Base comes after std::exception on purpose. Taking the first match in order of registration
  // would answer "/base" with "std:b", and taking the last match would answer "/derived" with
  // "Base:d"; only the closest type satisfies both cases.
  app->exception_handler<Base>([](const Request&, const Base& e) { return say(std::string("Base:") + e.what()); });
  Served s(app);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/base", "Base:b"}, {"/derived", "Derived:d"}, {"/more", "Derived:m"}, {"/plain", "std:l"},
      {"/int", "std:nieznany rodzaj błędu"}, {"/http", "std:{\"a\":1}"}};
  for (const auto& [path, expected] : cases) {
    auto r = s.call("GET", path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(Json::parse(r->body)["route"], expected) << path;
  }
}

TEST(Web, UnhandledFailuresStillAnswer) {
  auto app = std::make_shared<web::App>();
  app->get("/http", [](const Request&) -> Response { throw web::HttpException(409, Json{{"pole", "x"}}); });
  app->get("/boom", [](const Request&) -> Response { throw std::runtime_error("boom"); });
  Served s(app);
  auto http = s.call("GET", "/http");
  EXPECT_EQ(http->status, 409);
  EXPECT_EQ(Json::parse(http->body), Json({{"detail", {{"pole", "x"}}}}));
  auto boom = s.call("GET", "/boom");
  EXPECT_EQ(boom->status, 500);
  // The exception's text stays on the server: the client gets a 500 without the word "boom".
  EXPECT_EQ(boom->body.find("boom"), std::string::npos);
  EXPECT_EQ(s.call("GET", "/http")->status, 409);  // the server lives on
}

TEST(Web, DeclaredFieldsAndParametersAreValidated) {
  auto app = std::make_shared<web::App>();
  // Echoes the parsed body, so the first request below can show that an undeclared key such as
  // "extra" does not cause a refusal. "file_id" and "page" are required; "opcje" may be left out
  // but must be an object when present.
  app->post("/api/plik", [](const Request& r) { return Response::json(r.body_json); },
            {web::body_field("file_id"), web::body_field("opcje", web::Kind::object, false),
             web::query_param("page", web::Kind::integer)});
  // Filled by the handler before its reply goes out, so the test reads it only after call() has
  // returned.
  std::vector<web::Problem> seen;
  app->exception_handler<web::RequestValidationError>([&seen](const Request&, const web::RequestValidationError& e) {
    seen = e.problems;
    return Response::json({{"problems", e.problems.size()}}, 422);
  });
  Served s(app);

  auto ok = s.call("POST", "/api/plik?page=3", R"({"file_id": "a", "extra": 1})");
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(Json::parse(ok->body)["file_id"], "a");

  struct Case {
    std::string target, body;
    std::vector<std::pair<std::string, Json>> problems;  // type, loc
  };
  // Problems are compared in order: body fields first, then query parameters. A repeated parameter
  // is checked value by value, so "page=a&page=b" gives two int_parsing entries. A body that is
  // not an object, or not JSON at all, gives a single problem located at "body", with none for the
  // fields inside it.
  const std::vector<Case> cases = {
      {"/api/plik?page=a&page=b", "{}",
       {{"missing", {"body", "file_id"}}, {"int_parsing", {"query", "page"}}, {"int_parsing", {"query", "page"}}}},
      {"/api/plik", R"({"file_id": 5, "opcje": []})",
       {{"string_type", {"body", "file_id"}}, {"dict_type", {"body", "opcje"}}, {"missing", {"query", "page"}}}},
      {"/api/plik?page=1", "[1, 2]", {{"model_attributes_type", {"body"}}}},
      {"/api/plik?page=1", "{nie json", {{"json_invalid", {"body"}}}},
  };
  for (const auto& c : cases) {
    auto r = s.call("POST", c.target, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 422) << c.target << " " << c.body;
    // Must be an ASSERT: the loop below indexes c.problems by the size of seen.
    ASSERT_EQ(seen.size(), c.problems.size()) << c.body;
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].type, c.problems[i].first);
      EXPECT_EQ(seen[i].loc, c.problems[i].second);
    }
  }
}

TEST(Web, FilesAreStreamedWhole) {
  TempDir tmp;
  // The extra 17 bytes keep the size from being a multiple of any usual buffer size, so the last
  // piece is a short one.
  std::string big(3 * 1024 * 1024 + 17, 'x');
  // Marks the start of each 4096-byte block with a changing letter: offset 0 gets 'a', 4096 gets
  // 'b', and after 26 blocks it starts again at 'a'. A lost or swapped block would then show up,
  // which a run of equal bytes would hide.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  kalmero_test::write_file(tmp / "duzy.bin", big);
  auto app = std::make_shared<web::App>();
  app->get("/plik", [&](const Request&) { return Response::send_file(tmp / "duzy.bin"); });
  Served s(app);
  auto r = s.call("GET", "/plik");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, big);
  EXPECT_EQ(r->headers["content-type"], "application/octet-stream");

  std::string streamed;
  int status = 0;
  // The first callback sees the status and headers once and returns true to go on to the body. The
  // second gets the body in pieces that must be appended in order.
  bool ok = web::_lokalnie_strumien(
      "127.0.0.1", s.port(), "/plik", 5.0, [&](int st, const web::Headers&) { status = st; return true; },
      [&](const char* d, size_t n) { streamed.append(d, n); return true; });
  EXPECT_TRUE(ok);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(streamed, big);
}

TEST(Web, LocalClientIgnoresProxiesAndReportsNoAnswer) {
  auto app = std::make_shared<web::App>();
  app->get("/api/health", [](const Request&) { return say("ok"); });
  Served s(app);
  kalmero_test::EnvGuard env;
  // All of these point at a port other than the server's, so a client that obeyed any of them
  // would not reach the handler and the request would fail.
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    env.set(v, "http://127.0.0.1:9");
  env.set("no_proxy", "");
  auto r = web::_lokalnie("GET", "127.0.0.1", s.port(), "/api/health", 2.0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Nobody listens on this port, and the failure comes back as an empty result rather than an
  // exception.
  EXPECT_FALSE(web::_lokalnie("GET", "127.0.0.1", kalmero_test::free_port(), "/api/health", 1.0));
}

TEST(Web, ATakenPortFailsToBind) {
  web::HttpServer a(std::make_shared<web::App>());
  // Port 0 lets the system choose; port() then reports the real number, which the second server
  // tries to take.
  ASSERT_TRUE(a.bind("127.0.0.1", 0));
  web::HttpServer b(std::make_shared<web::App>());
  EXPECT_FALSE(b.bind("127.0.0.1", a.port()));
  EXPECT_NE(b.error().find(std::to_string(a.port())), std::string::npos);
}

TEST(Web, StreamedClientSeesHeaderValuesAsSent) {
  auto app = std::make_shared<web::App>();
  app->get("/pobierz", [](const Request&) {
    Response r = Response::text("treść");
    // The value holds "%2541", an encoded percent sign followed by 41. A client that decoded
    // header values would turn it into "%41" and change the file name, so the comparison below is
    // byte for byte.
    r.headers.set("Content-Disposition", "attachment; filename=\"a_41b.pdf\"; filename*=UTF-8''a%2541b%20%C5%82.pdf");
    return r;
  });
  Served s(app);
  std::string cd, body;
  EXPECT_TRUE(web::_lokalnie_strumien(
      "127.0.0.1", s.port(), "/pobierz", 5.0,
      [&](int, const web::Headers& h) { cd = h.get("content-disposition").value_or(""); return true; },
      [&](const char* d, size_t n) { body.append(d, n); return true; }));
  EXPECT_EQ(cd, "attachment; filename=\"a_41b.pdf\"; filename*=UTF-8''a%2541b%20%C5%82.pdf");
  EXPECT_EQ(body, "treść");
  // Declining the body is no failure of the transfer.
  EXPECT_TRUE(web::_lokalnie_strumien("127.0.0.1", s.port(), "/pobierz", 5.0,
                                      [](int, const web::Headers&) { return false; },
                                      [](const char*, size_t) { return true; }));
}

TEST(Web, UploadsAreStreamedToWorkFilesThatVanishUnlessKept) {
  TempDir tmp;
  std::string big(3 * 1024 * 1024, 'u');
  // A lone CR in the data looks like the start of the "\r\n--XyZ" delimiter. The parser must give
  // it back as content when the rest does not follow.
  big[12345] = '\r';
  auto app = std::make_shared<web::App>();
  std::vector<web::FormFile> seen;
  std::multimap<std::string, std::string> form;
  app->upload("/wgraj", [&](const Request& r) {
    // Copied out because the paths are needed after the request, to check what became of the
    // files.
    seen = r.files;
    form = r.form;
    // The first file is kept, the second left where the server put it.
    std::filesystem::rename(r.files.at(0).path, tmp / "zachowany");
    return say("ok");
  }, {[&] { return tmp.path(); }});
  Served s(app);
  const std::string b = "XyZ";
  // Three parts: a text field, which has no filename and so lands in form, and two files sharing
  // the name "plik", which must both arrive, in order. The second has no Content-Type.
  const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"opis\"\r\n\r\nkrótko\r\n"
                           "--XyZ\r\nContent-Disposition: form-data; name=\"plik\"; filename=\"a.pdf\"\r\n"
                           "Content-Type: application/pdf\r\n\r\n" + big +
                           "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"plik\"; filename=\"b.txt\"\r\n\r\nb\r\n--XyZ--\r\n";
  web::Headers h;
  h.set("Content-Type", "multipart/form-data; boundary=" + b);
  auto r = web::_lokalnie("POST", "127.0.0.1", s.port(), "/wgraj", 10.0, body, h);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].filename, "a.pdf");
  EXPECT_EQ(seen[0].content_type, "application/pdf");
  EXPECT_EQ(seen[0].size, big.size());
  EXPECT_EQ(seen[1].filename, "b.txt");
  EXPECT_EQ(form, (std::multimap<std::string, std::string>{{"opis", "krótko"}}));
  EXPECT_EQ(kalmero_test::read_file(tmp / "zachowany"), big);
  EXPECT_FALSE(std::filesystem::exists(seen[1].path)) << "the work file not kept is gone";
  EXPECT_EQ(seen[1].path.parent_path(), tmp.path());
  EXPECT_TRUE(seen[1].path.filename().string().starts_with(".wgrywany-"));

  // A body that is not a well-formed form: refused, and no work file is left behind.
  const std::string broken = "--XyZ\r\nContent-Disposition: form-data; name=\"plik\"; filename=\"c\"\r\n\r\nniedokonczony";
  r = web::_lokalnie("POST", "127.0.0.1", s.port(), "/wgraj", 10.0, broken, h);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) left.push_back(e.path().filename().string());
  // Only the file renamed by the handler remains, which covers leftovers of both the good and the
  // broken request.
  EXPECT_EQ(left, std::vector<std::string>{"zachowany"});
}

TEST(Web, StreamedClientReadsAChunkedAnswerInPieces) {
  // A server of our own that answers in chunks, without a length.
  net::io_context io;
  tcp::acceptor wejscie(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  // 1 << 20 bytes is 0x100000, which is the hexadecimal size line "100000" written before each
  // chunk below. The two must change together.
  const std::string chunk(1 << 20, 'c');
  std::thread serwer([&] {
    tcp::socket c = wejscie.accept();
    char buf[4096];
    boost::system::error_code ec;
    (void)c.read_some(net::buffer(buf), ec);
    std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    for (int i = 0; i < 8; ++i) out += "100000\r\n" + chunk + "\r\n";
    out += "0\r\n\r\n";
    // Errors go into ec because an exception leaving the thread function would end the whole test
    // program, for instance if the client hung up early.
    net::write(c, net::buffer(out), ec);
  });
  size_t total = 0, calls = 0;
  bool only_c = true;
  EXPECT_TRUE(web::_lokalnie_strumien("127.0.0.1", wejscie.local_endpoint().port(), "/x", 5.0,
                                      [](int status, const web::Headers&) { return status == 200; },
                                      [&](const char* d, size_t n) {
                                        total += n;
                                        ++calls;
                                        // Any size digit, CR or LF from the framing that slipped
                                        // into the data would turn this false for good.
                                        only_c = only_c && std::all_of(d, d + n, [](char x) { return x == 'c'; });
                                        return true;
                                      }));
  // The thread uses the acceptor and the chunk by reference, and destroying a thread that was not
  // joined terminates the program.
  serwer.join();
  // Eight chunks of 1 MiB make 8388608 bytes.
  EXPECT_EQ(total, 8u << 20);
  EXPECT_GT(calls, 1u) << "handed over in pieces, not read whole";
  EXPECT_TRUE(only_c) << "chunk framing never reaches the data";
}

TEST(Web, StopDoesNotWaitForIdleKeepAliveConnections) {
  auto app = std::make_shared<web::App>();
  app->get("/a", [](const Request&) { return say("a"); });
  auto server = std::make_unique<web::HttpServer>(app);
  ASSERT_TRUE(server->bind("127.0.0.1", 0));
  std::thread t([&] { server->run(); });
  net::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(server->port())));
  // HTTP/1.1 without "Connection: close" keeps the connection open after the answer, which is the
  // idle state the test needs.
  net::write(s, net::buffer(std::string("GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
  char buf[4096];
  ASSERT_GT(s.read_some(net::buffer(buf)), 0u);  // answered; the connection stays open and idle
  // Stopping runs in a task of its own so that the wait can be bounded: a stop() that waited for
  // the idle client would fail the check after three seconds.
  auto stopped = std::async(std::launch::async, [&] {
    server->stop();
    t.join();
  });
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  // The task refers to the server and the thread, so it has to finish before either goes out of
  // scope.
  stopped.wait();
}

TEST(Web, AStopBeforeTheServerRunsIsNotLost) {
  // Which side gets there first varies from run to run, so the race is repeated. A lost stop would
  // show as a join() that never returns.
  for (int i = 0; i < 20; ++i) {
    web::HttpServer server(std::make_shared<web::App>());
    ASSERT_TRUE(server.bind("127.0.0.1", 0));
    std::thread t([&] { server.run(); });
    server.stop();  // may come before, while or after run() starts its loop
    t.join();
  }
}

TEST(Web, ClientTargetsCannotSplitTheRequest) {
  // Handlers run outside the test's own thread, hence the atomic counter and the mutex around
  // paths.
  std::atomic<int> hits{0};
  std::vector<std::string> paths;
  std::mutex m;
  auto app = std::make_shared<web::App>();
  app->get("/a", [&](const Request&) { ++hits; return say("a"); });
  app->get("/{x}", [&](const Request& r) {
    std::lock_guard lock(m);
    paths.push_back(r.path);
    return say("inna");
  });
  Served s(app);
  // CR LF and spaces travel percent-encoded inside the path: no second request, no header.
  auto r = web::_lokalnie("GET", "127.0.0.1", s.port(), "/a HTTP/1.1\r\nX-Wstrzykniety: 1\r\n\r\nGET /a", 2.0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);  // one request, for a path that no route serves
  // A path with a line break names nothing we serve, not even through a "{x}" segment.
  r = web::_lokalnie("GET", "127.0.0.1", s.port(), "/a\r\nX-Wstrzykniety: 1", 2.0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  std::string body;
  // An ordinary space must survive the same encoding: it travels as part of the path and the
  // handler sees it decoded again.
  EXPECT_TRUE(web::_lokalnie_strumien("127.0.0.1", s.port(), "/Zestawienie maj.csv", 2.0,
                                      [](int, const web::Headers&) { return true; },
                                      [&](const char* d, size_t n) { body.append(d, n); return true; }));
  EXPECT_EQ(Json::parse(body)["route"], "inna");
  EXPECT_EQ(hits.load(), 0);
  std::lock_guard lock(m);
  // The single entry also proves that the path with the line break never reached the "{x}"
  // handler.
  EXPECT_EQ(paths, (std::vector<std::string>{"/Zestawienie maj.csv"}));
  // A target that does not begin with a slash gets no answer at all, not an error status.
  EXPECT_FALSE(web::_lokalnie("GET", "127.0.0.1", s.port(), "a", 2.0));
}
