// Fuzz target: the request heads of browser mode, as one connection
// carries them (several in a row), and what the front end reads from an
// admitted head: the token parameter and the Host, Origin and fetch headers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/shell/http_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellora::shell;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    size_t end = RequestHeadEnd(rest);
    HttpRequest request;
    RequestFraming framing;
    if (ParseRequestHead(rest.substr(0, end), {}, request, framing) == 0) {
      (void)request.Param("token");
      (void)request.SingleHeader("Host");
      (void)request.SingleHeader("Origin");
      (void)request.Header("Sec-Fetch-Site");
      (void)request.Header("Cookie");
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return 0;
}
