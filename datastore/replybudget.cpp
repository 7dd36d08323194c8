// What a page's records take in the reply that carries them, and how they wait until it is known
// to fit.
#include "datastore/family.h"

#include <algorithm>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>

#include "internal/pkg/text/text.h"

namespace datastore {

namespace pb = google::protobuf;

Status ReplyBudget::AddBytes(std::size_t bytes) {
  used_ += bytes;
  if (used_ <= max_) return {};
  return fail(ErrorKind::TooLarge,
              std::string(kTooLargeText) + " (" + std::to_string(used_) + " vs. " + std::to_string(max_) + ")");
}

std::string NonUtf8Field(const pb::Message& record) {
  const pb::Reflection* r = record.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  r->ListFields(record, &fields);
  for (const pb::FieldDescriptor* fd : fields) {
    const int n = fd->is_repeated() ? r->FieldSize(record, fd) : 1;
    if (fd->type() == pb::FieldDescriptor::TYPE_STRING && fd->file()->syntax() == pb::FileDescriptor::SYNTAX_PROTO3) {
      std::string scratch;
      for (int i = 0; i < n; ++i) {
        const std::string& v = fd->is_repeated() ? r->GetRepeatedStringReference(record, fd, i, &scratch)
                                                 : r->GetStringReference(record, fd, &scratch);
        if (!text::ValidUtf8(v)) return fd->name();
      }
    } else if (fd->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      for (int i = 0; i < n; ++i) {
        std::string inner =
            NonUtf8Field(fd->is_repeated() ? r->GetRepeatedMessage(record, fd, i) : r->GetMessage(record, fd));
        if (!inner.empty()) return fd->name() + "." + inner;
      }
    }
  }
  return {};
}

namespace detail {

void PackedRecords::Add(const google::protobuf::Message& record) {
  // Text that is not UTF-8 is stored as it is, and a record with such text would not parse back
  // from its bytes.
  if (NonUtf8Field(record).empty()) {
    record.AppendToString(&bytes_);
  } else {
    // Kept as it is: its bytes would not read back.
    kept_[ends_.size()].reset(record.New());
    kept_[ends_.size()]->CopyFrom(record);
  }
  ends_.push_back(bytes_.size());
}

Status PackedRecords::Read(std::size_t i, google::protobuf::Message& record) const {
  if (auto it = kept_.find(i); it != kept_.end()) {
    record.CopyFrom(*it->second);
    return {};
  }
  const std::size_t start = i == 0 ? 0 : ends_[i - 1];
  if (!record.ParseFromArray(bytes_.data() + start, static_cast<int>(ends_[i] - start)))
    return fail(ErrorKind::Conversion, "cannot read back record " + std::to_string(i) + " of the page");
  return {};
}

}  // namespace detail

Status WireRecords::Added(std::int32_t total, std::uint32_t limit) {
  const std::size_t size = record_.size();
  if (auto s = budget_.AddBytes(1 + pb::io::CodedOutputStream::VarintSize64(size) + size); !s) return s;
  // Room for the page as its first records measure it, so that a long page is not copied as it
  // grows, and a little more for what goes in front of it.
  constexpr std::size_t kMeasured = 64;
  if (++records_ == kMeasured) {
    const std::size_t rows = std::min<std::size_t>(static_cast<std::size_t>(std::max(total, 0)), limit);
    out_.reserve(out_.size() + std::min(budget_.used() / kMeasured * rows, max_) + 64);
  }
  const auto tag = static_cast<std::uint32_t>(field_) << 3 | 2;  // length-delimited
  char head[10 + 10];
  auto* end = pb::io::CodedOutputStream::WriteVarint32ToArray(tag, reinterpret_cast<std::uint8_t*>(head));
  end = pb::io::CodedOutputStream::WriteVarint32ToArray(static_cast<std::uint32_t>(size), end);
  out_.append(head, reinterpret_cast<char*>(end) - head);
  out_ += record_;
  return {};
}

Status WireRecords::Added(const google::protobuf::Message& record, std::int32_t total, std::uint32_t limit) {
  record_.clear();
  record.AppendToString(&record_);
  return Added(total, limit);
}

Status ReplyBudget::Add(const google::protobuf::Message& record) {
  const std::size_t size = record.ByteSizeLong();
  // One byte of tag (a field number below 16) and the length's varint.
  return AddBytes(1 + pb::io::CodedOutputStream::VarintSize64(size) + size);
}

}  // namespace datastore
