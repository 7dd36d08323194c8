// Helpers shared by the model's tests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>

namespace model::testing {

// The message that a protobuf text gives; a text that does not parse fails the test.
template <typename M>
M FromText(const char* text) {
  M m;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &m)) << text;
  return m;
}

// A reply of a list of M as the services answer them: `int32 total = 1; repeated M data = 2;`,
// built at run time so that any record type has one. Get it from Of: the writers keep what they
// learn of a type by its descriptor, which must then live as long as the process.
class ListReply {
 public:
  static ListReply& Of(const google::protobuf::Descriptor* record) {
    static std::mutex mutex;
    static auto* replies = new std::map<const google::protobuf::Descriptor*, ListReply*>;
    std::lock_guard lock(mutex);
    ListReply*& r = (*replies)[record];
    if (r == nullptr) r = new ListReply(record);
    return *r;
  }

 private:
  explicit ListReply(const google::protobuf::Descriptor* record)
      : pool_(google::protobuf::DescriptorPool::generated_pool()) {
    google::protobuf::FileDescriptorProto file;
    file.set_name("list_reply_of_" + record->full_name() + ".proto");
    file.set_syntax("proto3");
    file.add_dependency(record->file()->name());
    google::protobuf::DescriptorProto* reply = file.add_message_type();
    reply->set_name("ListReply");
    auto* total = reply->add_field();
    total->set_name("total");
    total->set_number(1);
    total->set_type(google::protobuf::FieldDescriptorProto::TYPE_INT32);
    total->set_label(google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
    auto* data = reply->add_field();
    data->set_name("data");
    data->set_number(2);
    data->set_type(google::protobuf::FieldDescriptorProto::TYPE_MESSAGE);
    data->set_type_name("." + record->full_name());
    data->set_label(google::protobuf::FieldDescriptorProto::LABEL_REPEATED);
    const google::protobuf::FileDescriptor* built = pool_.BuildFile(file);
    EXPECT_NE(built, nullptr);
    type_ = built != nullptr ? built->message_type(0) : nullptr;
  }

 public:
  // An empty reply with its total.
  std::unique_ptr<google::protobuf::Message> New(int total) {
    std::unique_ptr<google::protobuf::Message> m(factory_.GetPrototype(type_)->New());
    m->GetReflection()->SetInt32(m.get(), type_->field(0), total);
    return m;
  }
  // The reply with a copy of each record.
  template <class Records>
  std::unique_ptr<google::protobuf::Message> With(int total, const Records& records) {
    auto m = New(total);
    for (const auto& r : records) m->GetReflection()->AddMessage(m.get(), type_->field(1))->CopyFrom(r);
    return m;
  }

 private:
  google::protobuf::DescriptorPool pool_;
  google::protobuf::DynamicMessageFactory factory_;
  const google::protobuf::Descriptor* type_ = nullptr;
};

}  // namespace model::testing
