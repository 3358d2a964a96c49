#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "internal/vision/encoder.h"
#include "internal/vision/models.h"
#include "internal/vision/pack.h"

namespace vellora::desktop {

// ActiveModel is one loaded model pack: the pack as it was verified and the
// encoder opened on it. It never changes once made. Whoever holds it may
// encode from any thread (the encoder runs one inference at a time and makes
// concurrent callers wait for one another); the encoder is closed when the
// last holder lets go, so a command or job that took it keeps a working
// encoder even after another pack became the active one.
class ActiveModel {
 public:
  // `encoder` is not null and was opened on `pack`.
  ActiveModel(std::unique_ptr<vision::Encoder> encoder, vision::Pack pack);
  ~ActiveModel();
  ActiveModel(const ActiveModel&) = delete;
  ActiveModel& operator=(const ActiveModel&) = delete;

  vision::Encoder& encoder() const { return *encoder_; }
  const vision::Pack& pack() const { return pack_; }
  const vision::Descriptor& descriptor() const { return encoder_->descriptor(); }
  // The embedding space the encoder writes and reads.
  const std::string& space() const { return encoder_->Space(); }

 private:
  const std::unique_ptr<vision::Encoder> encoder_;
  const vision::Pack pack_;
};

// ModelSlot owns the reference to the active model and the reason the saved
// pack failed to load. Any thread may call any method; its lock is held only
// to copy or swap a pointer or the text, never across work, and nothing else
// is locked under it.
class ModelSlot {
 public:
  // The active model, or null when none is loaded.
  std::shared_ptr<const ActiveModel> Get() const;
  // Makes `next` (null: none) the active model and clears the load error.
  // The previous model stays open for those still holding it.
  void Replace(std::shared_ptr<const ActiveModel> next);

  // Why the saved pack failed to load, or "".
  std::string Error() const;
  void SetError(std::string error);

 private:
  mutable std::mutex mu_;  // guards the two below
  std::shared_ptr<const ActiveModel> current_;
  std::string error_;
};

}  // namespace vellora::desktop
