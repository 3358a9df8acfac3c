# The baseline: the WebDriver command sequence of the runtime's click and type
# steps, driven by Selenium's Python client against the same chromedriver and
# page. Prints the seconds the steps took. With a fifth argument "marks" it
# prints "ready" before the first step and "seconds N" after the last, before
# the session ends, so that a caller can count what the steps alone send.
import os
import sys
import time
import uuid

from selenium import webdriver
from selenium.webdriver.common.by import By

driver_url, page_url, steps, shots = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
marks = len(sys.argv) > 5 and sys.argv[5] == "marks"
options = webdriver.ChromeOptions()
for arg in ("--headless", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu", "--window-size=1280,900"):
    options.add_argument(arg)
driver = webdriver.Remote(command_executor=driver_url, options=options)
try:
    driver.get(page_url)

    def shot(element):
        driver.execute_script("arguments[0].style.border='3px solid red'", element)
        with open(os.path.join(shots, str(uuid.uuid4()) + ".png"), "wb") as f:
            f.write(driver.get_screenshot_as_png())

    if marks:
        print("ready", flush=True)
    start = time.perf_counter()
    for i in range(steps):
        driver.title
        if i % 2 == 0:
            element = driver.find_element(By.ID, "go")
            shot(element)
            element.is_displayed() and element.is_enabled()
            element.click()
        else:
            element = driver.find_element(By.ID, "name")
            element.send_keys("x")
            shot(element)
    elapsed = time.perf_counter() - start
    print(("seconds %f" % elapsed) if marks else elapsed, flush=True)
finally:
    driver.quit()
