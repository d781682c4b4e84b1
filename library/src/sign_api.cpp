#include "sign_api.h"

namespace vpc {

namespace {
Status check_widget_image(const VpcWidget& w) {
  if (!w.visible) return okStatus();
  bool empty = !w.image_data || w.image_len == 0;
  if (!empty) return okStatus();
  switch (w.image_kind) {
    case 1: return LibraryError::invalidArgument("image_kind=JPEG but image bytes are empty");
    case 2: return LibraryError::invalidArgument("image_kind=RGBA8 but image bytes are empty");
    case 3: return LibraryError::invalidArgument("image_kind=RGB8 but image bytes are empty");
    default: return okStatus();
  }
}
}  // namespace

Result<MemorySignResult> sign_request_in_memory(const VpcSignRequest& request) {
  VPC_CHECK(check_widget_image(request.widget));
  return LibraryError::invalidArgument("signing not available in this build");
}

Result<SignOutcome> sign_request_to_file(const VpcSignRequest&, std::vector<uint8_t>, const std::string&,
                                         const RemoteSignerInput*) {
  return LibraryError::invalidArgument("signing not available in this build");
}

Result<OwnedBuffer> build_detached_cms(std::span<const uint8_t>, std::vector<std::vector<uint8_t>>, uint32_t,
                                       std::optional<std::string>, std::optional<std::string>,
                                       std::optional<std::string>, uint64_t, VpcSignCallback, void*) {
  return LibraryError::invalidArgument("CMS building not available in this build");
}

}  // namespace vpc
