// Network access: which peer is this computer, the access key that lets other machines in,
// and the slow-down of wrong keys. The guard itself runs inside App (see app.hpp).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "kalmero_core/web/http.hpp"

namespace kalmero_core::web {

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

// A request refused before routing because it comes from a foreign web page (a Host that is
// not this computer's, or a cross-site write). Status 403, Polish detail.
class ForeignRequest : public HttpException {
 public:
  using HttpException::HttpException;
};

}  // namespace kalmero_core::web
