#pragma once
// Pointer input through the Actions API: a chain of pointer steps for one
// mouse, sent as one performActions call.

#include "webdriver/web_driver.hpp"

namespace korvane::webdriver {

enum class MouseButton { Left = 0, Middle = 1, Right = 2 };

class ActionChains {
 public:
  explicit ActionChains(const WebDriver& driver) : driver_(driver) {}

  /// Moves to the centre of `element` (offsets from the centre).
  ActionChains& move_to_element(const WebElement& element, int x_offset = 0, int y_offset = 0);
  ActionChains& press(MouseButton button = MouseButton::Left);
  ActionChains& release(MouseButton button = MouseButton::Left);
  ActionChains& click(MouseButton button = MouseButton::Left);
  ActionChains& click(const WebElement& element);
  ActionChains& double_click(const WebElement& element);
  ActionChains& context_click(const WebElement& element);
  ActionChains& pause(std::chrono::milliseconds duration);

  /// The actions payload ("actions" member of performActions).
  Json payload() const;
  /// Sends the chain; the buttons are released afterwards even when it fails.
  void perform();

 private:
  const WebDriver& driver_;
  Json steps_ = Json::array();
};

}  // namespace korvane::webdriver
