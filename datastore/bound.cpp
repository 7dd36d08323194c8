#include "datastore/bound.h"

namespace datastore {

namespace {
thread_local WaitBound* current = nullptr;
}  // namespace

WaitBound::WaitBound(std::chrono::system_clock::time_point deadline, std::chrono::steady_clock::duration span,
                     bool callers_own)
    : deadline_(std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                       deadline - std::chrono::system_clock::now())),
      span_(span),
      callers_own_(callers_own),
      outer_(current) {
  // An inner bound never lets a wait outlast the outer one.
  if (outer_ != nullptr && outer_->deadline_ < deadline_) deadline_ = outer_->deadline_;
  current = this;
}

WaitBound::~WaitBound() {
  if (outer_ != nullptr && cut_) outer_->cut_ = true;
  current = outer_;
}

std::optional<std::chrono::steady_clock::time_point> Waits::End() {
  if (current == nullptr) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  if (current->cut_) return now;
  return current->callers_own_ && now < current->deadline_ ? current->deadline_ : now + current->span_;
}

std::chrono::steady_clock::duration Waits::Span() {
  return current == nullptr ? std::chrono::steady_clock::duration::zero() : current->span_;
}

bool Waits::Over() { return current != nullptr && current->cut_; }

void Waits::Cut() {
  if (current != nullptr) current->cut_ = true;
}

}  // namespace datastore
