/*
 * Exercises Refresh with stub scanners that have a working identifier and a close counter and
 * answer other operations with an error. Handles are compared as pointers, which tells a known
 * scanner from a found one with the same identifier. The last test pins how the package's fixed
 * errors compare with wrapped and look-alike errors.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "rurivuruz/pkg/devices/devices.h"
#include "rurivuruz/pkg/plugins/error.h"

namespace rurivuruz::devices {
namespace {

// A scanner that only knows its identifier and counts the closes it was asked for.
class Scanner final : public Device {
 public:
  explicit Scanner(std::string id) : id_(std::move(id)) {}

  // Public, so a test that kept its own handle can read the count after Refresh has dropped the
  // scanner.
  int closes = 0;

  plugins::Status Cancel() override { return std::unexpected(NotImplemented()); }
  plugins::Result<rm::Capabilities> Capabilities() override { return std::unexpected(NotImplemented()); }
  plugins::Result<std::vector<rm::Image>> Capture() override { return std::unexpected(NotImplemented()); }
  // Fails on purpose: the counts then show that one failed close does not keep Refresh from
  // closing the next scanner.
  plugins::Status Close() override {
    ++closes;
    return std::unexpected(plugins::Error("close failed"));  // ignored by Refresh
  }
  plugins::Result<rm::Description> Description() override { return std::unexpected(NotImplemented()); }
  plugins::Result<rm::Fingerprint> GetTemplate() override { return std::unexpected(NotImplemented()); }
  std::string ID() override { return id_; }
  plugins::Status LedConfig() override { return std::unexpected(NotImplemented()); }
  plugins::Status LedControl() override { return std::unexpected(NotImplemented()); }
  plugins::Status Open() override { return std::unexpected(NotImplemented()); }
  plugins::Status Reset() override { return std::unexpected(NotImplemented()); }
  plugins::Status StartStream() override { return std::unexpected(NotImplemented()); }
  plugins::Result<rm::Status> Status() override { return std::unexpected(NotImplemented()); }
  plugins::Status StopStream() override { return std::unexpected(NotImplemented()); }
  plugins::Status StreamImage() override { return std::unexpected(NotImplemented()); }

 private:
  std::string id_;
};

std::shared_ptr<Scanner> Make(std::string id) { return std::make_shared<Scanner>(std::move(id)); }

// Keeps the list's order, so comparing the result checks order as well as membership.
std::vector<std::string> Ids(const DeviceList& list) {
  std::vector<std::string> ids;
  for (const auto& d : list) ids.push_back(d->ID());
  return ids;
}

TEST(Refresh, AScannerFoundAgainStaysTheKnownObject) {
  // b and b2 share an identifier but are separate objects, so pointer equality shows which one
  // Refresh kept.
  auto a = Make("A"), b = Make("B"), b2 = Make("B"), c = Make("C");
  const Refreshed got = Refresh({a, b}, {b2, c});

  EXPECT_EQ(Ids(got.devices), (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(got.devices[0], b);  // the known B, with its state
  EXPECT_EQ(got.devices[1], c);
  ASSERT_EQ(got.found.size(), 2u);
  EXPECT_EQ(got.found.at("B"), b2);  // the map holds what was found
  EXPECT_EQ(got.found.at("C"), c);
  EXPECT_EQ(a->closes, 0);  // dropped from a non-empty enumeration without a close
}

// Each count must be exactly 1 even though both closes report an error.
TEST(Refresh, AnEmptyEnumerationClosesEveryKnownScanner) {
  auto a = Make("A"), b = Make("B");
  const Refreshed got = Refresh({a, b}, {});
  EXPECT_TRUE(got.devices.empty());
  EXPECT_TRUE(got.found.empty());
  EXPECT_EQ(a->closes, 1);
  EXPECT_EQ(b->closes, 1);
}

// Each case compares the kept identifiers in order. In the second, C and A are known, B is
// appended as new, and all three were found, which gives C, A, B rather than the enumeration's A,
// B, C.
TEST(Refresh, OrderAndRepeatedIdentifiers) {
  struct Case {
    std::string name;
    std::vector<std::string> known;
    std::vector<std::string> found;
    std::vector<std::string> kept;
  };
  for (const Case& c : std::vector<Case>{
           {"nothing known", {}, {"X", "Y"}, {"X", "Y"}},
           {"known order first, new ones after", {"C", "A"}, {"A", "B", "C"}, {"C", "A", "B"}},
           {"a new identifier found twice is added once", {}, {"X", "X"}, {"X"}},
           {"all gone but one", {"A", "B", "C"}, {"B"}, {"B"}},
       }) {
    DeviceList known, found;
    for (const auto& id : c.known) known.push_back(Make(id));
    for (const auto& id : c.found) found.push_back(Make(id));
    const Refreshed got = Refresh(known, found);
    EXPECT_EQ(Ids(got.devices), c.kept) << c.name;
  }
  // The later of two found scanners with one identifier is the one in the map.
  auto x1 = Make("X"), x2 = Make("X");
  // With a repeated identifier the list and the map hold different objects: x1 is appended first
  // and x2 is then refused as already known, while the map entry for X is overwritten by x2.
  const Refreshed got = Refresh({}, {x1, x2});
  EXPECT_EQ(got.devices.at(0), x1);
  EXPECT_EQ(got.found.at("X"), x2);
}

TEST(Errors, FixedValuesOfThePackage) {
  EXPECT_EQ(NotImplemented().text(), "not implemented");
  EXPECT_EQ(NotSupported().text(), "not supported");
  EXPECT_FALSE(NotImplemented().Is(NotSupported()));
  // Wrapping puts new text in front but keeps the cause findable, so callers can test for the
  // fixed error through added context.
  const plugins::Error wrapped = plugins::Error::Wrap("could not LedConfig", NotImplemented());
  EXPECT_TRUE(wrapped.Is(NotImplemented()));
  // Equal text is not enough for a match, so code must return the shared object rather than build
  // its own.
  EXPECT_FALSE(plugins::Error("not implemented").Is(NotImplemented()));
}

}  // namespace
}  // namespace rurivuruz::devices
