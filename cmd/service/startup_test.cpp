// The program's own start-up, run in this process through its renamed entry, and what it leaves
// in the driver registries.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rurivuruz/pkg/biometrics/extractor/extractor.h"
#include "rurivuruz/pkg/biometrics/matcher/matcher.h"
#include "rurivuruz/pkg/devices/devices.h"
#include "rurivuruz/pkg/plugins/plugin.h"
#include "rurivuruz/pkg/terminals/terminals.h"

int RuroveMain(int argc, char** argv);

namespace {

namespace rm = ::Rurivuruz::model;

TEST(Startup, EntersEveryDriverAndStartsNone) {
  // A help request: start-up up to the command, which then prints its help and loads nothing.
  std::vector<std::string> args{"rurove", "version", "-h"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  testing::internal::CaptureStdout();
  const int code = RuroveMain(static_cast<int>(argv.size()), argv.data());
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(code, 0) << out;

  using rurivuruz::plugins::Plugins;
  EXPECT_EQ(Plugins().Keys(), (std::vector<std::string>{"bs1Terminal", "bs2Terminal", "suprema"}));
  for (const std::string& name : Plugins().Keys()) {
    const rm::Plugin details = (*Plugins().Find(name))->Details();
    EXPECT_EQ(details.status(), rm::STATUS_NOT_INITIALIZED) << name;
    EXPECT_EQ(details.message(), "not initialized") << name;
  }
  EXPECT_EQ(rurivuruz::devices::Managers().Size(), 0u);
  EXPECT_EQ(rurivuruz::terminals::Managers().Size(), 0u);
  EXPECT_EQ(rurivuruz::biometrics::extractor::Extractors().Size(), 0u);
  EXPECT_EQ(rurivuruz::biometrics::matcher::Matchers().Size(), 0u);
}

}  // namespace
