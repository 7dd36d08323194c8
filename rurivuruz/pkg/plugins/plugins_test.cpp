/*
 * Pins the rules the drivers build on: the identity, wrapping and carried values of errors,
 * registries that keep the first entry under a key, the starting record of a plugin, derived
 * identifiers, code names and the drivers' logger. These parts meet in the errors, where a Code of
 * one table is wrapped and found again by its type. The registries are local to their cases, while
 * the logger is the process's one, so a sink added to it has to be removed again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include "rurivuruz/pkg/plugins/codes.h"
#include "rurivuruz/pkg/plugins/error.h"
#include "rurivuruz/pkg/plugins/identifier.h"
#include "rurivuruz/pkg/plugins/log.h"
#include "rurivuruz/pkg/plugins/plugin.h"
#include "rurivuruz/pkg/plugins/registry.h"

namespace rurivuruz::plugins {
namespace {

// A value an error can carry, as an SDK result code is.
struct Carried {
  int number;
  // Error::Of takes its text from this method: Carried{-102} reads "code -102" in the error.
  std::string Error() const { return "code " + std::to_string(number); }
};

TEST(Error, CopiesAreTheSameValueAndAnEqualTextIsNot) {
  const Error original("not implemented");
  const Error copy = original;
  EXPECT_TRUE(copy.Is(original));
  EXPECT_TRUE(original.Is(copy));
  // Identity and not wording decides Is, so a second Error built from the same words is another
  // value.
  EXPECT_FALSE(Error("not implemented").Is(original));
  EXPECT_EQ(copy.text(), "not implemented");
  EXPECT_EQ(copy.Unwrap(), nullptr);
}

TEST(Error, WrapsKeepTheCauseAtAnyDepth) {
  const Error cause("not conected");
  const Error once = Error::Wrap("could not autoConnect to device", cause);
  const Error twice = Error::Wrap("could not SetTime", once);
  // This constructor takes its text as it stands and only links the cause, where Wrap puts the
  // cause's text after a colon.
  const Error thrice = Error("failed (" + twice.text() + ")", twice);

  EXPECT_EQ(once.text(), "could not autoConnect to device: not conected");
  EXPECT_EQ(twice.text(), "could not SetTime: could not autoConnect to device: not conected");
  EXPECT_EQ(thrice.text(), "failed (could not SetTime: could not autoConnect to device: not conected)");
  for (const Error* e : {&cause, &once, &twice, &thrice}) EXPECT_TRUE(e->Is(cause)) << e->text();
  EXPECT_TRUE(thrice.Is(once));
  EXPECT_FALSE(once.Is(twice));  // a cause is not its wrap
  EXPECT_FALSE(thrice.Is(Error("not conected")));
  ASSERT_NE(thrice.Unwrap(), nullptr);
  EXPECT_TRUE(thrice.Unwrap()->Is(twice));
  // Three steps down from thrice: twice, then once, then the cause itself.
  EXPECT_EQ(thrice.Unwrap()->Unwrap()->Unwrap()->text(), "not conected");
}

TEST(Error, AWrapCanCarryWhatWasMadeSoFar) {
  const Error cause = Error::Wrap("could not extract template", Error::Of(Carried{-302}));
  // The third argument is a value the wrap itself carries. It stays out of the text and does not
  // hide the Carried value further down.
  const Error e = Error::Wrap("could not capture fingerprint", cause, std::string("half a record"));
  EXPECT_EQ(e.text(), "could not capture fingerprint: could not extract template: code -302");
  EXPECT_TRUE(e.Is(cause));
  ASSERT_NE(e.As<std::string>(), nullptr);
  EXPECT_EQ(*e.As<std::string>(), "half a record");
  ASSERT_NE(e.As<Carried>(), nullptr);  // the cause's value is still found below it
  EXPECT_EQ(e.As<Carried>()->number, -302);
  // Equal pointers: the outer wrap carries no string, so the search goes down to the one object
  // that e holds.
  EXPECT_EQ(Error::Wrap("outer", e).As<std::string>(), e.As<std::string>());
}

TEST(Error, ACarriedValueIsFoundThroughTheWraps) {
  const Error carried = Error::Of(Carried{-102});
  EXPECT_EQ(carried.text(), "code -102");
  const Error deep = Error::Wrap("a", Error::Wrap("b", Error::Wrap("c", carried)));
  EXPECT_EQ(deep.text(), "a: b: c: code -102");
  const Carried* code = deep.As<Carried>();
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->number, -102);
  EXPECT_TRUE(deep.Is(carried));

  // The type has to match exactly: Carried holds an int, yet asking for int finds nothing.
  EXPECT_EQ(deep.As<int>(), nullptr);  // no value of another type
  EXPECT_EQ(Error::Wrap("a", Error("b")).As<Carried>(), nullptr);
}

TEST(Registry, TheFirstEntryUnderAKeyStays) {
  Registry<std::shared_ptr<int>> registry;
  auto first = std::make_shared<int>(1);
  EXPECT_TRUE(registry.Add("a", first));
  EXPECT_FALSE(registry.Add("a", std::make_shared<int>(2)));
  // Once the key is taken, a null entry is refused like any other and does not clear the first.
  EXPECT_FALSE(registry.Add("a", nullptr));
  EXPECT_TRUE(registry.Add("b", std::make_shared<int>(3)));

  auto found = registry.Find("a");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, first);
  EXPECT_EQ(registry.Keys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(registry.Size(), 2u);
  EXPECT_FALSE(registry.Find("c").has_value());
}

TEST(Registry, AnEntryWithoutAHandleIsFoundAsSuch) {
  Registry<std::shared_ptr<int>> registry;
  EXPECT_TRUE(registry.Add("bs1", nullptr));
  EXPECT_FALSE(registry.Add("bs1", std::make_shared<int>(1)));
  auto found = registry.Find("bs1");
  ASSERT_TRUE(found.has_value());  // the key is there ...
  EXPECT_EQ(*found, nullptr);      // ... with no manager
}

TEST(Registry, ConcurrentAddsEnterOneEntry) {
  Registry<int> registry;
  std::atomic<int> entered = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&registry, &entered, i] {
      for (int k = 0; k < 200; ++k) {
        // Eight threads try to enter each of the 200 keys and only the winner's Add gives true, so
        // the counter ends at 200 and not at 1600.
        if (registry.Add("key" + std::to_string(k), i)) ++entered;
        (void)registry.Find("key" + std::to_string(k));
      }
    });
  }
  // The threads hold references to the registry and the counter, so they have to end before either
  // is read or destroyed.
  for (auto& t : threads) t.join();
  EXPECT_EQ(entered.load(), 200);
  EXPECT_EQ(registry.Size(), 200u);
}

TEST(Plugin, TheStartingState) {
  const auto details = NotInitialized(Rurivuruz::model::PLUGIN_DEVICE, "suprema");
  EXPECT_EQ(details.type(), Rurivuruz::model::PLUGIN_DEVICE);
  EXPECT_EQ(details.status(), Rurivuruz::model::STATUS_NOT_INITIALIZED);
  EXPECT_EQ(details.name(), "suprema");
  EXPECT_EQ(details.message(), "not initialized");
  // NotInitialized sets no version, and an unset protobuf string reads as empty.
  EXPECT_EQ(details.version(), "");
}

TEST(DerivedId, NameBasedVersionFiveInTheNilNamespace) {
  struct Case {
    std::string text;
    std::string id;
  };
  // In each id the third group starts with 5, the version, and the fourth with 8, 9, a or b, the
  // variant, as in 529f and aba9.
  for (const Case& c : std::vector<Case>{
           {"BIOSTAR;10.0.0.5;51211", "6579a3ea-c410-529f-aba9-377049cacc10"},
           {"BIOSTAR;10.0.0.5;0", "2d2952b7-c9a1-55a6-9f24-626051b9979a"},
           {"", "e129f27c-5103-5c5c-844b-cdf0a15e160d"},
       }) {
    EXPECT_EQ(DerivedId(c.text), c.id) << c.text;
    EXPECT_EQ(DerivedId(c.text), DerivedId(c.text));
  }
}

// The address of this function is the template argument of Code, so each table function makes a
// code type of its own.
const CodeNames& ScannerNames() {
  static const CodeNames names{{0, "OK"}, {-204, "UfsErrLoadScannerLibrary"}};
  return names;
}
const CodeNames& OtherNames() {
  static const CodeNames names{{0, "BS_SUCCESS"}};
  return names;
}
using ScannerCode = Code<&ScannerNames>;
using OtherCode = Code<&OtherNames>;

TEST(Codes, ANameOrTheNumber) {
  struct Case {
    std::int32_t code;
    std::string text;
    std::string error;
  };
  // A code without a name uses its number as the text, so -1 reads "-1" alone and "-1: -1" as an
  // error.
  for (const Case& c : std::vector<Case>{
           {0, "OK", "0: OK"},
           {-204, "UfsErrLoadScannerLibrary", "-204: UfsErrLoadScannerLibrary"},
           {-1, "-1", "-1: -1"},
           {2147483647, "2147483647", "2147483647: 2147483647"},
       }) {
    EXPECT_EQ(ScannerCode(c.code).String(), c.text);
    EXPECT_EQ(ScannerCode(c.code).Error(), c.error);
  }
  EXPECT_EQ(OtherCode(0).Error(), "0: BS_SUCCESS");
}

TEST(Codes, EachTableIsATypeOfItsOwnInErrors) {
  const Error e = Error::Wrap("could not initialize sdk", Error::Of(ScannerCode(-204)));
  EXPECT_EQ(e.text(), "could not initialize sdk: -204: UfsErrLoadScannerLibrary");
  ASSERT_NE(e.As<ScannerCode>(), nullptr);
  EXPECT_EQ(*e.As<ScannerCode>(), ScannerCode(-204));
  // The wrapped value is a ScannerCode. OtherCode is built over another function and is therefore
  // another type, so it is not found.
  EXPECT_EQ(e.As<OtherCode>(), nullptr);
}

TEST(DriversLog, SilentUntilASinkIsAdded) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // No sink is attached at this point, so even the critical line reaches neither stream.
  Log().debug("Suprema BS2 terminal {} {} ", "Connect", "id");
  Log().error("an error");
  Log().critical("a critical line");
  Log().flush();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  // Level and text alone, so that the expected line holds no time of day.
  sink->set_pattern("%l %v");
  AddLogSink(sink);
  Log().debug("Suprema BS2 terminal {} {} ", "SetTime", "6579a3ea");
  RemoveLogSink(sink);
  Log().debug("after removal");
  // The line logged after the removal is missing, and the message's own trailing space stands
  // before the line end.
  EXPECT_EQ(out.str(), "debug Suprema BS2 terminal SetTime 6579a3ea \n");
}

}  // namespace
}  // namespace rurivuruz::plugins
