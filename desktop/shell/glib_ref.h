#pragma once

#include <glib-object.h>

#include <functional>
#include <utility>

// The two GLib helpers both front ends share: a reference holder for
// GObjects, and a way onto the thread that runs the GTK loop.
namespace vellora::shell {

// Holds one reference to a GObject and releases it when destroyed; copies
// take references of their own. Like the object, a holder belongs to the
// thread that uses the object (most GTK objects: the GTK thread).
template <typename T>
class GRef {
 public:
  GRef() = default;
  explicit GRef(T* p) : p_(p) {}  // takes over a reference the caller owns
  GRef(const GRef& o) : p_(o.p_ ? static_cast<T*>(g_object_ref(o.p_)) : nullptr) {}
  GRef(GRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GRef& operator=(GRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~GRef() {
    if (p_) g_object_unref(p_);
  }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// A new reference to p, held.
template <typename T>
GRef<T> Retain(T* p) {
  return GRef<T>(static_cast<T*>(g_object_ref(p)));
}

// Runs fn on the thread of the default main context (the GTK loop), at once
// when called there. GLib owns the heap copy of fn and frees it through the
// destroy notify, also when the loop never runs it. Any thread.
inline void OnGtkThread(std::function<void()> fn) {
  using Fn = std::function<void()>;
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Fn*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Fn(std::move(fn)), [](gpointer data) { delete static_cast<Fn*>(data); });
}

}  // namespace vellora::shell
