# Per command: selenium's WebDriver on the runtime's command executor against
# the same WebDriver class on selenium's own HTTP executor, on one session and
# one page, calls alternating so that machine load hits both alike.
#
# Globals given by the host program: `ours` (the driver step code gets),
# `server_url` (the driver's address) and `iterations`.
#
# Client-side time is the calling thread's CPU time per command: what the
# client library spends building, sending and decoding a command, without the
# wait for the browser. Wall time is printed beside it.
import statistics
import time

from selenium.webdriver.chromium.remote_connection import ChromiumRemoteConnection
from selenium.webdriver.common.by import By

theirs = type(ours)(ChromiumRemoteConnection(server_url, "goog", "chrome", keep_alive=True),
                    ours.session_id, ours.caps, False)

ours.get("data:text/html,<title>bench</title><div id='box' class='c'>box</div><input id='name' value='v'>")
elements = {id(ours): ours.find_element(By.ID, "box"), id(theirs): theirs.find_element(By.ID, "box")}

commands = [
    ("title", lambda d, e: d.title),
    ("find_element", lambda d, e: d.find_element(By.ID, "box")),
    ("element text", lambda d, e: e.text),
    ("get_attribute", lambda d, e: e.get_attribute("class")),
    ("is_displayed", lambda d, e: e.is_displayed()),
    ("rect", lambda d, e: e.rect),
    ("execute_script", lambda d, e: d.execute_script("return arguments[0].id", e)),
    ("click", lambda d, e: e.click()),
]


def timed(call, driver):
    element = elements[id(driver)]
    wall, cpu = time.perf_counter(), time.thread_time()
    call(driver, element)
    return time.perf_counter() - wall, time.thread_time() - cpu


print(f"{'command':<16}{'wall ours':>11}{'wall sel.':>11}{'cpu ours':>11}{'cpu sel.':>11}{'cpu ratio':>11}")
ratios = []
totals = {"ours": 0.0, "theirs": 0.0}
for name, call in commands:
    for _ in range(5):
        timed(call, ours), timed(call, theirs)
    samples = {"ours": [], "theirs": []}
    for _ in range(iterations):
        samples["ours"].append(timed(call, ours))
        samples["theirs"].append(timed(call, theirs))
    med = {k: (statistics.median(s[0] for s in v) * 1000, statistics.median(s[1] for s in v) * 1000)
           for k, v in samples.items()}
    ratio = med["ours"][1] / med["theirs"][1]
    ratios.append(ratio)
    totals["ours"] += med["ours"][1]
    totals["theirs"] += med["theirs"][1]
    print(f"{name:<16}{med['ours'][0]:>9.3f}ms{med['theirs'][0]:>9.3f}ms"
          f"{med['ours'][1]:>9.3f}ms{med['theirs'][1]:>9.3f}ms{ratio:>10.2f}x")
print(f"client-side time per command, ours / selenium's own: median {statistics.median(ratios):.2f}x, "
      f"over all commands {totals['ours'] / totals['theirs']:.2f}x (target <= 0.5x)")
