/*
 * Implements a plugin that drives nothing: the first Init marks its record incompatible and enters
 * a null manager under its name, and later calls of Init return at once. Exit resets status and
 * message but leaves initialized_ set, so the incompatible state does not come back after it.
 * Details, Exit and Init share one mutex, so a reader sees status and message change together. The
 * return codes at the end are separate from the plugin's state.
 */
#include "rurivuruz/pkg/terminals/suprema/bs1/bs1.h"

#include <utility>

#include "rurivuruz/pkg/terminals/terminals.h"

namespace rurivuruz::terminals::suprema::bs1 {

namespace rm = ::Rurivuruz::model;

Plugin::Plugin() : details_(plugins::NotInitialized(rm::PLUGIN_TERMINAL, kName)) {}

rm::Plugin Plugin::Details() const {
  std::lock_guard lock(mu_);
  return details_;
}

plugins::Status Plugin::Exit() {
  std::lock_guard lock(mu_);
  // Before the first Init the record already holds these values. The version that Init sets is
  // left in place.
  if (initialized_) {
    details_.set_status(rm::STATUS_NOT_INITIALIZED);
    details_.set_message(std::string(plugins::kNotInitialized));
  }
  return {};
}

plugins::Result<plugins::Started> Plugin::Init() {
  std::lock_guard lock(mu_);
  // The flag is never cleared: after Init, Exit and Init the status is still
  // STATUS_NOT_INITIALIZED.
  if (initialized_) return plugins::Started{};
  initialized_ = true;
  details_.set_status(rm::STATUS_INCOMPATIBLE);
  details_.set_message("not compatible for this platform");
  details_.set_version("0.0.0");
  // The null entry lets a lookup tell a known name without a manager from an unknown name. Add's
  // answer is not needed, as a key that is taken keeps its entry.
  Managers().Add(kName, nullptr);
  return plugins::Started{};
}

std::shared_ptr<plugins::Plugin> New() {
  static const std::shared_ptr<plugins::Plugin> plugin = std::make_shared<Plugin>();
  return plugin;
}

namespace {

// A code that is not listed, such as -317, is shown by ReturnCode as its bare number.
constexpr std::pair<std::int32_t, std::string_view> kCodes[] = {
    {0, "BS_SUCCESS"},
    {-100, "BS_ERR_NO_AVAILABLE_CHANNEL"},
    {-101, "BS_ERR_INVALID_COMM_HANDLE"},
    {-102, "BS_ERR_CANNOT_WRITE_CHANNEL"},
    {-103, "BS_ERR_WRITE_CHANNEL_TIMEOUT"},
    {-104, "BS_ERR_CANNOT_READ_CHANNEL"},
    {-105, "BS_ERR_READ_CHANNEL_TIMEOUT"},
    {-106, "BS_ERR_CHANNEL_OVERFLOW"},
    {-107, "BS_ERR_CHANNEL_CLOSED"},
    {-200, "BS_ERR_CANNOT_INIT_SOCKET"},
    {-201, "BS_ERR_CANNOT_OPEN_SOCKET"},
    {-202, "BS_ERR_CANNOT_CONNECT_SOCKET"},
    {-203, "BS_ERR_SOCKET_CLOSED"},
    {-220, "BS_ERR_CANNOT_OPEN_SERIAL"},
    {-240, "BS_ERR_CANNOT_OPEN_USB"},
    {-260, "BS_ERR_INVALID_USB_MEMORY"},
    {-261, "BS_ERR_NO_MORE_USB_MEMORY"},
    {-262, "BS_ERR_CANNOT_FIND_USB_MEMORY"},
    {-263, "BS_ERR_VT_EXIST_IN_MEMORY"},
    {-264, "BS_ERR_USB_MEMORY_FULL"},
    {-265, "BS_ERR_NO_MORE_VT"},
    {-300, "BS_ERR_BUSY"},
    {-301, "BS_ERR_INVALID_PACKET"},
    {-302, "BS_ERR_CHECKSUM"},
    {-303, "BS_ERR_UNSUPPORTED"},
    {-304, "BS_ERR_FILE_IO"},
    {-305, "BS_ERR_DISK_FULL"},
    {-306, "BS_ERR_NOT_FOUND"},
    {-307, "BS_ERR_INVALID_PARAM"},
    {-308, "BS_ERR_RTC"},
    {-309, "BS_ERR_MEM_FULL"},
    {-310, "BS_ERR_DB_FULL"},
    {-311, "BS_ERR_INVALID_ID"},
    {-312, "BS_ERR_USB_DISABLED"},
    {-313, "BS_ERR_COM_DISABLED"},
    {-314, "BS_ERR_WRONG_PASSWORD"},
    {-315, "BS_ERR_TRY_AGAIN"},
    {-316, "BS_ERR_EXIST_FINGER"},
    {-320, "BS_ERR_NO_USER"},
    {-321, "BS_ERR_CANNOT_CHANGE_IMG_VIEW"},
    {-400, "BS_ERR_NO_MORE_TERMINAL"},
    {-401, "BS_ERR_TERMINAL_NOT_FOUND"},
    {-402, "BS_ERR_TERMINAL_COMM_ERROR"},
    {-403, "BS_ERR_TERMINAL_NOT_AUTHORIZED"},
    {-404, "BS_ERR_TERMINAL_BUSY"},
    {-500, "BS_ERR_DB_NOT_EXIST"},
    {-501, "BS_ERR_CANNOT_CONNECT_TO_DB"},
    {-502, "BS_ERR_DB_INTERNAL_ERROR"},
    {-601, "BS_ERR_CANNOT_INIT_SSL"},
    {-602, "BS_ERR_SSL_INVALID_CTX"},
    {-603, "BS_ERR_SSL_INVALID_CERTFILE"},
    {-604, "BS_ERR_SSL_INVALID_KEYFILE"},
    {-605, "BS_ERR_SSL_INVALID_CAFILE"},
    {-606, "BS_ERR_SSL_INVALID_PATH"},
    {-607, "BS_ERR_SSL_CANNOT_CONNECT"},
    {-608, "BS_ERR_INVALID_DATA"},
    {-9999, "BS_ERR_UNKNOWN"},
};

}  // namespace

// Builds the lookup from kCodes on the first call; the reference stays valid until the process
// ends.
const plugins::CodeNames& ReturnCodes() {
  static const plugins::CodeNames names(std::begin(kCodes), std::end(kCodes));
  return names;
}

}  // namespace rurivuruz::terminals::suprema::bs1
