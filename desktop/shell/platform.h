#pragma once

#include <string>

#include "internal/base/error.h"

// Facts about the user's desktop session, as Linux reports them.
namespace vellora::shell {

// The XDG "PICTURES" user folder from user-dirs.dirs, never created; empty
// when the configuration names none.
std::string PicturesFolder();
// $HOME, else the password database's home folder; empty when unknown.
std::string HomeFolder();
// The folder of the running program, links resolved.
Result<std::string> ExecutableDir();

}  // namespace vellora::shell
