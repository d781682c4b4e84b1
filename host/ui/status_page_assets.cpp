#include "host/ui/status_page_assets.h"

namespace tavora {

const char* StatusPageAssets::htmlTemplate() {
  return "<!DOCTYPE html>\n"
         "<html lang=\"es\">\n"
         "<head>\n"
         "<meta charset=\"utf-8\">\n"
         "<title>Tavora Vedoze</title>\n"
         "<link rel=\"stylesheet\" href=\"/ui/styles.css\">\n"
         "<script>window.__WS = { key: \"__KEY__\", httpPort: __HTTP__, httpsPort: __HTTPS__ };</script>\n"
         "</head>\n"
         "<body>\n"
         "<h1>Tavora Vedoze</h1>\n"
         "<script src=\"/ui/status.js\"></script>\n"
         "</body>\n"
         "</html>\n";
}

const char* StatusPageAssets::styleSheet() { return ""; }

const char* StatusPageAssets::script() { return ""; }

}  // namespace tavora
