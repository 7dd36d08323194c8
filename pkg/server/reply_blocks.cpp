#include "pkg/server/reply_blocks.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace server {

namespace {

class Blocks {
 public:
  void* take(std::size_t size) {
    if (size == kReplyBlockSize) {
      std::lock_guard lock(mu_);
      if (!kept_.empty()) {
        void* block = kept_.back();
        kept_.pop_back();
        untouched_ = std::min(untouched_, kept_.size());
        return block;
      }
    }
    return ::operator new(size);
  }

  void give(void* block, std::size_t size) {
    if (size == kReplyBlockSize) {
      std::lock_guard lock(mu_);
      if (kept_.size() < bound_) {
        kept_.push_back(block);
        return;
      }
    }
    ::operator delete(block, size);
  }

  void bound(std::size_t bytes) {
    std::vector<void*> drop;
    {
      std::lock_guard lock(mu_);
      bound_ = bytes / kReplyBlockSize;
      if (kept_.size() > bound_) {
        drop.assign(kept_.begin() + static_cast<std::ptrdiff_t>(bound_), kept_.end());
        kept_.resize(bound_);
        untouched_ = std::min(untouched_, kept_.size());
      }
    }
    for (void* block : drop) ::operator delete(block, kReplyBlockSize);
  }

  std::size_t kept() {
    std::lock_guard lock(mu_);
    return kept_.size() * kReplyBlockSize;
  }

  bool trim() {
    std::vector<void*> drop;
    bool left;
    {
      std::lock_guard lock(mu_);
      // The kept blocks are a stack: the ones at its bottom that no reply reached since the last
      // trim are the ones nothing needed.
      drop.assign(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(untouched_));
      kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(untouched_));
      untouched_ = kept_.size();
      left = !kept_.empty();
    }
    for (void* block : drop) ::operator delete(block, kReplyBlockSize);
    return left;
  }

 private:
  std::mutex mu_;
  std::vector<void*> kept_;
  std::size_t bound_ = (64u << 20) / kReplyBlockSize;
  // The fewest blocks kept at any moment since the last trim.
  std::size_t untouched_ = 0;
};

class Texts {
 public:
  static constexpr std::size_t kLeast = 4 * 1024, kMost = 64 * 1024, kCount = 64;

  std::string take(std::size_t bytes) {
    std::string text;
    {
      std::lock_guard lock(mu_);
      if (!kept_.empty()) {
        text.swap(kept_.back());
        kept_.pop_back();
        room_ -= text.capacity();
        untouched_ = std::min(untouched_, kept_.size());
      }
    }
    text.reserve(bytes);
    return text;
  }

  void give(std::string text) {
    const std::size_t room = text.capacity();
    if (room < kLeast || room > kMost) return;
    text.clear();
    std::lock_guard lock(mu_);
    if (kept_.size() >= kCount || !keep_) return;
    kept_.push_back(std::move(text));
    room_ += room;
  }

  // None kept while blocks are not.
  void keep(bool keep) {
    std::vector<std::string> drop;
    std::lock_guard lock(mu_);
    keep_ = keep;
    if (!keep) {
      drop.swap(kept_);
      room_ = 0;
      untouched_ = 0;
    }
  }

  std::size_t kept() {
    std::lock_guard lock(mu_);
    return room_;
  }

  bool trim() {
    std::vector<std::string> drop;
    std::lock_guard lock(mu_);
    // A stack, as the blocks are: the texts at its bottom that no answer reached since the last
    // trim are the ones nothing needed.
    const auto end = kept_.begin() + static_cast<std::ptrdiff_t>(untouched_);
    for (auto it = kept_.begin(); it != end; ++it) room_ -= it->capacity();
    drop.assign(std::make_move_iterator(kept_.begin()), std::make_move_iterator(end));
    kept_.erase(kept_.begin(), end);
    untouched_ = kept_.size();
    return !kept_.empty();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> kept_;
  std::size_t room_ = 0;
  bool keep_ = true;
  // The fewest texts kept at any moment since the last trim.
  std::size_t untouched_ = 0;
};

// Never destroyed, as the blocks.
Texts& texts() {
  static Texts* all = new Texts();
  return *all;
}

// Never destroyed: arenas may go at exit after any static.
Blocks& blocks() {
  static Blocks* all = new Blocks();
  return *all;
}

void* take_block(std::size_t size) { return blocks().take(size); }
void give_block(void* block, std::size_t size) { blocks().give(block, size); }

}  // namespace

google::protobuf::ArenaOptions ReplyArenaOptions() {
  google::protobuf::ArenaOptions options;
  options.start_block_size = kReplyBlockSize;
  options.max_block_size = kReplyBlockSize;
  options.block_alloc = take_block;
  options.block_dealloc = give_block;
  return options;
}

void KeepReplyBlocks(std::size_t bytes) {
  blocks().bound(bytes);
  texts().keep(bytes > 0);
}

std::size_t KeptReplyBlocks() { return blocks().kept(); }

bool TrimReplyBlocks() { return blocks().trim(); }

std::string TakeReplyText(std::size_t bytes) { return texts().take(bytes); }

void KeepReplyText(std::string text) { texts().give(std::move(text)); }

std::size_t KeptReplyTexts() { return texts().kept(); }

bool TrimReplyTexts() { return texts().trim(); }

}  // namespace server
