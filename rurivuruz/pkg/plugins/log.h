// The drivers' own logger, apart from the program's: it writes nowhere until a caller adds a
// sink, and nothing in the program adds one or sets it up. It passes every level on, so a sink
// that is added sees the drivers' Debug lines unless it filters them itself.
//
//   plugins::Log().debug("Suprema BS2 terminal {} {} ", "Connect", key);
#pragma once

#include <memory>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace rurivuruz::plugins {

spdlog::logger& Log();

// Adds or removes an output of the drivers' logger; safe while drivers log.
void AddLogSink(std::shared_ptr<spdlog::sinks::sink> sink);
void RemoveLogSink(const std::shared_ptr<spdlog::sinks::sink>& sink);

}  // namespace rurivuruz::plugins
