// The page of `dmtavlin serve`. Everything stored is shown as text (never
// as markup): the DOM is built with createElement and textContent only.
// Values come as JSON strings when they are UTF-8, else as {base64: "..."}.
"use strict";

let csrf = "";
const $ = (id) => document.getElementById(id);

// --- talking to the server ------------------------------------------------

class ApiError extends Error {
  constructor(error) {
    super(error && error.message ? error.message : "the request failed");
    this.code = error ? error.code : null;
    // "conflict": the level's rows changed since the page read them; `stored`
    // are the rows stored now.
    this.kind = error ? error.kind : undefined;
    this.stored = error ? error.stored : undefined;
  }
}

async function api(method, path, { params = {}, body, raw } = {}) {
  const url = new URL(path, window.location.origin);
  for (const [key, value] of Object.entries(params)) {
    if (value !== undefined && value !== "") url.searchParams.set(key, value);
  }
  const init = { method, headers: {}, credentials: "same-origin" };
  if (method === "POST") {
    init.headers["X-CSRF-Token"] = csrf;
    if (raw !== undefined) {
      init.headers["Content-Type"] = "application/octet-stream";
      init.body = raw;
    } else {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body || {});
    }
  }
  const response = await fetch(url, init);
  let data;
  try {
    data = await response.json();
  } catch (e) {
    data = { ok: false, error: { code: null, message: "HTTP " + response.status } };
  }
  showMessages(data.messages || []);
  if (!data.ok) throw new ApiError(data.error);
  return data;
}

// --- messages -------------------------------------------------------------

function clearMessages() {
  $("messages").replaceChildren();
}

function addMessage(kind, text) {
  const div = document.createElement("div");
  div.className = "message " + kind;
  div.textContent = text;
  $("messages").append(div);
}

function showMessages(list) {
  for (const m of list) addMessage(m.kind, m.text);
}

// Runs an action of the page: clears the messages, reports a failure.
async function act(what, fn) {
  clearMessages();
  try {
    await fn();
  } catch (e) {
    addMessage("error", what + ": " + e.message);
  }
}

// --- values ---------------------------------------------------------------

function base64Bytes(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; ++i) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function valueBytes(value) {
  return typeof value === "string" ? new TextEncoder().encode(value) : base64Bytes(value.base64);
}

function isText(value) {
  return typeof value === "string";
}

function hex2(n) {
  return "\\x" + n.toString(16).padStart(2, "0");
}

// Splits bytes into pieces of text and escapes: a byte that is not part of
// a well-formed UTF-8 sequence becomes \xNN, and so do the control
// characters other than the new line and the tab (\u0080 to \u009f as \uNNNN).
function pieces(bytes) {
  const out = [];
  let text = "";
  const flush = () => {
    if (text) out.push({ text });
    text = "";
  };
  const escape = (s) => {
    flush();
    out.push({ escape: s });
  };
  let i = 0;
  while (i < bytes.length) {
    const b = bytes[i];
    let length = 0;
    let min = 0;
    if (b < 0x80) length = 1;
    else if (b >= 0xc2 && b <= 0xdf) [length, min] = [2, 0x80];
    else if (b >= 0xe0 && b <= 0xef) [length, min] = [3, 0x800];
    else if (b >= 0xf0 && b <= 0xf4) [length, min] = [4, 0x10000];
    let code = length === 1 ? b : b & (0xff >> (length + 1));
    let ok = length > 0 && i + length <= bytes.length;
    for (let k = 1; ok && k < length; ++k) {
      const c = bytes[i + k];
      if ((c & 0xc0) !== 0x80) ok = false;
      code = (code << 6) | (c & 0x3f);
    }
    if (ok && length > 1 && (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))) {
      ok = false;
    }
    if (!ok) {
      escape(hex2(b));
      i += 1;
      continue;
    }
    if ((code < 0x20 && code !== 0x0a && code !== 0x09) || code === 0x7f) escape(hex2(code));
    else if (code >= 0x80 && code <= 0x9f) escape("\\u" + code.toString(16).padStart(4, "0"));
    else text += String.fromCodePoint(code);
    i += length;
  }
  flush();
  return out;
}

function appendPieces(element, list) {
  for (const p of list) {
    if (p.text !== undefined) {
      element.append(document.createTextNode(p.text));
    } else {
      const span = document.createElement("span");
      span.className = "esc";
      span.textContent = p.escape;
      element.append(span);
    }
  }
}

const kFoldBytes = 300;
const kFoldLines = 10;

// A value as an element: text as text, new lines kept, other bytes escaped,
// and long values folded with their length.
function renderValue(value) {
  const bytes = valueBytes(value);
  const div = document.createElement("div");
  div.className = "value";
  if (bytes.length === 0) {
    const span = document.createElement("span");
    span.className = "empty";
    span.textContent = "(empty)";
    div.append(span);
    return div;
  }
  const all = pieces(bytes);
  let lines = 1;
  for (const b of bytes) if (b === 0x0a) ++lines;
  if (bytes.length <= kFoldBytes && lines <= kFoldLines) {
    appendPieces(div, all);
    return div;
  }
  const body = document.createElement("span");
  const showShort = () => {
    body.replaceChildren();
    let budget = kFoldBytes / 2;
    let newlines = 0;
    for (const p of all) {
      if (budget <= 0 || newlines >= kFoldLines / 2) break;
      if (p.text !== undefined) {
        let s = p.text.slice(0, budget);
        const parts = s.split("\n");
        if (parts.length > kFoldLines / 2 - newlines) {
          s = parts.slice(0, kFoldLines / 2 - newlines).join("\n");
        }
        newlines += s.split("\n").length - 1;
        budget -= s.length;
        body.append(document.createTextNode(s));
      } else {
        appendPieces(body, [p]);
        budget -= 4;
      }
    }
    body.append(document.createTextNode("…"));
  };
  showShort();
  const toggle = document.createElement("button");
  toggle.type = "button";
  toggle.className = "length";
  toggle.textContent = "show all " + bytes.length + " bytes";
  let open = false;
  toggle.addEventListener("click", () => {
    open = !open;
    if (open) {
      body.replaceChildren();
      appendPieces(body, all);
    } else {
      showShort();
    }
    toggle.textContent = (open ? "fold, " : "show all ") + bytes.length + " bytes";
  });
  div.append(body, document.createElement("br"), toggle);
  return div;
}

function el(tag, text, className) {
  const e = document.createElement(tag);
  if (text !== undefined) e.textContent = text;
  if (className) e.className = className;
  return e;
}

function button(text, onClick, className) {
  const b = el("button", text, className);
  b.type = "button";
  b.addEventListener("click", onClick);
  return b;
}

function levelLabel(user) {
  return user ? "user " + user : "company";
}

// --- confirmation ---------------------------------------------------------

function confirmAction(text) {
  const dialog = $("confirm");
  $("confirm-text").textContent = text;
  return new Promise((resolve) => {
    dialog.addEventListener("close", () => resolve(dialog.returnValue === "ok"), { once: true });
    dialog.returnValue = "";
    dialog.showModal();
  });
}

// --- writes against what the page showed ----------------------------------

function sameValue(a, b) {
  return JSON.stringify(a) === JSON.stringify(b);
}

// A list merged from both sides: the stored list, without the elements the
// user removed from the one the page showed, with the ones the user added.
function mergeLists(shown, mine, stored) {
  const has = (list, v) => list.some((x) => sameValue(x, v));
  const removed = shown.filter((v) => !has(mine, v));
  const merged = stored.filter((v) => !has(removed, v));
  for (const v of mine) if (!has(shown, v) && !has(merged, v)) merged.push(v);
  return merged;
}

function renderRows(box, rows) {
  box.replaceChildren();
  if (rows.length === 0) box.append(el("p", "(no value)", "note"));
  for (const v of rows) box.append(v === null ? el("div", "(null)", "value") : renderValue(v));
}

// Shows the stored rows beside the user's edit; answers "mine", "stored",
// "merge" (lists only) or "cancel".
function chooseOnConflict(message, stored, mine, merged) {
  const dialog = $("conflict");
  $("conflict-text").textContent = message;
  renderRows($("conflict-stored"), stored);
  renderRows($("conflict-mine"), mine);
  $("conflict-merged-side").hidden = merged === null;
  $("conflict-merge").hidden = merged === null;
  if (merged !== null) renderRows($("conflict-merged"), merged);
  return new Promise((resolve) => {
    dialog.addEventListener("close", () => resolve(dialog.returnValue || "cancel"), { once: true });
    dialog.returnValue = "";
    dialog.showModal();
  });
}

// Writes one level of the current preference, carrying the rows the page
// showed; when the server has others, the user chooses. `mine` are the rows
// the write would leave, `list` says whether the values are a list the
// dialog may merge. Answers whether something was written.
async function writeLevel(level, path, body, mine, list) {
  let expected = level.values;
  for (;;) {
    try {
      await api("POST", path, { body: { ...body, expected } });
      return true;
    } catch (e) {
      if (e.kind !== "conflict") throw e;
      const merged = list ? mergeLists(expected, mine, e.stored) : null;
      const choice = await chooseOnConflict(e.message, e.stored, mine, merged);
      if (choice === "stored") {
        await refresh();
        addMessage("note", "kept the stored values of " + current.name + " for " +
                   levelLabel(body.user));
        return false;
      }
      if (choice === "cancel") throw new Error("nothing was written: " + e.message);
      if (choice === "merge") {
        body = { ...body, values: merged };
        mine = merged;
      }
      expected = e.stored;
    }
  }
}

// --- info -----------------------------------------------------------------

async function loadInfo() {
  const data = await api("GET", "/api/info");
  const i = data.info;
  $("info").textContent =
    i.location + " · " + i.engine + " · " + i.definitions + " preference(s), " + i.values +
    " value row(s)";
}

// --- the listing ----------------------------------------------------------

let allPrefs = [];

// A stored text (a name, a user name) as plain text for labels: null is
// "(null)", bytes that are not UTF-8 are escaped.
function plain(text) {
  if (text === null || text === undefined) return "(null)";
  if (isText(text)) return text;
  return pieces(base64Bytes(text.base64))
    .map((p) => (p.text !== undefined ? p.text : p.escape))
    .join("");
}

function levelsSummary(levels) {
  if (levels.length === 0) return "no value";
  return levels.map((l) => (l.user === null ? "company" : plain(l.user)) + " ×" + l.values).join(", ");
}

async function loadPrefs() {
  const data = await api("GET", "/api/prefs");
  allPrefs = data.prefs;
  renderPrefs();
}

function renderPrefs() {
  const needle = $("search").value.trim().toUpperCase();
  const body = $("prefs").tBodies[0];
  body.replaceChildren();
  let shown = 0;
  for (const pref of allPrefs) {
    const name = plain(pref.name);
    if (needle && !name.toUpperCase().includes(needle)) continue;
    ++shown;
    const row = document.createElement("tr");
    row.dataset.name = name;
    if (current && current.name === name) row.className = "selected";
    row.append(el("td", name, "name"), el("td", levelsSummary(pref.levels)));
    if (isText(pref.name)) {
      row.addEventListener("click", () =>
        act("opening " + name, () => openPreference(pref.name)));
    }
    body.append(row);
  }
  $("prefs-note").textContent =
    shown + " of " + allPrefs.length + " preference(s)" + (needle ? " match" : "");
}

// --- one preference at its levels ------------------------------------------

let current = null; // { name, description, levels: [{ user, values }] }

function showDetail() {
  $("detail").hidden = false;
  $("detail-name").textContent = current.name;
  $("detail-description").textContent =
    current.description === null ? "" : "Description: " + plain(current.description);
  const box = $("levels");
  box.replaceChildren();
  if (current.levels.length === 0) {
    box.append(el("p", "No value is stored for this name. Add a level below.", "note"));
  }
  for (const level of current.levels) box.append(levelBox(level));
  for (const row of $("prefs").tBodies[0].rows) {
    row.className = row.dataset.name === current.name ? "selected" : "";
  }
}

function levelBox(level) {
  const box = el("div", undefined, "level");
  const user = level.user === null ? "" : level.user;
  box.dataset.level = level.user === null ? "company" : plain(level.user);
  box.append(el("h3", levelLabel(plain(user)) + " · " + level.values.length + " value(s)"));
  const values = el("div", undefined, "values");
  for (const v of level.values) {
    values.append(v === null ? el("div", "(null)", "value") : renderValue(v));
  }
  box.append(values);
  if (!isText(user)) {
    box.append(el("p", "This user name is not UTF-8; the page cannot address it.", "note"));
    return box;
  }

  // A single value.
  const single = el("details", undefined, "single");
  const textarea = el("textarea");
  textarea.className = "single-value";
  textarea.setAttribute("aria-label", "single value");
  const one = level.values.length === 1 ? level.values[0] : "";
  const editable = isText(one);
  textarea.value = editable ? one : "";
  const save = button("Save value", () =>
    act("saving the value", async () => {
      const body = { name: current.name, user, value: textarea.value };
      if (!(await writeLevel(level, "/api/value", body, [textarea.value], false))) return;
      await refresh();
      addMessage("note", "stored " + current.name + " for " + levelLabel(user));
    }), "save-value");
  single.append(el("summary", "Edit as a single value"), textarea, save);
  if (!editable) {
    single.append(el("p", "The stored value is not UTF-8; saving stores the text above.", "note"));
  }
  box.append(single);

  // The list.
  const list = el("details", undefined, "list");
  list.append(el("summary", "Edit as a list"));
  const items = el("div", undefined, "items");
  const addItem = (text) => {
    const row = el("div", undefined, "list-item");
    const input = el("input");
    input.value = text;
    input.setAttribute("aria-label", "list element");
    row.append(input, button("Remove", () => row.remove(), "remove-item"));
    items.append(row);
  };
  for (const v of level.values) addItem(isText(v) ? v : "");
  const saveList = button("Save list", () =>
    act("saving the list", async () => {
      const values = [...items.querySelectorAll("input")].map((i) => i.value);
      const body = { name: current.name, user, values };
      if (!(await writeLevel(level, "/api/list", body, values, true))) return;
      await refresh();
      addMessage("note", "stored the list " + current.name + " for " + levelLabel(user));
    }), "save-list");
  list.append(items, button("Add element", () => addItem(""), "add-item"), saveList);
  box.append(list);
  // A new level opens with its editor.
  if (level.values.length === 0) single.open = true;

  if (level.values.length > 0) {
    box.append(button("Remove this level's values…", () =>
      act("removing the values", async () => {
        if (!(await confirmAction("Remove every value of " + current.name + " for " +
                                  levelLabel(user) + "?"))) return;
        if (!(await writeLevel(level, "/api/unset", { name: current.name, user }, [], false))) {
          return;
        }
        await refresh();
      }), "danger unset"));
  }
  return box;
}

async function openPreference(name) {
  const data = await api("GET", "/api/pref", { params: { name } });
  const definition = data.definitions[0];
  current = {
    name: data.name,
    description: definition ? definition.description : null,
    levels: definition ? definition.levels : [],
  };
  showDetail();
}

function addLevel(user) {
  if (!current) return;
  // Stored as the database manager stores it: blanks trimmed, A to Z folded.
  const folded = user.replace(/^[ \t]+|[ \t]+$/g, "").replace(/[A-Z]/g, (c) => c.toLowerCase());
  const key = folded === "" ? null : folded;
  if (current.levels.some((l) => l.user === key)) return;
  current.levels.push({ user: key, values: [] });
  showDetail();
}

// Reads again what the page shows, after a change.
async function refresh() {
  if (current) await openPreference(current.name);
  await Promise.all([loadPrefs(), loadUsers(), loadInfo()]);
}

// --- users and sticky settings ---------------------------------------------

async function loadUsers() {
  const data = await api("GET", "/api/users");
  const box = $("user-list");
  box.replaceChildren();
  if (data.users.length === 0) box.append(el("p", "No user holds a value.", "note"));
  const table = el("table");
  const body = table.createTBody();
  for (const u of data.users) {
    const name = plain(u.user);
    const row = body.insertRow();
    row.dataset.user = name;
    row.append(el("td", name, "name"), el("td", u.values + " value(s)"));
    const actions = el("td");
    if (isText(u.user)) {
      actions.append(
        button("Sticky settings", () => act("reading the sticky settings", () => showSticky(name))),
        button("Purge…", () => act("purging the user", () => purge(name)), "danger purge"));
    }
    row.append(actions);
  }
  if (data.users.length > 0) box.append(table);
}

async function purge(user) {
  if (!(await confirmAction("Remove every value stored for the user '" + user + "'?"))) return;
  await api("POST", "/api/purge", { body: { user } });
  addMessage("note", "purged " + user);
  await refresh();
}

async function showSticky(user) {
  const data = await api("GET", "/api/sticky-list", { params: { user } });
  $("sticky-user").value = user;
  const box = $("sticky-list");
  box.replaceChildren();
  box.append(el("h4", "Sticky settings of " + data.user));
  if (data.settings.length === 0) box.append(el("p", "None stored.", "note"));
  for (const s of data.settings) {
    const row = el("div", undefined, "row");
    row.append(el("span", plain(s.name), "name"), s.value === null ? el("span", "(null)") : renderValue(s.value));
    box.append(row);
  }
}

function stickyId() {
  return {
    user: $("sticky-user").value,
    first: $("sticky-first").value,
    second: $("sticky-second").value,
    number: Number($("sticky-number").value),
  };
}

// --- transfer -------------------------------------------------------------

function download(filename, bytes) {
  const url = URL.createObjectURL(new Blob([bytes], { type: "application/octet-stream" }));
  const a = el("a");
  a.href = url;
  a.download = filename;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

async function downloadFrom(path, format) {
  const data = await api("GET", path, { params: { format } });
  download(data.filename, base64Bytes(data.content_base64));
}

async function importFile() {
  const file = $("import-file").files[0];
  if (!file) throw new Error("choose a file first");
  await api("POST", "/api/import", {
    params: {
      name: file.name,
      dry_run: $("import-dry").checked ? "1" : "",
      truncate: $("import-truncate").checked ? "1" : "",
      merge: $("import-merge").checked ? "1" : "",
      force: $("import-force").checked ? "1" : "",
    },
    raw: await file.arrayBuffer(),
  });
  await refresh();
}

async function restoreFile() {
  const file = $("restore-file").files[0];
  if (!file) throw new Error("choose a file first");
  const replace = $("restore-replace").checked;
  if (replace && !(await confirmAction("Replace EVERY stored preference with the dump?"))) return;
  await api("POST", "/api/restore", {
    params: { replace: replace ? "1" : "" },
    raw: await file.arrayBuffer(),
  });
  await refresh();
}

// --- start ----------------------------------------------------------------

function wire() {
  $("search").addEventListener("input", renderPrefs);
  $("refresh").addEventListener("click", () => act("reading the preferences", refresh));
  $("open-form").addEventListener("submit", (e) => {
    e.preventDefault();
    act("opening the preference", async () => {
      await openPreference($("open-name").value);
      addLevel($("open-user").value);
    });
  });
  $("add-level-form").addEventListener("submit", (e) => {
    e.preventDefault();
    addLevel($("add-level-user").value);
  });
  $("purge-form").addEventListener("submit", (e) => {
    e.preventDefault();
    act("purging the user", () => purge($("purge-user").value));
  });
  $("sticky-read").addEventListener("click", () =>
    act("reading the sticky setting", async () => {
      const data = await api("GET", "/api/sticky", { params: stickyId() });
      $("sticky-value").value = isText(data.value) ? data.value : "";
    }));
  $("sticky-form").addEventListener("submit", (e) => {
    e.preventDefault();
    act("storing the sticky setting", async () => {
      await api("POST", "/api/sticky", { body: { ...stickyId(), value: $("sticky-value").value } });
      addMessage("note", "stored the sticky setting");
      await refresh();
      await showSticky($("sticky-user").value);
    });
  });
  $("export-csv").addEventListener("click", () => act("exporting", () => downloadFrom("/api/export", "csv")));
  $("export-json").addEventListener("click", () => act("exporting", () => downloadFrom("/api/export", "json")));
  $("dump-json").addEventListener("click", () => act("dumping", () => downloadFrom("/api/dump", "json")));
  $("dump-csv").addEventListener("click", () => act("dumping", () => downloadFrom("/api/dump", "csv")));
  $("import-form").addEventListener("submit", (e) => {
    e.preventDefault();
    act("importing", importFile);
  });
  $("restore-form").addEventListener("submit", (e) => {
    e.preventDefault();
    act("restoring", restoreFile);
  });
}

async function start() {
  wire();
  await act("starting", async () => {
    const session = await api("GET", "/api/session");
    csrf = session.csrf;
    await Promise.all([loadInfo(), loadPrefs(), loadUsers()]);
  });
}

start();
