#pragma once

#include <atomic>
#include <memory>
#include <mutex>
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
  // running one and returns nullopt; then `answer`, when given, receives
  // what the running one says to later launches (see Tell).
  static Result<std::optional<std::unique_ptr<SingleInstance>>> Claim(
      const std::string& id, const std::vector<std::string>& args, std::string* answer = nullptr);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Starts delivering later launches' arguments to handler.
  void Listen(SecondInstanceHandler handler);

  // The text later launches receive once their arguments are taken, such
  // as where the running program can be reached. Any thread.
  void Tell(std::string text);

  explicit SingleInstance(UniqueFd listener) : listener_(std::move(listener)) {}

 private:
  void Serve(SecondInstanceHandler handler);

  UniqueFd listener_;
  UniqueFd wake_;  // eventfd that ends the listener thread
  std::mutex told_mu_;
  std::string told_;
  std::thread thread_;
};

}  // namespace vellora::shell
