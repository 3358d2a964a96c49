#pragma once

#include <string>
#include <string_view>

// Photo links ("vellora://asset/ID") and the single-instance identifier.
namespace vellora::desktop {

inline constexpr std::string_view kPhotoLinkPrefix = "vellora://asset/";

// The photo ID of a photo link, or the empty text when text is not one: the
// scheme must be "vellora" in any letter case, the host exactly "asset",
// without user information, port, query or fragment, and the path one "/"
// followed by a canonical catalog ID.
std::string photoURI(std::string_view text);

// The link that names the photo.
std::string PhotoLink(std::string_view id);

// The folder data_dir names, spelled one way: symbolic links resolved as
// far as the path exists, the rest normalised ("dir/", "a//b", "a/./b" and
// "a/x/../b" lose their extra parts), relative paths made absolute, no
// trailing "/". It only tells launches apart; the program still uses the
// data folder under the spelling it was given.
std::string InstanceFolder(std::string_view data_dir);

// "vellora-desktop-" followed by the first 16 characters of the SHA-256
// digest text of InstanceFolder(data_dir), each written as the two
// hexadecimal digits of its character code. Two spellings of one folder
// give one identifier, so a second launch finds the first.
std::string InstanceID(std::string_view data_dir);

}  // namespace vellora::desktop
