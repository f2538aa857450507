#pragma once
// Box<T>: an owned heap value with deep copy, so that recursive tree types
// (conditions in conditions, statements in statements) copy like values.
#include <memory>
#include <utility>

namespace kelno::cal {

template <class T>
class Box {
 public:
  Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit by design
  Box(const Box& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  // Defined below, not defaulted here: a defaulted destructor is constexpr,
  // and clang then instantiates it (and so deletes a T) wherever a variant
  // holding a Box is built, even where T is not yet complete.
  ~Box();

  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }

 private:
  std::unique_ptr<T> ptr_;
};

template <class T>
Box<T>::~Box() {}

template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
// Spelled out for compilers without deduction for aggregates.
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

}  // namespace kelno::cal
