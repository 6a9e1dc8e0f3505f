// The Builder's colony card in a real browser, against a real console and a real nats-server
// on a loopback port: what the page says before the shield joins, then publish, the list with
// fingerprint and publisher, and fetch (asking before it replaces a different local policy).
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { Console, launchBrowser, openPage, screenshot, waitFor, waitForText, zeltoBinary } from "./harness.mjs";

const NATS_SERVER = "/usr/sbin/nats-server";
const haveServer = fs.existsSync(NATS_SERVER);

let zelto;
let browser;
let nats;
let workDir;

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

function listening(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, "127.0.0.1", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

function rules(host) {
  return [{ action: "ALLOW", text: "Access " + host, category: "net_connect", pattern: host, enabled: true }];
}

before(async () => {
  if (!haveServer) return;
  workDir = fs.mkdtempSync(path.join(os.tmpdir(), "zelto-colony-page-"));
  const port = await freePort();
  nats = spawn(NATS_SERVER, ["-js", "-sd", path.join(workDir, "store"), "-a", "127.0.0.1", "-p", String(port)],
    { stdio: "ignore" });
  nats.url = "nats://127.0.0.1:" + port;
  await waitFor(() => listening(port), "nats-server to listen");
  zelto = await Console.start();
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (zelto) await zelto.stop();
  if (nats && nats.exitCode === null) {
    nats.kill("SIGTERM");
    await waitFor(() => nats.exitCode !== null || nats.signalCode !== null, "nats-server to stop");
  }
  if (workDir) fs.rmSync(workDir, { recursive: true, force: true });
});

test("colony policies: not joined, publish, list, fetch, replace only when confirmed", { skip: !haveServer }, async () => {
  const answers = [false, true];
  const dialogs = [];
  const { page, errors } = await openPage(browser, { dialogs, answers });
  await zelto.api("POST", "/api/policy/save", { name: "team-bot", rules: rules("example.com") });
  await page.goto(zelto.url + "/");
  await page.getByRole("tab", { name: "Policy Builder", exact: true }).click();

  // Before joining: the page says why there is no list.
  await page.click("#colony-refresh");
  await waitForText(page, "#colony-message", /has not joined a colony/);

  const joined = spawnSync(zeltoBinary(), ["colony", "join", nats.url], { env: { ...process.env, HOME: zelto.home }, encoding: "utf8" });
  assert.equal(joined.status, 0, joined.stderr);

  // Publish from the saved policy's details.
  const item = page.locator('#saved-policies .policy-item[data-name="team-bot"]');
  await item.locator(".policy-toggle").click();
  await item.locator(".policy-publish").click();
  await waitForText(page, '#saved-policies .policy-item[data-name="team-bot"] .message', /^Published to the colony as “team-bot” \(fingerprint [0-9a-f]+\)\.$/);
  const fingerprint = /fingerprint ([0-9a-f]+)/.exec(await item.locator(".message").innerText())[1];

  // The list: name, fingerprint, who published it.
  await page.click("#colony-refresh");
  const listed = page.locator('#colony-policies .colony-policy[data-name="team-bot"]');
  await listed.waitFor();
  assert.equal(await listed.locator(".colony-fingerprint").innerText(), "Fingerprint " + fingerprint);
  const node = (await zelto.api("GET", "/api/colony/policies")).node;
  assert.equal(await listed.locator(".colony-publisher").innerText(), "By " + node);
  assert.match(await listed.locator(".colony-time").innerText(), /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
  assert.equal(await page.locator("#colony-refresh").innerText(), "Refresh");
  await screenshot(page, "2-builder-colony");

  // Deleted here, fetched back from the colony into the saved policies.
  await zelto.api("DELETE", "/api/policy/team-bot");
  await page.reload();
  await page.getByRole("tab", { name: "Policy Builder", exact: true }).click();
  await page.click("#colony-refresh");
  await listed.locator(".colony-fetch").click();
  await waitForText(page, "#colony-message", `Fetched “team-bot” (fingerprint ${fingerprint}) into your saved policies.`);
  await page.locator('#saved-policies .policy-item[data-name="team-bot"]').waitFor();

  // A different local policy of that name: the page asks, and keeps it when told no.
  await zelto.api("POST", "/api/policy/save", { name: "team-bot", rules: rules("other.example"), overwrite: true });
  const before = (await zelto.api("GET", "/api/policy/team-bot/details")).yaml;
  await listed.locator(".colony-fetch").click();
  await waitForText(page, "#colony-message", "Not fetched: your “team-bot” was kept as it was.");
  assert.equal((await zelto.api("GET", "/api/policy/team-bot/details")).yaml, before);
  await listed.locator(".colony-fetch").click();
  await waitForText(page, "#colony-message", /^Fetched “team-bot”/);
  await waitFor(async () => /example\.com/.test((await zelto.api("GET", "/api/policy/team-bot/details")).yaml) &&
    !/other\.example/.test((await zelto.api("GET", "/api/policy/team-bot/details")).yaml), "the colony's rules saved");
  assert.equal(dialogs.length, 2);
  assert.match(dialogs[0], /A different policy named “team-bot” is saved here/);
  // The browser logs each refused request; those are the 503 before joining and the two 409s.
  assert.deepEqual(errors.map((e) => (/status of (\d+)/.exec(e) || [e])[1] || e), ["503", "409", "409"]);
});
