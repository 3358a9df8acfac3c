#include "app/request_services.hpp"

namespace korvane::app {
namespace {

RequestServicesFactory& factory_slot() {
  static RequestServicesFactory factory;
  return factory;
}

}  // namespace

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
