#include "rurivuruz/pkg/plugins/log.h"

#include <spdlog/sinks/dist_sink.h>

namespace rurivuruz::plugins {
namespace {

// One fan-out sink holds the outputs, so that adding one takes its lock and not the logger's
// unguarded list. The logger is not entered in spdlog's registry, so no process-wide setting of
// spdlog reaches it.
struct DriversLog {
  DriversLog() : outputs(std::make_shared<spdlog::sinks::dist_sink_mt>()), logger("drivers", outputs) {
    logger.set_level(spdlog::level::trace);
  }
  std::shared_ptr<spdlog::sinks::dist_sink_mt> outputs;
  spdlog::logger logger;
};

DriversLog& Instance() {
  static DriversLog log;
  return log;
}

}  // namespace

spdlog::logger& Log() { return Instance().logger; }

void AddLogSink(std::shared_ptr<spdlog::sinks::sink> sink) { Instance().outputs->add_sink(std::move(sink)); }

void RemoveLogSink(const std::shared_ptr<spdlog::sinks::sink>& sink) { Instance().outputs->remove_sink(sink); }

}  // namespace rurivuruz::plugins
