/*
 * Fills in the state that the error family shares and renders it as text. The two derived
 * constructors here gather their optional arguments into a JSON object, and BaseException
 * normalises the details once more, so details() is an object on every exception that gets built.
 * Both text forms ask the virtual class_name(), which lets one implementation serve the derived
 * classes.
 */
#include "model/results.hpp"

namespace korvane::model {
namespace {

Json as_details(Json details) {
  if (details.is_null()) return Json::object();
  if (!details.is_object()) throw std::invalid_argument("error details must be a JSON object");
  return details;
}

// Whether a value counts as given: not null and, for texts, lists and maps, not empty.
bool is_given(const Json& value) {
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  // Numbers and booleans get here and count as given, so a resource_id of 0 is kept in the
  // details.
  return !value.is_null();
}

}  // namespace

// The runtime_error base is initialised first and copies message; only then may message_ take the
// string over. Details that are neither null nor an object make as_details throw
// std::invalid_argument instead.
BaseException::BaseException(std::string message, int code, Json details, std::vector<std::string> errors)
    : std::runtime_error(message),
      message_(std::move(message)),
      code_(code),
      details_(as_details(std::move(details))),
      errors_(std::move(errors)) {}

std::string BaseException::str() const {
  std::string out(class_name());
  out += ": ";
  out += message_;
  out += " (Code: ";
  out += std::to_string(code_);
  out += ')';
  return out;
}

std::string BaseException::repr() const {
  std::string out(class_name());
  out += "(message='";
  out += message_;
  out += "', code=";
  out += std::to_string(code_);
  out += ')';
  return out;
}

namespace {

Json field_errors_details(Json field_errors) {
  Json details = Json::object();
  if (is_given(field_errors)) details["field_errors"] = std::move(field_errors);
  return details;
}

Json not_found_details(std::string resource_type, Json resource_id) {
  Json details = Json::object();
  if (!resource_type.empty()) details["resource_type"] = std::move(resource_type);
  if (is_given(resource_id)) details["resource_id"] = std::move(resource_id);
  return details;
}

}  // namespace

ValidationException::ValidationException(std::string message, Json field_errors, std::vector<std::string> errors)
    : BaseException(std::move(message), 422, field_errors_details(std::move(field_errors)), std::move(errors)) {}

NotFoundException::NotFoundException(std::string message, std::string resource_type, Json resource_id)
    : BaseException(std::move(message), 404, not_found_details(std::move(resource_type), std::move(resource_id))) {}

}  // namespace korvane::model
