// A call's reply message, which owns the arena it was built on: a long list's records, their
// texts and stamps take their room from the arena and are freed with it at once, instead of
// one by one.
#pragma once

#include <memory>

#include <google/protobuf/arena.h>
#include <google/protobuf/message.h>

#include "pkg/server/reply_blocks.h"

namespace server {

// A message on an arena is one of NewReply's, the only arena it is on; any other is the heap's.
struct DeleteReply {
  DeleteReply() = default;
  // A message of the heap, as std::unique_ptr<Message> holds one.
  DeleteReply(std::default_delete<google::protobuf::Message>) {}  // NOLINT(google-explicit-constructor)
  void operator()(google::protobuf::Message* m) const {
    if (google::protobuf::Arena* arena = m->GetArena())
      delete arena;  // the message is the arena's, and goes with it
    else
      delete m;
  }
};

using ReplyMessage = std::unique_ptr<google::protobuf::Message, DeleteReply>;

// An empty message like `prototype` on an arena of its own, which the answer owns.
inline ReplyMessage NewReply(const google::protobuf::Message& prototype) {
  // Blocks large enough that a page of many records takes few of them, kept warm from reply to
  // reply.
  auto* arena = new google::protobuf::Arena(ReplyArenaOptions());
  return ReplyMessage(prototype.New(arena));
}

}  // namespace server
