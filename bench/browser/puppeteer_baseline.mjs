// The peer on Firefox: the runtime's click and type steps as puppeteer-core
// does them over WebDriver BiDi, connected to a Firefox that is already
// running (its BiDi address as Firefox announced it). Each step reads the
// title, finds its element, marks it, takes a page screenshot, and clicks or
// types, as the selenium baseline does. Prints the seconds the steps took.
//
//   node puppeteer_baseline.mjs WS_URL PAGE_URL STEPS SHOTS_DIR
// with NODE_PATH (or a node_modules beside it) holding puppeteer-core.
import { createRequire } from "node:module";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { randomUUID } from "node:crypto";

const require = createRequire(join(process.env.KORVANE_PUPPETEER_DIR || ".", "node_modules", "x.js"));
const puppeteer = require("puppeteer-core");

const [wsUrl, pageUrl, stepsText, shots] = process.argv.slice(2);
const steps = Number(stepsText);
const browser = await puppeteer.connect({ browserWSEndpoint: wsUrl + "/session", protocol: "webDriverBiDi" });
try {
  const page = (await browser.pages())[0] || (await browser.newPage());
  await page.goto(pageUrl);
  const shot = async (element) => {
    await element.evaluate((e) => { e.style.border = "3px solid red"; });
    writeFileSync(join(shots, randomUUID() + ".png"), await page.screenshot());
  };
  const start = performance.now();
  for (let i = 0; i < steps; ++i) {
    await page.title();
    if (i % 2 === 0) {
      const element = await page.$("#go");
      await shot(element);
      await element.isVisible();
      await element.click();
    } else {
      const element = await page.$("#name");
      await element.type("x");
      await shot(element);
    }
  }
  console.log((performance.now() - start) / 1000);
} finally {
  await browser.disconnect();
}
