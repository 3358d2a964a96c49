#pragma once

// The libjpeg error manager of one codec object, for the JPEG decoder and
// the preview encoder: an error jumps back to `jump` with its message kept;
// the first warning's text is kept, and nothing reaches the terminal.

#include <stdio.h>

#include <jpeglib.h>

#include <csetjmp>
#include <cstring>

namespace vellora::media {

struct JpegErrors {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {0};
  char first_warning[JMSG_LENGTH_MAX] = {0};  // kept, though warnings go on

  // Sets up the manager; its result goes into the codec object's `err`.
  jpeg_error_mgr* Install() {
    jpeg_std_error(&mgr);
    mgr.error_exit = &OnError;
    mgr.emit_message = &OnMessage;
    return &mgr;
  }

  // Ends the codec call with this message, as a libjpeg error would.
  [[noreturn]] static void Raise(j_common_ptr cinfo, const char* text) {
    auto* self = reinterpret_cast<JpegErrors*>(cinfo->err);
    std::snprintf(self->message, sizeof self->message, "%s", text);
    std::longjmp(self->jump, 1);
  }

 private:
  [[noreturn]] static void OnError(j_common_ptr cinfo) {
    auto* self = reinterpret_cast<JpegErrors*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, self->message);
    std::longjmp(self->jump, 1);
  }
  static void OnMessage(j_common_ptr cinfo, int level) {
    auto* self = reinterpret_cast<JpegErrors*>(cinfo->err);
    if (level < 0 && self->first_warning[0] == 0)
      (*cinfo->err->format_message)(cinfo, self->first_warning);
  }
};

}  // namespace vellora::media
