/*
 * Probes and decodes TIFFs held in memory through libtiff. A Tiff opens the bytes with callbacks
 * that move a cursor in its Memory, keeps the first error reported there, and closes the file when
 * it goes out of scope. The probe reads the two dimension tags, while the decoder lets libtiff's
 * RGBA interface write straight into an Image.
 */
#include <tiffio.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "internal/media/decoders.h"

namespace vellora::media::decoders {
namespace {

// Caps one libtiff allocation at 512 MiB, so that sizes claimed by a file cannot ask for more in a
// single request.
constexpr tmsize_t kMaxAllocation = 512 << 20;

struct Memory {
  std::string_view bytes;
  toff_t at = 0;
  std::string error;  // the first error libtiff reported for this file
};

tmsize_t ReadProc(thandle_t h, void* out, tmsize_t size) {
  auto* m = static_cast<Memory*>(h);
  // Also covers a cursor that was moved past the end, for which the subtraction below would wrap.
  // Near the end the read is short: with 10 bytes and the cursor at 8, a request for 4 gives 2.
  if (m->at >= m->bytes.size()) return 0;
  tmsize_t n = std::min<tmsize_t>(size, tmsize_t(m->bytes.size() - m->at));
  std::memcpy(out, m->bytes.data() + m->at, size_t(n));
  m->at += toff_t(n);
  return n;
}
tmsize_t WriteProc(thandle_t, void*, tmsize_t) { return -1; }
toff_t SeekProc(thandle_t h, toff_t offset, int whence) {
  auto* m = static_cast<Memory*>(h);
  toff_t base = whence == SEEK_CUR ? m->at : whence == SEEK_END ? m->bytes.size() : 0;
  // Not clamped: a position past the end is accepted, and the next read there returns 0 bytes.
  m->at = base + offset;
  return m->at;
}
int CloseProc(thandle_t) { return 0; }
toff_t SizeProc(thandle_t h) { return static_cast<Memory*>(h)->bytes.size(); }

int OnError(TIFF*, void* user, const char* module, const char* fmt, va_list args) {
  auto* m = static_cast<Memory*>(user);
  // Later errors often just follow from the first, so that one is kept. Text beyond 511 characters
  // is cut off.
  if (m && m->error.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, args);
    m->error = std::string(module ? module : "tiff") + ": " + text;
  }
  return 1;  // handled: nothing goes to the terminal
}
int OnWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// libtiff holds the address of `memory` from the open to the close, so the object must stay where
// it was built.
struct Tiff {
  Memory memory;
  TIFF* tif = nullptr;
  explicit Tiff(std::string_view bytes) : memory{bytes, 0, {}} {
    static std::once_flag quiet;
    // Code paths that still use the process-wide handlers print nothing either.
    std::call_once(quiet, [] {
      TIFFSetErrorHandler(nullptr);
      TIFFSetWarningHandler(nullptr);
    });
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(opts, &OnError, &memory);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, &OnWarning, &memory);
    TIFFOpenOptionsSetMaxSingleMemAlloc(opts, kMaxAllocation);
    // Mode "r" reads, and "m" turns off memory mapping, which is why no map callbacks are passed.
    tif = TIFFClientOpenExt("original", "rm", &memory, &ReadProc, &WriteProc, &SeekProc, &CloseProc,
                            &SizeProc, nullptr, nullptr, opts);
    TIFFOpenOptionsFree(opts);
  }
  ~Tiff() {
    if (tif) TIFFClose(tif);
  }
  Error Failure(const char* fallback = "invalid data") const {
    return Error("tiff: " + (memory.error.empty() ? std::string(fallback) : memory.error));
  }
};

}  // namespace

Result<Size> ProbeTiff(std::string_view bytes) {
  Tiff t(bytes);
  if (!t.tif) return Fail(t.Failure());
  uint32_t w = 0, h = 0;
  if (!TIFFGetField(t.tif, TIFFTAG_IMAGEWIDTH, &w) ||
      !TIFFGetField(t.tif, TIFFTAG_IMAGELENGTH, &h)) {
    return Fail(t.Failure("missing image dimensions"));
  }
  // Larger values would turn negative in Size's int fields.
  if (w > 0x7FFFFFFF || h > 0x7FFFFFFF) return Fail("image exceeds the 48 MP decode limit");
  return Size{int(w), int(h)};
}

Result<Image> DecodeTiff(std::string_view bytes) {
  Tiff t(bytes);
  if (!t.tif) return Fail(t.Failure());
  char message[1024] = {0};
  if (!TIFFRGBAImageOK(t.tif, message)) return Fail(std::string("tiff: ") + message);
  TIFFRGBAImage img;
  if (!TIFFRGBAImageBegin(&img, t.tif, 0, message)) return Fail(std::string("tiff: ") + message);
  // Rows in stored order: the EXIF orientation is applied by the caller.
  img.req_orientation = img.orientation;
  Image image = Image::Blank(int(img.width), int(img.height));
  image.premultiplied = true;  // the RGBA interface associates alpha
  // libtiff packs each pixel with red in the lowest byte, so on a little-endian machine the words
  // lie in memory as R, G, B, A.
  int ok =
      TIFFRGBAImageGet(&img, reinterpret_cast<uint32_t*>(image.rgba.data()), img.width, img.height);
  // Runs before the result is checked, so the reader's buffers are freed on failure too.
  TIFFRGBAImageEnd(&img);
  if (!ok) return Fail(t.Failure("cannot read the image data"));
  return image;
}

}  // namespace vellora::media::decoders
