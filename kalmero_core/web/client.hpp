// The proxy-free local client: talks straight to host:port whatever proxy settings the
// environment holds.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "kalmero_core/web/http.hpp"

namespace kalmero_core::web {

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
