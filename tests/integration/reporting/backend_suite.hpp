#pragma once
// A reference backend for a whole test suite; before each test its faults are
// cleared and one logger is captured afresh.

#include "capture.hpp"
#include "devbackend/dev_backend.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace korvane::reporting::test {

class BackendSuiteTest : public ::testing::Test {
 protected:
  explicit BackendSuiteTest(std::string logger) : logger_(std::move(logger)) {}

  static void SetUpTestSuite() {
    backend_ = std::make_unique<devbackend::DevBackend>();
    backend_->start();
  }
  static void TearDownTestSuite() { backend_.reset(); }
  void SetUp() override {
    backend_->clear_faults();
    memory_ = capture_logger(logger_);
  }

  static inline std::unique_ptr<devbackend::DevBackend> backend_;
  std::string logger_;
  std::shared_ptr<logging::MemoryHandler> memory_;
};

}  // namespace korvane::reporting::test
