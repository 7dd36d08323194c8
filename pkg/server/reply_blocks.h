// The blocks of the replies' arenas, kept for the next reply. A long list fills tens of MB of its
// arena; fresh memory costs a page fault and the kernel's zeroing for every page on first touch,
// about as much as building the records, while a block a reply just freed is still mapped and
// warm. The blocks kept are bounded; those above the bound, and those no reply took for a while,
// go back to the heap and from there to the system (GiveBackMemory).
#pragma once

#include <cstddef>
#include <string>

#include <google/protobuf/arena.h>

namespace server {

// The size of every block of a reply's arena, but for one allocation larger than it, which gets
// a block of its own and is never kept.
inline constexpr std::size_t kReplyBlockSize = 64 * 1024;

// The options of a reply's arena: blocks of kReplyBlockSize, taken from the kept ones.
google::protobuf::ArenaOptions ReplyArenaOptions();

// The most bytes of blocks kept (64 MiB unless set; 0 keeps none). Lowering it frees the
// blocks above it.
void KeepReplyBlocks(std::size_t bytes);
// The bytes of blocks kept now.
std::size_t KeptReplyBlocks();
// Frees the kept blocks that no reply took since the last call (those that stayed kept all
// along); answers whether blocks are still kept, which a later call may free.
bool TrimReplyBlocks();

// The texts of written replies (a REST answer's body), kept for the next answer to be written
// into in the same way. A body is made on a worker and freed on its connection's thread, into the
// worker's heap: its pages go back to the system there and are touched afresh, and its
// allocation gathers the heap's small free chunks first, each time. Texts from 4 KiB to 64 KiB
// are kept, at most 64 of them, and none while no reply blocks are kept (KeepReplyBlocks(0)).
//
// An empty text with room for at least `bytes`: a kept one when there is one.
std::string TakeReplyText(std::size_t bytes);
// Keeps the text's room for TakeReplyText, or frees it.
void KeepReplyText(std::string text);
// The bytes of room kept now.
std::size_t KeptReplyTexts();
// Frees the kept texts that no answer took since the last call; answers whether texts are still
// kept, which a later call may free.
bool TrimReplyTexts();

}  // namespace server
