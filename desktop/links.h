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

// "vellora-desktop-" followed by the first 16 characters of the SHA-256
// digest text of the data directory, each written as the two hexadecimal
// digits of its character code.
std::string InstanceID(std::string_view data_dir);

}  // namespace vellora::desktop
