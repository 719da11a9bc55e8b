// The reference for the upload benchmark: a bare cpp-httplib server that streams a multipart
// upload's files to disk as they arrive (its content reader), with nothing else around it.
// Usage: serwer_odniesienia PORT FOLDER
#include <httplib.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const int port = std::stoi(argv[1]);
  const std::string folder = argv[2];
  httplib::Server svr;
  svr.set_tcp_nodelay(true);
  svr.Get("/api/health", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  svr.Post("/api/pliki", [&](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> plik(nullptr, std::fclose);
    int n = 0;
    reader(
        [&](const httplib::MultipartFormData&) {
          plik.reset(std::fopen((folder + "/wgrany-" + std::to_string(n++)).c_str(), "wb"));
          return plik != nullptr;
        },
        [&](const char* data, size_t len) { return plik && std::fwrite(data, 1, len, plik.get()) == len; });
    (void)req;
    res.set_content("{\"ok\":true}", "application/json");
  });
  return svr.listen("127.0.0.1", port) ? 0 : 1;
}
