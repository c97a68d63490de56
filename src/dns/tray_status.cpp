/*
 * Derives the tray's tooltip, menu text and enabled flag from the cached tunnel and DNS states.
 * tray_texts depends on its two arguments alone; refresh_tray reads the states and computes the
 * texts on the calling thread, then queues the tray calls for the main thread.
 */
#include "src/dns/tray_status.h"

#include "src/core/app_state.h"

namespace talvo::dns {

bool tunnel_is_active(const nlohmann::json& status) {
  if (!status.is_object()) return false;
  const auto it = status.find("state");
  if (it == status.end() || !it->is_string()) return false;
  const auto& s = it->get_ref<const std::string&>();
  return s == "starting" || s == "stopping" || s == "waiting" || s == "connecting" ||
         s == "connected";
}

TrayTexts tray_texts(bool dns_active, const nlohmann::json& tunnel_status) {
  if (tunnel_is_active(tunnel_status)) {
    std::string name;
    // A missing gameName, or one that is not a string, leaves the name empty and the tooltip ends
    // after its fixed part.
    if (auto it = tunnel_status.find("gameName"); it != tunnel_status.end() && it->is_string()) {
      name = it->get<std::string>();
    }
    return {"قطع تونل بازی", true, "talvo — تونل " + name};
  }
  if (dns_active) return {"خاموش کردن DNS بازی", true, "talvo — DNS بازی روشنه"};
  return {"چیزی روشن نیست", false, "talvo — خاموش"};
}

std::shared_ptr<framework::TrayIcon> main_tray(framework::App& app) {
  return app.tray_by_id("main");
}

void refresh_tray(framework::App& app) {
  const std::shared_ptr<core::AppState> state = app.state<core::AppState>();
  if (!state) return;
  const bool dns_active = state->dns_state.get().active;
  const nlohmann::json tunnel = state->tunnel_state.get();
  const TrayTexts texts = tray_texts(dns_active, tunnel);
  framework::App* a = &app;
  // Runs after this function has returned, so it holds its own copy of the texts and a share of
  // the state.
  app.run_on_main([a, state, texts] {
    if (auto item = state->tray_status_item.get()) {
      (void)item->set_enabled(texts.enabled);
      (void)item->set_text(texts.item);
    }
    if (auto tray = main_tray(*a)) (void)tray->set_tooltip(texts.tooltip);
  });
}

}  // namespace talvo::dns
