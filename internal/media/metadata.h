#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vellora::media {

// A photo's camera metadata, stored as JSON with the photo. Width and
// Height are those of the decoded, upright image; the rest comes from EXIF.
struct Metadata {
  int64_t width = 0;
  int64_t height = 0;
  int64_t orientation = 0;
  std::string make = {};
  std::string camera = {};
  std::string lens = {};
  std::string captured = {};  // YYYY-MM-DDTHH:MM:SS, wall-clock time of capture
  std::string offset = {};    // such as +02:00, only with captured
  std::optional<double> iso = {};
  std::optional<double> aperture = {};
  std::optional<double> exposure = {};      // seconds
  std::optional<double> focal_length = {};  // millimetres
  std::optional<double> focal_length35 = {};
  std::optional<bool> flash = {};
  std::optional<int64_t> white_balance = {};
  std::optional<double> latitude = {};
  std::optional<double> longitude = {};
  std::optional<double> altitude = {};  // metres, negative below sea level

  bool operator==(const Metadata&) const = default;
};

// The stored JSON form: compact, the keys in field order, absent and empty
// fields left out (width and height always written).
std::string MetadataJson(const Metadata& metadata);
// Reads the stored form back; unknown keys are ignored, missing ones stay absent.
Result<Metadata> ParseMetadata(std::string_view json);

}  // namespace vellora::media
