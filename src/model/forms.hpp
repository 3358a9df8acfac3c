#pragma once
// The written forms of records, both driven by the records' field tables:
//
//  * wire form: a JSON object with one member per field, named as the field,
//    in table order (id first), null for an absent value. Posted bodies are
//    python_json::dumps of it (", " / ": ", non-ASCII as \uXXXX).
//  * printed form: the Python expression that rebuilds a record when a step
//    script runs, e.g.
//    ActionParameterDTO(id=3, key='xpath', value='//button', tagName='button', actionId=7)
//    with texts exactly as Python's repr() writes them.

#include "common/python_json.hpp"
#include "model/record_traits.hpp"
#include "model/records.hpp"

#include <string>
#include <tuple>
#include <vector>

namespace korvane::model {

using Json = python_json::Json;

namespace detail {

template <class T>
Json wire_value(const T& value) {
  if constexpr (is_optional_v<T>) {
    return value ? wire_value(*value) : Json(nullptr);
  } else if constexpr (is_vector_v<T>) {
    Json array = Json::array();
    for (const auto& element : value) array.push_back(wire_value(element));
    return array;
  } else if constexpr (RecordType<T>) {
    Json object = Json::object();
    std::apply([&](const auto&... f) { ((object[std::string(f.name)] = wire_value(value.*f.member)), ...); },
               T::fields());
    return object;
  } else if constexpr (std::is_same_v<T, TestStepTypeEnum>) {
    return Json(std::string(value.text()));
  } else {
    return Json(value);
  }
}

}  // namespace detail

/// The wire form of any record (or list of records) as a JSON value.
template <RecordType R>
Json to_json(const R& record) {
  return detail::wire_value(record);
}

template <RecordType R>
Json to_json(const std::vector<R>& records) {
  return detail::wire_value(records);
}

/// The posted bodies: python_json::dumps of the wire form.
std::string to_wire(const TestLog& record);
std::string to_wire(const TestLogDetail& record);
std::string to_wire(const ProjectGlobalParamDTO& record);

/// "ActionParameterDTO(id=..., key=..., value=..., tagName=..., actionId=...)"
std::string print_record(const ActionParameterDTO& record);

/// "[" + printed elements joined by ", " + "]"; "[]" when empty.
std::string print_action_parameters(const std::vector<ActionParameterDTO>& parameters);

}  // namespace korvane::model
