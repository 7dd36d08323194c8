/*
 * Checks the connection text of a terminal, the key derived from it and the identity of the
 * package's fixed errors. The texts and keys are compared literally, so a change of their format
 * shows up here.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "rurivuruz/pkg/devices/devices.h"
#include "rurivuruz/pkg/plugins/identifier.h"
#include "rurivuruz/pkg/terminals/terminals.h"

namespace rurivuruz::terminals {
namespace {

rm::Terminal Make(int driver, std::string ip, std::uint32_t port) {
  rm::Terminal t;
  // The cast lets a case carry driver numbers that have no name, such as 7 and -3.
  t.set_driver(static_cast<rm::Driver>(driver));
  t.set_ip(std::move(ip));
  t.set_port(port);
  return t;
}

TEST(ConnectionString, DriverNameOrNumberAddressAndPort) {
  struct Case {
    rm::Terminal terminal;
    std::string text;
  };
  // The cases also show that empty addresses and port 0 are written as they are, and that a port
  // above 65535 is not cut to 16 bits.
  for (const Case& c : std::vector<Case>{
           {Make(rm::BIOSTAR, "10.0.0.5", 51211), "BIOSTAR;10.0.0.5;51211"},
           {Make(rm::BIOSTAR, "10.0.0.5", 0), "BIOSTAR;10.0.0.5;0"},
           {Make(rm::UNKNOWN_DRIVER, "", 0), "UNKNOWN_DRIVER;;0"},
           {Make(rm::VRITUAL_TERMINAL, "::1", 4370), "VRITUAL_TERMINAL;::1;4370"},
           {Make(7, "10.0.0.5", 51211), "7;10.0.0.5;51211"},
           {Make(-3, "h", 4294967295u), "-3;h;4294967295"},
       }) {
    auto got = ConnectionString(&c.terminal);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.text);
  }
}

TEST(ConnectionString, WithoutATerminal) {
  auto got = ConnectionString(nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "terminal can't be null");
}

TEST(ConnectionString, ATerminalsKeyIsTheIdentifierOfItsText) {
  struct Case {
    std::uint32_t port;
    std::string id;
  };
  // Port 0 has a key of its own: the text does not put the driver's default port in its place.
  for (const Case& c : std::vector<Case>{{51211, "6579a3ea-c410-529f-aba9-377049cacc10"},
                                         {0, "2d2952b7-c9a1-55a6-9f24-626051b9979a"}}) {
    const rm::Terminal t = Make(rm::BIOSTAR, "10.0.0.5", c.port);
    EXPECT_EQ(plugins::DerivedId(ConnectionString(&t).value()), c.id);
  }
}

TEST(Errors, FixedValuesOfThePackage) {
  EXPECT_EQ(NotImplemented().text(), "not implemented");
  EXPECT_EQ(NotSupported().text(), "not supported");
  EXPECT_EQ(NotConnected().text(), "not conected");
  const std::vector<const plugins::Error*> all{&NotImplemented(), &NotSupported(), &NotConnected()};
  // Compares all nine ordered pairs: an error matches itself and neither of the others.
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (std::size_t j = 0; j < all.size(); ++j) EXPECT_EQ(all[i]->Is(*all[j]), i == j);
  }
  // Each package has its own values: the scanners' "not implemented" is not the terminals'.
  EXPECT_FALSE(devices::NotImplemented().Is(NotImplemented()));

  // Two wraps, as a driver's operation makes them: the text grows from the left, and Is still
  // finds the innermost error.
  const plugins::Error step = plugins::Error::Wrap("could not autoConnect to device", NotConnected());
  const plugins::Error op = plugins::Error::Wrap("could not SetTime", step);
  EXPECT_EQ(op.text(), "could not SetTime: could not autoConnect to device: not conected");
  EXPECT_TRUE(op.Is(NotConnected()));
  EXPECT_FALSE(op.Is(NotImplemented()));
}

}  // namespace
}  // namespace rurivuruz::terminals
