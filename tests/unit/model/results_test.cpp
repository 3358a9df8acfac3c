/*
 * Pins the uniform response shape and the exceptions that feed it. Results are compared as whole
 * objects, so a change in one field shows up, and two dumps to text also hold the key order. In
 * the code under test, a value or an exception goes through BaseController and comes out as a
 * GenericResponse; the exception cases check the codes and messages such a conversion relies on.
 * The tests share no state, so their order does not matter.
 */
#include "model/results.hpp"

#include <gtest/gtest.h>

using namespace korvane::model;

TEST(GenericResponse, Factories) {
  const auto empty = GenericResponse<>::empty();
  EXPECT_EQ(empty, (GenericResponse<>{true, 204, "SUCCESS!", std::nullopt, {}}));

  const auto ok = GenericResponse<>::generate_success(Json{{"a", 1}});
  EXPECT_EQ(ok, (GenericResponse<>{true, 200, "SUCCESS!", Json{{"a", 1}}, {}}));
  EXPECT_EQ(GenericResponse<>::generate_fail_message("nope", 409),
            (GenericResponse<>{false, 409, "nope", std::nullopt, {}}));
  // With an error list the message is absent, which this comparison tells apart from an empty
  // string.
  EXPECT_EQ(GenericResponse<>::generate_fail_with_errors(400, {"a", "b"}),
            (GenericResponse<>{false, 400, std::nullopt, std::nullopt, {"a", "b"}}));

  // Changing one response must not show in another, so the default error list has to be fresh for
  // each call.
  auto first = GenericResponse<>::generate_success();
  const auto second = GenericResponse<>::generate_success();
  first.errors.push_back("x");
  EXPECT_TRUE(second.errors.empty());

  EXPECT_EQ(korvane::python_json::dumps(ok.to_json()),
            R"({"success": true, "code": 200, "message": "SUCCESS!", "data": {"a": 1}, "errors": []})");
}

TEST(BaseController, WrapsResultsAndErrors) {
  const auto failure = GenericResponse<Json>::generate_fail_with_errors(400, {"bad"});
  // A value that is already a response passes through as it is; wrapping it again would bury this
  // 400 inside the data of a 200.
  EXPECT_EQ(BaseController::create_action_result_instance(failure), failure);

  const auto wrapped = BaseController::create_action_result_instance(Json{{"status", "queued"}});
  EXPECT_EQ(wrapped, (GenericResponse<Json>{true, 200, "SUCCESS!", Json{{"status", "queued"}}, {}}));
  EXPECT_EQ(BaseController::create_action_result_instance(std::string("x")).data, "x");
  // A null result means no data, yet the code stays 200 and does not become the 204 of empty().
  EXPECT_EQ(BaseController::create_action_result_instance(nullptr),
            (GenericResponse<Json>{true, 200, "SUCCESS!", std::nullopt, {}}));

  EXPECT_EQ(BaseController::handle_exception(NotFoundException("M")),
            (GenericResponse<Json>{false, 404, "M", std::nullopt, {}}));
  // An exception from outside the BaseException family gets a fixed text, so its own what() stays
  // out of the response.
  EXPECT_EQ(BaseController::handle_exception(std::runtime_error("secret detail")),
            (GenericResponse<Json>{false, 500, "Internal server error", std::nullopt, {}}));
  // A thrown int has no what() at all, so the handler must also cope with types not derived from
  // std::exception.
  EXPECT_EQ(BaseController::handle_exception(std::make_exception_ptr(42)).code, 500);
  EXPECT_EQ(BaseController::handle_exception(std::make_exception_ptr(AuthorizationException())).code, 403);
}

TEST(ErrorFamily, CodesDefaultsAndDetails) {
  struct Case {
    // A reference keeps the derived object whole; a BaseException copy would be sliced. The named
    // locals below outlive the table.
    const BaseException& error;
    int code;
    const char* message;
    const char* name;
  };
  const ServerException server;
  const AuthenticationException authentication;
  const AuthorizationException authorization;
  const BusinessException business("rule", Json{{"k", 1}}, {"e1"});
  const ValidationException validation("bad input");
  const NotFoundException not_found("M", "TestCase");
  const BaseException base("plain");
  const Case cases[] = {
      {server, 500, "Internal server error", "ServerException"},
      {authentication, 401, "Authentication failed", "AuthenticationException"},
      {authorization, 403, "Access denied", "AuthorizationException"},
      {business, 400, "rule", "BusinessException"},
      {validation, 422, "bad input", "ValidationException"},
      {not_found, 404, "M", "NotFoundException"},
      {base, 500, "plain", "BaseException"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_STREQ(c.error.what(), c.message);
    // For not_found this expects "NotFoundException: M (Code: 404)": the derived class is named
    // even through the base reference.
    EXPECT_EQ(c.error.str(), std::string(c.name) + ": " + c.message + " (Code: " + std::to_string(c.code) + ")");
    EXPECT_EQ(c.error.repr(), std::string(c.name) + "(message='" + c.message + "', code=" + std::to_string(c.code) + ")");
  }
  EXPECT_EQ(business.details(), (Json{{"k", 1}}));
  EXPECT_EQ(business.errors(), std::vector<std::string>{"e1"});
  EXPECT_EQ(server.details(), Json::object());
  EXPECT_EQ(validation.details(), Json::object());
  EXPECT_EQ(ValidationException("v", Json::object()).details(), Json::object());
  // Non-empty details are nested under field_errors, while the empty object above adds no such
  // key.
  EXPECT_EQ(ValidationException("v", Json{{"name", "required"}}).details(),
            (Json{{"field_errors", {{"name", "required"}}}}));
  EXPECT_EQ(not_found.details(), (Json{{"resource_type", "TestCase"}}));
  // An empty resource type is left out, and a numeric id stays a number.
  EXPECT_EQ(NotFoundException("M", "", 12).details(), (Json{{"resource_id", 12}}));
  EXPECT_EQ(korvane::python_json::dumps(NotFoundException("M", "Job", "abc").details()),
            R"({"resource_type": "Job", "resource_id": "abc"})");
  // Details must be a JSON object; an array is refused at construction.
  EXPECT_THROW(BaseException("x", 500, Json::array({1})), std::invalid_argument);
}
