// What the server adds to each new loopback connection: asking the system whose program holds
// the other end (once per connection, never per request), beside the cost of a connection
// itself (connect and accept on loopback).
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>

#include "kalmero_core/platform.hpp"

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

struct Para {
  net::io_context io;
  tcp::acceptor acceptor{io, {net::ip::make_address("127.0.0.1"), 0}};
  tcp::socket klient{io}, serwer{io};
  Para() {
    klient.connect(acceptor.local_endpoint());
    acceptor.accept(serwer);
  }
};

void BM_wlasciciel_polaczenia(benchmark::State& state) {
  Para p;
  const auto k = p.serwer.remote_endpoint(), s = p.serwer.local_endpoint();
  const std::string adres_k = k.address().to_string(), adres_s = s.address().to_string();
  for (auto _ : state) {
    const auto w = kalmero_core::platform::loopback_peer_owner(adres_k, k.port(), adres_s, s.port());
    if (w != kalmero_core::platform::PeerOwner::this_account) state.SkipWithError("not this account");
    benchmark::DoNotOptimize(w);
  }
}
BENCHMARK(BM_wlasciciel_polaczenia)->Unit(benchmark::kMicrosecond);

void BM_polaczenie(benchmark::State& state) {
  net::io_context io;
  tcp::acceptor acceptor{io, {net::ip::make_address("127.0.0.1"), 0}};
  for (auto _ : state) {
    tcp::socket klient{io}, serwer{io};
    klient.connect(acceptor.local_endpoint());
    acceptor.accept(serwer);
  }
}
BENCHMARK(BM_polaczenie)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
