/*
 * Turns Python values into JSON and back by walking them recursively. Both outward functions share
 * one converter, whose strict flag is handed down to nested values and decides whether an
 * unsupported type or key raises TypeError or becomes its str(). The way back passes the session
 * down too, so element references inside lists and dicts also become elements.
 */
#include "python/json_values.hpp"

namespace py = pybind11;

namespace korvane::python {

using webdriver::Json;
using webdriver::WebElement;

namespace {

std::string type_name(py::handle v) { return py::type::of(v).attr("__name__").cast<std::string>(); }

std::string driver_key(py::handle k) {
  if (py::isinstance<py::str>(k)) return k.cast<std::string>();
  if (k.is_none()) return "null";
  // Tested before int, because Python's bool is a subclass of int and str() would give "True".
  if (py::isinstance<py::bool_>(k)) return k.cast<bool>() ? "true" : "false";
  if (py::isinstance<py::int_>(k) || py::isinstance<py::float_>(k)) return py::str(k).cast<std::string>();
  throw py::type_error("keys must be str, int, float, bool or None, not " + type_name(k));
}

Json convert(py::handle v, bool strict) {
  if (v.is_none()) return nullptr;
  // Must come before the int test, which True also passes and would turn into 1.
  if (py::isinstance<py::bool_>(v)) return v.cast<bool>();
  // An int outside the range of long long makes this cast throw, in both modes.
  if (py::isinstance<py::int_>(v)) return v.cast<long long>();
  if (py::isinstance<py::float_>(v)) return v.cast<double>();
  if (py::isinstance<py::str>(v)) return v.cast<std::string>();
  if (py::isinstance<WebElement>(v)) return v.cast<const WebElement&>().reference();
  if (py::isinstance<py::dict>(v)) {
    Json out = Json::object();
    // Keys that end up as the same text, such as 1 and "1", share one entry, and the later item
    // wins.
    for (auto [k, item] : v.cast<py::dict>())
      out[strict ? driver_key(k) : py::str(k).cast<std::string>()] = convert(item, strict);
    return out;
  }
  if (py::isinstance<py::list>(v) || py::isinstance<py::tuple>(v)) {
    Json out = Json::array();
    for (auto item : v) out.push_back(convert(item, strict));
    return out;
  }
  if (strict) throw py::type_error("Object of type " + type_name(v) + " is not JSON serializable");
  return py::str(v).cast<std::string>();
}

}  // namespace

Json to_json(py::handle v) { return convert(v, false); }

Json to_driver_json(py::handle v) { return convert(v, true); }

py::object from_json(const std::shared_ptr<webdriver::Session>& session, const Json& v) {
  // Checked before the switch, since a reference is itself an object and would otherwise become a
  // dict.
  if (session && webdriver::is_element_reference(v))
    return py::cast(WebElement(session, v.at(std::string(webdriver::kElementKey)).get<std::string>()));
  switch (v.type()) {
    case Json::value_t::null: return py::none();
    case Json::value_t::boolean: return py::bool_(v.get<bool>());
    case Json::value_t::number_integer: return py::int_(v.get<long long>());
    // Kept apart from signed integers so that values above the long long maximum, such as
    // 9223372036854775808, stay positive.
    case Json::value_t::number_unsigned: return py::int_(v.get<unsigned long long>());
    case Json::value_t::number_float: return py::float_(v.get<double>());
    case Json::value_t::string: return py::str(v.get<std::string>());
    case Json::value_t::array: {
      py::list out;
      for (const auto& item : v) out.append(from_json(session, item));
      return out;
    }
    case Json::value_t::object: {
      py::dict out;
      for (const auto& [k, item] : v.items()) out[py::str(k)] = from_json(session, item);
      return out;
    }
    default: return py::none();
  }
}

}  // namespace korvane::python
