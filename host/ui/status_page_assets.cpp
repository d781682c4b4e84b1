#include "host/ui/status_page_assets.h"

namespace tavora {
namespace {
// The page, its style sheet and its script live as ordinary files under
// status_page/ and are built into the program.
#include "host/ui/status_page_assets.inc"
}  // namespace

const char* StatusPageAssets::htmlTemplate() { return kStatusPageHtml; }

const char* StatusPageAssets::styleSheet() { return kStatusPageCss; }

const char* StatusPageAssets::script() { return kStatusPageJs; }

}  // namespace tavora
