#pragma once
// The execution pipeline behind the request handlers: suite requests through
// TestExecutionService, single test cases through the job controller.

#include "app/request_services.hpp"

namespace korvane::app {

/// Installs the pipeline as the agent's request services.
void install_pipeline_services();

}  // namespace korvane::app
