/*
 * Reads a GIF from memory through giflib. A cursor over the caller's bytes feeds the library, and
 * one owner opens the file, closes it on every return path and words its errors. The probe needs
 * only what opening reads; the decode walks on through the records, noting a transparent index,
 * until it has painted the first image. Records must be read in order and in full, as the cursor
 * only moves forward.
 */
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "internal/media/decode.h"
#include "internal/media/decoders.h"

namespace vellora::media::decoders {
namespace {

struct Source {
  std::string_view bytes;
  size_t at = 0;
};

// Near the end it returns fewer bytes than asked, then 0, which giflib reports as a read error.
int ReadFromMemory(GifFileType* gif, GifByteType* out, int size) {
  auto* src = static_cast<Source*>(gif->UserData);
  size_t n = std::min(size_t(size), src->bytes.size() - src->at);
  std::memcpy(out, src->bytes.data() + src->at, n);
  src->at += n;
  return int(n);
}

// The library keeps the address of `source`, so the object must stay in place while the file is
// open.
struct Gif {
  Source source;
  GifFileType* file = nullptr;
  int error = 0;
  explicit Gif(std::string_view bytes) : source{bytes} {
    file = DGifOpen(&source, &ReadFromMemory, &error);
  }
  ~Gif() {
    int ignored;
    if (file) DGifCloseFile(file, &ignored);
  }
  Error Failure() const {
    int code = file ? file->Error : error;
    const char* text = GifErrorString(code);
    return Error(std::string("gif: ") + (text ? text : "invalid data"));
  }
};

}  // namespace

Result<Size> ProbeGif(std::string_view bytes) {
  Gif gif(bytes);
  if (!gif.file) return Fail(gif.Failure());
  return Size{gif.file->SWidth, gif.file->SHeight};
}

// The first frame on a transparent canvas of the logical screen's size.
Result<Image> DecodeGif(std::string_view bytes) {
  Gif gif(bytes);
  if (!gif.file) return Fail(gif.Failure());
  GifFileType* f = gif.file;
  Image canvas = Image::Blank(f->SWidth, f->SHeight);
  // Pixel indexes run from 0 to 255, so -1 matches none.
  int transparent = -1;
  while (true) {
    GifRecordType record;
    if (DGifGetRecordType(f, &record) == GIF_ERROR) return Fail(gif.Failure());
    if (record == TERMINATE_RECORD_TYPE) return Fail("gif: no image in file");
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(f, &code, &ext) == GIF_ERROR) return Fail(gif.Failure());
      // ext[0] is the block's length; bit 0 of ext[1] says whether the index in ext[4] is in use.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4 && (ext[1] & 1)) {
        transparent = ext[4];
      }
      // The remaining sub-blocks must be consumed, or the next record type would be read from the
      // middle of this extension.
      while (ext) {
        if (DGifGetExtensionNext(f, &ext) == GIF_ERROR) return Fail(gif.Failure());
      }
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(f) == GIF_ERROR) return Fail(gif.Failure());
    const GifImageDesc& d = f->Image;
    // A frame's own colour table wins over the shared one.
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : f->SColorMap;
    if (!map || d.Width <= 0 || d.Height <= 0) return Fail("gif: no color table");
    // The frame may be far larger than the screen the size probe saw; decoding
    // it would cost time in proportion, so it obeys the same pixel limit.
    if (int64_t(d.Width) * d.Height > kPixelLimit)
      return Fail("image exceeds the 48 MP decode limit");
    std::vector<GifPixelType> line(size_t(d.Width));
    // Interlaced frames arrive in four passes.
    std::vector<int> rows;
    if (d.Interlace) {
      // For 10 rows the passes give 0 8, then 4, then 2 6, then 1 3 5 7 9.
      const int starts[] = {0, 4, 2, 1}, steps[] = {8, 8, 4, 2};
      for (int p = 0; p < 4; ++p) {
        for (int r = starts[p]; r < d.Height; r += steps[p]) rows.push_back(r);
      }
    } else {
      for (int r = 0; r < d.Height; ++r) rows.push_back(r);
    }
    for (int row : rows) {
      // Lines outside the canvas are still read, because the compressed data can only be taken in
      // sequence.
      if (DGifGetLine(f, line.data(), d.Width) == GIF_ERROR) return Fail(gif.Failure());
      int y = d.Top + row;
      if (y < 0 || y >= canvas.height) continue;
      for (int i = 0; i < d.Width; ++i) {
        int x = d.Left + i;
        if (x < 0 || x >= canvas.width || line[i] == transparent) continue;
        // An index beyond the colour table leaves its pixel transparent.
        if (line[i] >= map->ColorCount) continue;
        const GifColorType& c = map->Colors[line[i]];
        uint8_t* p = &canvas.rgba[(size_t(y) * canvas.width + x) * 4];
        p[0] = c.Red, p[1] = c.Green, p[2] = c.Blue, p[3] = 255;
      }
    }
    return canvas;
  }
}

}  // namespace vellora::media::decoders
