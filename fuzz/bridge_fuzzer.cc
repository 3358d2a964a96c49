// Fuzz target: a bridge call's body as the page sends it, read as the
// browser-mode server reads it, then decoded against the parameter types of
// the real command table. The service is empty (no catalog), dialogs are
// cancelled and the call's context has ended, so a call gets as far as its
// arguments' checks and never touches files or starts a job.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "desktop/bridge.h"
#include "desktop/library.h"
#include "desktop/shell/http_frontend.h"

namespace {

using namespace vellora;

class CancelledDialogs : public shell::Dialogs {
 public:
  Result<std::optional<std::vector<std::string>>> Show(const Context&,
                                                       const shell::Dialog&) override {
    return std::nullopt;
  }
};

class NoEvents : public shell::Events {
 public:
  void Emit(std::string_view, std::string) override {}
};

struct Service {
  Service() { library.Bind(commands); }
  CancelledDialogs dialogs;
  NoEvents events;
  desktop::Library library{{.dialogs = &dialogs,
                            .events = &events,
                            .program_dir = "/nonexistent",
                            .reveal = [](const std::string&) { return Fail("no file manager"); },
                            .pictures_folder = [] { return std::string(); },
                            .home_folder = [] { return std::string(); }}};
  bridge::Commands commands;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Service service;
  auto call = shell::ParseBridgeCall(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!call) return 0;
  CancelScope scope;
  scope.Cancel();
  (void)service.commands.Call(scope.context(), call->method, call->args);
  return 0;
}
