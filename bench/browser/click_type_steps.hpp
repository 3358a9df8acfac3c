#pragma once
// The step lines both browser benchmarks run: click and type steps in turn,
// as the suite generator writes them, so the local and the distant figures
// measure the same work.

#include <string>

namespace korvane::bench {

inline std::string click_type_steps(int first, int count) {
  std::string script = "from korvane_runtime import By, ActionParameterDTO\n";
  for (int i = first; i < first + count; ++i) {
    if (i % 2 == 0)
      script += "seleniumHelper.click(\"" + std::to_string(i + 1) +
                "\", By.ID, \"go\", \"Git\",\"ok\",\"bad\",[ActionParameterDTO(id=1, key='id', value='go', "
                "tagName='button', actionId=1)])\n";
    else
      script += "seleniumHelper.type(\"" + std::to_string(i + 1) +
                "\", By.ID, \"name\", \"Ad\",\"ok\",\"bad\",[ActionParameterDTO(id=2, key='id', value='name', "
                "tagName='input', actionId=2)], \"x\")\n";
  }
  return script;
}

}  // namespace korvane::bench
