#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/shell/shell.h"
#include "internal/base/files.h"

namespace vellora::shell {

// SingleInstance admits one running program per identifier, on an abstract
// Unix socket named by it. The first process listens and receives the
// arguments of every later launch by the same user; a later launch hands
// its arguments over and ends. The handler runs on the listener's thread.
class SingleInstance {
 public:
  // Either becomes the listening instance (returned) or hands args to the
  // running one and returns nullopt.
  static Result<std::optional<std::unique_ptr<SingleInstance>>> Claim(
      const std::string& id, const std::vector<std::string>& args);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Starts delivering later launches' arguments to handler.
  void Listen(SecondInstanceHandler handler);

  explicit SingleInstance(UniqueFd listener) : listener_(std::move(listener)) {}

 private:
  void Serve(SecondInstanceHandler handler);

  UniqueFd listener_;
  UniqueFd wake_;  // eventfd that ends the listener thread
  std::thread thread_;
};

}  // namespace vellora::shell
