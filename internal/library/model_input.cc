/*
 * Turns encoded bytes, an already decoded picture or a catalogued photo into the float input of
 * one vision model. The decodes started here take their scale from ModelDecode, and the result
 * travels in a ModelPicture together with the model's descriptor. Pixels then cuts the crop out of
 * that reduced decode and converts what is left, so several crops can be served by one decode.
 */
#include "internal/library/model_input.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "internal/library/import.h"
#include "internal/vision/pixels.h"

namespace vellora::library {

Result<media::OrientedImage> CropImage(const media::OrientedImage& image, double x, double y,
                                       double w, double h) {
  // Has to come before the range check, which would refuse a width and height of 0.
  if (x == 0 && y == 0 && w == 0 && h == 0) return image;
  // Lets x + w or y + h end just above 1 through floating-point rounding.
  constexpr double kSlack = 1.000001;
  // Written so that a value that is not a number fails every comparison.
  if (!(x >= 0 && y >= 0 && w > 0 && h > 0 && x + w <= kSlack && y + h <= kSlack)) {
    return Fail("invalid normalized crop");
  }
  const double width = image.Width(), height = image.Height();
  int64_t left = int64_t(std::floor(x * width)), top = int64_t(std::floor(y * height));
  int64_t right = int64_t(std::ceil((x + w) * width)),
          bottom = int64_t(std::ceil((y + h) * height));
  // The slack can round an edge past the image: at width 4032, x + w = 1.000001 gives a right edge
  // of 4033, brought back to 4032 here.
  left = std::clamp<int64_t>(left, 0, image.Width());
  top = std::clamp<int64_t>(top, 0, image.Height());
  right = std::clamp<int64_t>(right, 0, image.Width());
  bottom = std::clamp<int64_t>(bottom, 0, image.Height());
  // Reached when x is 1 and w is tiny, for example: both edges then clamp to the image's width.
  if (right <= left || bottom <= top) return Fail("empty crop");
  return image.Crop(int(left), int(top), int(right - left), int(bottom - top));
}

media::DecodeOptions ModelDecode(const vision::Descriptor& model) {
  return {.preview_edge = model.pixels};
}

Result<std::vector<float>> ModelPicture::Pixels(const Crop& crop) const {
  // Fractions name the same part whatever scale the decode chose.
  auto part = CropImage(decoded_.image, crop.x, crop.y, crop.w, crop.h);
  if (!part) return Fail(part.error());
  return vision::Pixels(*part, model_);
}

Result<ModelPicture> DecodeForModel(std::string_view bytes, std::string_view name,
                                    const vision::Descriptor& model) {
  auto decoded = media::Decode(bytes, name, ModelDecode(model));
  if (!decoded) return Fail(decoded.error());
  return ModelPicture(std::move(*decoded), model);
}

ModelPicture PictureForModel(media::Decoded decoded, const vision::Descriptor& model) {
  return ModelPicture(std::move(decoded), model);
}

Result<ModelPicture> OriginalForModel(const Context& ctx, const catalog::Photo& photo,
                                      const vision::Descriptor& model) {
  media::IngestedOriginal ingested;
  // Passes on ModelDecode's preview edge, so the picture is decoded at the scale DecodeForModel
  // would ask for.
  if (auto s = media::Ingest(ctx, photo.path,
                             OriginalIngest(photo, ModelDecode(model).preview_edge), ingested);
      !s) {
    return Fail(s.error());
  }
  return PictureForModel(std::move(*ingested.picture), model);
}

Result<std::vector<float>> ModelInput(std::string_view bytes, std::string_view name,
                                      const vision::Descriptor& model, const Crop& crop) {
  // The decoded picture lives only for this call; callers needing several crops should keep a
  // ModelPicture instead.
  auto picture = DecodeForModel(bytes, name, model);
  if (!picture) return Fail(picture.error());
  return picture->Pixels(crop);
}

}  // namespace vellora::library
