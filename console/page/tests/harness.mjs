// Starts a real console for the browser tests and drives the system chromium.
// Nothing here sleeps: every wait is for a condition with a deadline.
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, "../../..");

export const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export const screenshotDir =
  process.env.ZELTO_SCREENSHOT_DIR || path.join(repoRoot, "build", "screenshots");

export function zeltoBinary() {
  return process.env.ZELTO_BIN || path.join(repoRoot, "build", "bin", "zelto");
}

export async function waitFor(check, what, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    if (Date.now() > deadline) throw new Error(`Timed out waiting for ${what} (last: ${last})`);
    await new Promise((resolve) => setImmediate(resolve));
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A console process with its own HOME. `url` comes from its banner line "  URL:    http://...".
export class Console {
  static async start({ pathEnv } = {}) {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), "zelto-page-home-"));
    const port = await freePort();
    const env = { ...process.env, HOME: home };
    if (pathEnv) env.PATH = pathEnv;
    const child = spawn(zeltoBinary(), ["dashboard", "--port", String(port), "--no-browser"], {
      env,
      stdio: ["ignore", "pipe", "pipe"],
    });
    const self = new Console(home, child);
    await self.#readBanner();
    self.token = await self.#readToken();
    return self;
  }

  constructor(home, child) {
    this.home = home;
    this.child = child;
    this.stdout = "";
    this.stderr = "";
    this.exited = null;
    child.stdout.setEncoding("utf8");
    child.stderr.setEncoding("utf8");
    child.stdout.on("data", (chunk) => (this.stdout += chunk));
    child.stderr.on("data", (chunk) => (this.stderr += chunk));
    child.on("exit", (code, signal) => (this.exited = { code, signal }));
  }

  async #readBanner() {
    const match = await waitFor(() => {
      if (this.exited) {
        throw new Error(`console exited early (${JSON.stringify(this.exited)}): ${this.stdout}${this.stderr}`);
      }
      return /^ {2}URL:\s+(http:\/\/127\.0\.0\.1:\d+)\s*$/m.exec(this.stdout);
    }, "the console banner", 20000);
    this.url = match[1];
  }

  async #readToken() {
    const page = await (await fetch(this.url + "/")).text();
    const match = /<meta name="session-token" content="([^"]*)">/.exec(page);
    if (!match) throw new Error("no session-token meta element in the page");
    return match[1];
  }

  async api(method, route, body) {
    const init = { method, headers: { "X-Session-Token": this.token } };
    if (body !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    const reply = await fetch(this.url + route, init);
    const text = await reply.text();
    if (!reply.ok) throw new Error(`${method} ${route}: ${reply.status} ${text}`);
    return JSON.parse(text);
  }

  async stop() {
    if (!this.exited) {
      this.child.kill("SIGINT");
      await waitFor(() => this.exited, "the console to stop", 10000).catch(() => this.child.kill("SIGKILL"));
    }
    fs.rmSync(this.home, { recursive: true, force: true });
  }
}

export async function launchBrowser() {
  return chromium.launch({ executablePath: "/usr/bin/chromium", args: CHROMIUM_ARGS, headless: true });
}

// A fresh browser context and page that records every script error and console error.
export async function openPage(browser, options = {}) {
  const context = await browser.newContext({ viewport: options.viewport || { width: 1100, height: 820 } });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push("page error: " + err.message));
  page.on("console", (msg) => {
    if (msg.type() === "error") errors.push("console error: " + msg.text());
  });
  // Dialogs are recorded in `options.dialogs` and answered from `options.answers` (true
  // accepts, false dismisses; accepted once the list is used up).
  page.on("dialog", (dialog) => {
    (options.dialogs || []).push(dialog.message());
    const answer = options.answers && options.answers.length ? options.answers.shift() : true;
    if (answer) dialog.accept();
    else dialog.dismiss();
  });
  return { context, page, errors };
}

export async function screenshot(page, name) {
  fs.mkdirSync(screenshotDir, { recursive: true });
  await page.screenshot({ path: path.join(screenshotDir, name + ".png"), fullPage: true });
}

// Waits until the element's text equals `expected` (a string) or matches it (a RegExp); on
// timeout the error names the text that was there.
export async function waitForText(page, selector, expected, timeout = 15000) {
  const isRegExp = expected instanceof RegExp;
  try {
    await page.waitForFunction(
      ([sel, source, flags, exact]) => {
        const node = document.querySelector(sel);
        if (!node) return false;
        return exact !== null ? node.textContent === exact : new RegExp(source, flags).test(node.textContent);
      },
      [selector, isRegExp ? expected.source : "", isRegExp ? expected.flags : "", isRegExp ? null : expected],
      { timeout });
  } catch (err) {
    const actual = await page.locator(selector).first().textContent().catch(() => "<no element>");
    throw new Error(`${selector}: expected ${expected}, found ${JSON.stringify(actual)}`);
  }
}
