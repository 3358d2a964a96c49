/*
 * Plays back a JSON script in place of real dialogs: Load parses the whole list up front, and each
 * Show takes the next entry under the mutex that also guards the recorded titles.
 */
#include "desktop/shell/scripted_dialogs.h"

#include <fstream>
#include <sstream>

namespace vellora::shell {

Result<std::unique_ptr<ScriptedDialogs>> ScriptedDialogs::Load(const std::string& script_path) {
  std::ifstream in(script_path);
  if (!in) return Fail("cannot read the dialog script " + script_path);
  std::stringstream text;
  text << in.rdbuf();
  auto script = ParseJson(text.str());
  if (!script || !script->is_array()) {
    return Fail("the dialog script " + script_path + " is not a JSON list");
  }
  return std::make_unique<ScriptedDialogs>(std::move(*script), script_path + ".titles");
}

Result<std::optional<std::vector<std::string>>> ScriptedDialogs::Show(const Context& ctx,
                                                                      const Dialog& dialog) {
  // A context that has already ended returns here, before a title is recorded or an entry used up.
  if (auto s = ctx.Err(); !s) return std::unexpected(s.error());
  std::lock_guard lock(mu_);
  // Recording precedes the end-of-script check, so dialogs the script does not cover are listed
  // too.
  titles_.push_back(dialog.title);
  if (std::ofstream log(log_path_, std::ios::app); log) log << dialog.title << "\n";
  if (next_ >= script_.size()) return std::nullopt;
  const JsonValue& entry = script_[next_++];
  if (entry.is_string()) return std::vector<std::string>{entry.get<std::string>()};
  if (entry.is_array()) {
    std::vector<std::string> paths;
    for (const auto& p : entry) {
      // Items that are not strings are dropped, so a list may yield an empty selection, which
      // differs from nullopt.
      if (p.is_string()) paths.push_back(p.get<std::string>());
    }
    return paths;
  }
  return std::nullopt;
}

std::vector<std::string> ScriptedDialogs::Titles() {
  std::lock_guard lock(mu_);
  return titles_;
}

}  // namespace vellora::shell
