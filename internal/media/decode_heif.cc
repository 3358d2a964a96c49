/*
 * Reads HEIF files through libheif for three separate needs: the XMP packet, the dimensions and
 * the RGBA pixels. Each entry point opens its own context and primary image handle from the bytes,
 * and releases them on return. Nothing but the library's one-time start is shared between calls.
 */
#include <libheif/heif.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/media/decoders.h"

namespace vellora::media::decoders {
namespace {

// Members are destroyed in reverse order, so the handle goes before the context it came from.
struct Heif {
  std::unique_ptr<heif_context, decltype(&heif_context_free)> ctx{nullptr, &heif_context_free};
  std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> handle{
      nullptr, &heif_image_handle_release};

  // The context reads the caller's buffer in place, so bytes must outlive this object. Call it
  // before using handle, which stays null on failure.
  Status Open(std::string_view bytes) {
    static std::once_flag started;
    std::call_once(started, [] { heif_init(nullptr); });
    ctx.reset(heif_context_alloc());
    if (!ctx) return Fail("heif: cannot start the decoder");
    heif_error e =
        heif_context_read_from_memory_without_copy(ctx.get(), bytes.data(), bytes.size(), nullptr);
    if (e.code != heif_error_Ok) return Fail(std::string("heif: ") + e.message);
    heif_image_handle* raw = nullptr;
    e = heif_context_get_primary_image_handle(ctx.get(), &raw);
    if (e.code != heif_error_Ok) return Fail(std::string("heif: ") + e.message);
    handle.reset(raw);
    return Ok();
  }
};

}  // namespace

// Returns the first readable RDF/XML block, or an empty string when the file cannot be opened or
// has none, so a caller cannot tell these apart.
std::string HeifXmp(std::string_view bytes) {
  Heif heif;
  if (!heif.Open(bytes)) return {};
  const int count = heif_image_handle_get_number_of_metadata_blocks(heif.handle.get(), "mime");
  if (count <= 0) return {};
  std::vector<heif_item_id> ids(static_cast<size_t>(count));
  heif_image_handle_get_list_of_metadata_block_IDs(heif.handle.get(), "mime", ids.data(), count);
  for (heif_item_id id : ids) {
    const char* type = heif_image_handle_get_metadata_content_type(heif.handle.get(), id);
    if (type == nullptr || std::strcmp(type, "application/rdf+xml") != 0) continue;
    std::string packet(heif_image_handle_get_metadata_size(heif.handle.get(), id), '\0');
    heif_error e = heif_image_handle_get_metadata(heif.handle.get(), id, packet.data());
    if (e.code == heif_error_Ok) return packet;
  }
  return {};
}

// Reads the size from the handle without decoding pixels; libheif gives it with rotation already
// applied, matching what DecodeHeif returns.
Result<Size> ProbeHeif(std::string_view bytes) {
  Heif heif;
  if (auto s = heif.Open(bytes); !s) return Fail(s.error());
  return Size{heif_image_handle_get_width(heif.handle.get()),
              heif_image_handle_get_height(heif.handle.get())};
}

// The primary image with the container's rotation and mirroring applied.
Result<Image> DecodeHeif(std::string_view bytes) {
  Heif heif;
  if (auto s = heif.Open(bytes); !s) return Fail(s.error());
  heif_image* raw = nullptr;
  heif_error e = heif_decode_image(heif.handle.get(), &raw, heif_colorspace_RGB,
                                   heif_chroma_interleaved_RGBA, nullptr);
  if (e.code != heif_error_Ok) return Fail(std::string("heif: ") + e.message);
  // Owns the image from here on, so the early return below releases it too.
  std::unique_ptr<heif_image, decltype(&heif_image_release)> decoded(raw, &heif_image_release);
  int w = heif_image_get_width(raw, heif_channel_interleaved);
  int h = heif_image_get_height(raw, heif_channel_interleaved);
  int stride = 0;
  const uint8_t* plane = heif_image_get_plane_readonly(raw, heif_channel_interleaved, &stride);
  if (!plane || w < 1 || h < 1) return Fail("heif: no image data");
  Image image = Image::Blank(w, h);
  // Rows are copied one by one because libheif may pad them: a row 5 pixels wide holds 20 bytes of
  // picture, while stride may be larger. The size_t casts keep the offsets from overflowing int.
  for (int y = 0; y < h; ++y) {
    std::memcpy(&image.rgba[size_t(y) * w * 4], plane + size_t(y) * stride, size_t(w) * 4);
  }
  return image;
}

}  // namespace vellora::media::decoders
