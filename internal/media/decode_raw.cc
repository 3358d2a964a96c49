#include "internal/media/decode_raw.h"

#include <libraw.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <exception>
#include <exiv2/exiv2.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/media/decode_budget.h"
#include "internal/media/decoders.h"
#include "internal/media/exif.h"
#include "internal/media/original.h"

namespace vellora::media {
namespace {

// The largest edge a view asks of a picture (the full view's).
constexpr int kLargestViewEdge = 1600;

void StartExiv2() {
  static std::once_flag started;
  std::call_once(started, [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::XmpParser::initialize();
    Exiv2::enableBMFF(true);
  });
}

// Offers each embedded JPEG preview, smallest first, one at a time (a
// camera file may hold a full-size one), until one is taken.
using TakePreview = std::function<bool(std::string_view jpeg)>;

// The EXIF fields that Exiv2 finds in the file, after its previews were offered.
Result<Metadata> ReadWithExiv2(std::string_view bytes, const TakePreview& take) {
  StartExiv2();
  try {
    auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(bytes.data()),
                                           long(bytes.size()));
    if (!image.get()) return Fail("raw: unknown camera file format");
    image->readMetadata();
    Metadata metadata;
    if (!image->exifData().empty()) {
      Exiv2::Blob block;
      try {
        Exiv2::ExifParser::encode(block, Exiv2::littleEndian, image->exifData());
        metadata = metadataFromExif(
            std::string_view(reinterpret_cast<const char*>(block.data()), block.size()));
      } catch (const std::exception&) {
        // The fields stay absent, as for a JPEG whose EXIF block breaks down.
      }
    }
    Exiv2::PreviewManager previews(*image);
    for (const auto& properties : previews.getPreviewProperties()) {
      if (properties.mimeType_ != "image/jpeg") continue;
      Exiv2::PreviewImage preview = previews.getPreviewImage(properties);
      if (take(std::string_view(reinterpret_cast<const char*>(preview.pData()),
                                size_t(preview.size())))) {
        break;
      }
    }
    return metadata;
  } catch (const std::exception& e) {
    return Fail(std::string("raw: damaged or truncated camera file (") + e.what() + ")");
  }
}

// LibRaw's rotation of its output, as an EXIF orientation code.
int OrientationOfFlip(int flip) {
  switch (flip) {
    case 3: return 3;
    case 5: return 8;
    case 6: return 6;
    default: return 1;
  }
}

int Cancelled(void* data, LibRaw_progress, int, int) {
  const Context* ctx = static_cast<const Context*>(data);
  return ctx && ctx->Done() ? 1 : 0;
}

// LibRaw reports damaged image data here and goes on decoding garbage.
void NoteDataError(void* data, const char*, const int) { *static_cast<bool*>(data) = true; }

class Raw {
 public:
  explicit Raw(const Context* ctx) : raw_(std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE)) {
    raw_->set_progress_handler(&Cancelled, const_cast<Context*>(ctx));
    raw_->set_dataerror_handler(&NoteDataError, &damaged_);
    auto& params = raw_->imgdata.params;
    params.half_size = 1;
    params.use_camera_wb = 1;
    params.output_bps = 8;
    params.user_flip = 0;  // turned as recorded by the picture's orientation code
  }
  Status Open(std::string_view bytes) {
    size_ = bytes.size();
    int rc = raw_->open_buffer(const_cast<char*>(bytes.data()), bytes.size());
    if (rc != LIBRAW_SUCCESS) return Failure("raw: damaged or truncated camera file", rc);
    return Ok();
  }
  // The camera's full picture, as it is stored (not turned).
  decoders::Size Full() const { return {raw_->imgdata.sizes.width, raw_->imgdata.sizes.height}; }
  int Flip() const { return raw_->imgdata.sizes.flip; }
  int64_t WorkingBytes() const {
    const auto& s = raw_->imgdata.sizes;
    const int64_t half = int64_t(s.width / 2 + 1) * (s.height / 2 + 1);
    return int64_t(s.raw_width) * s.raw_height * 2 + half * 8 + half * 4;
  }
  Result<Image> Decode(std::string_view no_preview) {
    // Even losslessly compressed sensor data takes several bits a pixel: a
    // file with less than one cannot hold its image (LibRaw would read on
    // past the end and make a picture of nothing).
    const auto& sizes = raw_->imgdata.sizes;
    if (int64_t(size_) * 8 < int64_t(sizes.raw_width) * sizes.raw_height) {
      return Fail(std::string(no_preview) + " (damaged or truncated image data)");
    }
    int rc = raw_->unpack();
    if (rc == LIBRAW_SUCCESS) rc = raw_->dcraw_process();
    if (rc != LIBRAW_SUCCESS) return Failure(no_preview, rc);
    if (damaged_) return Fail(std::string(no_preview) + " (damaged or truncated image data)");
    std::unique_ptr<libraw_processed_image_t, decltype(&LibRaw::dcraw_clear_mem)> out(
        raw_->dcraw_make_mem_image(&rc), &LibRaw::dcraw_clear_mem);
    if (!out || rc != LIBRAW_SUCCESS) return Failure(no_preview, rc);
    if (out->type != LIBRAW_IMAGE_BITMAP || out->colors != 3 || out->bits != 8 || out->width < 1 ||
        out->height < 1) {
      return Fail(std::string(no_preview));
    }
    Image image = Image::Blank(out->width, out->height);
    const uint8_t* from = out->data;
    for (size_t i = 0, n = size_t(out->width) * out->height; i < n; ++i) {
      std::memcpy(&image.rgba[i * 4], from + i * 3, 3);
      image.rgba[i * 4 + 3] = 255;
    }
    return image;
  }

 private:
  static std::unexpected<Error> Failure(std::string_view what, int rc) {
    if (rc == LIBRAW_CANCELLED_BY_CALLBACK) return Fail(Error::Cancelled());
    return Fail(std::string(what) + " (" + libraw_strerror(rc) + ")");
  }
  std::unique_ptr<LibRaw> raw_;
  bool damaged_ = false;
  size_t size_ = 0;
};

Result<Decoded> DecodeRawUnguarded(std::string_view bytes, const DecodeOptions& options) {
  const int need = options.preview_edge > 0 ? options.preview_edge : kLargestViewEdge;
  Decoded out;
  std::optional<Image> pixels;
  decoders::Size shown{};
  auto metadata = ReadWithExiv2(bytes, [&](std::string_view preview) {
    auto probed = decoders::Probe(decoders::Format::kJpeg, preview);
    if (!probed || probed->width < 1 || probed->height < 1 ||
        std::max(probed->width, probed->height) < need ||
        probed->width > kPixelLimit / probed->height) {
      return false;
    }
    const decoders::Size decoded =
        decoders::DecodedSize(decoders::Format::kJpeg, *probed, 2 * options.preview_edge);
    DecodeBudget::Permit permit =
        DecodeBudget::Process().Acquire(int64_t(decoded.width) * decoded.height * 4);
    auto from = decoders::DecodePixels(decoders::Format::kJpeg, preview, 2 * options.preview_edge);
    if (!from) return false;  // a damaged preview: the next, or the RAW data itself
    pixels = std::move(*from);
    shown = *probed;
    out.permit = std::move(permit);
    return true;
  });
  if (!metadata) return Fail(metadata.error());
  // A file whose embedded preview is enough need not be one LibRaw knows.
  Raw raw(options.context);
  Status opened = raw.Open(bytes);
  if (options.context) {
    if (auto s = options.context->Err(); !s) return Fail(s.error());
  }
  decoders::Size full = opened ? raw.Full() : decoders::Size{};
  out.metadata = std::move(*metadata);
  const int code = out.metadata.orientation >= 1 && out.metadata.orientation <= 8
                       ? int(out.metadata.orientation)
                       : OrientationOfFlip(opened ? raw.Flip() : 0);
  if (!pixels) {
    if (!opened) return Fail(opened.error());
    if (full.width < 1 || full.height < 1 ||
        int64_t(full.width / 2) * (full.height / 2) > kPixelLimit) {
      return Fail("image exceeds the 48 MP decode limit");
    }
    out.permit = DecodeBudget::Process().Acquire(raw.WorkingBytes());
    auto decoded =
        raw.Decode("raw: no embedded preview large enough, and the image data cannot be decoded");
    if (!decoded) return Fail(decoded.error());
    shown = full;
    pixels = std::move(*decoded);
  }
  out.image = OrientedImage(std::move(*pixels), code);
  // The full picture's size, unless the picture shown has another shape
  // than the camera's (a crop of it): then the picture's own.
  decoders::Size size = full;
  if (size.width < 1 || size.height < 1 ||
      std::abs(double(shown.width) / shown.height - double(size.width) / size.height) > 0.01) {
    size = shown;
  }
  const bool swaps = code >= 5;
  out.metadata.width = swaps ? size.height : size.width;
  out.metadata.height = swaps ? size.width : size.height;
  return out;
}

}  // namespace

bool IsRaw(std::string_view name) {
  std::string ext = Extension(name);
  return std::find(kRawExtensions.begin(), kRawExtensions.end(), ext) != kRawExtensions.end();
}

Result<Decoded> DecodeRaw(std::string_view bytes, const DecodeOptions& options) {
  try {
    return DecodeRawUnguarded(bytes, options);
  } catch (const std::bad_alloc&) {
    return Fail("raw: not enough memory to decode the camera file");
  } catch (const std::exception& e) {
    return Fail(std::string("raw: damaged or truncated camera file (") + e.what() + ")");
  }
}

}  // namespace vellora::media
