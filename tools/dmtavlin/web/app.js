// The page of `dmtavlin serve`. Everything stored is shown as text (never
// as markup): the DOM is built with createElement and textContent only.
// Values come as JSON strings when they are UTF-8, else as {base64: "..."}.
//
// A store may hold tens of thousands of names, so the page never holds them
// all: the listing asks the server for the window on screen (a page of
// names by offset, for the search and the tree's prefix in force) and draws
// only those rows; the tree asks for one level of segments at a time.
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

// Requests under way; the busy sign shows once one has taken 200 ms.
let pending = 0;
let busyTimer = null;
const kBusyAfterMs = 200;

function busyBegin() {
  if (pending++ === 0) {
    busyTimer = setTimeout(() => {
      $("busy").textContent = "Working…";
      document.body.classList.add("busy");
    }, kBusyAfterMs);
  }
}

function busyEnd() {
  if (--pending === 0) {
    clearTimeout(busyTimer);
    $("busy").textContent = "";
    document.body.classList.remove("busy");
  }
}

async function api(method, path, { params = {}, body, raw, quiet } = {}) {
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
  if (!quiet) busyBegin();
  let data;
  try {
    const response = await fetch(url, init);
    try {
      data = await response.json();
    } catch (e) {
      data = { ok: false, error: { code: null, message: "HTTP " + response.status } };
    }
  } finally {
    if (!quiet) busyEnd();
  }
  showMessages(data.messages || [], currentPlace);
  if (!data.ok) throw new ApiError(data.error);
  return data;
}

// --- messages -------------------------------------------------------------

// Where the messages of the action under way go: beside the control that
// started it (after its form, row or level), else at the top.
let currentPlace = null;

function feedbackBox(place) {
  if (!place || !place.isConnected) return $("messages");
  const anchor = place && place.closest ? place.closest(".level, form, .row, .detail-head, details") : null;
  if (!anchor) return $("messages");
  let box = anchor.nextElementSibling;
  if (!box || !box.classList.contains("feedback")) {
    box = document.createElement("div");
    box.className = "feedback";
    box.setAttribute("role", "status");
    anchor.after(box);
  }
  return box;
}

function clearMessages() {
  for (const box of document.querySelectorAll(".feedback, #messages")) box.replaceChildren();
}

function addMessage(kind, text, place = currentPlace) {
  const div = document.createElement("div");
  div.className = "message " + kind;
  if (kind === "error") div.setAttribute("role", "alert");
  div.textContent = text;
  feedbackBox(place).append(div);
  // An error is brought into view, however far the control is scrolled.
  if (kind === "error") div.scrollIntoView({ block: "nearest" });
}

function showMessages(list, place) {
  for (const m of list) addMessage(m.kind, m.text, place);
}

// Runs an action of the page started at `place` (an element): clears the
// messages, reports a failure beside that element.
async function act(what, fn, place = document.activeElement) {
  clearMessages();
  await quietly(what, fn, place);
}

// The same for what the page does by itself or on a move (scrolling, the
// keyboard, a refresh): the messages shown stay.
async function quietly(what, fn, place) {
  currentPlace = place && place !== document.body ? place : null;
  const here = currentPlace;
  try {
    await fn();
  } catch (e) {
    addMessage("error", what + ": " + e.message, here && here.isConnected ? here : null);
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
      remember({ name: body.name, user: body.user || "", before: expected, after: mine });
      return true;
    } catch (e) {
      if (e.kind !== "conflict") throw e;
      const merged = list ? mergeLists(expected, mine, e.stored) : null;
      const choice = await chooseOnConflict(e.message, e.stored, mine, merged);
      if (choice === "stored") {
        dirty.delete(levelKey(level));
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

// --- undo of the last change made here --------------------------------------

// The last change this page made: one level of one name, its rows before
// and after. Undoing writes the rows before back, against the rows after, so
// that a change another process made since is not overwritten unseen.
let lastChange = null;

function remember(change) {
  lastChange = change;
  const undo = $("undo");
  undo.hidden = false;
  undo.textContent = "Undo: " + change.name + " for " + levelLabel(change.user);
}

async function undoLast() {
  const change = lastChange;
  if (!change) return;
  if (change.before.some((v) => v === null)) {
    throw new Error("the rows before held a NULL value, which the page cannot write back");
  }
  const base = { name: change.name, user: change.user, expected: change.after };
  try {
    if (change.before.length === 0) {
      await api("POST", "/api/unset", { body: base });
    } else if (change.before.length === 1 && change.after.length <= 1) {
      // A single value back in place, as the change itself was written.
      await api("POST", "/api/value", { body: { ...base, value: change.before[0] } });
    } else {
      await api("POST", "/api/list", { body: { ...base, values: change.before } });
    }
  } catch (e) {
    if (e.kind !== "conflict") throw e;
    throw new Error("not undone: the values changed since this page wrote them (" +
                    e.stored.length + " value(s) stored now)");
  }
  lastChange = null;
  $("undo").hidden = true;
  dirty.delete(change.user === "" ? "company" : change.user);
  await refresh();
  addMessage("note", "undid the change of " + change.name + " for " + levelLabel(change.user));
}

// --- the header's count ---------------------------------------------------

// One count of preferences, the listing's (every definition, with or
// without a value), in the header and under the search.
let storedTotal = null;

async function loadInfo() {
  const [data, all] = await Promise.all([
    api("GET", "/api/info", { params: { counts: "0" }, quiet: true }),
    api("GET", "/api/browse", { params: { limit: "0", count_values: "1" }, quiet: true }),
  ]);
  const i = data.info;
  storedTotal = all.total;
  $("info").textContent =
    i.location + " · " + i.engine + " · " + storedTotal + " preference(s), " + all.values +
    " value row(s)";
  noteListing();
}

// --- the listing: a window on the matching names ---------------------------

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

const kRowPx = 30;
const kBlock = 100; // names a request asks for
const kOverscan = 8;

const listing = {
  query: { q: "", in: "name", prefix: "" },
  key: "", // the query the blocks answer
  total: null, // matches; null until the first answer
  blocks: new Map(), // block number -> prefs, or a promise while asked for
  stale: null, // while the listing is read again: the blocks it showed
  active: -1, // the row the keyboard is on
  generation: 0, // answers of an older query are dropped
};

function queryKey(q) {
  return JSON.stringify([q.q, q.in, q.prefix]);
}

function queryParams(extra) {
  const q = listing.query;
  return { q: q.q, in: q.q ? q.in : "", prefix: q.prefix, ...extra };
}

function prefAt(index) {
  const number = Math.floor(index / kBlock);
  let block = listing.blocks.get(number);
  if (!Array.isArray(block) && listing.stale) block = listing.stale.get(number);
  return Array.isArray(block) ? block[index % kBlock] : undefined;
}

async function fetchBlock(number) {
  if (listing.blocks.has(number)) return listing.blocks.get(number);
  const generation = listing.generation;
  const asked = api("GET", "/api/browse", {
    params: queryParams({ offset: String(number * kBlock), limit: String(kBlock) }),
  }).then((data) => {
    if (generation !== listing.generation) return null;
    listing.total = data.total;
    listing.blocks.set(number, data.prefs);
    return data.prefs;
  }, (e) => {
    if (generation === listing.generation) listing.blocks.delete(number);
    throw e;
  });
  listing.blocks.set(number, asked);
  return asked;
}

// Starts a new query: the window goes back to the top.
async function setQuery(changes) {
  Object.assign(listing.query, changes);
  listing.key = queryKey(listing.query);
  listing.generation++;
  listing.blocks = new Map();
  listing.stale = null;
  listing.active = -1;
  $("prefs").scrollTop = 0;
  $("prefix-row").hidden = listing.query.prefix === "";
  $("prefix").textContent = listing.query.prefix;
  await fetchBlock(0);
  renderWindow();
}

// Reads again what the window shows, keeping the scroll place and the row
// the keyboard is on (after a change, here or by another process).
async function reloadListing() {
  listing.generation++;
  // Until the fresh rows come, the ones on screen stay drawn.
  listing.stale = listing.blocks;
  listing.blocks = new Map();
  try {
    await ensureWindow();
  } finally {
    listing.stale = null;
  }
}

function visibleRange() {
  const box = $("prefs");
  const total = listing.total || 0;
  const first = Math.max(0, Math.floor(box.scrollTop / kRowPx) - kOverscan);
  const last = Math.min(total, Math.ceil((box.scrollTop + box.clientHeight) / kRowPx) + kOverscan);
  return [first, last];
}

async function ensureWindow() {
  const [first, last] = visibleRange();
  const wanted = new Set([Math.floor(first / kBlock)]);
  for (let i = first; i < last; i += kBlock) wanted.add(Math.floor(i / kBlock));
  if (last > 0) wanted.add(Math.floor((last - 1) / kBlock));
  if (listing.total === null) wanted.add(0);
  await Promise.all([...wanted].map(fetchBlock));
  renderWindow();
}

function rowElement(pref, index) {
  const name = plain(pref.name);
  const row = el("div", undefined, "pref-row");
  row.id = "pref-" + index;
  row.setAttribute("role", "option");
  row.dataset.name = name;
  row.dataset.text = isText(pref.name) ? "1" : "";
  row.dataset.index = index;
  row.style.top = index * kRowPx + "px";
  const selected = current !== null && current.name === name;
  row.setAttribute("aria-selected", selected ? "true" : "false");
  if (selected) row.classList.add("selected");
  if (index === listing.active) row.classList.add("active");
  row.append(el("span", name, "name"), el("span", levelsSummary(pref.levels), "levels"));
  return row;
}

// Draws the rows on screen (and a few around them) and nothing else.
function renderWindow() {
  const box = $("prefs");
  const spacer = $("prefs-spacer");
  const total = listing.total || 0;
  spacer.style.height = total * kRowPx + "px";
  const [first, last] = visibleRange();
  // Rows that stay keep their elements, so that a click survives a redraw.
  const old = new Map();
  for (const row of spacer.children) old.set(row.dataset.key, row);
  const rows = [];
  let missing = false;
  for (let i = first; i < last; ++i) {
    const pref = prefAt(i);
    if (pref === undefined) {
      missing = true;
      const row = el("div", "…", "pref-row loading");
      row.style.top = i * kRowPx + "px";
      row.setAttribute("aria-hidden", "true");
      rows.push(row);
      continue;
    }
    const fresh = rowElement(pref, i);
    fresh.dataset.key = i + " " + fresh.dataset.name + " " + fresh.textContent;
    const kept = old.get(fresh.dataset.key);
    if (kept) {
      kept.className = fresh.className;
      kept.setAttribute("aria-selected", fresh.getAttribute("aria-selected"));
      rows.push(kept);
    } else {
      rows.push(fresh);
    }
  }
  // Only what changed is touched: a row moved in the DOM would lose a click
  // under way.
  const wanted = new Set(rows);
  for (const row of [...spacer.children]) if (!wanted.has(row)) row.remove();
  let cursor = spacer.firstElementChild;
  for (const row of rows) {
    if (row === cursor) cursor = cursor.nextElementSibling;
    else spacer.insertBefore(row, cursor);
  }
  if (listing.active >= 0 && listing.active < total) {
    box.setAttribute("aria-activedescendant", "pref-" + listing.active);
  } else {
    box.removeAttribute("aria-activedescendant");
  }
  noteListing();
  if (missing) scheduleWindow();
}

let windowTimer = null;
function scheduleWindow() {
  if (windowTimer !== null) return;
  windowTimer = setTimeout(() => {
    windowTimer = null;
    quietly("reading the preferences", ensureWindow, $("prefs"));
  }, 30);
}

function noteListing() {
  const total = listing.total;
  if (total === null) return;
  const q = listing.query;
  const filtered = q.q !== "" || q.prefix !== "";
  $("prefs-note").textContent = filtered
    ? total + " of " + (storedTotal === null ? "?" : storedTotal) + " preference(s) match"
    : total + " preference(s)";
}

// Moves the keyboard's row to `index`, into view.
async function moveActive(index) {
  const total = listing.total || 0;
  if (total === 0) return;
  listing.active = Math.max(0, Math.min(total - 1, index));
  const box = $("prefs");
  const top = listing.active * kRowPx;
  if (top < box.scrollTop) box.scrollTop = top;
  else if (top + kRowPx > box.scrollTop + box.clientHeight) box.scrollTop = top + kRowPx - box.clientHeight;
  renderWindow();
  await ensureWindow();
}

async function openActive() {
  await fetchBlock(Math.floor(listing.active / kBlock));
  const pref = prefAt(listing.active);
  if (pref === undefined) return;
  if (!isText(pref.name)) throw new Error("this name is not UTF-8; the page cannot address it");
  await openPreference(pref.name);
}

// Type-ahead: the letters typed within a moment jump to the first name at
// or after them.
let typed = "";
let typedTimer = null;

async function typeAhead(key) {
  clearTimeout(typedTimer);
  typed += key;
  typedTimer = setTimeout(() => (typed = ""), 800);
  const data = await api("GET", "/api/browse", { params: queryParams({ limit: "0", seek: typed }) });
  if (data.before < data.total) await moveActive(data.before);
}

function onListKey(e) {
  const page = Math.max(1, Math.floor($("prefs").clientHeight / kRowPx) - 1);
  const moves = { ArrowDown: 1, ArrowUp: -1, PageDown: page, PageUp: -page };
  const place = $("prefs");
  if (e.key in moves) {
    e.preventDefault();
    quietly("moving", () => moveActive((listing.active < 0 ? 0 : listing.active + moves[e.key])), place);
  } else if (e.key === "Home" || e.key === "End") {
    e.preventDefault();
    quietly("moving", () => moveActive(e.key === "Home" ? 0 : (listing.total || 1) - 1), place);
  } else if (e.key === "Enter" && listing.active >= 0) {
    e.preventDefault();
    act("opening the preference", openActive, place);
  } else if (e.key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey && e.key !== " ") {
    e.preventDefault();
    quietly("jumping to a name", () => typeAhead(e.key), place);
  }
}

// Opens the name clicked, even when a new answer (a search, a refresh) has
// just replaced the rows around it.
function onListClick(e) {
  const row = e.target.closest(".pref-row[data-index]");
  if (!row) return;
  if (row.isConnected) listing.active = Number(row.dataset.index);
  act("opening " + row.dataset.name, async () => {
    if (!row.dataset.text) throw new Error("this name is not UTF-8; the page cannot address it");
    await openPreference(row.dataset.name);
    renderWindow();
  }, $("prefs"));
}

// --- the tree of dotted name segments ---------------------------------------

// A tree item per segment; a branch's children are asked for when it opens.
function treeItem(prefix, segment, level) {
  const li = el("li");
  const text = plain(segment.segment);
  const full = prefix + text;
  li.setAttribute("role", "treeitem");
  li.setAttribute("aria-level", String(level));
  li.tabIndex = -1;
  li.dataset.path = full;
  li.dataset.leaf = segment.leaf ? "1" : "";
  li.dataset.branch = segment.branch ? "1" : "";
  const label = el("span", undefined, "tree-label");
  label.append(el("span", text, "name"), el("span", " " + segment.names, "count"));
  li.append(label);
  if (segment.branch) {
    li.setAttribute("aria-expanded", "false");
    const group = el("ul");
    group.setAttribute("role", "group");
    li.append(group);
  }
  return li;
}

async function loadTreeLevel(list, prefix, level) {
  const data = await api("GET", "/api/tree", { params: { prefix } });
  list.replaceChildren(...data.segments.map((s) => treeItem(prefix, s, level)));
}

async function expandItem(li, open) {
  if (!li.dataset.branch) return;
  if (open && li.getAttribute("aria-expanded") !== "true") {
    await loadTreeLevel(li.querySelector(":scope > ul"), li.dataset.path + ".",
                        Number(li.getAttribute("aria-level")) + 1);
  }
  li.setAttribute("aria-expanded", open ? "true" : "false");
}

function visibleItems() {
  return [...$("tree").querySelectorAll("li[role=treeitem]")].filter(
    (li) => !li.parentElement.closest("li[aria-expanded=false]"));
}

function focusItem(li) {
  if (!li) return;
  for (const other of $("tree").querySelectorAll("li[tabindex='0']")) other.tabIndex = -1;
  li.tabIndex = 0;
  li.focus();
}

// A branch shows its names in the listing; a name alone opens.
async function chooseItem(li) {
  const path = li.dataset.path;
  if (li.dataset.branch) {
    await setQuery({ prefix: path + "." });
    await expandItem(li, true);
  } else {
    await openPreference(path);
  }
}

function onTreeKey(e) {
  const li = e.target.closest("li[role=treeitem]");
  if (!li) return;
  const items = visibleItems();
  const at = items.indexOf(li);
  const expanded = li.getAttribute("aria-expanded");
  const run = (fn) => {
    e.preventDefault();
    quietly("reading the tree", fn, $("tree"));
  };
  if (e.key === "ArrowDown") run(async () => focusItem(items[at + 1]));
  else if (e.key === "ArrowUp") run(async () => focusItem(items[at - 1]));
  else if (e.key === "Home") run(async () => focusItem(items[0]));
  else if (e.key === "End") run(async () => focusItem(items[items.length - 1]));
  else if (e.key === "ArrowRight") {
    run(async () => {
      if (expanded === "false") await expandItem(li, true);
      else if (expanded === "true") focusItem(li.querySelector(":scope > ul > li"));
    });
  } else if (e.key === "ArrowLeft") {
    run(async () => {
      if (expanded === "true") await expandItem(li, false);
      else focusItem(li.parentElement.closest("li[role=treeitem]"));
    });
  } else if (e.key === "Enter" || e.key === " ") {
    run(() => chooseItem(li));
  }
}

function onTreeClick(e) {
  const li = e.target.closest("li[role=treeitem]");
  if (!li) return;
  focusItem(li);
  act("reading the tree", async () => {
    if (li.dataset.branch && e.target.closest(".tree-label") && li.getAttribute("aria-expanded") === "true" &&
        listing.query.prefix === li.dataset.path + ".") {
      await expandItem(li, false);
    } else {
      await chooseItem(li);
    }
  }, $("tree"));
}

// Reads the tree again with the same branches open.
async function reloadTree() {
  const open = [...$("tree").querySelectorAll("li[aria-expanded=true]")].map((li) => li.dataset.path);
  const focused = document.activeElement && document.activeElement.closest
    ? document.activeElement.closest("#tree li[role=treeitem]") : null;
  const focusPath = focused ? focused.dataset.path : null;
  await loadTreeLevel($("tree"), "", 1);
  for (const path of open) {
    const li = [...$("tree").querySelectorAll("li[role=treeitem]")].find((x) => x.dataset.path === path);
    if (li) await expandItem(li, true);
  }
  const items = [...$("tree").querySelectorAll("li[role=treeitem]")];
  const again = items.find((x) => x.dataset.path === focusPath);
  if (again) focusItem(again);
  else if (items.length > 0 && !$("tree").querySelector("li[tabindex='0']")) items[0].tabIndex = 0;
}

// --- one preference at its levels ------------------------------------------

let current = null; // { name, description, levels: [{ user, values }] }
// Levels with an edit not saved yet: a refresh keeps them as they are.
const dirty = new Set();

function levelKey(level) {
  return level.user === null ? "company" : plain(level.user);
}

async function copyText(text) {
  if (!navigator.clipboard) throw new Error("this browser gives the page no clipboard");
  await navigator.clipboard.writeText(text);
  addMessage("note", "copied");
}

function valueRow(value, index) {
  const row = el("div", undefined, "value-row");
  if (value === null) {
    row.append(el("div", "(null)", "value"));
    return row;
  }
  row.append(renderValue(value));
  const what = "value " + (index + 1);
  if (isText(value)) {
    const copy = button("Copy", () => act("copying", () => copyText(value), copy), "copy");
    copy.setAttribute("aria-label", "Copy " + what);
    row.append(copy);
  } else {
    const save = button("Download bytes", () => act("downloading", async () => {
      download(current.name + "." + (index + 1) + ".bin", base64Bytes(value.base64));
    }, save), "download-bytes");
    save.setAttribute("aria-label", "Download the exact bytes of " + what);
    row.append(save);
  }
  return row;
}

// Which editors are open, so that a refresh opens them again.
function openEditors() {
  const open = new Set();
  for (const d of $("levels").querySelectorAll("details[open]")) {
    open.add(d.closest(".level").dataset.level + "/" + d.className);
  }
  return open;
}

function showDetail() {
  const open = openEditors();
  $("detail").hidden = false;
  $("detail-name").textContent = current.name;
  $("detail-description").textContent =
    current.description === null ? "" : "Description: " + plain(current.description);
  const box = $("levels");
  const kept = new Map();
  for (const b of box.querySelectorAll(".level")) if (dirty.has(b.dataset.level)) kept.set(b.dataset.level, b);
  box.replaceChildren();
  if (current.levels.length === 0) {
    box.append(el("p", "No value is stored for this name. Add a level below.", "note"));
  }
  for (const level of current.levels) {
    const key = levelKey(level);
    const b = kept.get(key) || levelBox(level);
    for (const d of b.querySelectorAll("details")) if (open.has(key + "/" + d.className)) d.open = true;
    box.append(b);
  }
  for (const row of $("prefs-spacer").children) {
    const selected = row.dataset.name === current.name;
    row.classList.toggle("selected", selected);
    if (row.dataset.name !== undefined) row.setAttribute("aria-selected", selected ? "true" : "false");
  }
  if ($("history").open) loadHistory();
}

function singleEditor(level, user) {
  if (level.values.length > 1) {
    // A single value would replace the whole list.
    return el("p", "This level holds a list of " + level.values.length +
              " values: edit it as a list (saving a single value would replace them all).",
              "note single-unavailable");
  }
  const single = el("details", undefined, "single");
  const textarea = el("textarea");
  textarea.className = "single-value";
  textarea.setAttribute("aria-label", "single value for " + levelLabel(user));
  const one = level.values.length === 1 ? level.values[0] : "";
  const editable = isText(one);
  textarea.value = editable ? one : "";
  textarea.addEventListener("input", () => dirty.add(levelKey(level)));
  const save = button("Save value", () =>
    act("saving the value", async () => {
      const body = { name: current.name, user, value: textarea.value };
      if (!(await writeLevel(level, "/api/value", body, [textarea.value], false))) return;
      dirty.delete(levelKey(level));
      await refresh();
      addMessage("note", "stored " + current.name + " for " + levelLabel(user));
    }, save), "save-value");
  single.append(el("summary", "Edit as a single value"), textarea, save);
  if (!editable) {
    single.append(el("p", "The stored value is not UTF-8; saving stores the text above.", "note"));
  }
  return single;
}

function listEditor(level, user) {
  const list = el("details", undefined, "list");
  list.append(el("summary", "Edit as a list"));
  const items = el("div", undefined, "items");
  const addItem = (text) => {
    const row = el("div", undefined, "list-item");
    const input = el("input");
    input.value = text;
    input.setAttribute("aria-label", "list element " + (items.children.length + 1));
    input.addEventListener("input", () => dirty.add(levelKey(level)));
    row.append(input, button("Remove", () => {
      dirty.add(levelKey(level));
      row.remove();
    }, "remove-item"));
    items.append(row);
    return input;
  };
  for (const v of level.values) addItem(isText(v) ? v : "");
  const saveList = button("Save list", () =>
    act("saving the list", async () => {
      const values = [...items.querySelectorAll("input")].map((i) => i.value);
      const body = { name: current.name, user, values };
      if (!(await writeLevel(level, "/api/list", body, values, true))) return;
      dirty.delete(levelKey(level));
      await refresh();
      addMessage("note", "stored the list " + current.name + " for " + levelLabel(user));
    }, saveList), "save-list");
  list.append(items, button("Add element", () => {
    dirty.add(levelKey(level));
    addItem("").focus();
  }, "add-item"), saveList);
  return list;
}

function levelBox(level) {
  const box = el("div", undefined, "level");
  const user = level.user === null ? "" : level.user;
  box.dataset.level = levelKey(level);
  box.append(el("h3", levelLabel(plain(user)) + " · " + level.values.length + " value(s)"));
  const values = el("div", undefined, "values");
  level.values.forEach((v, i) => values.append(valueRow(v, i)));
  box.append(values);
  if (!isText(user)) {
    box.append(el("p", "This user name is not UTF-8; the page cannot address it.", "note"));
    return box;
  }
  const single = singleEditor(level, user);
  box.append(single, listEditor(level, user));
  // A new level opens with its editor.
  if (level.values.length === 0) single.open = true;
  if (level.values.length > 0) {
    const unset = button("Remove this level's values…", () =>
      act("removing the values", async () => {
        if (!(await confirmAction("Remove every value of " + current.name + " for " +
                                  levelLabel(user) + "?"))) return;
        if (!(await writeLevel(level, "/api/unset", { name: current.name, user }, [], false))) {
          return;
        }
        dirty.delete(levelKey(level));
        await refresh();
      }, unset), "danger unset");
    box.append(unset);
  }
  return box;
}

async function openPreference(name) {
  const data = await api("GET", "/api/pref", { params: { name } });
  const definition = data.definitions[0];
  if (!current || current.name !== data.name) {
    dirty.clear();
    $("levels").replaceChildren();
    $("history").open = false;
  }
  current = {
    name: data.name,
    description: definition ? definition.description : null,
    levels: definition ? definition.levels : [],
  };
  // Levels the page added and has not stored yet stay.
  for (const key of dirty) {
    if (!current.levels.some((l) => levelKey(l) === key)) current.levels.push({ user: key === "company" ? null : key, values: [] });
  }
  $("detail-changed").hidden = true;
  showDetail();
}

function closeDetail() {
  current = null;
  dirty.clear();
  $("detail").hidden = true;
  renderWindow();
  $("prefs").focus();
}

function addLevel(user) {
  if (!current) return;
  // Stored as the database manager stores it: blanks trimmed, A to Z folded.
  const folded = user.replace(/^[ \t]+|[ \t]+$/g, "").replace(/[A-Z]/g, (c) => c.toLowerCase());
  const key = folded === "" ? null : folded;
  if (current.levels.some((l) => l.user === key)) return;
  current.levels.push({ user: key, values: [] });
  dirty.add(key === null ? "company" : key);
  showDetail();
}

// --- history --------------------------------------------------------------

function shownValue(v) {
  if (v === null) return "(none)";
  return plain(v);
}

async function loadHistory() {
  if (!current) return;
  const name = current.name;
  const data = await api("GET", "/api/history", { params: { name, limit: "50" } });
  if (!current || current.name !== name) return;
  const box = $("history-list");
  box.replaceChildren();
  if (data.changes.length === 0) {
    box.append(el("p", "No change of this preference is recorded.", "note"));
    return;
  }
  const table = el("table", undefined, "history-table");
  const head = table.createTHead().insertRow();
  for (const h of ["When (UTC)", "Who", "Level", "Change", "Undo"]) head.append(el("th", h));
  const body = table.createTBody();
  for (const c of data.changes) {
    const row = body.insertRow();
    row.dataset.change = c.change;
    const undo = el("td");
    if (c.action !== "rename") {
      const revert = button("Revert", () => act("reverting", () => revertChange(c), revert), "revert");
      revert.setAttribute("aria-label", "Revert the change of " + c.time + " (its whole transaction)");
      undo.append(revert);
    }
    row.append(el("td", c.time.replace("T", " ").replace("Z", "")),
               el("td", c.user === "" ? "(unknown)" : plain(c.user)),
               el("td", c.level === "company" ? "company" : "user " + plain(c.level_user)),
               el("td", c.action + ": " + shownValue(c.old) + " → " + shownValue(c.new), "value-change"),
               undo);
  }
  box.append(table);
}

// Undoes a recorded change's whole transaction (`revert`), which refuses
// when a later change touched one of its levels.
async function revertChange(change) {
  if (!(await confirmAction("Undo the change of " + change.time + " and every other change of " +
                            "its transaction?"))) return;
  await api("POST", "/api/revert", { body: { change: change.change } });
  dirty.clear();
  await refresh();
}

// Reads again what the page shows, after a change made here.
async function refresh() {
  if (current) await openPreference(current.name);
  await Promise.all([reloadListing(), loadUsers(), loadInfo(), reloadTree()]);
}

// --- following other processes' changes -------------------------------------

// After another process changed the file: the listing, the tree, the counts
// and the open preference are read again, the place and any edit kept.
async function refreshLive() {
  await Promise.all([reloadListing(), loadInfo(), reloadTree(), loadUsers()]);
  if (!current) return;
  if (dirty.size > 0) {
    $("detail-changed").textContent =
      "Another process changed the company file; your unsaved edit is kept (saving shows both if this preference changed).";
    $("detail-changed").hidden = false;
    const data = await api("GET", "/api/pref", { params: { name: current.name }, quiet: true });
    const definition = data.definitions[0];
    const levels = definition ? definition.levels : [];
    // The levels not being edited show what is stored now.
    current.levels = current.levels.map((l) => dirty.has(levelKey(l)) ? l :
      levels.find((s) => levelKey(s) === levelKey(l)) || { user: l.user, values: [] });
    for (const s of levels) if (!current.levels.some((l) => levelKey(l) === levelKey(s))) current.levels.push(s);
    showDetail();
  } else {
    await openPreference(current.name);
  }
}

async function follow() {
  let seen = "";
  let failing = false;
  for (;;) {
    try {
      const data = await api("GET", "/api/changes", { params: { seen }, quiet: true });
      if (failing) $("live").textContent = "";
      failing = false;
      const changed = seen !== "" && String(data.changes) !== seen;
      seen = String(data.changes);
      if (changed) await refreshLive();
    } catch (e) {
      // Where it stays while it lasts: the messages go with the next action.
      $("live").textContent = "Not following other processes' changes: " + e.message;
      failing = true;
      await new Promise((resolve) => setTimeout(resolve, 5000));
    }
  }
}

// --- users and sticky settings ---------------------------------------------

async function loadUsers() {
  const data = await api("GET", "/api/users", { quiet: true });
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
      const sticky = button("Sticky settings", () =>
        act("reading the sticky settings", () => showSticky(name), $("user-list")));
      sticky.setAttribute("aria-label", "Sticky settings of " + name);
      const purgeButton = button("Purge…", () =>
        act("purging the user", () => purge(name), $("user-list")), "danger purge");
      purgeButton.setAttribute("aria-label", "Purge every value of " + name);
      actions.append(sticky, purgeButton);
    }
    row.append(actions);
  }
  if (data.users.length > 0) {
    const head = table.createTHead().insertRow();
    for (const h of ["User", "Values", "Actions"]) head.append(el("th", h));
    box.append(table);
  }
}

async function purge(user) {
  if (!(await confirmAction("Remove every value stored for the user '" + user + "'?"))) return;
  await api("POST", "/api/purge", { body: { user } });
  addMessage("note", "purged " + user);
  await refresh();
  // The sticky settings shown may have been that user's.
  if ($("sticky-list").dataset.user !== undefined) await showSticky($("sticky-list").dataset.user);
}

async function showSticky(user) {
  const data = await api("GET", "/api/sticky-list", { params: { user } });
  $("sticky-user").value = user;
  const box = $("sticky-list");
  box.dataset.user = user;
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

let searchTimer = null;
const kSearchDebounceMs = 150;

function searchNow() {
  clearTimeout(searchTimer);
  searchTimer = null;
  return setQuery({ q: $("search").value.trim(), in: $("search-in").value });
}

function onSearchInput() {
  clearTimeout(searchTimer);
  searchTimer = setTimeout(() => act("searching", searchNow, $("search")), kSearchDebounceMs);
}

// Enter in the search box opens the first match and leaves the keyboard in
// the listing.
async function searchEnter() {
  await searchNow();
  if (!listing.total) return;
  listing.active = 0;
  await openActive();
  renderWindow();
  $("prefs").focus();
}

function onGlobalKey(e) {
  if (e.key !== "Escape" || !current) return;
  if (document.querySelector("dialog[open]")) return;
  e.preventDefault();
  closeDetail();
}

function wireBrowse() {
  $("search").addEventListener("input", onSearchInput);
  $("search-in").addEventListener("change", () => act("searching", searchNow, $("search")));
  $("search-form").addEventListener("submit", (e) => {
    e.preventDefault();
    act("searching", searchEnter, $("search"));
  });
  $("refresh").addEventListener("click", () => act("reading the preferences", refresh, $("refresh")));
  $("prefix-clear").addEventListener("click", () =>
    act("reading the preferences", () => setQuery({ prefix: "" }), $("prefix-clear")));
  $("prefs").addEventListener("scroll", () => {
    renderWindow();
  });
  $("prefs").addEventListener("keydown", onListKey);
  $("prefs").addEventListener("click", onListClick);
  $("prefs").addEventListener("focus", () => {
    if (listing.active < 0 && listing.total) moveActive(Math.floor($("prefs").scrollTop / kRowPx));
  });
  $("tree").addEventListener("keydown", onTreeKey);
  $("tree").addEventListener("click", onTreeClick);
  $("detail-close").addEventListener("click", closeDetail);
  $("undo").addEventListener("click", () => act("undoing", undoLast, $("undo")));
  $("copy-name").addEventListener("click", () =>
    act("copying", () => copyText(current.name), $("copy-name")));
  $("history").addEventListener("toggle", () => {
    if ($("history").open) act("reading the history", loadHistory, $("history-list"));
  });
  document.addEventListener("keydown", onGlobalKey);
}

function wireForms() {
  const submit = (id, what, fn) =>
    $(id).addEventListener("submit", (e) => {
      e.preventDefault();
      act(what, fn, $(id));
    });
  submit("open-form", "opening the preference", async () => {
    await openPreference($("open-name").value);
    addLevel($("open-user").value);
  });
  $("add-level-form").addEventListener("submit", (e) => {
    e.preventDefault();
    addLevel($("add-level-user").value);
  });
  submit("purge-form", "purging the user", () => purge($("purge-user").value));
  $("sticky-read").addEventListener("click", () =>
    act("reading the sticky setting", async () => {
      const data = await api("GET", "/api/sticky", { params: stickyId() });
      $("sticky-value").value = isText(data.value) ? data.value : "";
    }, $("sticky-form")));
  submit("sticky-form", "storing the sticky setting", async () => {
    await api("POST", "/api/sticky", { body: { ...stickyId(), value: $("sticky-value").value } });
    addMessage("note", "stored the sticky setting");
    await refresh();
    await showSticky($("sticky-user").value);
  });
  const downloads = [["export-csv", "/api/export", "csv"], ["export-json", "/api/export", "json"],
                     ["dump-json", "/api/dump", "json"], ["dump-csv", "/api/dump", "csv"]];
  for (const [id, path, format] of downloads) {
    $(id).addEventListener("click", () =>
      act(path === "/api/dump" ? "dumping" : "exporting", () => downloadFrom(path, format), $(id)));
  }
  submit("import-form", "importing", importFile);
  submit("restore-form", "restoring", restoreFile);
}

async function start() {
  wireBrowse();
  wireForms();
  await act("starting", async () => {
    const session = await api("GET", "/api/session");
    csrf = session.csrf;
    await Promise.all([setQuery({}), loadInfo(), loadUsers(), reloadTree()]);
  }, null);
  follow();
}

start();
