#include "fixtures.hpp"

namespace korvane::scriptgen::testing {
namespace {

// One interpreter for the whole test program, with the stand-in runtime
// module registered the way the real embedded module is: importable as
// korvane_runtime.
class PythonEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    interpreter_ = std::make_unique<py::scoped_interpreter>();
    // Both catch-all __getattr__ methods still raise AttributeError for names with two leading
    // underscores, so Python's own protocol lookups see ordinary objects.
    py::exec(R"PY(
import sys, types
runtime = types.ModuleType("korvane_runtime")
class _AnyStrategy(type):
    # Strategy names the real runtime lacks fail only when a step runs; the
    # stand-in lets such scripts run on so the rest can be checked.
    def __getattr__(cls, name):
        if name.startswith("__"):
            raise AttributeError(name)
        return "unknown-strategy"
class By(metaclass=_AnyStrategy):
    ID = "id"; XPATH = "xpath"; LINK_TEXT = "link text"; PARTIAL_LINK_TEXT = "partial link text"
    NAME = "name"; TAG_NAME = "tag name"; CLASS_NAME = "class name"; CSS_SELECTOR = "css selector"
class ActionParameterDTO:
    def __init__(self, *, id, key, value, tagName, actionId):
        self.id, self.key, self.value, self.tagName, self.actionId = id, key, value, tagName, actionId
    def __eq__(self, other):
        return vars(self) == vars(other)
class Recorder:
    def __init__(self):
        self.calls = []
    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
        return call
runtime.By = By
runtime.ActionParameterDTO = ActionParameterDTO
runtime.Recorder = Recorder
sys.modules["korvane_runtime"] = runtime
)PY");
  }
  // Python objects held by tests must be released before this point, because dropping a reference
  // needs a live interpreter.
  void TearDown() override { interpreter_.reset(); }

 private:
  std::unique_ptr<py::scoped_interpreter> interpreter_;
};

// Initialising this variable registers the environment before the tests run; googletest takes
// ownership and deletes it.
[[maybe_unused]] const auto* const kPythonEnvironment = ::testing::AddGlobalTestEnvironment(new PythonEnvironment);

}  // namespace

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The break goes before every line but the first, so the text has no trailing newline.
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

py::dict script_namespace() {
  const py::module_ runtime = py::module_::import("korvane_runtime");
  py::dict ns;
  ns["__builtins__"] = py::module_::import("builtins");
  ns["seleniumHelper"] = runtime.attr("Recorder")();
  ns["shared_data"] = py::list();
  ns["shared_data_key"] = "run-key";
  ns["driver"] = py::none();
  ns["By"] = runtime.attr("By");
  ns["ActionParameterDTO"] = runtime.attr("ActionParameterDTO");
  ns["suiteRuntimeId"] = "suite-run";
  ns["username"] = "tester";
  return ns;
}

std::string compile_error(const std::string& script) {
  try {
    // Mode "exec" parses a whole script without running it.
    py::module_::import("builtins").attr("compile")(py::str(script), "<script>", "exec");
    return {};
  } catch (const py::error_already_set& e) {
    return e.what();
  }
}

py::list run_script(const std::string& script, py::dict* ns_out) {
  py::dict ns = script_namespace();
  try {
    py::exec(py::str(script), ns);
  } catch (py::error_already_set& e) {
    // A step type without a runtime operation stops the script there, as
    // the generator means it to; the calls before it stand.
    const bool stopped = e.matches(PyExc_RuntimeError) &&
                         std::string(py::str(e.value())).starts_with("Unsupported action type '");
    if (!stopped) throw;
  }
  // The caller shares this dict rather than a copy, and gets nothing when an error was rethrown.
  if (ns_out) *ns_out = ns;
  return ns["seleniumHelper"].attr("calls");
}

}  // namespace korvane::scriptgen::testing
