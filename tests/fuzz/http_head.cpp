// An HTTP request head as a connection delivers it: the head parser, the
// Host and Origin checks, the query's key and the upgrade answer.
#include <cstdint>
#include <string>

#include "host/server/http_endpoint.h"
#include "host/server/ws_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string buffer(reinterpret_cast<const char*>(data), size);
  const size_t end = buffer.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  buffer.resize(end + 4);
  const tavora::HttpRequestHead head = tavora::parseRequestHead(buffer);
  (void)tavora::isAllowedHost(head.host, "127.0.0.1");
  (void)tavora::isAllowedHost(head.host, "192.168.1.20");
  (void)tavora::canonicalOrigin(head.origin);
  (void)tavora::chooseAllowOrigin({}, head.origin);
  (void)tavora::chooseAllowOrigin({"https://app.example", "http://localhost:3000"}, head.origin);
  const size_t q = head.path.find('?');
  const std::string query = q == std::string::npos ? std::string() : head.path.substr(q + 1);
  (void)tavora::accessKeyMatches(tavora::queryParameter(query, "key"), "TvZ7qK2mR9xW4nB8cL5pD3fH6jS1gA0e");
  if (!head.wsKey.empty()) (void)tavora::webSocketAccept(head.wsKey);
  return 0;
}
