/*
 * Reads JSON into typed records and reports the problems it finds together instead of stopping at
 * the first. A view class hides which JSON library holds the tree; Reader walks that view along
 * the records' field tables, choosing a read_value overload by each member's type. It keeps the
 * current path and a list of violations as it descends. read_whole starts the walk and either
 * returns the finished record or throws a ValidationError holding the whole list. The text entry
 * point tries simdjson first where it is built in and falls back to nlohmann.
 */
#include "model/reader.hpp"

#include "model/record_traits.hpp"

#ifdef KORVANE_HAVE_SIMDJSON
#include <simdjson.h>
#endif

#include <charconv>
#include <cmath>
#include <limits>
#include <tuple>

namespace korvane::model {

std::string_view reason_text(ViolationReason reason) {
  switch (reason) {
    case ViolationReason::missing: return "missing";
    case ViolationReason::null_not_allowed: return "null not allowed";
    case ViolationReason::wrong_type: return "wrong type";
    case ViolationReason::value_not_allowed: return "value not allowed";
    case ViolationReason::invalid_json: return "not valid JSON";
  }
  return "invalid";
}

// Gives lines such as "key: wrong type: expected text, got number"; the last part is left out when
// there is no detail.
std::string Violation::line() const {
  std::string out = location;
  out += ": ";
  out += reason_text(reason);
  if (!detail.empty()) {
    out += ": ";
    out += detail;
  }
  return out;
}

namespace {

std::string error_text(std::string_view subject, const std::vector<Violation>& violations) {
  std::string out = std::to_string(violations.size());
  out += violations.size() == 1 ? " validation error for " : " validation errors for ";
  out += subject;
  for (const auto& v : violations) {
    out += '\n';
    out += v.line();
  }
  return out;
}

}  // namespace

// The base class is initialised before the member, so the message is built from the list before
// the list is moved away.
ValidationError::ValidationError(std::string_view subject, std::vector<Violation> violations)
    : std::runtime_error(error_text(subject, violations)), violations_(std::move(violations)) {}

namespace {

// A short rendering of an offending value for the error line, so that a
// rejected "maybe" or 2.5 shows what arrived; long texts are cut.
std::string shown_value(const Json& value) {
  // The dump escapes non-ASCII characters, so cutting by bytes cannot split one. A long value ends
  // up as 60 bytes plus "...".
  std::string text = python_json::dumps(value);
  constexpr std::size_t kMax = 60;
  if (text.size() > kMax) {
    text.resize(kMax);
    text += "...";
  }
  return text;
}

// Folds ASCII letters only, whatever the locale.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;  // b is always lower case here
  }
  return true;
}

// Optional sign followed by at least one ASCII digit, nothing else.
std::optional<std::int64_t> parse_whole_number(std::string_view text, bool& out_of_range) {
  // Tells the caller why nothing came back: true for a number that is well formed but too large,
  // false for text that is no whole number.
  out_of_range = false;
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // Checked up front because from_chars stops quietly at the first other character. It also turns
  // away "+-5", whose remaining "-" is no digit.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars accepts a minus but not a plus, so "+42" has to reach it as "42".
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    out_of_range = true;
    return std::nullopt;
  }
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_number_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars also reads "inf" and "nan", which the finite check refuses. "1e3" gives 1000,
  // "1e999" is out of range, and "1.5x" fails because the end is not reached.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Signed and unsigned integers are kept apart because a value above the int64 maximum fits only
// the unsigned form.
enum class Kind : unsigned char { null, boolean, integer, unsigned_integer, floating, string, array, object };

std::string_view type_name(Kind kind) {
  switch (kind) {
    case Kind::null: return "null";
    case Kind::boolean: return "boolean";
    // The libraries classify integers differently: for 5 nlohmann's parser reports unsigned,
    // simdjson a signed integer. One shared word keeps the error text equal.
    case Kind::integer:
    case Kind::unsigned_integer:
    case Kind::floating: return "number";
    case Kind::string: return "string";
    case Kind::array: return "array";
    case Kind::object: return "object";
  }
  return "value";
}

// The reader walks any JSON tree through a small view; one view serves the
// nlohmann values the rest of the agent passes around, the other the
// simdjson document of the fast text path. Both give the same records and
// the same error text.
class JsonView {
 public:
  // Keeps only a pointer, so the JSON tree must outlive the view.
  explicit JsonView(const Json& json) : json_(&json) {}

  Kind kind() const {
    switch (json_->type()) {
      case Json::value_t::null: return Kind::null;
      case Json::value_t::boolean: return Kind::boolean;
      case Json::value_t::number_integer: return Kind::integer;
      case Json::value_t::number_unsigned: return Kind::unsigned_integer;
      case Json::value_t::number_float: return Kind::floating;
      case Json::value_t::string: return Kind::string;
      case Json::value_t::array: return Kind::array;
      case Json::value_t::object: return Kind::object;
      default: return Kind::null;  // binary and discarded never come out of the parser
    }
  }
  // This and the accessors below expect the caller to have checked kind() first.
  bool boolean() const { return json_->get<bool>(); }
  std::int64_t integer() const { return json_->get<std::int64_t>(); }
  std::uint64_t unsigned_integer() const { return json_->get<std::uint64_t>(); }
  double number() const { return json_->get<double>(); }
  std::string_view text() const { return json_->get_ref<const std::string&>(); }
  Json scalar() const { return *json_; }

  template <class F>
  void for_each_element(F&& f) const {
    for (const auto& element : *json_) f(JsonView(element));
  }
  std::size_t size_hint() const { return json_->size(); }

  std::optional<JsonView> member(std::string_view key) const {
    for (const auto& [name, value] : json_->get_ref<const Json::object_t&>()) {
      if (name.size() == key.size() && std::string_view(name) == key) return JsonView(value);
    }
    return std::nullopt;
  }

 private:
  const Json* json_;
};

#ifdef KORVANE_HAVE_SIMDJSON
// The same interface over a simdjson element, which is a small handle into the parser's memory and
// is valid only while that parser lives. value_unsafe skips the library's error check, so each
// accessor depends on kind() having been looked at before.
class SimdView {
 public:
  explicit SimdView(simdjson::dom::element element) : element_(element) {}

  Kind kind() const {
    using T = simdjson::dom::element_type;
    switch (element_.type()) {
      case T::NULL_VALUE: return Kind::null;
      case T::BOOL: return Kind::boolean;
      case T::INT64: return Kind::integer;
      case T::UINT64: return Kind::unsigned_integer;
      case T::DOUBLE: return Kind::floating;
      case T::STRING: return Kind::string;
      case T::ARRAY: return Kind::array;
      case T::OBJECT: return Kind::object;
    }
    return Kind::null;
  }
  bool boolean() const { return element_.get_bool().value_unsafe(); }
  std::int64_t integer() const { return element_.get_int64().value_unsafe(); }
  std::uint64_t unsigned_integer() const { return element_.get_uint64().value_unsafe(); }
  double number() const {
    switch (kind()) {
      // Integers are converted explicitly; beyond 2^53 the nearest double is taken.
      case Kind::integer: return static_cast<double>(integer());
      case Kind::unsigned_integer: return static_cast<double>(unsigned_integer());
      default: return element_.get_double().value_unsafe();
    }
  }
  std::string_view text() const { return element_.get_string().value_unsafe(); }
  // Copies a value out for an error line. Arrays and objects come back as null, but not_allowed is
  // called only for numbers and strings.
  Json scalar() const {
    switch (kind()) {
      case Kind::boolean: return boolean();
      case Kind::integer: return integer();
      case Kind::unsigned_integer: return unsigned_integer();
      case Kind::floating: return number();
      case Kind::string: return std::string(text());
      default: return nullptr;
    }
  }

  template <class F>
  void for_each_element(F&& f) const {
    const simdjson::dom::array array = element_.get_array().value_unsafe();
    for (simdjson::dom::element element : array) f(SimdView(element));
  }
  // simdjson saturates large counts; only a reservation hint.
  std::size_t size_hint() const { return element_.get_array().value_unsafe().size(); }

  // The last of duplicate keys wins, as with nlohmann and Python's json.
  std::optional<SimdView> member(std::string_view key) const {
    // simdjson keeps duplicate keys side by side, so the scan runs through the whole object
    // instead of ending at the first match.
    std::optional<SimdView> found;
    const simdjson::dom::object object = element_.get_object().value_unsafe();
    for (const auto field : object) {
      if (field.key == key) found.emplace(field.value);
    }
    return found;
  }

 private:
  simdjson::dom::element element_;
};
#endif

// One Reader serves one read. Problems are recorded and the walk goes on, so path_ must match the
// current position whenever fail is called.
template <class View>
class Reader {
 public:
  template <class T>
  void read_top(const View& input, T& out) {
    read_value(input, out);
  }

  std::vector<Violation> take_violations() { return std::move(violations_); }
  bool ok() const { return violations_.empty(); }

 private:
  // One step of the path: a field name, or an element index when name has a null data pointer.
  struct Segment {
    std::string_view name;
    std::size_t index;
  };

  // Pushes a segment for the length of a scope. The destructor pops it, so the early returns in
  // the read functions cannot leave the path too long.
  class Descend {
   public:
    Descend(Reader& reader, Segment segment) : reader_(reader) { reader_.path_.push_back(segment); }
    ~Descend() { reader_.path_.pop_back(); }
    Descend(const Descend&) = delete;
    Descend& operator=(const Descend&) = delete;

   private:
    Reader& reader_;
  };

  // Joins the segments with dots: field "key" of the third list element reads "2.key".
  std::string location() const {
    if (path_.empty()) return "(input)";
    std::string out;
    for (const auto& segment : path_) {
      if (!out.empty()) out += '.';
      if (segment.name.data() != nullptr) {
        out += segment.name;
      } else {
        out += std::to_string(segment.index);
      }
    }
    return out;
  }

  // Records the problem at the current path and returns normally. The target may be left at its
  // default, which does no harm because read_whole throws the result away once there is a
  // violation.
  void fail(ViolationReason reason, std::string detail = {}) {
    violations_.push_back(Violation{location(), reason, std::move(detail)});
  }

  void wrong_type(std::string_view expected, const View& got) {
    std::string detail = "expected ";
    detail += expected;
    detail += ", got ";
    detail += type_name(got.kind());
    fail(ViolationReason::wrong_type, std::move(detail));
  }

  // For a value of an acceptable type but with unusable content; unlike wrong_type it shows the
  // value itself.
  void not_allowed(std::string_view why, const View& got) {
    std::string detail(why);
    detail += ", got ";
    detail += shown_value(got.scalar());
    fail(ViolationReason::value_not_allowed, std::move(detail));
  }

  // ---- scalars -----------------------------------------------------------

  void read_value(const View& j, std::int64_t& out) {
    switch (j.kind()) {
      case Kind::integer:
        out = j.integer();
        return;
      case Kind::unsigned_integer: {
        const auto u = j.unsigned_integer();
        // Compared before the cast, which would otherwise turn 2^63 into a negative number.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          not_allowed("whole number out of range", j);
          return;
        }
        out = static_cast<std::int64_t>(u);
        return;
      }
      // 3.0 is read as 3, while 2.5 is refused.
      case Kind::floating: {
        const double d = j.number();
        // 2^63 is the first double past the int64 range.
        if (!std::isfinite(d) || std::trunc(d) != d) {
          not_allowed("expected a whole number", j);
        } else if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
          not_allowed("whole number out of range", j);
        } else {
          out = static_cast<std::int64_t>(d);
        }
        return;
      }
      case Kind::string: {
        bool out_of_range = false;
        const auto value = parse_whole_number(j.text(), out_of_range);
        if (value) {
          out = *value;
        } else {
          not_allowed(out_of_range ? "whole number out of range" : "expected a text of decimal digits", j);
        }
        return;
      }
      default:
        // Booleans land here too: true is not read as 1.
        wrong_type("integer", j);
    }
  }

  void read_value(const View& j, double& out) {
    switch (j.kind()) {
      case Kind::integer:
      case Kind::unsigned_integer:
      case Kind::floating:
        out = j.number();
        return;
      case Kind::string: {
        const auto value = parse_number_text(j.text());
        if (value) {
          out = *value;
        } else {
          not_allowed("expected a text holding a number", j);
        }
        return;
      }
      default:
        wrong_type("number", j);
    }
  }

  void read_value(const View& j, bool& out) {
    switch (j.kind()) {
      case Kind::boolean:
        out = j.boolean();
        return;
      case Kind::integer:
      case Kind::unsigned_integer:
      case Kind::floating: {
        const double d = j.number();
        // Works on the double, so 1.0 passes as well as 1, while 2 and 0.5 are refused.
        if (d == 0 || d == 1) {
          out = d == 1;
        } else {
          not_allowed("expected a boolean (0 or 1)", j);
        }
        return;
      }
      case Kind::string: {
        static constexpr std::string_view kTrue[] = {"true", "t", "yes", "y", "on", "1"};
        static constexpr std::string_view kFalse[] = {"false", "f", "no", "n", "off", "0"};
        const auto text = j.text();
        // Words match whole and without regard to ASCII case: "YES" is true, but " yes" with its
        // blank matches nothing.
        for (auto word : kTrue) {
          if (equals_ignoring_case(text, word)) {
            out = true;
            return;
          }
        }
        for (auto word : kFalse) {
          if (equals_ignoring_case(text, word)) {
            out = false;
            return;
          }
        }
        not_allowed("expected a boolean", j);
        return;
      }
      default:
        wrong_type("boolean", j);
    }
  }

  void read_value(const View& j, std::string& out) {
    // Strict on purpose of type: a number or boolean is not converted to text.
    if (j.kind() == Kind::string) {
      out = j.text();
    } else {
      wrong_type("text", j);
    }
  }

  void read_value(const View& j, TestStepTypeEnum& out) {
    if (j.kind() != Kind::string) {
      wrong_type("text", j);
      return;
    }
    const auto kind = TestStepTypeEnum::from_text(j.text());
    if (kind) {
      out = *kind;
    } else {
      not_allowed("expected \"TEST_STEP\" or \"TEST_CASE\"", j);
    }
  }

  // ---- containers and records -------------------------------------------

  template <class T>
  void read_value(const View& j, std::optional<T>& out) {
    // Creates the inner value first and reads straight into it. A null field does not come this
    // way, since read_field resets the optional itself.
    read_value(j, out.emplace());
  }

  template <class T>
  void read_value(const View& j, std::vector<T>& out) {
    if (j.kind() != Kind::array) {
      wrong_type("list", j);
      return;
    }
    out.reserve(j.size_hint());
    std::size_t i = 0;
    j.for_each_element([&](const View& element) {
      // Ends with each element, so the next index replaces this one in the path instead of
      // following it.
      Descend here(*this, Segment{{}, i});
      read_value(element, out.emplace_back());
      ++i;
    });
  }

  template <RecordType R>
  void read_value(const View& j, R& out) {
    if (j.kind() != Kind::object) {
      wrong_type("object", j);
      return;
    }
    if constexpr (std::is_same_v<R, TestCaseDTO>) {
      // Limits how deep the recursion can go for test cases inside test cases. The check comes
      // before the increment, so the early return leaves the counter balanced with the decrement
      // below.
      if (case_depth_ >= kMaxCaseNesting) {
        fail(ViolationReason::value_not_allowed,
             "test cases nested deeper than " + std::to_string(kMaxCaseNesting) + " levels");
        return;
      }
      ++case_depth_;
    }
    // The comma fold reads fields in table order, so violations follow that order and not the
    // input's. Members of the input that match no field are not looked at.
    std::apply([&](const auto&... fields) { (read_field(j, out, fields), ...); }, R::fields());
    if constexpr (std::is_same_v<R, TestCaseDTO>) --case_depth_;
  }

  template <class R, class M>
  void read_field(const View& object, R& out, const Field<R, M>& f) {
    // key ends up as the spelling found in the input, so the error location shows what the sender
    // wrote; for a missing field it stays the field's name.
    std::string_view key = f.name;
    std::optional<View> value;
    if (!f.alias.empty()) {
      value = object.member(f.alias);
      // An alias that is present wins even when it holds null; the plain name is then not
      // consulted.
      if (value) key = f.alias;
    }
    if (!value) value = object.member(f.name);
    // Placed after the lookup, because the path needs the key that was found, and before the
    // checks, so that a missing field is reported under its own name.
    Descend here(*this, Segment{key, 0});
    if (!value) {
      // An absent optional field keeps the default its record was created with.
      if (f.kind != FieldKind::optional) fail(ViolationReason::missing);
      return;
    }
    if (value->kind() == Kind::null) {
      // Null needs both a member that can be empty and a field not marked required. The
      // compile-time test is necessary because reset() does not exist on the other member types.
      if constexpr (is_optional_v<M>) {
        if (f.kind != FieldKind::required) {
          (out.*f.member).reset();
          return;
        }
      }
      fail(ViolationReason::null_not_allowed);
      return;
    }
    read_value(*value, out.*f.member);
  }

  std::vector<Segment> path_;
  std::vector<Violation> violations_;
  // Number of TestCaseDTO objects open on the current path, not the total read.
  int case_depth_ = 0;
};

template <class T, class View>
T read_whole(const View& input, std::string_view subject) {
  // Value-initialised, so plain numbers and flags that the input leaves out start from zero or
  // false unless the record sets its own defaults.
  T out{};
  Reader<View> reader;
  reader.read_top(input, out);
  // Thrown only after the whole input has been walked, so the sender gets the recorded problems in
  // one message.
  if (!reader.ok()) throw ValidationError(subject, reader.take_violations());
  return out;
}

constexpr std::string_view kSuiteListSubject = "list of TestSuiteDTO";

}  // namespace

std::vector<TestSuiteDTO> read_suite_list(const Json& input) {
  return read_whole<std::vector<TestSuiteDTO>>(JsonView(input), kSuiteListSubject);
}

std::vector<TestSuiteDTO> read_suite_list(std::string_view json_text) {
#ifdef KORVANE_HAVE_SIMDJSON
  {
    // simdjson parses large requests an order of magnitude faster than
    // nlohmann. Whatever it refuses (bad syntax, nesting past its depth
    // limit, numbers beyond 64 bits) goes the nlohmann way below, which
    // gives the reasons in the same words as for every other input.
    simdjson::dom::parser parser;
    // Refers to memory owned by the parser, so both must live until the records are built. The
    // records copy their texts and do not depend on either afterwards.
    simdjson::dom::element document;
    if (parser.parse(json_text.data(), json_text.size()).get(document) == simdjson::SUCCESS) {
      // A ValidationError from here goes straight to the caller; only text that simdjson could not
      // parse continues below.
      return read_whole<std::vector<TestSuiteDTO>>(SimdView(document), kSuiteListSubject);
    }
  }
#endif
  Json parsed;
  try {
    parsed = Json::parse(json_text);
  } catch (const Json::exception& e) {
    // Bad syntax and numbers out of range (1e999) alike.
    throw ValidationError(kSuiteListSubject, {Violation{"(input)", ViolationReason::invalid_json, e.what()}});
  }
  // Uses the overload for parsed values, so both entry points share the same checks and subject.
  return read_suite_list(parsed);
}

TestCaseDTO read_test_case(const Json& input) { return read_record<TestCaseDTO>(input); }

template <class Record>
Record read_record(const Json& input) {
  return read_whole<Record>(JsonView(input), Record::record_name);
}

// The template's body is in this source file, so each record type read from elsewhere needs an
// instantiation here; without it the caller fails to link.
template BaseDTO read_record<BaseDTO>(const Json&);
template ActionParameterDTO read_record<ActionParameterDTO>(const Json&);
template ActionDTO read_record<ActionDTO>(const Json&);
template TestStepParameterDTO read_record<TestStepParameterDTO>(const Json&);
template TestCaseParameterDTO read_record<TestCaseParameterDTO>(const Json&);
template TestSuiteParameterDTO read_record<TestSuiteParameterDTO>(const Json&);
template ProjectPreferenceDTO read_record<ProjectPreferenceDTO>(const Json&);
template TestCaseDTO read_record<TestCaseDTO>(const Json&);
template TestStepDTO read_record<TestStepDTO>(const Json&);
template TestSuiteDTO read_record<TestSuiteDTO>(const Json&);
template ProjectGlobalParamDTO read_record<ProjectGlobalParamDTO>(const Json&);
template TestLog read_record<TestLog>(const Json&);
template TestLogDetail read_record<TestLogDetail>(const Json&);

}  // namespace korvane::model
