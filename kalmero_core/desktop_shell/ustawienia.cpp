// The shell's module settings (one object per process) and the registry of hosted applications.
#include <map>
#include <stdexcept>

#include "kalmero_core/desktop_shell.hpp"

namespace kalmero_core::desktop_shell {

Ustawienia& ustawienia() {
  static Ustawienia u;
  return u;
}

namespace {
std::map<std::string, AppFactory>& _aplikacje() {
  static std::map<std::string, AppFactory> registry;
  return registry;
}
}  // namespace

bool zarejestruj_aplikacje(const std::string& name, AppFactory factory) {
  _aplikacje()[name] = std::move(factory);
  return true;
}

std::shared_ptr<web::App> zaladuj_aplikacje(const std::string& name) {
  auto it = _aplikacje().find(name);
  if (it == _aplikacje().end()) throw std::runtime_error("nie znaleziono aplikacji „" + name + "”");
  auto app = it->second();
  if (!app) throw std::runtime_error("aplikacja „" + name + "” nie zwróciła obiektu app");
  return app;
}

}  // namespace kalmero_core::desktop_shell
