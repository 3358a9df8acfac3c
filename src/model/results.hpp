#pragma once
// The controllers' uniform result record, the controller base that wraps
// results and errors into it, and the error family with fixed codes.

#include "common/python_json.hpp"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::model {

using Json = python_json::Json;

inline constexpr std::string_view kSuccessMessage = "SUCCESS!";
inline constexpr std::string_view kInternalServerError = "Internal server error";

template <class T = Json>
struct GenericResponse {
  bool success = false;
  int code = 0;
  std::optional<std::string> message;
  std::optional<T> data;
  std::vector<std::string> errors;  // each record owns its own list

  static GenericResponse generate_success(std::optional<T> data = std::nullopt, int code = 200) {
    return GenericResponse{true, code, std::string(kSuccessMessage), std::move(data), {}};
  }
  static GenericResponse generate_fail_message(std::string message, int code) {
    return GenericResponse{false, code, std::move(message), std::nullopt, {}};
  }
  static GenericResponse generate_fail_with_errors(int code, std::vector<std::string> errors) {
    return GenericResponse{false, code, std::nullopt, std::nullopt, std::move(errors)};
  }
  static GenericResponse empty() { return generate_success(std::nullopt, 204); }

  /// {"success": ..., "code": ..., "message": ..., "data": ..., "errors": [...]}
  Json to_json() const {
    Json out = Json::object();
    out["success"] = success;
    out["code"] = code;
    out["message"] = message ? Json(*message) : Json(nullptr);
    out["data"] = data ? Json(*data) : Json(nullptr);
    out["errors"] = errors;
    return out;
  }

  friend bool operator==(const GenericResponse&, const GenericResponse&) = default;
};

/// Root of the controllers' error family. what() is the message.
class BaseException : public std::runtime_error {
 public:
  /// `details` must be a JSON object or null (null and {} give an empty map).
  explicit BaseException(std::string message, int code = 500, Json details = nullptr,
                         std::vector<std::string> errors = {});

  const std::string& message() const noexcept { return message_; }
  int code() const noexcept { return code_; }
  const Json& details() const noexcept { return details_; }
  const std::vector<std::string>& errors() const noexcept { return errors_; }

  /// The actual class's name, e.g. "NotFoundException".
  virtual std::string_view class_name() const noexcept { return "BaseException"; }

  /// "NotFoundException: M (Code: 404)"
  std::string str() const;
  /// "NotFoundException(message='M', code=404)"
  std::string repr() const;

 private:
  std::string message_;
  int code_;
  Json details_;
  std::vector<std::string> errors_;
};

class BusinessException : public BaseException {
 public:
  explicit BusinessException(std::string message, Json details = nullptr, std::vector<std::string> errors = {})
      : BaseException(std::move(message), 400, std::move(details), std::move(errors)) {}
  std::string_view class_name() const noexcept override { return "BusinessException"; }
};

class ValidationException : public BaseException {
 public:
  /// details hold {"field_errors": field_errors} when field_errors is given
  /// and not empty, else nothing.
  explicit ValidationException(std::string message, Json field_errors = nullptr,
                               std::vector<std::string> errors = {});
  std::string_view class_name() const noexcept override { return "ValidationException"; }
};

class AuthenticationException : public BaseException {
 public:
  explicit AuthenticationException(std::string message = "Authentication failed", Json details = nullptr)
      : BaseException(std::move(message), 401, std::move(details)) {}
  std::string_view class_name() const noexcept override { return "AuthenticationException"; }
};

class AuthorizationException : public BaseException {
 public:
  explicit AuthorizationException(std::string message = "Access denied", Json details = nullptr)
      : BaseException(std::move(message), 403, std::move(details)) {}
  std::string_view class_name() const noexcept override { return "AuthorizationException"; }
};

class NotFoundException : public BaseException {
 public:
  /// details hold "resource_type" when it is not empty and "resource_id"
  /// when it is neither null nor an empty text, in this order.
  explicit NotFoundException(std::string message, std::string resource_type = {}, Json resource_id = nullptr);
  std::string_view class_name() const noexcept override { return "NotFoundException"; }
};

class ServerException : public BaseException {
 public:
  explicit ServerException(std::string message = std::string(kInternalServerError), Json details = nullptr)
      : BaseException(std::move(message), 500, std::move(details)) {}
  std::string_view class_name() const noexcept override { return "ServerException"; }
};

/// Base of the controllers: wraps every result into a GenericResponse and
/// turns errors into failure records.
class BaseController {
 public:
  /// A GenericResponse comes back unchanged.
  template <class T>
  static GenericResponse<T> create_action_result_instance(GenericResponse<T> response) {
    return response;
  }
  /// Anything else becomes a success record (code 200, "SUCCESS!") carrying it.
  template <class T>
  static GenericResponse<T> create_action_result_instance(T value) {
    return GenericResponse<T>::generate_success(std::move(value));
  }
  /// A null value gives a success record with null data.
  static GenericResponse<Json> create_action_result_instance(std::nullptr_t) {
    return GenericResponse<Json>::generate_success();
  }

  /// A member of the error family keeps its message and code; any other
  /// error becomes "Internal server error" with 500.
  template <class T = Json>
  static GenericResponse<T> handle_exception(const std::exception& error) {
    if (const auto* known = dynamic_cast<const BaseException*>(&error)) {
      return GenericResponse<T>::generate_fail_message(known->message(), known->code());
    }
    return GenericResponse<T>::generate_fail_message(std::string(kInternalServerError), 500);
  }
  /// The same for an error caught with catch (...).
  template <class T = Json>
  static GenericResponse<T> handle_exception(const std::exception_ptr& error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return handle_exception<T>(e);
    } catch (...) {
      return GenericResponse<T>::generate_fail_message(std::string(kInternalServerError), 500);
    }
  }
};

}  // namespace korvane::model
