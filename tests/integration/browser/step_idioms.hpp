/*
 * Builds Python source text in C++ and runs nothing itself: the caller passes the returned string
 * on as the code of a step. Control runs from the table through a filter on selenium support, then
 * each remaining snippet is indented into its own try block and the blocks are joined in table
 * order. They all execute in one Python scope against one browser session and one loaded page, so
 * variables, page changes, cookies and the selected frame carry over from one idiom to the next.
 * Failures are gathered in a Python list and raised together only at the end, which lets one run
 * report several broken idioms.
 */
#pragma once
// Everyday selenium idioms, as a step author writes them in a python step on
// tests/pages/browser/idioms.html. step_idioms_code() turns the table into the
// code of ONE python step: every idiom runs in turn, and the step fails with
// the list of idioms that did not work, each with its error.

#include <string>
#include <vector>

namespace korvane::testing {

// One row of the table. Both strings are pasted into Python source without escaping or checking,
// so a malformed row can give a syntax error that stops the whole step before its first idiom, not
// just that row.
struct StepIdiom {
  // Placed inside a double-quoted Python literal as the label of a failure. An apostrophe is fine,
  // as in "the driver is the run's session", but a double quote, a backslash or a line break would
  // break or alter the generated code.
  std::string name;
  // Must be non-empty and end with a newline, because the except line is appended straight after
  // it. Lines start at column zero here and get their block indentation later.
  std::string code;  // uses `driver` (the step's self.driver) and `self`
  // Rows that leave this out run with either driver, so their code may use only what the built-in
  // driver offers too.
  bool needs_selenium = false;  // the idiom is selenium's own (waits, Select, ActionChains, Keys)
};

// Returns a reference to one table built on the first call and kept until the program ends, so
// callers can hold on to it. Expected values are tied to the page: the box must measure 150 by 60,
// and its screenshot must have the same size in pixels, read from bytes 16 to 24 of the PNG
// header. With a device pixel ratio of 2 the picture would be 300 by 120 and that idiom would
// fail.
inline const std::vector<StepIdiom>& step_idioms() {
  // Order matters, since the page is not reloaded between rows. The line feed row first clears the
  // text that the Keys row set to 'yes', or it would pass on the old value. The implicit wait row
  // counts the 'late' paragraphs already there: with one present it looks for number 2, so the
  // older one cannot satisfy it, and it puts the wait back to 0 in a finally block to keep later
  // lookups from waiting. A row that switches frame or window should switch back before it ends.
  static const std::vector<StepIdiom> idioms = {
      {"the driver is the run's session",
       "assert driver is self.driver\n"
       "assert driver.current_url.endswith('/idioms.html'), driver.current_url\n"
       "assert len(driver.window_handles) == 1\n"},
      {"genuine selenium WebDriver",
       "from selenium.webdriver.remote.webdriver import WebDriver as SeleniumWebDriver\n"
       "assert isinstance(driver, SeleniumWebDriver)\n",
       true},
      {"wait for presence",
       "driver.find_element(By.ID, 'add-late').click()\n"
       "WebDriverWait(driver, 5).until(EC.presence_of_element_located((By.ID, 'late')))\n",
       true},
      {"wait until clickable after a delay",
       "driver.find_element(By.ID, 'arm').click()\n"
       "WebDriverWait(driver, 5).until(EC.element_to_be_clickable((By.ID, 'later-button'))).click()\n"
       "assert driver.find_element(By.ID, 'later-button').text == 'pressed'\n",
       true},
      {"wait for an alert",
       "driver.find_element(By.ID, 'show-alert').click()\n"
       "alert = WebDriverWait(driver, 5).until(EC.alert_is_present())\n"
       "assert alert.text == 'merhaba', alert.text\n"
       "alert.accept()\n",
       true},
      {"wait for a frame and switch to it",
       "driver.find_element(By.ID, 'add-frame').click()\n"
       "WebDriverWait(driver, 5).until(EC.frame_to_be_available_and_switch_to_it((By.ID, 'frame')))\n"
       "assert driver.find_element(By.ID, 'inside').text == 'inside'\n"
       "driver.switch_to.default_content()\n",
       true},
      {"Select",
       "choice = Select(driver.find_element(By.ID, 'fruit'))\n"
       "choice.select_by_visible_text('Banana')\n"
       "assert choice.first_selected_option.get_attribute('value') == 'b'\n"
       "choice.select_by_value('c')\n"
       "assert driver.find_element(By.ID, 'fruit').get_attribute('value') == 'c'\n",
       true},
      {"ActionChains hover",
       "ActionChains(driver).move_to_element(driver.find_element(By.ID, 'hover-target')).perform()\n"
       "assert driver.find_element(By.ID, 'hover-target').text == 'hovered'\n",
       true},
      {"ActionChains double click on the runtime's own element",
       "own = self.wait_for_element(By.ID, 'dbl', None, 5)\n"
       "ActionChains(driver).double_click(own).perform()\n"
       "assert driver.find_element(By.ID, 'dbl').text == 'double'\n",
       true},
      {"Keys",
       "field = driver.find_element(By.ID, 'keys')\n"
       "field.send_keys('abc', Keys.BACKSPACE)\n"
       "assert field.get_attribute('value') == 'ab', field.get_attribute('value')\n"
       "driver.find_element(By.ID, 'enter').send_keys('x', Keys.ENTER)\n"
       "assert driver.find_element(By.ID, 'submitted').text == 'yes'\n",
       true},
      {"a line feed is Enter",
       "driver.execute_script(\"document.getElementById('submitted').textContent = ''\")\n"
       "driver.find_element(By.ID, 'enter').send_keys('y\\n')\n"
       "assert driver.find_element(By.ID, 'submitted').text == 'yes'\n"},
      {"wait that times out",
       "try:\n"
       "    WebDriverWait(driver, 0.3).until(EC.presence_of_element_located((By.ID, 'never')))\n"
       "    raise AssertionError('no timeout')\n"
       "except TimeoutException:\n"
       "    pass\n",
       true},
      {"exceptions in except",
       "try:\n"
       "    driver.find_element(By.ID, 'nothing-here')\n"
       "    raise AssertionError('found an element that is not there')\n"
       "except NoSuchElementException:\n"
       "    pass\n"
       "try:\n"
       "    driver.switch_to.alert.accept()\n"
       "    raise AssertionError('accepted an alert that is not there')\n"
       "except NoAlertPresentException:\n"
       "    pass\n"
       "assert issubclass(NoSuchElementException, WebDriverException)\n"
       "assert issubclass(TimeoutException, WebDriverException)\n"
       "import korvane_runtime\n"
       "assert korvane_runtime.NoSuchElementException is NoSuchElementException\n"},
      {"frames by element, index and name",
       "driver.switch_to.frame(driver.find_element(By.ID, 'static-frame'))\n"
       "assert driver.find_element(By.ID, 'inside-static').text == 'static inside'\n"
       "driver.switch_to.default_content()\n"
       "driver.switch_to.frame(0)\n"
       "assert driver.find_element(By.ID, 'inside-static').text == 'static inside'\n"
       "driver.switch_to.parent_frame()\n"
       "driver.switch_to.frame('static-frame-name')\n"
       "assert driver.find_element(By.ID, 'inside-static').text == 'static inside'\n"
       "driver.switch_to.default_content()\n"
       "assert driver.find_element(By.ID, 'box').text == 'box'\n"},
      {"windows",
       "original = driver.current_window_handle\n"
       "driver.switch_to.new_window('tab')\n"
       "assert len(driver.window_handles) == 2\n"
       "assert driver.current_window_handle != original\n"
       "driver.close()\n"
       "driver.switch_to.window(original)\n"
       "assert driver.window_handles == [original]\n"
       "assert driver.find_element(By.ID, 'box').text == 'box'\n"},
      {"cookies",
       "driver.add_cookie({'name': 'flavour', 'value': 'hazelnut'})\n"
       "assert driver.get_cookie('flavour')['value'] == 'hazelnut'\n"
       "assert 'flavour' in [c['name'] for c in driver.get_cookies()]\n"
       "driver.delete_cookie('flavour')\n"
       "assert driver.get_cookie('flavour') is None\n"
       "driver.add_cookie({'name': 'one more', 'value': '1'})\n"
       "assert driver.get_cookie('one more')['value'] == '1'\n"
       "driver.delete_all_cookies()\n"
       "assert driver.get_cookies() == []\n"
       // WebKitGTK's driver answered Delete All Cookies before the browser
       // had deleted them: a read right after it found one about one round
       // in six on a busy machine. A few rounds make that show.
       "for i in range(8):\n"
       "    driver.add_cookie({'name': 'round', 'value': str(i)})\n"
       "    driver.delete_all_cookies()\n"
       "    assert driver.get_cookies() == [], (i, driver.get_cookies())\n"},
      {"implicitly_wait",
       "before = len(driver.find_elements(By.ID, 'late'))\n"
       "driver.implicitly_wait(5)\n"
       "try:\n"
       "    driver.find_element(By.ID, 'add-late').click()\n"
       "    driver.find_element(By.XPATH, \"(//p[@id='late'])[%d]\" % (before + 1))\n"
       "finally:\n"
       "    driver.implicitly_wait(0)\n"},
      {"element geometry and screenshots",
       "box = driver.find_element(By.ID, 'box')\n"
       "assert box.size == {'height': 60, 'width': 150}, box.size\n"
       "assert box.location['x'] >= 20 and box.location['y'] >= 0, box.location\n"
       "assert box.rect['width'] == 150 and box.rect['height'] == 60, box.rect\n"
       "png = b'\\x89PNG\\r\\n\\x1a\\n'\n"
       "shot = box.screenshot_as_png\n"
       "assert shot.startswith(png)\n"
       "import struct\n"
       "assert struct.unpack('>II', shot[16:24]) == (150, 60), struct.unpack('>II', shot[16:24])\n"
       "assert driver.get_screenshot_as_png().startswith(png)\n"},
      {"execute_script with element arguments and results",
       "box = driver.find_element(By.ID, 'box')\n"
       "assert driver.execute_script('return arguments[0].id', box) == 'box'\n"
       "found = driver.execute_script(\"return document.getElementById('box')\")\n"
       "assert found == box and found.text == 'box'\n"
       "nested = driver.execute_script('return [arguments[0], {inner: arguments[0]}]', box)\n"
       "assert nested[0] == box and nested[1]['inner'] == box\n"},
      {"the runtime's elements and the driver's mixed",
       "own = self.wait_for_element(By.ID, 'box', None, 5)\n"
       "assert driver.execute_script('return arguments[0].id', own) == 'box'\n"
       "theirs = driver.find_element(By.ID, 'dbl')\n"
       "assert self.element_clickable(theirs, 5).text == theirs.text\n"
       "self.element_align_color(theirs, 'red')\n"
       "assert 'red' in theirs.value_of_css_property('border-color') or"
       " 'rgb(255, 0, 0)' in theirs.value_of_css_property('border-color')\n"},
  };
  return idioms;
}

// Shifts a snippet four spaces to the right so that it can be the body of a try block: "a\nb\n"
// becomes "    a\n    b\n". Relative indentation inside the snippet survives, but the continuation
// lines of a triple-quoted Python string would gain the spaces as well.
inline std::string indented(const std::string& code) {
  std::string out = "    ";
  for (std::size_t i = 0; i < code.size(); ++i) {
    out += code[i];
    // A newline that ends the text gets no indentation after it, otherwise the except line that
    // follows would start four spaces in and no longer match its try. An escaped \n within a
    // Python literal is a backslash and a letter at this point, so it is not split.
    if (code[i] == '\n' && i + 1 < code.size()) out += "    ";
  }
  return out;
}

/// The code of one python step running every idiom the driver offers.
inline std::string step_idioms_code(bool with_selenium) {
  // Gives the snippets the short name they use. This line and the imports stand outside the try
  // blocks, so an error here ends the step at once instead of joining the list.
  std::string code = "driver = self.driver\n";
  // Without selenium nothing is imported, yet the remaining rows still use By and exception
  // classes such as NoSuchElementException. Those names must then already be in the scope the step
  // code runs in.
  if (with_selenium)
    code +=
        "from selenium.webdriver.common.by import By\n"
        "from selenium.webdriver.common.keys import Keys\n"
        "from selenium.webdriver.common.action_chains import ActionChains\n"
        "from selenium.webdriver.support.ui import WebDriverWait, Select\n"
        "from selenium.webdriver.support import expected_conditions as EC\n"
        "from selenium.common.exceptions import (WebDriverException, NoSuchElementException,\n"
        "    NoAlertPresentException, TimeoutException)\n";
  code += "failures = []\n";
  // Each row gets its own try block, and since AssertionError is an Exception, a failed assert is
  // recorded like a driver error. Nothing resets the browser after a failure: a row that stops
  // inside a frame or with an alert open can make later rows fail too, so the first entry in the
  // list is the one to look at first.
  for (const auto& idiom : step_idioms()) {
    if (idiom.needs_selenium && !with_selenium) continue;
    // The type name is recorded beside the message because a bare assert has an empty message; a
    // failed Select row would then read "Select: AssertionError: ".
    code += "try:\n" + indented(idiom.code) +
            "except Exception as error:\n"
            "    failures.append(\"" + idiom.name + ": \" + type(error).__name__ + ': ' + str(error))\n";
  }
  // An empty list is false in Python, so the step ends normally when nothing failed. Otherwise one
  // AssertionError carries the entries in table order, separated by " | ".
  code += "if failures:\n    raise AssertionError(' | '.join(failures))\n";
  return code;
}

}  // namespace korvane::testing
