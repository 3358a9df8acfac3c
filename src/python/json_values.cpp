#include "python/json_values.hpp"

namespace py = pybind11;

namespace korvane::python {

using webdriver::Json;
using webdriver::WebElement;

Json to_json(py::handle v) {
  if (v.is_none()) return nullptr;
  if (py::isinstance<py::bool_>(v)) return v.cast<bool>();
  if (py::isinstance<py::int_>(v)) return v.cast<long long>();
  if (py::isinstance<py::float_>(v)) return v.cast<double>();
  if (py::isinstance<py::str>(v)) return v.cast<std::string>();
  if (py::isinstance<WebElement>(v)) return v.cast<const WebElement&>().reference();
  if (py::isinstance<py::dict>(v)) {
    Json out = Json::object();
    for (auto [k, item] : v.cast<py::dict>()) out[py::str(k).cast<std::string>()] = to_json(item);
    return out;
  }
  if (py::isinstance<py::list>(v) || py::isinstance<py::tuple>(v)) {
    Json out = Json::array();
    for (auto item : v) out.push_back(to_json(item));
    return out;
  }
  return py::str(v).cast<std::string>();
}

py::object from_json(const std::shared_ptr<webdriver::Session>& session, const Json& v) {
  if (session && webdriver::is_element_reference(v))
    return py::cast(WebElement(session, v.at(std::string(webdriver::kElementKey)).get<std::string>()));
  switch (v.type()) {
    case Json::value_t::null: return py::none();
    case Json::value_t::boolean: return py::bool_(v.get<bool>());
    case Json::value_t::number_integer: return py::int_(v.get<long long>());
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
