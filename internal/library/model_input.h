#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/catalog/photos.h"
#include "internal/media/decode.h"
#include "internal/media/image.h"
#include "internal/vision/models.h"

// How a picture becomes a model's input. Indexing, categorisation runs,
// tagging, category examples and a search's reference image all decode for
// the model here, so that one file gives one input, and so one vector, for
// a model whichever of them encodes it.
namespace vellora::library {

// A part of a picture as fractions of its upright width and height from
// its top-left corner; all four 0 is the whole picture.
struct Crop {
  double x = 0, y = 0, w = 0, h = 0;
};

// The part of the image that the fractions of its width and height name,
// from its top-left corner: left and top rounded down, right and bottom
// rounded up. All four 0 is the whole image. It shares the decoded pixels.
// "invalid normalized crop" for values outside the image, "empty crop" when
// nothing is left.
Result<media::OrientedImage> CropImage(const media::OrientedImage& image, double x, double y,
                                       double w, double h);

// How a picture is decoded for a model: at a reduced scale whose longer
// side is still at least twice the model's input edge, which the input's
// resize shrinks to that edge anyway. A camera JPEG then decodes at an
// eighth of its size, several times faster, and the resize has a short
// filter. The scale that gives for a file follows from the file's size and
// this alone.
media::DecodeOptions ModelDecode(const vision::Descriptor& model);

// A picture decoded for one model's input (ModelDecode). Only DecodeForModel
// makes one. It holds its pixels' share of the decode budget: keep it no
// longer than needed.
class ModelPicture {
 public:
  // The decode itself, for what else the caller makes of the same pixels
  // (a thumbnail: its metadata has the full upright size).
  const media::Decoded& decoded() const { return decoded_; }
  // The model's input (vision::Pixels) of the whole picture, or of the part
  // that the crop names (CropImage's errors).
  Result<std::vector<float>> Pixels(const Crop& crop = {}) const;

 private:
  friend Result<ModelPicture> DecodeForModel(std::string_view, std::string_view,
                                             const vision::Descriptor&);
  friend ModelPicture PictureForModel(media::Decoded, const vision::Descriptor&);
  ModelPicture(media::Decoded decoded, const vision::Descriptor& model)
      : decoded_(std::move(decoded)), model_(model) {}

  media::Decoded decoded_;
  vision::Descriptor model_;
};

// Decodes a picture's bytes for the model; the name gives the extension.
Result<ModelPicture> DecodeForModel(std::string_view bytes, std::string_view name,
                                    const vision::Descriptor& model);

// A picture decoded with ModelDecode(model) (by media::Ingest, say) as the
// model's picture.
ModelPicture PictureForModel(media::Decoded decoded, const vision::Descriptor& model);

// A catalogued photo's original, read and checked as Original does, decoded
// for the model.
Result<ModelPicture> OriginalForModel(const Context& ctx, const catalog::Photo& photo,
                                      const vision::Descriptor& model);

// The model's input of a picture's bytes, whole or the crop's part.
Result<std::vector<float>> ModelInput(std::string_view bytes, std::string_view name,
                                      const vision::Descriptor& model, const Crop& crop = {});

}  // namespace vellora::library
