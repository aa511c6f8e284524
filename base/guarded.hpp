#pragma once
// Guarded<T>: a value behind a mutex. A guard that is unwound by an exception marks the value
// poisoned; later locks then report that instead of handing out data that may be half-changed.

#include <exception>
#include <expected>
#include <mutex>
#include <utility>

namespace base {

// The standard answer of a command whose state lock was poisoned.
inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

struct Poisoned {};

template <class T>
class Guarded {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) {
        owner_->poisoned_ = true;
      }
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Guard(Guarded& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}

    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guarded() = default;
  template <class... Args>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // The guard, or Poisoned when an earlier holder was unwound by an exception.
  std::expected<Guard, Poisoned> lock() {
    Guard guard(*this);
    if (poisoned_) {
      return std::unexpected(Poisoned{});
    }
    return guard;
  }

  // The guard whether poisoned or not, for callers that recover and go on with the data.
  // The value stays marked poisoned; `was_poisoned` tells the caller.
  Guard lock_recover(bool* was_poisoned = nullptr) {
    Guard guard(*this);
    if (was_poisoned != nullptr) {
      *was_poisoned = poisoned_;
    }
    return guard;
  }

  bool is_poisoned() {
    std::lock_guard<std::mutex> hold(mutex_);
    return poisoned_;
  }

  // Marks the value poisoned, as a failed holder would.
  void poison() {
    std::lock_guard<std::mutex> hold(mutex_);
    poisoned_ = true;
  }

  void clear_poison() {
    std::lock_guard<std::mutex> hold(mutex_);
    poisoned_ = false;
  }

 private:
  std::mutex mutex_;
  T value_{};
  bool poisoned_ = false;
};

}  // namespace base
