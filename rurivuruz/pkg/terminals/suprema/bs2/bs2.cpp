/*
 * Starts the BioStar 2 SDK on the first Init and hands out the one manager made over it. The start
 * asks for the version, allocates a context and initialises it, then moves the context into a
 * Session on which the manager is built. A failure on the way records its error and leaves
 * initialized_ false, so the next Init starts over.
 */
#include "rurivuruz/pkg/terminals/suprema/bs2/bs2.h"

#include <string>
#include <utility>

#include "rurivuruz/pkg/terminals/suprema/bs2/result_code.h"
#include "rurivuruz/pkg/terminals/suprema/bs2/terminal.h"
#include "rurivuruz/pkg/terminals/suprema/bs2/unavailable_sdk.h"

namespace rurivuruz::terminals::suprema::bs2 {

namespace rm = ::Rurivuruz::model;

Plugin::Plugin(std::shared_ptr<Sdk> sdk, ManagerRegistry& managers)
    : sdk_(std::move(sdk)), managers_(managers), details_(plugins::NotInitialized(rm::PLUGIN_TERMINAL, kName)) {}

rm::Plugin Plugin::Details() const {
  std::lock_guard lock(mu_);
  return details_;
}

plugins::Status Plugin::Exit() {
  std::lock_guard lock(mu_);
  if (initialized_) {
    details_.set_status(rm::STATUS_NOT_INITIALIZED);
    details_.set_message(std::string(plugins::kNotInitialized));
  }
  return {};
}

plugins::Result<plugins::Started> Plugin::Init() {
  // Held for the whole start, so that callers at the same time start the SDK once.
  std::lock_guard lock(mu_);
  // This path also answers after an Exit, and leaves the record at "not initialized".
  if (initialized_) return plugins::Started::Of(manager_);

  // Writes to details_, which is safe because Init holds mu_ while it runs.
  const auto fail = [this](plugins::Error error) -> plugins::Result<plugins::Started> {
    details_.set_status(rm::STATUS_ERROR);
    details_.set_message(error.text());
    return std::unexpected(std::move(error));
  };
  std::string version = sdk_->Version();
  // A context of a failed start is given back at once.
  Held context(sdk_.get(), &Sdk::ReleaseContext, sdk_->AllocateContext());
  if (!context) return fail(plugins::Error("out of memory"));
  if (const std::int32_t r = sdk_->Initialize(context.get()); r != kSdkSuccess) {
    // The text shows the bare number; the wrapped ResultCode lets a caller get at the code with
    // As.
    return fail(plugins::Error("could not inicialize. (error code : " + std::to_string(r) + ")",
                               plugins::Error::Of(ResultCode(r))));
  }

  auto session = std::make_shared<Session>();
  session->sdk = sdk_;
  // From here on the session owns the context, and leaving Init no longer releases it.
  session->context = std::move(context);
  manager_ = std::make_shared<Manager>(std::move(session));
  initialized_ = true;
  details_.set_status(rm::STATUS_OK);
  details_.set_message(std::string(plugins::kAllGood));
  details_.set_version(std::move(version));
  managers_.Add(kName, manager_);
  return plugins::Started::Of(manager_);
}

std::shared_ptr<plugins::Plugin> New() {
  static const std::shared_ptr<plugins::Plugin> plugin = std::make_shared<Plugin>(std::make_shared<UnavailableSdk>());
  return plugin;
}

}  // namespace rurivuruz::terminals::suprema::bs2
