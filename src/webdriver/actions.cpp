/*
 * Collects pointer steps as JSON in steps_ and sends them as a single mouse input source. The
 * building methods append to the chain and return the object, so the compound clicks are made of
 * moves, presses and releases in call order. Nothing reaches the browser until perform(), which
 * empties the chain once the driver has accepted it.
 */
#include "webdriver/actions.hpp"

namespace korvane::webdriver {

ActionChains& ActionChains::move_to_element(const WebElement& element, int x_offset, int y_offset) {
  steps_.push_back(Json{
      {"type", "pointerMove"}, {"duration", 100}, {"origin", element.reference()}, {"x", x_offset}, {"y", y_offset}});
  return *this;
}

ActionChains& ActionChains::press(MouseButton button) {
  steps_.push_back(Json{{"type", "pointerDown"}, {"button", static_cast<int>(button)}});
  return *this;
}

ActionChains& ActionChains::release(MouseButton button) {
  steps_.push_back(Json{{"type", "pointerUp"}, {"button", static_cast<int>(button)}});
  return *this;
}

ActionChains& ActionChains::click(MouseButton button) { return press(button).release(button); }

ActionChains& ActionChains::click(const WebElement& element) { return move_to_element(element).click(); }

// Gives five steps: one move, then down, up, down, up with no pause between the clicks.
ActionChains& ActionChains::double_click(const WebElement& element) { return move_to_element(element).click().click(); }

ActionChains& ActionChains::context_click(const WebElement& element) {
  return move_to_element(element).click(MouseButton::Right);
}

ActionChains& ActionChains::pause(std::chrono::milliseconds duration) {
  steps_.push_back(Json{{"type", "pause"}, {"duration", duration.count()}});
  return *this;
}

Json ActionChains::payload() const {
  Json source{{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}}, {"actions", steps_}};
  return Json::array({source});
}

// A failure may leave a button held down, so the input state is released before the rethrow. The
// steps are then kept; success clears them, so that the object can start a new chain.
void ActionChains::perform() {
  try {
    driver_.perform_actions(payload());
  } catch (...) {
    try {
      driver_.release_actions();
    } catch (...) {  // the original failure is the one worth reporting
    }
    throw;
  }
  steps_ = Json::array();
}

}  // namespace korvane::webdriver
