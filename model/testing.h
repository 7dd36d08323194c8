// Helpers shared by the model's tests.
#pragma once

#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>

namespace model::testing {

// The message that a protobuf text gives; a text that does not parse fails the test.
template <typename M>
M FromText(const char* text) {
  M m;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &m)) << text;
  return m;
}

}  // namespace model::testing
