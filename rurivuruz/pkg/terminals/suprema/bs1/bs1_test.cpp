/*
 * Follows the placeholder plugin through its whole life, runs its methods from several threads and
 * checks its table of return codes. The terminal-manager registry is process-wide and keeps its
 * entries, and New gives one object that keeps its state. The life case expects the key "bs1" to
 * be absent at first, so it has to come before anything else in the process that calls Init.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rurivuruz/pkg/terminals/suprema/bs1/bs1.h"
#include "rurivuruz/pkg/terminals/terminals.h"

namespace rurivuruz::terminals::suprema::bs1 {
namespace {

namespace rm = ::Rurivuruz::model;

// Compares the whole record. Type and name are the same in every state, so only the other three
// are parameters.
void ExpectDetails(const rm::Plugin& d, rm::PluginStatus status, const std::string& message,
                   const std::string& version) {
  EXPECT_EQ(d.type(), rm::PLUGIN_TERMINAL);
  EXPECT_EQ(d.status(), status);
  EXPECT_EQ(d.name(), "bs1");
  EXPECT_EQ(d.message(), message);
  EXPECT_EQ(d.version(), version);
}

TEST(Bs1, TheLifeOfThePlugin) {
  const std::shared_ptr<plugins::Plugin> plugin = New();
  EXPECT_EQ(New(), plugin);  // one object for the process
  ExpectDetails(plugin->Details(), rm::STATUS_NOT_INITIALIZED, "not initialized", "");
  EXPECT_TRUE(plugin->Exit().has_value());  // never initialised: nothing to do
  ExpectDetails(plugin->Details(), rm::STATUS_NOT_INITIALIZED, "not initialized", "");
  EXPECT_FALSE(Managers().Find("bs1").has_value());

  auto manager = plugin->Init();
  ASSERT_TRUE(manager.has_value()) << manager.error().text();
  // Success with an empty std::any: the start went through, and there is nothing to hand out.
  EXPECT_FALSE(manager->manager.has_value());  // no manager
  ExpectDetails(plugin->Details(), rm::STATUS_INCOMPATIBLE, "not compatible for this platform", "0.0.0");
  auto entry = Managers().Find("bs1");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(*entry, nullptr);
  EXPECT_EQ(Managers().Size(), 1u);

  auto again = plugin->Init();
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->manager.has_value());
  ExpectDetails(plugin->Details(), rm::STATUS_INCOMPATIBLE, "not compatible for this platform", "0.0.0");
  EXPECT_EQ(Managers().Size(), 1u);

  EXPECT_TRUE(plugin->Exit().has_value());
  // Exit leaves the version alone: it stays "0.0.0", although it was empty before the first Init.
  ExpectDetails(plugin->Details(), rm::STATUS_NOT_INITIALIZED, "not initialized", "0.0.0");
  // Still initialised: a later Init changes nothing.
  ASSERT_TRUE(plugin->Init().has_value());
  ExpectDetails(plugin->Details(), rm::STATUS_NOT_INITIALIZED, "not initialized", "0.0.0");
  EXPECT_EQ(*Managers().Find("bs1"), nullptr);
}

TEST(Bs1, ConcurrentCallsSeeWholeStates) {
  // An object of its own, so the state of the one from New stays out of this case. Its Init still
  // writes to the process-wide registry.
  Plugin plugin;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&plugin, i] {
      for (int k = 0; k < 500; ++k) {
        // The four even threads call Init and the odd ones call Exit in every third round, while
        // all of them read. The visible state changes at most twice: to incompatible with the
        // first Init, and back with the next Exit.
        if (i % 2 == 0) {
          (void)plugin.Init();
        } else if (k % 3 == 0) {
          (void)plugin.Exit();
        }
        const rm::Plugin d = plugin.Details();
        // Status and message always belong together.
        if (d.status() == rm::STATUS_INCOMPATIBLE) {
          EXPECT_EQ(d.message(), "not compatible for this platform");
        } else {
          EXPECT_EQ(d.status(), rm::STATUS_NOT_INITIALIZED);
          EXPECT_EQ(d.message(), "not initialized");
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Reading through the optional relies on the key being there, which the Init calls above have
  // seen to.
  EXPECT_EQ(*Managers().Find("bs1"), nullptr);
}

TEST(Bs1, ReturnCodes) {
  const plugins::CodeNames& codes = ReturnCodes();
  EXPECT_EQ(codes.size(), 57u);
  std::set<std::string_view> names;
  for (const auto& [code, name] : codes) names.insert(name);
  // A set drops repeats, so 57 names out of 57 codes means that no name stands for two codes.
  EXPECT_EQ(names.size(), 57u);

  struct Case {
    std::int32_t code;
    std::string text;
    std::string error;
  };
  // Codes with a name, then three without one, which fall back to their number: 1 gives "1" and
  // "1: 1".
  for (const Case& c : std::vector<Case>{
           {0, "BS_SUCCESS", "0: BS_SUCCESS"},
           {-306, "BS_ERR_NOT_FOUND", "-306: BS_ERR_NOT_FOUND"},
           {-9999, "BS_ERR_UNKNOWN", "-9999: BS_ERR_UNKNOWN"},
           {-107, "BS_ERR_CHANNEL_CLOSED", "-107: BS_ERR_CHANNEL_CLOSED"},
           {-265, "BS_ERR_NO_MORE_VT", "-265: BS_ERR_NO_MORE_VT"},
           {-321, "BS_ERR_CANNOT_CHANGE_IMG_VIEW", "-321: BS_ERR_CANNOT_CHANGE_IMG_VIEW"},
           {-608, "BS_ERR_INVALID_DATA", "-608: BS_ERR_INVALID_DATA"},
           {-317, "-317", "-317: -317"},  // between two named codes
           {-600, "-600", "-600: -600"},
           {1, "1", "1: 1"},
       }) {
    EXPECT_EQ(ReturnCode(c.code).String(), c.text);
    EXPECT_EQ(ReturnCode(c.code).Error(), c.error);
  }
}

}  // namespace
}  // namespace rurivuruz::terminals::suprema::bs1
