#include "app/request_services.hpp"

#include "common/clock.hpp"

namespace korvane::app {
namespace {

RequestServicesFactory& factory_slot() {
  static RequestServicesFactory factory;
  return factory;
}

// How long runs still going when the agent is asked to end may take to finish.
constexpr double kRunGraceSeconds = 30;
// A small sleep scale still gives them a second (at 0 they were dropped at once).
constexpr double kRunGraceFloorSeconds = 1;

}  // namespace

std::chrono::milliseconds run_grace() { return clock::scaled_limit(kRunGraceSeconds, kRunGraceFloorSeconds); }

void set_request_services_factory(RequestServicesFactory factory) { factory_slot() = std::move(factory); }

LoadedServices load_request_services() {
  LoadedServices loaded;
  if (!factory_slot()) {
    loaded.failure = "the suite execution service is not part of this build";
    return loaded;
  }
  try {
    loaded.services = factory_slot()();
    if (!loaded.services) loaded.failure = "the suite execution service could not be created";
  } catch (const StartupFailure&) {
    throw;
  } catch (const std::exception& e) {
    loaded.failure = e.what();
  }
  return loaded;
}

}  // namespace korvane::app
