#include "src/app/app_config.h"

#include "common/service_base.h"

namespace talvo::app {

std::string page_csp() {
  // The page's scripts are covered by 'self' plus the hashes the framework
  // adds. Images may come from the service's web site and its API origin
  // (covers not built in); the page makes no connection of its own: its
  // command channel is the host's script bridge.
  return std::string("default-src 'self'; ") +
         "img-src 'self' data: " + std::string(SERVICE_WEB_ORIGIN) + " " +
         std::string(SERVICE_BASE) + "; " + "style-src 'self' 'unsafe-inline'; " +
         "font-src 'self' data:; " + "connect-src ipc:";
}

framework::AppConfig build_app_config() {
  framework::AppConfig c;
  c.product_name = "talvo";
  c.version = "0.2.1";
  c.identifier = "app.talvo.desktop";
  c.package_name = "talvo";
  c.description = "talvo — game launcher for Windows (DNS + game tunnel)";

  framework::WindowConfig main;
  main.label = "main";
  main.page = "index.html";
  main.title = "talvo";
  main.width = 1120;
  main.height = 720;
  main.min_width = 980;
  main.min_height = 640;
  main.centered = true;
  main.resizable = true;
  main.maximizable = true;
  main.minimizable = true;
  main.closable = true;
  main.decorations = false;
  main.transparent = true;
  main.shadow = true;
  main.visible = false;
  main.focus = true;
  main.focusable = true;
  main.drag_drop = true;
  // The page's base colour (its `bg` token): what the window shows until the
  // page has drawn, instead of black.
  main.background = 0x05080f;
  c.windows.push_back(main);

  c.csp = page_csp();
  c.permissions.allowed_builtins = {
      "plugin:event|listen",    "plugin:event|unlisten",        "plugin:window|hide",
      "plugin:window|minimize", "plugin:window|start_dragging",
  };
  c.assets = std::make_shared<framework::TableAssetProvider>(embedded_assets());
  return c;
}

}  // namespace talvo::app
