/*
 * Keeps a per-thread chain of wait bounds and tells waiting code when to stop. Constructing a
 * bound makes it the current one, and destroying it restores the outer one and hands over its cut
 * and its gravest fault. Bounds must therefore end in reverse order, on the thread that made them.
 */
#include "datastore/bound.h"

#include "datastore/executor.h"

#include <algorithm>

namespace datastore {

namespace {
thread_local WaitBound* current = nullptr;
thread_local std::uint64_t faults_noted = 0;
thread_local std::uint64_t races_noted = 0;
thread_local std::optional<Error> last_fault;

// How much a failure tells the caller: what may have been stored first, then what keeps failing.
int Weight(const Error& e) {
  switch (e.kind) {
    case ErrorKind::Unsure: return 5;
    case ErrorKind::Full: return 4;
    case ErrorKind::Unanswered: return 3;
    case ErrorKind::Connection: return 2;
    case ErrorKind::Busy: return 1;
    default: return 0;
  }
}

// Of equally grave errors the first stays: Busy, then Connection, then another Connection leaves
// the first Connection.
void Keep(std::optional<Error>& kept, const Error& e) {
  if (!kept || Weight(e) > Weight(*kept)) kept = e;
}
}  // namespace

// The deadline is moved to the steady clock once, so later changes of the wall clock do not shift
// it.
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
  if (outer_ != nullptr && fault_) Keep(outer_->fault_, *fault_);
  current = outer_;
}

std::optional<std::chrono::steady_clock::time_point> Waits::End() {
  if (current == nullptr) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  if (current->cut_) return now;
  // A passed deadline still grants one span; only a cut ends waits at once. With a span of 2 s and
  // a deadline 10 s off, a wait ends after 2 s, or after 10 s if callers_own_ is set.
  if (now >= current->deadline_) return now + current->span_;
  return current->callers_own_ ? current->deadline_ : std::min(current->deadline_, now + current->span_);
}

std::chrono::steady_clock::duration Waits::Span() {
  return current == nullptr ? std::chrono::steady_clock::duration::zero() : current->span_;
}

bool Waits::Over() { return current != nullptr && current->cut_; }

void Waits::Cut() {
  if (current != nullptr) current->cut_ = true;
}

}  // namespace datastore

namespace datastore {

// The counts only grow, so compare them before and after a piece of work.
void Faults::Note(const Error& error) {
  if (!Fault(error)) return;
  ++faults_noted;
  if (Raced(error)) ++races_noted;
  last_fault = error;
  if (current != nullptr) Keep(current->fault_, error);
}

std::uint64_t Faults::Count() { return faults_noted; }

std::uint64_t Faults::Races() { return races_noted; }

const Error* Faults::Last() { return last_fault ? &*last_fault : nullptr; }

// Points into the current bound, so it must not be used after that bound ends; an inner bound's
// fault shows here once that bound is destroyed.
const Error* Faults::OfCall() { return current != nullptr && current->fault_ ? &*current->fault_ : nullptr; }

}  // namespace datastore
