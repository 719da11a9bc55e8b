// GET /api/o-programie: what the About box shows, also in a browser without the window's menu.
#include "app.hpp"
#include "kalmero_core/product.hpp"
#include "kalmero_core/store.hpp"
#include "kalmero_core/tekst.hpp"

namespace tampilon {

void dodaj_trase_informacji(kalmero_core::web::App& app) {
  app.get("/api/o-programie", [](const kalmero_core::web::Request&) {
    namespace product = kalmero_core::product;
    const auto& p = product::current();
    // The window's title, menu and About use the short name: one name wherever the user reads it.
    return kalmero_core::web::Response::json({{"nazwa", p.short_name},
                                              {"wersja", product::version()},
                                              {"dane", kalmero_core::tekst::utf8(kalmero_core::store::data_dir())},
                                              {"log", kalmero_core::tekst::utf8(p.log_path())},
                                              {"kontakt", p.kontakt}});
  });
}

}  // namespace tampilon
