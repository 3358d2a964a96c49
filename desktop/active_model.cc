#include "desktop/active_model.h"

#include <utility>

namespace vellora::desktop {

ActiveModel::ActiveModel(std::unique_ptr<vision::Encoder> encoder, vision::Pack pack)
    : encoder_(std::move(encoder)), pack_(std::move(pack)) {}

ActiveModel::~ActiveModel() { (void)encoder_->Close(); }

std::shared_ptr<const ActiveModel> ModelSlot::Get() const {
  std::lock_guard lock(mu_);
  return current_;
}

void ModelSlot::Replace(std::shared_ptr<const ActiveModel> next) {
  {
    std::lock_guard lock(mu_);
    current_.swap(next);
    error_.clear();
  }
  // `next` now holds the previous model; when this was its last holder, its
  // encoder closes here, outside the lock.
}

std::string ModelSlot::Error() const {
  std::lock_guard lock(mu_);
  return error_;
}

void ModelSlot::SetError(std::string error) {
  std::lock_guard lock(mu_);
  error_ = std::move(error);
}

}  // namespace vellora::desktop
