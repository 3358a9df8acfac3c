/*
 * Turns records into text by walking their field tables at compile time. append_python recurses
 * through optionals, lists and nested records until it reaches plain values, appending to a single
 * string, while the to_wire overloads build the JSON tree with to_json and dump it.
 */
#include "model/forms.hpp"

namespace korvane::model {
namespace {

template <class T>
void append_python(std::string& out, const T& value) {
  // An optional leaves no trace of itself: it prints as its content or as None.
  if constexpr (is_optional_v<T>) {
    if (value) {
      append_python(out, *value);
    } else {
      out += "None";
    }
  } else if constexpr (is_vector_v<T>) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ", ";
      first = false;
      append_python(out, element);
    }
    out += ']';
  } else if constexpr (RecordType<T>) {
    out += T::record_name;
    out += '(';
    bool first = true;
    // The fold visits the fields in table order; clearing first inside it puts ", " before each
    // field but the first.
    std::apply(
        [&](const auto&... f) {
          ((out += first ? "" : ", ", first = false, out += f.name, out += '=', append_python(out, value.*f.member)),
           ...);
        },
        T::fields());
    out += ')';
  } else if constexpr (std::is_same_v<T, std::string>) {
    out += python_json::repr_str(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    // Needs its own branch, since std::to_string would print a bool as 1 or 0.
    out += value ? "True" : "False";
  } else if constexpr (std::is_same_v<T, double>) {
    out += python_json::repr_float(value);
  } else if constexpr (std::is_same_v<T, TestStepTypeEnum>) {
    out += python_json::repr_str(value.text());
  } else {
    out += std::to_string(value);
  }
}

}  // namespace

std::string to_wire(const TestLog& record) { return python_json::dumps(to_json(record)); }
std::string to_wire(const TestLogDetail& record) { return python_json::dumps(to_json(record)); }
std::string to_wire(const ProjectGlobalParamDTO& record) { return python_json::dumps(to_json(record)); }

std::string print_record(const ActionParameterDTO& record) {
  std::string out;
  append_python(out, record);
  return out;
}

std::string print_action_parameters(const std::vector<ActionParameterDTO>& parameters) {
  std::string out;
  append_python(out, parameters);
  return out;
}

}  // namespace korvane::model
