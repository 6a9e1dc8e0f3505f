// Zelto Duvero console page. Everything goes through the console's JSON API with the
// session token; every text that came from the server is inserted as text, never as markup.
(function () {
  "use strict";

  const MAX_FILE_BYTES = 50 * 1024 * 1024;
  const POLL_MS = 1000;
  const MAX_SHOWN_LINES = 5000;
  const FORUM_NEW_TOPIC_URL = "https://forum.zelto.example/new-topic";
  const ONBOARDED_KEY = "zelto_onboarded";
  const WATCH_MS = 5000;
  const MAX_EXIT_POLLS = 10;
  const FINAL_RUN_STATES = ["completed", "killed", "blocked", "error"];
  const LIVE_RUN_STATES = ["running", "frozen"];

  const state = {
    token: "",
    savedPolicies: [],
    currentRules: [],
    openDetails: -1,
    pollTimer: null,
    runGeneration: 0,
    following: false,
    reattached: false,
    lastEventsSnapshot: null,
    linesShown: 0,
    exitPolls: 0,
    watchTimer: null,
    connection: "ok",
    pending: 0,
    colonyShown: false,
  };

  // ---- small helpers -------------------------------------------------------

  const $ = (id) => document.getElementById(id);

  // Builds an element; string children become text nodes, so server texts are always escaped.
  function h(tag, props, ...children) {
    const node = document.createElement(tag);
    if (props) {
      for (const [key, value] of Object.entries(props)) {
        if (value === undefined || value === null || value === false) continue;
        if (key === "class") node.className = value;
        else if (key === "text") node.textContent = value;
        else if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
        else node.setAttribute(key, value === true ? "" : String(value));
      }
    }
    for (const child of children.flat()) {
      if (child === null || child === undefined || child === false) continue;
      node.appendChild(typeof child === "string" || typeof child === "number"
        ? document.createTextNode(String(child)) : child);
    }
    return node;
  }

  function clear(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
    return node;
  }

  function showMessage(node, text, kind) {
    node.textContent = text || "";
    node.className = "message" + (kind ? " " + kind : "");
  }

  const pad2 = (n) => String(n).padStart(2, "0");

  function localTime(seconds) {
    const d = new Date(Number(seconds) * 1000);
    if (Number.isNaN(d.getTime())) return "-";
    return d.getFullYear() + "-" + pad2(d.getMonth() + 1) + "-" + pad2(d.getDate()) + " " +
      pad2(d.getHours()) + ":" + pad2(d.getMinutes()) + ":" + pad2(d.getSeconds());
  }

  function asList(value) {
    return Array.isArray(value) ? value : [];
  }

  function errorText(err) {
    return err && err.message !== undefined ? err.message : String(err);
  }

  // ---- API -----------------------------------------------------------------

  function readToken() {
    const meta = document.querySelector('meta[name="session-token"]');
    if (meta) return meta.getAttribute("content") || "";
    const fromQuery = new URLSearchParams(window.location.search).get("token");
    return fromQuery || "";
  }

  // A reply that is not 2xx becomes an error carrying the raw reply text, so the user sees
  // the server's own error object.
  async function api(method, path, body, options) {
    const quiet = options && options.quiet;
    const init = { method, headers: { "X-Session-Token": state.token } };
    if (body instanceof FormData) {
      init.body = body;
    } else if (body !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    if (!quiet) setBusy(1);
    try {
      let reply;
      let text;
      try {
        reply = await fetch(path, init);
        text = await reply.text();
      } catch (_) {
        // The browser's own "Failed to fetch" says nothing to a user: say what happened.
        setConnection("stopped");
        throw new Error("The console is not running (start it with zelto dashboard, then reload this page)");
      }
      // A console started again has a new token: this page's token is refused from then on.
      setConnection(reply.status === 403 && state.token && text.includes("Invalid session token")
        ? "restarted" : "ok");
      if (!reply.ok) {
        const err = new Error(text);
        err.status = reply.status;
        throw err;
      }
      return text ? JSON.parse(text) : {};
    } finally {
      if (!quiet) setBusy(-1);
    }
  }

  function setBusy(delta) {
    state.pending = Math.max(0, state.pending + delta);
    $("spinner").hidden = state.pending === 0;
  }

  // ---- tabs ----------------------------------------------------------------

  const tabButtons = () => Array.from(document.querySelectorAll('[role="tab"]'));

  function selectTab(name, focus) {
    for (const button of tabButtons()) {
      const selected = button.dataset.tab === name;
      button.setAttribute("aria-selected", selected ? "true" : "false");
      button.tabIndex = selected ? 0 : -1;
      $(button.getAttribute("aria-controls")).hidden = !selected;
      if (selected && focus) button.focus();
    }
    if (name === "status") loadStatus();
    else if (name === "history") loadHistory();
    else if (name === "scan") refreshScanNotice();
    else if (name === "run") refreshRunTab();
  }

  function setUpTabs() {
    for (const button of tabButtons()) {
      button.addEventListener("click", () => selectTab(button.dataset.tab, false));
      // Arrow keys move between tabs, Home/End jump to the ends (the usual tab list keys).
      button.addEventListener("keydown", (event) => {
        const buttons = tabButtons();
        const index = buttons.indexOf(button);
        let next = -1;
        if (event.key === "ArrowRight") next = (index + 1) % buttons.length;
        else if (event.key === "ArrowLeft") next = (index - 1 + buttons.length) % buttons.length;
        else if (event.key === "Home") next = 0;
        else if (event.key === "End") next = buttons.length - 1;
        if (next >= 0) {
          event.preventDefault();
          selectTab(buttons[next].dataset.tab, true);
        }
      });
    }
  }

  // ---- verdict and status colours -----------------------------------------

  function verdictOf(level) {
    if (level === "CLEAN") return { text: "SAFE", colour: "green" };
    if (level === "SUSPICIOUS") return { text: "SUSPICIOUS", colour: "yellow" };
    if (level === "MALICIOUS" || level === "BLOCKED") return { text: "DANGEROUS", colour: "red" };
    return { text: String(level), colour: "red" };
  }

  const NOT_IN_POLICIES = { text: "NOT IN YOUR POLICIES", colour: "amber" };

  function confidenceOf(score) {
    if (score >= 70) return { colour: "green", text: "Strong \u2014 well-defined boundaries" };
    if (score >= 40) return { colour: "yellow", text: "Moderate \u2014 consider adding more specifics" };
    return { colour: "red", text: "Weak \u2014 add websites, file types, or folder paths for better protection" };
  }

  const RUN_STATES = {
    running: { colour: "green", label: "Protected" },
    frozen: { colour: "yellow", label: "Frozen" },
    killed: { colour: "red", label: "Killed" },
    blocked: { colour: "red", label: "Blocked" },
    completed: { colour: "grey", label: "Completed" },
    error: { colour: "red", label: "Error" },
  };

  function actionColour(action) {
    if (action === "ALLOW") return "green";
    if (action === "DENY") return "red";
    return "yellow";
  }

  function allPolicyDomains() {
    const domains = [];
    for (const policy of state.savedPolicies) {
      for (const domain of asList(policy.domains)) domains.push(String(domain));
    }
    return domains;
  }

  // ---- How It Works --------------------------------------------------------
  // Static; nothing to load.

  // ---- Policy Builder ------------------------------------------------------

  const TEMPLATES = [
    {
      icon: "\u2709", title: "Email Assistant",
      desc: "Sorts and drafts email replies in your web mail.",
      text: "My bot reads and drafts replies in my mailbox on mail.google.com and outlook.live.com, " +
        "and may save txt files to ~/Documents/drafts, but it must never send email on its own, " +
        "never open attachments and never visit other websites.",
    },
    {
      icon: "\u2641", title: "Web Researcher",
      desc: "Collects articles and notes on a topic.",
      text: "My bot researches topics on wikipedia.org and arxiv.org and saves markdown files to ~/Research, " +
        "and it should only read pages, never log in or submit forms, and block all other websites.",
    },
    {
      icon: "\u263A", title: "Social Media Manager",
      desc: "Schedules posts and reads replies.",
      text: "My bot schedules posts and reads replies on twitter.com and linkedin.com, and may read .png " +
        "and .jpg images from ~/Pictures/posts, but it must never delete posts, never send direct messages " +
        "and never visit other websites.",
    },
    {
      icon: "\u2740", title: "Photo Organizer",
      desc: "Renames and sorts your photos into folders.",
      text: "My bot organises my photos: it reads .jpg and .png files in ~/Pictures and writes them into " +
        "dated folders in ~/Pictures/sorted, but it must never upload anything, never delete files and " +
        "never connect to the internet.",
    },
    {
      icon: "\u2615", title: "Recipe Collector",
      desc: "Saves recipes from cooking sites.",
      text: "My bot collects dinner ideas from allrecipes.com and bbcgoodfood.com and saves them as pdf files " +
        "and text files in ~/Recipes, and it must only read recipe pages and never create accounts.",
    },
    {
      icon: "\u2692", title: "Job Hunt Helper",
      desc: "Finds job offers and tracks applications.",
      text: "My bot searches job offers on linkedin.com and indeed.com and keeps a list of openings as csv " +
        "files in ~/Documents/jobs, but it must never apply to a job, never message recruiters and " +
        "never visit other websites.",
    },
    {
      icon: "\u270E", title: "Meeting Notes Organizer",
      desc: "Turns meeting recordings into tidy notes.",
      text: "My bot reads meeting transcripts in ~/Meetings and writes summaries with action items as " +
        "markdown files to ~/Meetings/notes, but it must not connect to any website and must never " +
        "delete the original transcripts.",
    },
  ];

  function renderTemplates() {
    const grid = clear($("template-grid"));
    for (const template of TEMPLATES) {
      grid.appendChild(h("button", {
        type: "button",
        class: "template-card",
        "data-template": template.title,
        onclick: () => {
          const area = $("policy-description");
          area.value = template.text;
          area.focus();
        },
      },
      h("span", { class: "template-icon", "aria-hidden": "true" }, template.icon),
      h("span", { class: "template-title" }, template.title),
      h("span", { class: "template-desc" }, template.desc)));
    }
  }

  function showWelcome() {
    let onboarded = null;
    try {
      onboarded = window.localStorage.getItem(ONBOARDED_KEY);
    } catch (_) {
      onboarded = null;
    }
    $("welcome-banner").hidden = onboarded !== null;
  }

  async function generatePolicy() {
    const message = $("builder-message");
    const description = $("policy-description").value.trim();
    if (!description) {
      showMessage(message, "Describe what your bot should do first.", "error");
      return;
    }
    showMessage(message, "");
    try {
      const result = await api("POST", "/api/policy/generate", { description });
      renderGenerated(result);
    } catch (err) {
      showMessage(message, "Error: " + errorText(err), "error");
    }
  }

  function renderGenerated(result) {
    $("generated").hidden = false;
    const warning = $("generated-warning");
    warning.textContent = result.warning ? String(result.warning) : "";
    warning.hidden = !result.warning;
    const summary = $("generated-summary");
    summary.textContent = result.summary ? String(result.summary) : "";
    summary.hidden = !result.summary;

    const score = Math.max(0, Math.min(100, Number(result.confidence) || 0));
    const level = confidenceOf(score);
    const bar = $("confidence-bar");
    bar.style.width = score + "%";
    bar.className = "confidence-bar " + level.colour;
    $("confidence-value").textContent = score + "%";
    const text = $("confidence-text");
    text.textContent = level.text;
    text.className = "confidence-text " + level.colour;

    $("policy-name").value = result.suggested_name ? String(result.suggested_name) : "";
    state.currentRules = asList(result.rules).map((rule) => Object.assign({}, rule, {
      enabled: rule.enabled !== false,
    }));
    renderRules();
  }

  function renderRules() {
    const list = clear($("rule-list"));
    state.currentRules.forEach((rule, index) => {
      const action = String(rule.action);
      const kind = action === "ALLOW" ? "allow" : action === "DENY" ? "deny" : "other";
      const icon = kind === "allow" ? "\u2713" : kind === "deny" ? "\u2717" : "\u26A0";
      const toggle = h("input", {
        type: "checkbox",
        role: "switch",
        "aria-label": "Use rule: " + String(rule.text),
        checked: rule.enabled,
      });
      toggle.checked = rule.enabled;
      const item = h("li", { class: rule.enabled ? "" : "off", "data-action": action },
        h("span", { class: "rule-icon " + kind, title: action, "aria-label": action }, icon),
        h("span", { class: "rule-text" }, String(rule.text)),
        h("label", { class: "switch" }, toggle, h("span", { class: "slider" })));
      toggle.addEventListener("change", () => {
        state.currentRules[index].enabled = toggle.checked;
        item.className = toggle.checked ? "" : "off";
      });
      list.appendChild(item);
    });
  }

  async function savePolicy() {
    const message = $("builder-message");
    const name = $("policy-name").value.trim();
    if (!name) {
      showMessage(message, "Enter a policy name.", "error");
      return;
    }
    const rules = state.currentRules.filter((rule) => rule.enabled);
    if (rules.length === 0) {
      showMessage(message, "Enable at least one rule.", "error");
      return;
    }
    const description = $("policy-description").value.trim();
    // Saving over a policy replaces it: the author is asked first.
    const confirmOverwrite = () => window.confirm("A policy named \u201C" + name + "\u201D already exists.\n" +
      "Replace it with these " + rules.length + " rule" + (rules.length === 1 ? "" : "s") + "?");
    const exists = state.savedPolicies.some((policy) => String(policy.name) === name);
    if (exists && !confirmOverwrite()) {
      showMessage(message, "Not saved: \u201C" + name + "\u201D was kept as it was.");
      return;
    }
    const body = { name, rules, description, overwrite: exists };
    try {
      try {
        await api("POST", "/api/policy/save", body);
      } catch (err) {
        // Saved elsewhere since this page loaded the list: the console asks to confirm.
        if (err.status !== 409 || body.overwrite) throw err;
        if (!confirmOverwrite()) {
          showMessage(message, "Not saved: \u201C" + name + "\u201D was kept as it was.");
          return;
        }
        body.overwrite = true;
        await api("POST", "/api/policy/save", body);
      }
    } catch (err) {
      showMessage(message, "Error: " + errorText(err), "error");
      return;
    }
    $("policy-description").value = "";
    $("policy-name").value = "";
    state.currentRules = [];
    clear($("rule-list"));
    $("generated").hidden = true;
    showMessage(message, "Policy \u201C" + name + "\u201D saved.", "ok");
    try {
      window.localStorage.setItem(ONBOARDED_KEY, "1");
    } catch (_) {
      // storage may be unavailable (private mode); the banner then just stays dismissable
    }
    $("welcome-banner").hidden = true;
    await loadPolicies();
  }

  async function loadPolicies() {
    try {
      const reply = await api("GET", "/api/policies");
      state.savedPolicies = asList(reply.policies);
    } catch (err) {
      console.error("Could not load policies:", errorText(err));
      state.savedPolicies = [];
    }
    state.openDetails = -1;
    renderPolicies();
    refreshScanNotice();
    refreshPolicySelector();
  }

  function renderPolicies() {
    const container = clear($("saved-policies"));
    if (state.savedPolicies.length === 0) {
      container.appendChild(h("p", { class: "empty" }, "No saved policies yet. Generate one above."));
      return;
    }
    state.savedPolicies.forEach((policy, index) => {
      const name = String(policy.name);
      const domains = asList(policy.domains).map(String);
      const detailsId = "policy-details-" + index;
      const details = h("div", { class: "policy-details", id: detailsId, hidden: true });
      const toggle = h("button", {
        type: "button",
        class: "policy-toggle",
        "aria-expanded": "false",
        "aria-controls": detailsId,
        onclick: () => toggleDetails(index),
      },
      h("span", { class: "policy-name" }, name),
      h("span", { class: "policy-meta policy-rules" }, String(policy.rule_count) + " rules"),
      domains.length ? h("span", { class: "policy-meta policy-domains" }, domains.join(", ")) : null,
      h("span", { class: "policy-meta" }, "Created " + (policy.created ? String(policy.created) : "unknown")));
      const remove = h("button", {
        type: "button",
        class: "btn-ghost policy-delete",
        "aria-label": "Delete policy " + name,
        onclick: () => deletePolicy(name),
      }, "Delete");
      container.appendChild(h("div", { class: "policy-item", "data-name": name },
        h("div", { class: "policy-row" }, toggle, remove), details));
    });
  }

  async function toggleDetails(index) {
    const items = document.querySelectorAll("#saved-policies .policy-item");
    const wasOpen = state.openDetails === index;
    items.forEach((item) => {
      item.querySelector(".policy-details").hidden = true;
      item.querySelector(".policy-toggle").setAttribute("aria-expanded", "false");
    });
    state.openDetails = -1;
    if (wasOpen) return;
    const item = items[index];
    const panel = clear(item.querySelector(".policy-details"));
    state.openDetails = index;
    panel.hidden = false;
    item.querySelector(".policy-toggle").setAttribute("aria-expanded", "true");
    panel.appendChild(h("p", { class: "muted" }, "Loading\u2026"));
    const name = String(state.savedPolicies[index].name);
    try {
      const details = await api("GET", "/api/policy/" + encodeURIComponent(name) + "/details");
      if (state.openDetails === index) renderDetails(clear(panel), details);
    } catch (err) {
      if (state.openDetails === index) {
        clear(panel).appendChild(h("p", { class: "error" }, "Error: " + errorText(err)));
      }
    }
  }

  function renderDetails(panel, details) {
    const yaml = h("pre", { class: "yaml", hidden: true }, String(details.yaml ?? ""));
    const viewYaml = h("button", {
      type: "button",
      class: "btn-secondary",
      "aria-expanded": "false",
      onclick: () => {
        yaml.hidden = !yaml.hidden;
        viewYaml.setAttribute("aria-expanded", yaml.hidden ? "false" : "true");
      },
    }, "View YAML");
    const edit = h("button", {
      type: "button",
      class: "btn-secondary",
      onclick: () => editPolicy(details),
    }, "Edit");
    panel.appendChild(h("p", { class: "details-description" }, String(details.description ?? "")));
    panel.appendChild(h("ul", { class: "details-rules" }, asList(details.rules).map((rule) =>
      h("li", null,
        h("span", { class: "action-label " + actionColour(String(rule.action)) }, String(rule.action)),
        String(rule.text ?? "")))));
    const publishMessage = h("p", { class: "message", role: "status" });
    const publish = h("button", {
      type: "button",
      class: "btn-secondary policy-publish",
      onclick: () => publishPolicy(String(details.name ?? ""), publish, publishMessage),
    }, "Publish to colony");
    panel.appendChild(h("p", { class: "muted" }, "Created " + String(details.created ?? "unknown")));
    panel.appendChild(h("div", { class: "row" }, edit, viewYaml, publish));
    panel.appendChild(publishMessage);
    panel.appendChild(yaml);
  }

  const ruleKey = (rule) => [rule.action, rule.category, rule.pattern].map((v) => String(v ?? "")).join("\u0000");

  // Opens a saved policy for editing as it was saved: its name, its description, the rules
  // proposed for that description with the ones the author had switched off still off, and
  // any saved rule the proposal no longer makes.
  async function editPolicy(details) {
    const message = $("builder-message");
    const name = String(details.name ?? "");
    const description = String(details.description ?? "");
    const saved = asList(details.rules);
    $("policy-description").value = description;
    $("policy-name").value = name;
    let proposal = { rules: [], warning: null, summary: null, confidence: 0 };
    if (description.trim()) {
      try {
        proposal = await api("POST", "/api/policy/generate", { description });
      } catch (err) {
        showMessage(message, "Error: " + errorText(err), "error");
        return;
      }
    }
    const savedKeys = new Set(saved.map(ruleKey));
    const proposedKeys = new Set(asList(proposal.rules).map(ruleKey));
    const rules = asList(proposal.rules).map((rule) => Object.assign({}, rule, { enabled: savedKeys.has(ruleKey(rule)) }))
      .concat(saved.filter((rule) => !proposedKeys.has(ruleKey(rule))).map((rule) => Object.assign({}, rule, { enabled: true })));
    renderGenerated(Object.assign({}, proposal, { rules, suggested_name: name }));
    showMessage(message, "Editing \u201C" + name + "\u201D: switched-off rules stay off. Saving replaces the saved policy.", "ok");
    $("policy-description").focus();
    $("policy-description").scrollIntoView({ block: "center" });
  }

  async function deletePolicy(name) {
    if (!window.confirm("Delete policy \"" + name + "\"?")) return;
    try {
      await api("DELETE", "/api/policy/" + encodeURIComponent(name));
    } catch (err) {
      showMessage($("builder-message"), "Error: " + errorText(err), "error");
    }
    await loadPolicies();
  }

  // ---- Colony policies -------------------------------------------------------

  // Sends a saved policy to the colony, signed, with the fingerprint of its rules.
  async function publishPolicy(name, button, message) {
    button.disabled = true;
    showMessage(message, "Publishing\u2026");
    try {
      const reply = await api("POST", "/api/colony/policy/publish", { name });
      showMessage(message, "Published to the colony as \u201C" + String(reply.published) +
        "\u201D (fingerprint " + String(reply.fingerprint) + ").", "ok");
      if (state.colonyShown) await loadColonyPolicies();
    } catch (err) {
      showMessage(message, "Error: " + errorText(err), "error");
    } finally {
      button.disabled = false;
    }
  }

  // Asked for with a click, not on every page load: the servers may be far away or down.
  async function loadColonyPolicies() {
    const button = $("colony-refresh");
    const message = $("colony-message");
    button.disabled = true;
    showMessage(message, "Asking the colony\u2026");
    try {
      const reply = await api("GET", "/api/colony/policies");
      state.colonyShown = true;
      button.textContent = "Refresh";
      renderColonyPolicies(asList(reply.policies));
      showMessage(message, "");
    } catch (err) {
      clear($("colony-policies"));
      showMessage(message, "Error: " + errorText(err), "error");
    } finally {
      button.disabled = false;
    }
  }

  function renderColonyPolicies(policies) {
    const container = clear($("colony-policies"));
    if (policies.length === 0) {
      container.appendChild(h("p", { class: "empty" }, "The colony has no policies yet. Publish one of yours from its details."));
      return;
    }
    for (const policy of policies) {
      const name = String(policy.name);
      const refused = policy.refused !== undefined ? String(policy.refused) : null;
      const fingerprint = String(policy.fingerprint ?? "");
      const info = h("div", { class: "colony-info" },
        h("span", { class: "policy-name" }, name),
        refused === null ? [
          h("span", { class: "policy-meta colony-fingerprint", title: fingerprint }, "Fingerprint " + fingerprint),
          h("span", { class: "policy-meta colony-publisher" }, "By " + String(policy.published_by ?? "")),
          h("span", { class: "policy-meta colony-time" }, localTime(policy.published_at)),
        ] : h("span", { class: "error" }, "Refused: " + refused));
      const fetchButton = h("button", {
        type: "button",
        class: "btn-secondary colony-fetch",
        "aria-label": "Fetch policy " + name,
        disabled: refused !== null,
      }, "Fetch");
      fetchButton.addEventListener("click", () => fetchColonyPolicy(name, fetchButton));
      container.appendChild(h("div", { class: "policy-item colony-policy", "data-name": name },
        h("div", { class: "policy-row" }, info, fetchButton)));
    }
  }

  // Saves a colony policy here. A different local policy of that name is replaced only after
  // the author says so, as when saving over one.
  async function fetchColonyPolicy(name, button) {
    const message = $("colony-message");
    button.disabled = true;
    try {
      let reply;
      try {
        reply = await api("POST", "/api/colony/policy/fetch", { name });
      } catch (err) {
        if (err.status !== 409) throw err;
        if (!window.confirm("A different policy named \u201C" + name + "\u201D is saved here.\n" +
          "Replace it with the colony's?")) {
          showMessage(message, "Not fetched: your \u201C" + name + "\u201D was kept as it was.");
          return;
        }
        reply = await api("POST", "/api/colony/policy/fetch", { name, overwrite: true });
      }
      showMessage(message, reply.unchanged
        ? "\u201C" + String(reply.name) + "\u201D is already the colony's."
        : "Fetched \u201C" + String(reply.name) + "\u201D (fingerprint " + String(reply.fingerprint) + ") into your saved policies.", "ok");
      await loadPolicies();
    } catch (err) {
      showMessage(message, "Error: " + errorText(err), "error");
    } finally {
      button.disabled = false;
    }
  }

  // ---- Run -----------------------------------------------------------------

  async function refreshRunTab() {
    refreshPolicySelector();
    try {
      const status = await api("GET", "/api/status");
      showVersion(status.version);
      showSandbox(status.sandbox);
    } catch (err) {
      $("sandbox-notice").hidden = true;
    }
  }

  // Says what encloses a run, or why nothing can and what would allow it.
  function showSandbox(sandbox) {
    const notice = $("sandbox-notice");
    if (!sandbox) {
      notice.hidden = true;
      return;
    }
    notice.textContent = sandbox.available
      ? "Every run is enclosed: the bot's processes reach the network only through Zelto Duvero's proxy and resolver, which check each connection and name lookup against the policy."
      : "Runs cannot be enclosed on this system: " + sandbox.reason +
        (sandbox.remedy ? ". To allow it: " + sandbox.remedy : "") +
        ". With the sandbox off only the addresses the bot prints are checked; nothing is enforced.";
    notice.hidden = false;
  }

  function refreshPolicySelector() {
    const select = $("run-policy");
    const previous = select.value;
    clear(select);
    select.appendChild(h("option", { value: "" }, "No policy (basic monitoring only)"));
    for (const policy of state.savedPolicies) {
      const name = String(policy.name);
      select.appendChild(h("option", { value: name }, name + " (" + String(policy.rule_count) + " rules)"));
    }
    select.value = previous;
    if (select.value !== previous) select.value = "";
  }

  const isLive = (snapshot) => Boolean(snapshot) && LIVE_RUN_STATES.includes(snapshot.status);

  function stopPolling() {
    if (state.pollTimer !== null) {
      clearTimeout(state.pollTimer);
      state.pollTimer = null;
    }
    state.following = false;
    $("run-monitor").dataset.polling = "false";
  }

  // The console's current run, or null when it has none or cannot be asked.
  async function currentRun() {
    try {
      const snapshot = await api("GET", "/api/run/status", undefined, { quiet: true });
      return snapshot.active ? snapshot : null;
    } catch (_) {
      return null;
    }
  }

  // Starting a run kills the one still going, so the operator is asked first.
  function confirmReplace(snapshot) {
    const what = snapshot && snapshot.command ? "\u201C" + String(snapshot.command) + "\u201D" : "another bot";
    return window.confirm("A bot is still " + (snapshot && snapshot.status === "frozen" ? "frozen" : "running") +
      ": " + what + ".\nStarting a new run will kill it. Kill it and start the new run?");
  }

  async function startRun() {
    const message = $("run-message");
    const command = $("run-command").value.trim();
    if (!command) {
      showMessage(message, "Enter a bot command to run.", "error");
      return;
    }
    showMessage(message, "");
    const policy = $("run-policy").value;
    const onViolation = $("run-on-violation").value;
    let replace = false;
    const current = await currentRun();
    if (isLive(current)) {
      if (!confirmReplace(current)) {
        showMessage(message, "Not started: the running bot was left alone.");
        return;
      }
      replace = true;
    }
    const body = { command, policy, replace };
    if (onViolation) body.on_violation = onViolation;
    if (!$("run-sandbox").checked) body.sandbox = false;
    try {
      try {
        await api("POST", "/api/run/start", body);
      } catch (err) {
        // A run started elsewhere in between: the console asks before replacing that one too.
        if (err.status !== 409 || replace) throw err;
        const other = await currentRun();
        if (!confirmReplace(other)) {
          showMessage(message, "Not started: the running bot was left alone.");
          if (other) followRun(other, true);
          return;
        }
        body.replace = true;
        await api("POST", "/api/run/start", body);
      }
    } catch (err) {
      showMessage(message, "Error: " + errorText(err), "error");
      return;
    }
    stopPolling();
    const generation = ++state.runGeneration;
    resetMonitor(false);
    state.following = true;
    $("run-monitor").dataset.polling = "true";
    pollRun(generation);
  }

  function resetMonitor(reattached) {
    $("run-monitor").hidden = false;
    $("run-summary").hidden = true;
    for (const id of ["summary-duration", "summary-violations", "summary-result", "summary-exit"]) {
      $(id).textContent = "";
      $(id).className = "";
    }
    $("violation-area").hidden = true;
    $("violation-actions").hidden = false;
    $("run-controls").hidden = true;
    clear($("run-output"));
    clear($("run-event-table").tBodies[0]);
    $("run-events").hidden = true;
    state.lastEventsSnapshot = null;
    state.linesShown = 0;
    state.exitPolls = 0;
    state.reattached = reattached;
  }

  // Shows a run this page did not start (it was started before a reload, or from another
  // page) and follows it like one it started.
  function followRun(snapshot, reattached) {
    stopPolling();
    const generation = ++state.runGeneration;
    resetMonitor(reattached);
    if (isLive(snapshot)) {
      state.following = true;
      $("run-monitor").dataset.polling = "true";
    }
    takeSnapshot(snapshot, generation);
  }

  // Polls are chained (the next one is scheduled when this one ends), so two polls never
  // overlap and a reply of an earlier run never touches the monitor of a newer one.
  async function pollRun(generation) {
    state.pollTimer = null;
    let snapshot;
    try {
      snapshot = await api("GET", "/api/run/status", undefined, { quiet: true });
    } catch (err) {
      console.warn("Run status poll failed:", errorText(err));
      if (generation === state.runGeneration) scheduleNextPoll(generation);
      return;
    }
    if (generation !== state.runGeneration) return;
    if (!snapshot.active) {
      stopPolling();
      return;
    }
    takeSnapshot(snapshot, generation);
  }

  function takeSnapshot(snapshot, generation) {
    renderRunSnapshot(snapshot);
    if (FINAL_RUN_STATES.includes(snapshot.status)) {
      showRunSummary(snapshot);
      // A kill is recorded at once, the exit status once the processes are gone: a few more
      // polls bring the status into the summary.
      const exitDue = snapshot.status === "killed" && !Number.isInteger(snapshot.exit_code);
      if (exitDue && state.exitPolls < MAX_EXIT_POLLS) {
        state.exitPolls += 1;
        scheduleNextPoll(generation);
      } else {
        stopPolling();
      }
      return;
    }
    scheduleNextPoll(generation);
  }

  function scheduleNextPoll(generation) {
    if (generation !== state.runGeneration) return;
    state.pollTimer = setTimeout(() => pollRun(generation), POLL_MS);
  }

  // How the run looks: a violation that waits for an answer outranks running and frozen.
  function runLook(snapshot) {
    const waiting = isLive(snapshot) && Number(snapshot.unresolved_violations) > 0;
    if (waiting) return { colour: "amber", label: "Waiting for you" };
    return RUN_STATES[snapshot.status] || { colour: "grey", label: String(snapshot.status) };
  }

  function renderRunSnapshot(snapshot) {
    const elapsed = Math.max(0, Math.floor(Number(snapshot.elapsed) || 0));
    $("run-elapsed").textContent = pad2(Math.floor(elapsed / 60)) + ":" + pad2(elapsed % 60);
    const look = runLook(snapshot);
    $("run-dot").className = "dot " + look.colour;
    $("run-status-label").textContent = look.label;
    const policy = snapshot.policy ? "policy " + String(snapshot.policy) : "no policy";
    $("run-what").textContent = String(snapshot.command ?? "") + " \u00B7 " + policy;
    const live = isLive(snapshot);
    $("run-controls").hidden = !live;
    $("run-freeze").hidden = snapshot.status !== "running";
    $("run-resume").hidden = snapshot.status !== "frozen";
    const tabDot = $("run-tab-dot");
    tabDot.hidden = !live;
    tabDot.className = "dot tab-dot " + look.colour;
    appendOutput(asList(snapshot.output), snapshot.output_total, asList(snapshot.output_shield));
    updateViolations(snapshot);
    updateEvents(snapshot);
  }

  // The connections and lookups the run's proxy judged and the agent's judged calls, newest
  // first, with their totals; the category chosen above the table narrows the rows.
  function updateEvents(snapshot) {
    if (snapshot) state.lastEventsSnapshot = snapshot;
    snapshot = state.lastEventsSnapshot;
    if (!snapshot) return;
    const events = asList(snapshot.events);
    const totals = snapshot.event_totals;
    $("run-events").hidden = events.length === 0;
    if (events.length === 0) return;
    const category = $("run-event-category").value;
    const bytes = (n) => (Number.isFinite(Number(n)) ? String(Number(n)) : "-");
    const body = clear($("run-event-table").tBodies[0]);
    for (const e of events.slice().reverse()) {
      if (category && String(e.category ?? "") !== category) continue;
      const refused = /refused|cut|denied/.test(String(e.state ?? ""));
      body.appendChild(h("tr", { class: refused ? "refused" : "" },
        h("td", {}, (Number(e.time) || 0).toFixed(1) + " s"),
        h("td", {}, String(e.kind ?? "")),
        h("td", { class: "target" }, String(e.target ?? "")),
        h("td", {}, String(e.verdict ?? "")),
        h("td", {}, String(e.rule ?? "")),
        h("td", {}, String(e.state ?? "")),
        h("td", {}, bytes(e.sent)),
        h("td", {}, bytes(e.received))));
    }
    $("run-event-totals").textContent = totals
      ? totals.judged + " judged, " + totals.allowed + " allowed, " + totals.refused + " refused, " +
        totals.lookups + " lookups; " + totals.sent + " bytes sent, " + totals.received + " received; " +
        (totals.calls ?? 0) + " program, file and privilege calls (" + (totals.calls_refused ?? 0) +
        " refused)"
      : "";
  }

  // The snapshot carries only the newest lines; "output_total" counts every line produced, so
  // the page knows how many of them are new even after the hundredth line. Which lines are
  // the shield's own comes from "output_shield", never from their text: an agent can print
  // anything.
  function appendOutput(lines, outputTotal, shieldFlags) {
    const total = Number.isInteger(outputTotal) ? outputTotal : lines.length;
    const fresh = total - state.linesShown;
    if (fresh <= 0) return;
    const box = $("run-output");
    const fragment = document.createDocumentFragment();
    const skipped = fresh - lines.length;
    if (skipped > 0) {
      const plural = skipped === 1 ? "" : "s";
      fragment.appendChild(h("span", { class: "line gap" }, state.linesShown === 0 && state.reattached
        ? "[" + skipped + " earlier line" + plural + " not shown]"
        : "[" + skipped + " line" + plural + " not shown: output was faster than the display]"));
    }
    const first = Math.max(0, lines.length - fresh);
    for (let i = first; i < lines.length; i++) {
      const line = String(lines[i]);
      const ours = shieldFlags[i] === true;
      let cls = ours ? "line zelto" : "line agent";
      if (ours && line.includes("VIOLATION")) cls += " violation-line";
      fragment.appendChild(h("span", { class: cls }, line));
    }
    box.appendChild(fragment);
    // A bot printing without end must not grow the page without end: keep the newest lines.
    while (box.childElementCount > MAX_SHOWN_LINES) box.removeChild(box.firstElementChild);
    state.linesShown = total;
    box.scrollTop = box.scrollHeight;
  }

  // The host named by a policy violation's description ("...access: HOST"), if any.
  function violationHost(description) {
    const match = /access:\s*(\S+)/.exec(String(description ?? ""));
    return match ? match[1] : "";
  }

  // The newest connection or call held for the operator's answer, if any.
  function heldEvent(snapshot) {
    const held = asList(snapshot.events).filter((e) => e && e.state === "waiting");
    return held.length > 0 ? held[held.length - 1] : null;
  }

  function heldHint(held, hasPolicy) {
    if (!held.host) {
      const what = String(held.category ?? "call").replace("_", " ");
      return "The " + what + " " + String(held.target ?? "") + " waits for your answer: allow it once or deny it.";
    }
    return "The connection to " + String(held.host) + " waits for your answer: allow it once, allow " +
      String(held.host) + " for the rest of this run" + (hasPolicy ? ", save it to the policy" : "") +
      ", or deny it.";
  }

  // The card shows the newest violation still waiting for an answer, as long as one waits.
  // A connection or call held for the answer can also be let through once, saved to the
  // policy (a connection's host) or denied.
  function updateViolations(snapshot) {
    const unresolved = asList(snapshot.violations).filter((v) => v && !v.resolved);
    const area = $("violation-area");
    const held = isLive(snapshot) ? heldEvent(snapshot) : null;
    $("violation-once").hidden = !held;
    $("violation-deny").hidden = !held;
    $("violation-save").hidden = !(held && held.host && snapshot.policy);
    if (held && held.host) $("violation-save").textContent = "Allow " + String(held.host) + " and save it to the policy";
    if (unresolved.length === 0) {
      area.hidden = true;
      return;
    }
    const latest = unresolved[unresolved.length - 1];
    const repeats = Number.isInteger(latest.count) && latest.count > 1 ? " (" + latest.count + " times)" : "";
    $("violation-text").textContent = String(latest.description ?? "") + repeats;
    const host = violationHost(latest.description);
    $("violation-allow").textContent = host ? "Allow " + host + " for the rest of this run" : "Allow for the rest of this run";
    // A program start or file call (held or refused) has no host to allow for the rest of the
    // run: the bot is only resumed past it.
    $("violation-allow").hidden = held ? !held.host : !host;
    $("violation-hint").textContent = !isLive(snapshot) ? "The run has ended."
      : held ? heldHint(held, Boolean(snapshot.policy))
      : snapshot.status === "frozen"
        ? (host ? "The bot is frozen until you decide: allow the host, or kill the bot."
          : "The bot is frozen until you decide: resume or kill the bot.")
        : host ? "The bot keeps running: allow the host, or freeze or kill the bot."
          : "The bot keeps running: freeze or kill the bot.";
    $("violation-actions").hidden = !isLive(snapshot);
    area.hidden = false;
  }

  // An exit as the shell reports it: a run ended by signal N has the status 128 + N.
  function exitText(code) {
    if (code === null || code === undefined || !Number.isInteger(code)) return "-";
    if (code >= 0) return String(code);
    return String(128 - code) + ": killed by signal " + String(-code);
  }

  function showRunSummary(snapshot) {
    const seconds = Math.max(0, Math.floor(Number(snapshot.elapsed) || 0));
    $("summary-duration").textContent = seconds >= 60
      ? Math.floor(seconds / 60) + "m " + (seconds % 60) + "s" : seconds + "s";
    const total = Number(snapshot.total_violations) || 0;
    const violations = $("summary-violations");
    violations.textContent = String(total);
    violations.className = total > 0 ? "red" : "";
    const results = { completed: "Clean Exit", killed: "Killed", blocked: "Blocked" };
    const result = $("summary-result");
    result.textContent = results[snapshot.status] || "Error";
    result.className = snapshot.status === "completed" ? "green" : "red";
    $("summary-exit").textContent = exitText(snapshot.exit_code);
    $("run-summary").hidden = false;
  }

  const ACTION_VERBS = { freeze: "freeze", resume: "resume", kill: "kill", allow: "allow the host for" };
  const ANSWERS = ["allow_once", "allow_save", "deny"];

  async function runAction(action) {
    const buttons = ["run-freeze", "run-resume", "run-kill", "violation-allow", "violation-once",
      "violation-save", "violation-deny"].map($);
    for (const button of buttons) button.disabled = true;
    showMessage($("run-message"), "");
    try {
      const reply = await api("POST", "/api/run/action", { action });
      if (reply && reply.success === false) {
        showMessage($("run-message"), ANSWERS.includes(action)
          ? "Nothing is waiting for an answer any more."
          : "Could not " + ACTION_VERBS[action] + " the bot: it is no longer " +
            (action === "resume" ? "frozen" : "running") + ".", "error");
      }
    } catch (err) {
      showMessage($("run-message"), "Error: " + errorText(err), "error");
    } finally {
      for (const button of buttons) button.disabled = false;
    }
    // Show the effect now rather than at the next regular poll. A poll already in flight
    // schedules its own successor, so only a waiting timer is brought forward.
    if (state.pollTimer !== null) {
      clearTimeout(state.pollTimer);
      pollRun(state.runGeneration);
    }
  }

  // ---- connection to the console --------------------------------------------
  // Every few seconds the page asks the console for its run: a run started elsewhere is
  // followed, and a console that stopped or restarted is noticed even on an idle page.

  function watchConsole() {
    clearTimeout(state.watchTimer);
    state.watchTimer = setTimeout(async () => {
      if (!state.following) {
        try {
          const snapshot = await api("GET", "/api/run/status?watch=1", undefined, { quiet: true });
          if (snapshot.active && isLive(snapshot) && !state.following) followRun(snapshot, true);
        } catch (_) {
          // the banner already says what happened
        }
      }
      watchConsole();
    }, WATCH_MS);
  }

  function setConnection(next) {
    if (state.connection === next) return;
    state.connection = next;
    const banner = $("console-offline");
    if (next === "ok") {
      banner.hidden = true;
      return;
    }
    $("console-offline-title").textContent = next === "stopped"
      ? "The console has stopped." : "The console was restarted.";
    $("console-offline-text").textContent = next === "stopped"
      ? "This page cannot reach it at " + window.location.host + " any more. Start it again with " +
        "zelto dashboard, then reload this page."
      : "This page still holds the old session. Reload it to reconnect.";
    banner.hidden = false;
  }

  // ---- Scan ----------------------------------------------------------------

  function refreshScanNotice() {
    const notice = clear($("scan-policy-notice"));
    if (state.savedPolicies.length === 0) {
      notice.className = "notice warn";
      notice.appendChild(document.createTextNode(
        "No saved policy yet: create one in the Policy Builder so scanned URLs can be compared with what your bot may visit."));
      return;
    }
    const names = state.savedPolicies.map((p) => String(p.name));
    const count = allPolicyDomains().length;
    notice.className = "notice info";
    notice.appendChild(document.createTextNode("Active policies: " + names.join(", ") + " (" + count +
      " allowed domain" + (count === 1 ? "" : "s") + "). Scanned URLs are compared with your policies."));
  }

  // `outsideHost`: set when the URL's host is allowed by no saved policy. A clean scan is then
  // not "safe" for the user's bots, so the verdict says so in amber; a worse verdict stays.
  function renderScanResult(container, result, outsideHost) {
    clear(container);
    const outside = outsideHost !== undefined && outsideHost !== null;
    const verdict = outside && result.threat_level === "CLEAN" ? NOT_IN_POLICIES : verdictOf(result.threat_level);
    container.appendChild(h("div", { class: "verdict " + verdict.colour, "data-verdict": verdict.text }, verdict.text));
    if (outside) {
      container.appendChild(h("div", { class: "policy-note" },
        "Not in your policies: no saved policy allows " + (outsideHost || "this address") + "."));
    }
    const layers = asList(result.layers).map(String);
    if (layers.length) container.appendChild(h("div", { class: "layers" }, "Scanned by: " + layers.join(", ")));
    const threats = asList(result.threats).map(String);
    if (threats.length) {
      for (const threat of threats) container.appendChild(h("div", { class: "threat" }, threat));
    } else {
      container.appendChild(h("div", { class: "threat none" }, "No threats detected."));
    }
    const facts = [];
    const entropy = Number(result.entropy);
    if (entropy > 0) facts.push("Randomness: " + Math.round(entropy / 8 * 100) + "%");
    if (result.sha256) facts.push("SHA-256: " + String(result.sha256).slice(0, 16) + "...");
    if (result.file_size) facts.push("Size: " + (Number(result.file_size) / 1024).toFixed(1) + " KB");
    if (result.scan_time_ms !== undefined && result.scan_time_ms !== null) {
      facts.push("Scan time: " + Number(result.scan_time_ms).toFixed(1) + " ms");
    }
    if (facts.length) container.appendChild(h("div", { class: "facts" }, facts.join(" | ")));
    for (const warning of asList(result.warnings)) {
      container.appendChild(h("div", { class: "warning-box" }, String(warning)));
    }
  }

  function renderScanError(container, err) {
    clear(container).appendChild(h("div", { class: "error" }, "Error: " + errorText(err)));
  }

  async function scanUrl() {
    const url = $("scan-url").value.trim();
    const container = $("url-result");
    if (!url) return;
    try {
      // The console judges the host by the saved policies, as a supervised run would.
      const result = await api("POST", "/api/scan/url", { url });
      renderScanResult(container, result, result.in_policies === false ? String(result.host ?? "") : null);
    } catch (err) {
      renderScanError(container, err);
    }
    container.dataset.scanned = url;
  }

  async function scanCommand() {
    const cmd = $("scan-cmd").value.trim();
    const container = $("cmd-result");
    if (!cmd) return;
    try {
      renderScanResult(container, await api("POST", "/api/scan/cmd", { cmd }));
    } catch (err) {
      renderScanError(container, err);
    }
    container.dataset.scanned = cmd;
  }

  async function scanFile(file) {
    const container = $("file-result");
    if (!file) return;
    if (file.size > MAX_FILE_BYTES) {
      clear(container).appendChild(h("div", { class: "error" }, "File too large (max 50 MB)"));
      return;
    }
    const form = new FormData();
    form.append("file", file, file.name);
    try {
      renderScanResult(container, await api("POST", "/api/scan/file", form));
    } catch (err) {
      renderScanError(container, err);
    }
  }

  function setUpDropZone() {
    const zone = $("drop-zone");
    const input = $("scan-file");
    zone.addEventListener("click", () => input.click());
    zone.addEventListener("keydown", (event) => {
      if (event.key === "Enter" || event.key === " ") {
        event.preventDefault();
        input.click();
      }
    });
    input.addEventListener("change", () => {
      const file = input.files && input.files[0];
      input.value = "";
      scanFile(file);
    });
    zone.addEventListener("dragover", (event) => {
      event.preventDefault();
      zone.classList.add("dragover");
    });
    zone.addEventListener("dragleave", () => zone.classList.remove("dragover"));
    zone.addEventListener("drop", (event) => {
      event.preventDefault();
      zone.classList.remove("dragover");
      const files = event.dataTransfer && event.dataTransfer.files;
      if (files && files.length) scanFile(files[0]);
    });
  }

  // ---- Status --------------------------------------------------------------

  const STANDBY_LAYERS = [
    ["Threat Scanner", "Checks URLs, commands and files before your bot uses them."],
    ["Threat Database", "Remembers the signatures of known threats."],
    ["Policy Protection", "Holds your bot to the websites, files and folders you allowed."],
    ["Container Isolation", "Runs your bot in a container when Docker is installed."],
    ["Browser Protection", "Guards bots that drive a web browser."],
    ["Behavioral Monitor", "Watches what the running bot does."],
    ["Threat Response", "Freezes or kills a bot that breaks its policy."],
    ["Community Duvero", "Shares threats, policies and run records with the shields of your colony (zelto colony join)."],
  ];

  function showVersion(version) {
    if (version === undefined || version === null || version === "") return;
    const text = "v" + String(version);
    $("header-version").textContent = text;
    $("footer-version").textContent = "Zelto Duvero " + text;
  }

  function badgeColour(status) {
    if (status === "active") return "green";
    if (status === "limited") return "yellow";
    return "grey";
  }

  async function loadStatus() {
    const container = $("status-content");
    let status;
    try {
      status = await api("GET", "/api/status");
    } catch (err) {
      console.warn("Status unavailable:", errorText(err));
      renderStatusOffline(container);
      return;
    }
    showVersion(status.version);
    const overview = [
      ["Version", status.version !== undefined ? "v" + String(status.version) : "-"],
      ["Mode", String(status.mode || "balanced").toUpperCase()],
      ["Built with", status.python_version ? String(status.python_version) : "N/A"],
      ["Threat Database", Number(status.threat_signatures) ? "Active" : "Initializing"],
      ["Community Duvero", { active: "Active", connecting: "Connecting" }[status.vezivu_status] || "Standalone"],
    ];
    const table = h("table", { class: "status-table" },
      h("tbody", null, overview.map(([label, value]) => h("tr", null, h("th", { scope: "row" }, label), h("td", null, value)))));
    const layers = h("table", { class: "layers-table" },
      h("thead", null, h("tr", null, h("th", null, "Protection layer"), h("th", null, "State"))),
      h("tbody", null, asList(status.layers).map((layer) => h("tr", { "data-layer": String(layer.name) },
        h("td", null, String(layer.name),
          layer.help !== null && layer.help !== undefined ? h("span", { class: "layer-help" }, String(layer.help)) : null),
        h("td", null, h("span", { class: "badge " + badgeColour(layer.status) }, String(layer.status_text)))))));
    clear(container).append(table, h("h3", null, "Protection layers"), layers);
  }

  function renderStatusOffline(container) {
    clear(container).append(
      h("div", { class: "notice warn" },
        "The Zelto Duvero backend is not running. Start your bot inside the shield from a terminal:",
        h("pre", { class: "terminal" }, "zelto shield run python3 my_bot.py")),
      h("table", { class: "layers-table" }, h("tbody", null, STANDBY_LAYERS.map(([name, desc]) =>
        h("tr", null, h("td", null, name, h("span", { class: "layer-help" }, desc)),
          h("td", null, h("span", { class: "badge grey" }, "standby")))))));
  }

  // ---- History -------------------------------------------------------------

  const RUN_ENDINGS = {
    completed: { colour: "green", text: "Completed" },
    killed: { colour: "red", text: "Killed" },
    blocked: { colour: "red", text: "Blocked" },
    error: { colour: "red", text: "Error" },
  };

  // A cell with the name of its column, shown where a narrow screen makes each row a card.
  const cell = (label, props, ...children) => h("td", Object.assign({ "data-label": label }, props || {}), ...children);

  function historyTable(columns, rows) {
    return h("table", { class: "history-table cards-when-narrow" },
      h("thead", null, h("tr", null, columns.map((c) => h("th", { class: "nowrap" }, c)))),
      h("tbody", null, rows));
  }

  function shortened(text, max) {
    const chars = Array.from(String(text ?? ""));
    return chars.length > max ? chars.slice(0, max).join("") + "..." : chars.join("");
  }

  // How a run ended, or how it is doing when it is the console's current run ("status" is
  // there only for that one). A run without an end that is not current stopped unrecorded.
  function runEnding(run) {
    if (RUN_ENDINGS[run.ended]) return RUN_ENDINGS[run.ended];
    if (LIVE_RUN_STATES.includes(run.status)) {
      const look = runLook({ status: run.status, unresolved_violations: run.unresolved_violations });
      return { colour: look.colour, text: look.label === "Protected" ? "Running" : look.label };
    }
    if (RUN_ENDINGS[run.status]) return RUN_ENDINGS[run.status];
    return { colour: "grey", text: "Did not finish" };
  }

  function runRows(runs) {
    return runs.map((run) => {
      const ending = runEnding(run);
      const violations = Number(run.violations) || 0;
      const unresolved = Number(run.unresolved_violations) || 0;
      const command = String(run.command ?? "");
      return h("tr", { "data-run": String(run.id ?? "") },
        cell("Started", { class: "nowrap" }, localTime(run.start_time)),
        cell("Command", { class: "target", title: command }, shortened(command, 48)),
        cell("Policy", null, run.policy ? String(run.policy) : "none"),
        cell("Ended", null, h("span", { class: "badge " + ending.colour }, ending.text)),
        cell("Violations", { class: violations ? "red" : "" },
          String(violations) + (unresolved ? " (" + unresolved + " unanswered)" : "")),
        cell("Exit status", { class: "nowrap" }, run.exit_status === null || run.exit_status === undefined
          ? "-" : String(run.exit_status)));
    });
  }

  function scanRows(entries) {
    return entries.slice().reverse().map((entry) => {
      const target = String(entry.target ?? "");
      const verdict = entry.in_policies === false && entry.threat_level === "CLEAN"
        ? NOT_IN_POLICIES : verdictOf(entry.threat_level);
      const threats = asList(entry.threats).map(String);
      return h("tr", null,
        cell("Time", { class: "nowrap" }, localTime(entry.timestamp)),
        cell("Type", null, String(entry.type ?? "")),
        cell("Target", { class: "target", title: target }, shortened(target, 48)),
        cell("Verdict", null, h("span", { class: "badge " + verdict.colour }, verdict.text)),
        cell("Detections", { class: "detections" }, threats.length ? threats.join("; ") : "-"),
        cell("Scan Time", { class: "nowrap" }, Number(entry.scan_time_ms || 0).toFixed(1) + " ms"));
    });
  }

  // Runs (kept on disk by every supervised run, the terminal's too) and this session's scans,
  // each newest first.
  async function loadHistory() {
    const [runs, entries] = await Promise.all([
      api("GET", "/api/runs").then((r) => asList(r.runs)).catch((err) => {
        console.warn("Runs unavailable:", errorText(err));
        return [];
      }),
      api("GET", "/api/history").then((r) => asList(r.history)).catch((err) => {
        console.warn("History unavailable:", errorText(err));
        return [];
      }),
    ]);
    const runsBox = clear($("runs-content"));
    if (runs.length === 0) {
      runsBox.appendChild(h("p", { class: "empty muted" }, "No runs yet."));
    } else {
      runsBox.appendChild(historyTable(["Started", "Command", "Policy", "Ended", "Violations", "Exit status"],
        runRows(runs)));
    }
    const container = clear($("history-content"));
    if (entries.length === 0) {
      container.appendChild(h("p", { class: "empty muted" }, "No scan history yet."));
      return;
    }
    container.appendChild(historyTable(["Time", "Type", "Target", "Verdict", "Detections", "Scan Time"], scanRows(entries)));
  }

  async function clearHistory() {
    try {
      await api("POST", "/api/history/clear");
    } catch (err) {
      console.warn("Could not clear history:", errorText(err));
    }
    await loadHistory();
  }

  // ---- Feedback ------------------------------------------------------------

  function forumLink(category, suggestion) {
    const title = "[" + category + "] " + Array.from(suggestion).slice(0, 80).join("");
    const body = "**Category:** " + category + "\n\n" + suggestion + "\n\n---\n*Submitted via Zelto Duvero Dashboard*";
    return FORUM_NEW_TOPIC_URL + "?category=ideas&title=" + encodeURIComponent(title) +
      "&body=" + encodeURIComponent(body);
  }

  async function submitFeedback() {
    const message = $("feedback-message");
    const suggestion = $("feedback-text").value.trim();
    const category = $("feedback-category").value;
    if (!suggestion) {
      showMessage(message, "Please enter a suggestion.", "error");
      return;
    }
    try {
      await api("POST", "/api/feedback", { suggestion, category });
    } catch (err) {
      showMessage(message, "Error saving feedback: " + errorText(err), "error");
      return;
    }
    showMessage(message, "");
    $("feedback-forum-link").href = forumLink(category, suggestion);
    $("feedback-form").hidden = true;
    $("feedback-thanks").hidden = false;
    $("feedback-forum-link").focus();
  }

  function resetFeedback() {
    $("feedback-text").value = "";
    $("feedback-category").value = "New Feature";
    showMessage($("feedback-message"), "");
    $("feedback-thanks").hidden = true;
    $("feedback-form").hidden = false;
    $("feedback-text").focus();
  }

  // ---- start-up ------------------------------------------------------------

  function onKey(id, test, action) {
    $(id).addEventListener("keydown", (event) => {
      if (test(event)) {
        event.preventDefault();
        action();
      }
    });
  }

  const plainEnter = (event) => event.key === "Enter" && !event.ctrlKey && !event.shiftKey && !event.altKey && !event.isComposing;
  const ctrlEnter = (event) => event.key === "Enter" && (event.ctrlKey || event.metaKey);

  function init() {
    state.token = readToken();
    setUpTabs();
    setUpDropZone();
    $("welcome-dismiss").addEventListener("click", () => {
      $("welcome-banner").hidden = true;
      $("policy-description").focus();
    });
    $("generate-btn").addEventListener("click", generatePolicy);
    $("save-btn").addEventListener("click", savePolicy);
    $("colony-refresh").addEventListener("click", loadColonyPolicies);
    $("run-start").addEventListener("click", startRun);
    $("run-event-category").addEventListener("change", () => updateEvents(null));
    $("run-freeze").addEventListener("click", () => runAction("freeze"));
    $("run-resume").addEventListener("click", () => runAction("resume"));
    $("run-kill").addEventListener("click", () => runAction("kill"));
    $("console-reload").addEventListener("click", () => window.location.reload());
    $("violation-allow").addEventListener("click", () => {
      $("violation-area").hidden = true;
      runAction("allow");
    });
    $("violation-once").addEventListener("click", () => runAction("allow_once"));
    $("violation-save").addEventListener("click", () => runAction("allow_save"));
    $("violation-deny").addEventListener("click", () => runAction("deny"));
    $("scan-url-btn").addEventListener("click", scanUrl);
    $("scan-cmd-btn").addEventListener("click", scanCommand);
    $("history-clear").addEventListener("click", clearHistory);
    $("feedback-submit").addEventListener("click", submitFeedback);
    $("feedback-reset").addEventListener("click", resetFeedback);
    onKey("scan-url", plainEnter, scanUrl);
    onKey("scan-cmd", plainEnter, scanCommand);
    onKey("run-command", plainEnter, startRun);
    onKey("policy-description", ctrlEnter, generatePolicy);

    renderTemplates();
    showWelcome();
    refreshPolicySelector();
    loadPolicies();
    loadStatus();
    // A run that is still going (or the last one) is shown again after a reload.
    currentRun().then((snapshot) => {
      if (snapshot && !state.following && state.runGeneration === 0) followRun(snapshot, true);
    });
    watchConsole();
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", init);
  else init();
})();
