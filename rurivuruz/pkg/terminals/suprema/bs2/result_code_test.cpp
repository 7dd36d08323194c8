/*
 * Pins the SDK's result codes to their names, then to the texts an error built from a code shows,
 * and last checks that the code can be taken back out of a wrapped error. The table is reached
 * through ResultCodeNames and, for single codes, through ResultCode, so a changed, lost or
 * misspelt row fails here.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "rurivuruz/pkg/plugins/error.h"
#include "rurivuruz/pkg/terminals/suprema/bs2/result_code.h"

namespace rurivuruz::terminals::suprema::bs2 {
namespace {

TEST(ResultCode, TheTableHoldsDistinctCodesAndNames) {
  const plugins::CodeNames& codes = ResultCodeNames();
  EXPECT_EQ(codes.size(), 263u);
  std::set<std::string_view> names;
  for (const auto& [code, name] : codes) names.insert(name);
  // The set drops repeats, so 263 names left from 263 rows means no two codes share a name. A row
  // added to the table needs both numbers raised.
  EXPECT_EQ(names.size(), 263u);
}

TEST(ResultCode, TextAndErrorForms) {
  struct Case {
    std::int32_t code;
    std::string text;
  };
  // The ends of runs, the telling rows and the names as they are spelt.
  for (const Case& c : std::vector<Case>{
           {1, "BS_SDK_SUCCESS"},
           {2, "BS_SDK_DURESS_SUCCESS"},
           {5, "BS_SDK_DUAL_AUTH_SUCCESS"},
           {11, "BS_SDK_WIEGAND_BYPASS_SUCCESS"},
           {-1, "BS_SDK_ERROR_FROM_DEVICE_DRIVER"},
           {-101, "BS_SDK_ERROR_CANNOT_OPEN_SOCKET"},
           {-102, "BS_SDK_ERROR_CANNOT_CONNECT_SOCKET"},
           {-114, "BS_SDK_ERROR_NOT_ENOUGTH_BUFFER"},
           {-116, "BS_SDK_ERROR_INVALID_ADDRESS"},
           {-207, "BS_SDK_ERROR_PACKET_SEQUENCE"},
           {-209, "BS_SDK_ERROR_NO_PACKET"},
           {-318, "BS_SDK_ERROR_FACE_SCAN_FAILED"},
           {-508, "BS_SDK_ERROR_INVALID_INTERPHONE_TYPE"},
           {-601, "BS_SDK_ERROR_TIMEOUT"},
           {-712, "BS_SDK_ERROR_INVALID_LOG_FILE"},
           {-714, "BS_SDK_ERROR_CANNOT_FIND_USER"},
           {-758, "BS_SDK_ERROR_DUPLICATE_FACE"},
           {-1126, "BS_SDK_ERROR_ANTI_TAILGATE_VIOLATION"},
           {-1228, "BS_SDK_ERROR_HARD_AUTH_LIMIT_VIOLATION"},
           {-1310, "BS_SDK_ERROR_CANNOT_FIND_CARD"},
           {-1400, "BS_SDK_ERROR_INVALID_PASSWORD"},
           {-2000, "BS_SDK_ERROR_FILE_IO"},
           {-2006, "BS_SDK_ERROR_CANNOT_UPGRADE_MEMOEY"},
           {-3007, "BS_SDK_ERROR_SSL_VERIFY_KEY"},
           {-10000, "BS_SDK_ERROR_NULL_POINTER"},
           {-10001, "BS_SDK_ERROR_UNINITIALIZED"},
           {-10011, "BS_SDK_ERROR_UNKNOWN_FINGER_TEMPLATE"},
           // Between runs and outside the table: the bare number.
           {-208, "-208"},
           {-509, "-509"},
           {-713, "-713"},
           {-2001, "-2001"},
           {-9999, "-9999"},
           {0, "0"},
           {6, "6"},
           {-10012, "-10012"},
       }) {
    // The streamed code tells which row of the list failed, as all rows share this line.
    EXPECT_EQ(ResultCode(c.code).String(), c.text) << c.code;
    EXPECT_EQ(ResultCode(c.code).Error(), std::to_string(c.code) + ": " + c.text);
  }
  EXPECT_EQ(ResultCode(1).Error(), "1: BS_SDK_SUCCESS");
  EXPECT_EQ(ResultCode(-714).Error(), "-714: BS_SDK_ERROR_CANNOT_FIND_USER");
  EXPECT_EQ(ResultCode(-102).Error(), "-102: BS_SDK_ERROR_CANNOT_CONNECT_SOCKET");
  // A code without a name has its number for String too, so the number stands on both sides of the
  // colon.
  EXPECT_EQ(ResultCode(-208).Error(), "-208: -208");
}

TEST(ResultCode, FoundInAnErrorThreeWrapsDeep) {
  const plugins::Error sdk = plugins::Error::Of(ResultCode(-102));
  const plugins::Error deep = plugins::Error::Wrap(
      "could not SetTime", plugins::Error::Wrap("could not autoConnect to device",
                                                plugins::Error::Wrap("failed to connect to terminal", sdk)));
  // Each wrap puts its text in front, so the outermost message comes first and the code's own text
  // last.
  EXPECT_EQ(deep.text(),
            "could not SetTime: could not autoConnect to device: failed to connect to terminal: -102: "
            "BS_SDK_ERROR_CANNOT_CONNECT_SOCKET");
  // As looks through all three wraps and gives a pointer to the carried code, or null when the
  // error carries none.
  const ResultCode* code = deep.As<ResultCode>();
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(*code, ResultCode(-102));
  EXPECT_TRUE(deep.Is(sdk));
  // The same words as plain text carry no ResultCode: the lookup goes by the carried value and
  // does not parse the message.
  EXPECT_EQ(plugins::Error::Wrap("x", plugins::Error("-102: BS_SDK_ERROR_CANNOT_CONNECT_SOCKET")).As<ResultCode>(),
            nullptr);
}

}  // namespace
}  // namespace rurivuruz::terminals::suprema::bs2
