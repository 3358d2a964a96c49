#pragma once

#include <stdlib.h>

#include <mutex>
#include <string>
#include <vector>

#include "desktop/shell/shell.h"

namespace vellora::desktop {

// Records events instead of sending them to a page.
class RecordedEvents : public shell::Events {
 public:
  void Emit(std::string_view name, std::string data_json) override {
    std::lock_guard lock(mu);
    events.emplace_back(std::string(name), std::move(data_json));
  }
  std::vector<std::pair<std::string, std::string>> Take() {
    std::lock_guard lock(mu);
    // Hands over the events so far and leaves the list empty, so the next Take returns only later
    // ones.
    return std::exchange(events, {});
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;
};

// Answers dialogs from a list; records what was shown.
class FakeDialogs : public shell::Dialogs {
 public:
  Result<std::optional<std::vector<std::string>>> Show(const Context&,
                                                       const shell::Dialog& d) override {
    std::lock_guard lock(mu);
    shown.push_back(d);
    // With no answer queued the call returns nullopt at once instead of waiting for one; otherwise
    // answers are used up in the order they were added.
    if (answers.empty()) return std::nullopt;
    auto a = answers.front();
    answers.erase(answers.begin());
    return a;
  }
  std::mutex mu;
  std::vector<std::optional<std::vector<std::string>>> answers;
  std::vector<shell::Dialog> shown;
};

}  // namespace vellora::desktop
