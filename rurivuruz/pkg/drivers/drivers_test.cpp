/*
 * Checks that registration neither displaces an earlier plugin nor changes the registry's keys
 * when repeated.
 */
#include <gtest/gtest.h>

#include <memory>

#include "rurivuruz/pkg/drivers/drivers.h"
#include "rurivuruz/pkg/plugins/plugin.h"

namespace rurivuruz::drivers {
namespace {

// A plugin entered ahead of the drivers keeps its name.
class Placeholder final : public plugins::Plugin {
 public:
  Rurivuruz::model::Plugin Details() const override { return {}; }
  plugins::Status Exit() override { return {}; }
  plugins::Result<plugins::Started> Init() override { return plugins::Started{}; }
};

TEST(RegisterDrivers, NamesAlreadyTakenKeepTheirPlugins) {
  const auto placeholder = std::make_shared<Placeholder>();
  // This needs the name to be free, so RegisterDrivers must not have run earlier in the same
  // process.
  ASSERT_TRUE(plugins::Plugins().Add("bs1Terminal", placeholder));
  RegisterDrivers();
  const auto names = plugins::Plugins().Keys();
  RegisterDrivers();
  EXPECT_EQ(plugins::Plugins().Keys(), names);
  // Compares pointers, so an equal but separate plugin would not pass.
  EXPECT_EQ(plugins::Plugins().Find("bs1Terminal"), placeholder);
}

}  // namespace
}  // namespace rurivuruz::drivers
