/*
 * Parses and builds photo links, and derives the identifier by which launches on one data folder
 * find each other. photoURI works from left to right and returns the empty text at the first part
 * that does not fit. InstanceID hashes the folder as InstanceFolder spells it, so a change to that
 * spelling also changes the identifier.
 */
#include "desktop/links.h"

#include <cstdio>
#include <filesystem>

#include "internal/base/text.h"
#include "internal/catalog/store.h"
#include "internal/media/digest.h"

namespace vellora::desktop {

std::string photoURI(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return "";
  if (LowerCase(text.substr(0, colon)) != "vellora") return "";
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return "";
  rest.remove_prefix(2);
  // Checked before decoding, so an encoded "%3F" gets past this line and is left to the ID check.
  if (rest.find_first_of("?#") != std::string_view::npos) return "";
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return "";
  if (rest.substr(0, slash) != "asset") return "";  // also refuses user@ and :port
  std::string path;
  if (!PercentDecode(rest.substr(slash + 1), false, path)) return "";
  // The ID is checked after decoding, so what is returned is what was checked.
  if (!catalog::ValidID(path)) return "";
  return path;
}

std::string PhotoLink(std::string_view id) {
  return std::string(kPhotoLinkPrefix) + std::string(id);
}

std::string InstanceFolder(std::string_view data_dir) {
  std::filesystem::path path{std::string(data_dir)};
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
  if (error) {
    // Unreadable parents: fall back to the lexical form.
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    resolved = (error ? path : absolute).lexically_normal();
  }
  std::string text = resolved.string();
  // POSIX may give a leading "//" a meaning of its own; Linux does not.
  while (text.starts_with("//")) text.erase(0, 1);
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return text;
}

std::string InstanceID(std::string_view data_dir) {
  std::string digest = media::SHA(InstanceFolder(data_dir));
  std::string id = "vellora-desktop-";
  char pair[3];
  for (size_t i = 0; i < 16; ++i) {
    // The character 'a' becomes "61", so 16 characters give 32 digits. The buffer holds two digits
    // and the closing null.
    std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(digest[i]));
    id += pair;
  }
  return id;
}

}  // namespace vellora::desktop
