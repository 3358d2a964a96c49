#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "desktop/shell/shell.h"

namespace vellora::shell {

// ScriptedDialogs answers dialogs from a JSON list, one entry per dialog in
// order: a path, a list of paths, or null for a cancelled dialog. It records
// each dialog's title (and appends it to the log file when one is given, a
// line each). A test aid, selected with VELLORA_TEST_DIALOGS=FILE; a dialog
// beyond the end of the script is cancelled. Safe from any thread.
class ScriptedDialogs : public Dialogs {
 public:
  static Result<std::unique_ptr<ScriptedDialogs>> Load(const std::string& script_path);

  Result<std::optional<std::vector<std::string>>> Show(const Context& ctx,
                                                       const Dialog& dialog) override;
  std::vector<std::string> Titles();

  ScriptedDialogs(JsonValue script, std::string log_path)
      : script_(std::move(script)), log_path_(std::move(log_path)) {}

 private:
  std::mutex mu_;
  JsonValue script_;
  size_t next_ = 0;
  std::string log_path_;
  std::vector<std::string> titles_;
};

}  // namespace vellora::shell
