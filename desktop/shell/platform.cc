/*
 * Locates the user's home and pictures folders and the program's own folder by reading the
 * environment, the password database, user-dirs.dirs and /proc. The pictures lookup falls back on
 * the home lookup twice, for the default configuration folder and for expanding $HOME in the
 * value.
 */
#include "desktop/shell/platform.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string_view>

namespace vellora::shell {

// A HOME that is unset, empty or relative is passed over for the password database.
std::string HomeFolder() {
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

std::string PicturesFolder() {
  std::string config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
    config = xdg;
  } else if (std::string home = HomeFolder(); !home.empty()) {
    config = home + "/.config";
  } else {
    return "";
  }
  // A missing file needs no check of its own: getline fails at once and the result is empty.
  std::ifstream in(config + "/user-dirs.dirs");
  std::string line;
  static constexpr std::string_view kKey = "XDG_PICTURES_DIR=";
  while (std::getline(in, line)) {
    std::string_view rest(line);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!rest.starts_with(kKey)) continue;
    rest.remove_prefix(kKey.size());
    // The value is a quoted "$HOME/..." or absolute path (xdg-user-dirs).
    if (rest.size() < 2 || rest.front() != '"') return "";
    rest.remove_prefix(1);
    size_t end = rest.find('"');
    if (end == std::string_view::npos) return "";
    std::string_view value = rest.substr(0, end);
    if (value.starts_with("$HOME")) {
      std::string home = HomeFolder();
      if (home.empty()) return "";
      std::string_view tail = value.substr(5);
      // The character after $HOME must be a slash or nothing: "$HOME/Bilder" leaves the tail
      // "/Bilder" and passes, "$HOMEX/Bilder" leaves "X/Bilder" and is refused.
      if (!tail.empty() && tail.front() != '/') return "";
      return home + std::string(tail);
    }
    if (value.starts_with("/")) return std::string(value);
    return "";
  }
  return "";
}

Result<std::string> ExecutableDir() {
  char buf[PATH_MAX];
  if (::realpath("/proc/self/exe", buf) == nullptr) {
    return Fail(Error::FromErrno("realpath", "/proc/self/exe", errno));
  }
  std::string path(buf);
  return path.substr(0, path.rfind('/'));
}

}  // namespace vellora::shell
