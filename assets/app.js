// Keldmarch Mail: the browser client. One classic script, run once the page is
// parsed (the page loads it with defer). It uses only the document interface,
// fetch and the dialog element: no library, no build step.
//
// Every value that comes from the server reaches the page as the text of an
// element made by `el`; nothing is ever parsed or inserted as markup, and the
// one style the script sets is a folder's indentation. Requests go to the
// page's own origin by relative path; every JSON POST carries `mailHeaders`.
// Answers are read as JSON whatever their status; an unsuccessful one shows
// its "error" member, or the operation's own fallback text.
"use strict";

// ---- Page helpers ------------------------------------------------------------

function byId(id) {
  return document.getElementById(id);
}

// A new element; its text is set unless `text` is absent or null.
function el(tag, text, className) {
  const node = document.createElement(tag);
  if (text !== undefined && text !== null) node.textContent = String(text);
  if (className) node.className = className;
  return node;
}

function metaContent(name) {
  const meta = document.querySelector('meta[name="' + name + '"]');
  return meta ? meta.getAttribute("content") || "" : "";
}

// Puts the message into the status toast; an empty message hides it.
function toast(message) {
  statusEl.textContent = message || "";
  statusEl.hidden = !message;
}

function mailHeaders() {
  return { "content-type": "application/json", "x-mail-csrf": csrfToken };
}

// The error of an unsuccessful answer: its "error" member, else the fallback.
function answerError(answer, fallback) {
  const text = answer && typeof answer.error === "string" ? answer.error : "";
  return new Error(text || fallback);
}

// The message of a caught failure, else the fallback.
function messageOf(failure, fallback) {
  return failure && failure.message ? String(failure.message) : fallback;
}

function queryString(pairs) {
  return pairs
    .map(([name, value]) => encodeURIComponent(name) + "=" + encodeURIComponent(value))
    .join("&");
}

function postJson(path, body) {
  return fetch(path, {
    method: "POST",
    headers: mailHeaders(),
    body: typeof body === "string" ? body : JSON.stringify(body),
  });
}

// The abbreviated month name and day number of an ISO 8601 time, in the
// user's locale; empty when missing or unreadable.
function shortLocalDate(value) {
  if (!value) return "";
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return "";
  return date.toLocaleDateString(undefined, { month: "short", day: "numeric" });
}

// The date with time of an ISO 8601 time, in the user's locale.
function localDateTime(value) {
  if (!value) return "";
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return "";
  return date.toLocaleString();
}

// ---- Client state --------------------------------------------------------------

let csrfToken = "";
let signinMode = "no";
let interactive = false;

let signInDialog;
let loginForm;
let messagesEl;
let readerEl;
let statusEl;
let draftModal;
let composeForm;
let folderDialog;
let folderForm;
let deliveryDialog;
let adminDialog;

let defaultReaderNodes = [];
let data = emptyData(25);
let activeFolder = "inbox";
const selectedIds = new Set();
let currentMessage = null;
let loadSeq = 0;
let sessionDeadlineMs = 0;
// True while the page is signed out and waits for a sign-in: the sign-in
// dialog then stays open whatever closes it, until a load succeeds.
let awaitingSignIn = false;

function emptyData(limit) {
  return {
    email: "",
    identities: [],
    mailboxes: [],
    mailboxId: "",
    messages: [],
    position: 0,
    limit,
    total: 0,
  };
}

// The page-size choice, 25 when it is not a number.
function pageSizeChoice() {
  const size = parseInt(byId("page-size").value, 10);
  return Number.isFinite(size) ? size : 25;
}

function pageMessages() {
  return Array.isArray(data.messages) ? data.messages : [];
}

function currentBox() {
  const boxes = Array.isArray(data.mailboxes) ? data.mailboxes : [];
  return boxes.find((box) => box && box.id === data.mailboxId) || null;
}

function currentRole() {
  const box = currentBox();
  return box && typeof box.role === "string" ? box.role : "";
}

// ---- Messages and addresses ----------------------------------------------------

function formatAddresses(list) {
  if (!Array.isArray(list) || list.length === 0) return "";
  return list
    .map((entry) => {
      const name = entry && entry.name ? String(entry.name) : "";
      const email = entry && entry.email ? String(entry.email) : "";
      return name ? name + " <" + email + ">" : email;
    })
    .filter((text) => text !== "")
    .join(", ");
}

function rawEmails(list) {
  if (!Array.isArray(list)) return [];
  return list
    .map((entry) => (entry ? entry.email : ""))
    .filter((email) => typeof email === "string" && email !== "");
}

// The party of a row: the recipients in sent and drafts, else the senders.
function partyLabel(message) {
  const role = currentRole();
  const outgoing = role === "sent" || role === "drafts";
  const addresses = rawEmails(outgoing ? message.to : message.from);
  if (addresses.length > 0) return addresses.join(", ");
  return role === "drafts" ? "(No recipient)" : "Unknown";
}

function keyword(message, name) {
  return Boolean(message.keywords) && message.keywords[name] === true;
}

function isUnread(message) {
  return !message.keywords || !keyword(message, "$seen");
}

function isFlagged(message) {
  return keyword(message, "$flagged");
}

function isDraftMessage(message) {
  return keyword(message, "$draft") || currentRole() === "drafts";
}

function statusBadgeClass(state) {
  if (state === "delivered" || state === "accepted" || state === "pass") return "badge ok";
  if (state === "failed" || state === "fail" || state === "permerror") return "badge err";
  return "badge warn";
}

// The message's plain text: its text parts' values joined by a blank line.
function extractBodyText(message) {
  const parts = Array.isArray(message.textBody) ? message.textBody : [];
  const values =
    message.bodyValues && typeof message.bodyValues === "object" ? message.bodyValues : {};
  const pieces = [];
  for (const part of parts) {
    if (!part || !Object.prototype.hasOwnProperty.call(values, part.partId)) continue;
    const entry = values[part.partId];
    if (!entry || typeof entry.value !== "string") continue;
    pieces.push(entry.isTruncated === true ? entry.value + "\n[Preview truncated]" : entry.value);
  }
  return pieces.join("\n\n");
}

function countThreadPeers(message) {
  if (!message.threadId) return 1;
  return pageMessages().filter((other) => other && other.threadId === message.threadId).length;
}

// ---- Folders -------------------------------------------------------------------

// The mailboxes in tree order: each followed at once by its children, with
// its depth. A mailbox whose parent names no mailbox of the list is at the top
// level; one whose parents form a cycle is never reached, so not listed.
function buildFolderTree(mailboxes) {
  const list = Array.isArray(mailboxes)
    ? mailboxes.filter((box) => box && typeof box.id === "string")
    : [];
  const ids = new Set(list.map((box) => box.id));
  const children = new Map();
  for (const box of list) {
    const parent =
      typeof box.parentId === "string" && box.parentId !== "" && ids.has(box.parentId)
        ? box.parentId
        : null;
    if (!children.has(parent)) children.set(parent, []);
    children.get(parent).push(box);
  }
  const entries = [];
  const placed = new Set();
  const walk = (parent, depth) => {
    for (const box of children.get(parent) || []) {
      if (placed.has(box.id)) continue;
      placed.add(box.id);
      entries.push({ mailbox: box, depth });
      walk(box.id, depth + 1);
    }
  };
  walk(null, 0);
  return entries;
}

// Two no-break spaces per level: plain spaces would collapse in an option.
function indented(name, depth) {
  return "\u00a0\u00a0".repeat(depth) + name;
}

function renderFolders() {
  const nav = byId("folders");
  const focused = nav.contains(document.activeElement) ? document.activeElement.dataset.id : null;
  const entries = buildFolderTree(data.mailboxes);
  const buttons = entries.map(({ mailbox, depth }) => {
    const button = el("button");
    button.type = "button";
    button.dataset.id = mailbox.id;
    button.setAttribute("aria-pressed", mailbox.id === data.mailboxId ? "true" : "false");
    if (depth > 0) button.style.paddingLeft = 10 + 12 * Math.min(depth, 5) + "px";
    button.append(el("span", (depth > 0 ? "↳ " : "") + String(mailbox.name || ""), "folder-name"));
    const count = mailbox.role === "drafts" ? mailbox.total : mailbox.unread;
    if (Number(count) > 0) button.append(el("span", count, "folder-count"));
    button.addEventListener("click", () => {
      activeFolder = mailbox.id;
      data.position = 0;
      currentMessage = null;
      selectedIds.clear();
      load();
    });
    return button;
  });
  nav.replaceChildren(...buttons);
  // A rebuilt list keeps the keyboard focus on the same folder.
  if (focused !== null) {
    const again = buttons.find((button) => button.dataset.id === focused);
    if (again) again.focus();
  }

  const none = el("option", "Move to…");
  none.value = "";
  const options = [none];
  for (const { mailbox, depth } of entries) {
    if (mailbox.id === data.mailboxId) continue;
    const option = el("option", indented(String(mailbox.name || ""), depth));
    option.value = mailbox.id;
    options.push(option);
  }
  byId("move-target").replaceChildren(...options);
}

// ---- Message list ----------------------------------------------------------------

function updateActionControls() {
  const role = currentRole();
  byId("actions").hidden = selectedIds.size === 0;
  byId("act-archive").hidden = role === "archive";
  byId("act-trash").hidden = role === "trash";
  byId("act-restore").hidden = role !== "trash" && role !== "archive";
  byId("act-junk").hidden = role === "junk" || role === "sent" || role === "drafts";
  byId("act-notjunk").hidden = role !== "junk";
  byId("act-destroy").hidden = role !== "trash" && role !== "drafts";
  const messages = pageMessages();
  byId("select-all").checked =
    messages.length > 0 && messages.every((message) => selectedIds.has(message.id));
  byId("selection-count").textContent =
    selectedIds.size > 0 ? selectedIds.size + " selected" : "Select page";
}

function searchActive() {
  return byId("query").value.trim() !== "" || byId("filter-facet").value !== "all";
}

function messageRow(message) {
  const row = el("div", null, isUnread(message) ? "row unread" : "row");
  row.dataset.id = String(message.id);
  row.setAttribute("role", "listitem");
  const current = currentMessage !== null && currentMessage.id === message.id;
  row.setAttribute("aria-current", current ? "true" : "false");

  const check = el("input");
  check.type = "checkbox";
  check.checked = selectedIds.has(message.id);
  check.setAttribute("aria-label", "Select " + (message.subject || "message"));
  check.addEventListener("change", () => {
    if (check.checked) selectedIds.add(message.id);
    else selectedIds.delete(message.id);
    updateActionControls();
  });

  const open = el("button", null, "row-open");
  open.type = "button";
  const top = el("span", null, "row-top");
  top.append(
    el("span", partyLabel(message), "row-party"),
    el("span", shortLocalDate(message.receivedAt), "row-time"),
  );
  open.append(
    top,
    el("span", message.subject || "(No subject)", "row-subj"),
    el("span", message.preview || "", "row-prev"),
  );
  const pills = [];
  const peers = countThreadPeers(message);
  if (peers > 1) pills.push(el("span", peers + " in thread", "pill"));
  if (isDraftMessage(message)) pills.push(el("span", "Draft", "pill draft"));
  if (isFlagged(message)) pills.push(el("span", "★ Flagged", "pill flag"));
  if (message.hasAttachment === true) pills.push(el("span", "Attachment", "pill"));
  if (pills.length > 0) {
    const flags = el("span", null, "row-flags");
    flags.append(...pills);
    open.append(flags);
  }
  open.addEventListener("click", () => showMessage(message));

  row.append(check, open);
  return row;
}

function drawMessages() {
  // A rebuilt list keeps the keyboard focus on the same control of the same row.
  const focused = document.activeElement;
  const focusedRow =
    focused && messagesEl.contains(focused) ? focused.closest(".row") : null;
  const focusedId = focusedRow ? focusedRow.dataset.id : null;
  const focusedCheck = focused instanceof HTMLInputElement;

  const messages = pageMessages();
  if (messages.length === 0) {
    const text = searchActive()
      ? "No messages matched your search filter."
      : "No messages in this folder.";
    messagesEl.replaceChildren(el("p", text, "muted"));
    return;
  }
  const rows = messages.map(messageRow);
  messagesEl.replaceChildren(...rows);
  if (focusedId !== null) {
    const again = rows.find((row) => row.dataset.id === focusedId);
    if (again) again.querySelector(focusedCheck ? "input" : ".row-open").focus();
  }
}

function drawPager() {
  const messages = pageMessages();
  const limit = Number(data.limit) || 25;
  const position = Number(data.position) || 0;
  const total = Number(data.total) || 0;
  const start = total > 0 ? position + 1 : 0;
  const end = Math.min(position + messages.length, total);
  byId("page-status").textContent = start + "–" + end + " of " + total;
  byId("previous").disabled = position <= 0;
  byId("next").disabled = position + limit >= total;
}

// Redraws everything from the state.
function draw() {
  renderFolders();
  const box = currentBox();
  byId("folder").textContent = box ? String(box.name || "") : "Mailbox";
  byId("folder-meta").textContent = box && box.total != null ? String(box.total) : "0";
  byId("edit-folder").hidden = !box || box.system === true;
  byId("clear-search").hidden = !searchActive();
  drawMessages();
  updateActionControls();
  drawPager();
  const id = currentMessage ? currentMessage.id : null;
  showMessage(pageMessages().find((message) => id !== null && message.id === id) || null);
}

// ---- Reader ------------------------------------------------------------------------

// Fills the reader with the message, or puts its empty state back.
function showMessage(message) {
  currentMessage = message || null;
  for (const row of messagesEl.querySelectorAll(".row")) {
    const current = currentMessage !== null && row.dataset.id === String(currentMessage.id);
    row.setAttribute("aria-current", current ? "true" : "false");
  }
  if (currentMessage === null) {
    readerEl.className = "empty";
    readerEl.replaceChildren(...defaultReaderNodes.map((node) => node.cloneNode(true)));
    return;
  }
  readerEl.className = "";
  const meta = el("div", null, "meta");
  meta.append(el("div", "From: " + (formatAddresses(message.from) || "Unknown")));
  for (const [label, list] of [
    ["To: ", message.to],
    ["Cc: ", message.cc],
    ["Bcc: ", message.bcc],
  ]) {
    const text = formatAddresses(list);
    if (text) meta.append(el("div", label + text));
  }
  meta.append(el("div", "Received: " + (localDateTime(message.receivedAt) || "Draft")));
  if (message.htmlConverted === true) {
    meta.append(
      el(
        "div",
        "Plain-text safety conversion: HTML-only message stripped server-side " +
          "(no HTML or remote images loaded).",
      ),
    );
  }
  const text = extractBodyText(message) || message.preview || "No plain-text message.";
  readerEl.replaceChildren(el("h2", message.subject || "(No subject)"), meta, el("p", text, "body"));
}

// ---- Session ----------------------------------------------------------------------

function updateSessionTracker(seconds, token) {
  if (typeof token === "string" && token !== "") csrfToken = token;
  if (typeof seconds === "number" && seconds > 0) sessionDeadlineMs = Date.now() + seconds * 1000;
  refreshSessionBanner();
}

function refreshSessionBanner() {
  const banner = byId("session-banner");
  if (!interactive || !data.email || sessionDeadlineMs === 0) {
    banner.hidden = true;
    return;
  }
  const remaining = Math.max(0, Math.floor((sessionDeadlineMs - Date.now()) / 1000));
  const text = byId("session-banner-text");
  if (remaining === 0) {
    text.textContent = "Your session has expired. Save any notes locally and sign in again.";
    banner.hidden = false;
  } else if (remaining <= 180) {
    text.textContent =
      "Your session expires in ~" +
      Math.ceil(remaining / 60) +
      " min (" +
      remaining +
      "s). Click Extend session to stay signed in.";
    banner.hidden = false;
  } else {
    banner.hidden = true;
  }
}

// Passing the sign-in gate slides the session; the answer tells the new time.
async function extendSession() {
  try {
    const response = await fetch("/api/session");
    if (response.status === 401) {
      requestSignIn();
      return;
    }
    const answer = await response.json();
    if (response.ok) {
      updateSessionTracker(answer.expiresInSecs, answer.csrf);
      toast("Session extended.");
    }
  } catch {
    toast("Could not extend session.");
  }
}

// ---- Loading -------------------------------------------------------------------------

async function load(clearToast = false) {
  loadSeq += 1;
  const seq = loadSeq;
  try {
    const query = queryString([
      ["mailbox", activeFolder],
      ["position", String(Math.max(0, Number(data.position) || 0))],
      ["limit", String(pageSizeChoice())],
      ["search", byId("query").value.trim()],
      ["filter", byId("filter-facet").value],
    ]);
    const response = await fetch("/api/mail?" + query);
    if (response.status === 401) {
      if (seq === loadSeq) requestSignIn();
      return;
    }
    const answer = await response.json();
    if (!response.ok) throw answerError(answer, "Could not load mailbox.");
    if (seq !== loadSeq) return;

    data = answer && typeof answer === "object" ? answer : emptyData(pageSizeChoice());
    updateSessionTracker(data.sessionExpiresInSecs, data.csrf);
    if (typeof data.mailboxId === "string" && data.mailboxId !== "") activeFolder = data.mailboxId;
    selectedIds.clear();
    byId("account").textContent = String(data.email || "");
    byId("logout").hidden = !interactive;
    awaitingSignIn = false;
    if (signInDialog.open) signInDialog.close();
    if (clearToast) toast("");
    draw();
  } catch (failure) {
    if (seq === loadSeq) toast(messageOf(failure, "Could not reach the mail server."));
  }
}

// ---- Message actions ---------------------------------------------------------------------

// Applies an action to the given ids (the selection when none) and reloads.
async function runAction(action, ids, target = "") {
  const chosen = Array.isArray(ids) ? ids : Array.from(selectedIds);
  if (chosen.length === 0) return;
  try {
    const response = await postJson("/api/mail/action", {
      ids: chosen,
      action,
      source: data.mailboxId,
      target: target || "",
    });
    if (response.status === 401 && interactive) {
      requestSignIn();
      return;
    }
    const answer = await response.json();
    if (!response.ok) throw answerError(answer, "Message action failed.");
    toast(
      answer.destroyed === true
        ? answer.updated + " message(s) permanently deleted."
        : answer.updated + " message(s) updated.",
    );
    if (Array.isArray(ids) && currentMessage !== null && ids.includes(currentMessage.id)) {
      currentMessage = null;
    }
    await load();
  } catch (failure) {
    toast(messageOf(failure, "Could not update messages."));
  }
}

// ---- Sign-in and sign-out -------------------------------------------------------------------

// Clears the state and, on an interactive page, asks for sign-in.
function requestSignIn() {
  data = emptyData(pageSizeChoice());
  sessionDeadlineMs = 0;
  refreshSessionBanner();
  currentMessage = null;
  selectedIds.clear();
  activeFolder = "inbox";
  draw();
  byId("account").textContent = "Not signed in";
  byId("logout").hidden = true;
  for (const dialog of [draftModal, folderDialog, deliveryDialog, adminDialog]) {
    if (dialog.open) dialog.close();
  }
  if (!interactive) return;
  awaitingSignIn = true;
  if (!signInDialog.open) signInDialog.showModal();
}

async function signInWithPassword(event) {
  event.preventDefault();
  const fields = new FormData(loginForm);
  const credentials = {
    email: String(fields.get("email") || ""),
    password: String(fields.get("password") || ""),
  };
  const button = byId("login-button");
  const status = byId("login-status");
  button.disabled = true;
  status.textContent = "Checking mailbox…";
  loginForm.elements.namedItem("password").value = "";
  try {
    const response = await postJson("/api/login", credentials);
    const answer = await response.json();
    if (!response.ok) throw answerError(answer, "Sign-in failed.");
    loginForm.reset();
    status.textContent = "";
    // The new session's token arrives with this load's "csrf".
    await load(true);
  } catch (failure) {
    status.textContent = messageOf(failure, "Sign-in failed.");
  } finally {
    button.disabled = false;
  }
}

async function startSingleSignOn() {
  const button = byId("oauth-button");
  const status = byId("login-status");
  button.disabled = true;
  status.textContent = "Opening organization sign-in…";
  try {
    const response = await postJson("/api/oauth/start", "{}");
    const answer = await response.json();
    if (!response.ok) throw answerError(answer, "Could not start sign-in.");
    const target = new URL(String(answer.redirect));
    if (target.protocol !== "https:") throw new Error("Untrusted sign-in URL.");
    // The mail server's sign-in page returns to the callback, which loads the
    // page again with the new session's token.
    window.location.assign(target.href);
  } catch (failure) {
    status.textContent = messageOf(failure, "Could not open sign-in.");
    button.disabled = false;
  }
}

async function signOut() {
  // A load still running is dropped: it cannot bring back the mail.
  loadSeq += 1;
  try {
    const response = await postJson("/api/logout", "{}");
    let answer = {};
    try {
      answer = await response.json();
    } catch {
      answer = {};
    }
    if (!response.ok) throw new Error("Could not sign out. Retry or close the dashboard.");
    if (answer && typeof answer.csrf === "string" && answer.csrf !== "") csrfToken = answer.csrf;
    requestSignIn();
  } catch (failure) {
    toast(messageOf(failure, ""));
  }
}

// ---- Compose and folder dialogs ---------------------------------------------------------------

// Opens the compose dialog for a new message, a reply, a forward or a draft.
function openCompose() {
  composeForm.reset();
  byId("draft-title").textContent = "New message";
  byId("draft-status").textContent = "";
  draftModal.showModal();
  byId("to-input").focus();
}

// Opens the folder dialog for a new folder, or for the given custom folder.
function openFolderManager(mailbox) {
  const existing = mailbox || null;
  byId("folder-status").textContent = "";
  byId("folder-edit-id").value = existing ? existing.id : "";
  byId("folder-name-input").value = existing ? String(existing.name || "") : "";
  byId("folder-dialog-title").textContent = existing
    ? "Manage " + '"' + String(existing.name || "") + '"'
    : "New folder";
  byId("folder-delete-zone").hidden = !existing;
  const top = el("option", "(Top level)");
  top.value = "";
  const options = [top];
  for (const { mailbox: box, depth } of buildFolderTree(data.mailboxes)) {
    if (existing && box.id === existing.id) continue;
    const option = el("option", indented(String(box.name || ""), depth));
    option.value = box.id;
    option.selected = Boolean(existing) && existing.parentId === box.id;
    options.push(option);
  }
  byId("folder-parent-select").replaceChildren(...options);
  folderDialog.showModal();
  byId("folder-name-input").focus();
}

// ---- Diagnostics and administration -------------------------------------------------------------

function openDeliveryDiagnostics() {
  if (!deliveryDialog.open) deliveryDialog.showModal();
}

function openAdminDiagnostics() {
  if (!adminDialog.open) adminDialog.showModal();
}

// ---- Wiring ---------------------------------------------------------------------------------------

function onClick(id, handler) {
  byId(id).addEventListener("click", handler);
}

function closeDialog(dialog) {
  if (dialog.open) dialog.close();
}

// Starts over at the first page of the list.
function reloadFromStart() {
  data.position = 0;
  load();
}

function wireCore() {
  onClick("compose", () => openCompose());
  onClick("close", () => closeDialog(draftModal));
  onClick("refresh", () => load(true));
  onClick("new-folder", () => openFolderManager(null));
  onClick("edit-folder", () => {
    const box = currentBox();
    if (box && box.system !== true) openFolderManager(box);
  });
  onClick("folder-close", () => closeDialog(folderDialog));
  onClick("folder-cancel", () => closeDialog(folderDialog));
  onClick("open-delivery", openDeliveryDiagnostics);
  onClick("refresh-delivery", openDeliveryDiagnostics);
  onClick("close-delivery", () => closeDialog(deliveryDialog));
  onClick("open-admin", openAdminDiagnostics);
  onClick("refresh-admin", openAdminDiagnostics);
  onClick("close-admin", () => closeDialog(adminDialog));
  onClick("extend-session", extendSession);

  byId("search").addEventListener("submit", (event) => {
    event.preventDefault();
    reloadFromStart();
  });
  byId("filter-facet").addEventListener("change", reloadFromStart);
  onClick("clear-search", () => {
    byId("query").value = "";
    byId("filter-facet").value = "all";
    reloadFromStart();
  });
  byId("page-size").addEventListener("change", reloadFromStart);
  onClick("previous", () => {
    data.position = Math.max(0, (Number(data.position) || 0) - pageSizeChoice());
    load();
  });
  onClick("next", () => {
    data.position = (Number(data.position) || 0) + pageSizeChoice();
    load();
  });

  byId("select-all").addEventListener("change", () => {
    const all = byId("select-all").checked;
    if (all) for (const message of pageMessages()) selectedIds.add(message.id);
    else selectedIds.clear();
    for (const box of messagesEl.querySelectorAll('.row input[type="checkbox"]')) {
      box.checked = all;
    }
    updateActionControls();
  });
  byId("actions").addEventListener("click", (event) => {
    const button = event.target instanceof Element ? event.target.closest("[data-action]") : null;
    if (!button || !byId("actions").contains(button)) return;
    const action = button.dataset.action;
    if (
      action === "destroy" &&
      !window.confirm("Permanently delete " + selectedIds.size + " selected message(s)?")
    ) {
      return;
    }
    runAction(action, null);
  });
  byId("move-target").addEventListener("change", () => {
    const select = byId("move-target");
    const target = select.value;
    select.value = "";
    if (target) runAction("move", null, target);
  });

  onClick("oauth-button", startSingleSignOn);
  // Escape never closes the sign-in dialog; and when the browser closes it all
  // the same (a second Escape is not cancelable), it opens again.
  signInDialog.addEventListener("cancel", (event) => event.preventDefault());
  signInDialog.addEventListener("close", () => {
    if (awaitingSignIn && interactive) signInDialog.showModal();
  });
  loginForm.addEventListener("submit", signInWithPassword);
  onClick("logout", signOut);
}

function wireDialogs() {
  // The browser's own submission is never used (the page allows none).
  composeForm.addEventListener("submit", (event) => event.preventDefault());
  folderForm.addEventListener("submit", (event) => event.preventDefault());
}

// ---- Start ------------------------------------------------------------------------------------------

function start() {
  csrfToken = metaContent("mail-csrf");
  signinMode = metaContent("mail-interactive");
  interactive = signinMode !== "no";
  if (signinMode === "oauth") {
    const passwordLogin = byId("password-login");
    passwordLogin.hidden = true;
    byId("oauth-login").hidden = false;
    for (const control of passwordLogin.querySelectorAll("input, button")) control.disabled = true;
  }

  signInDialog = byId("sign-in");
  loginForm = byId("login");
  messagesEl = byId("messages");
  readerEl = byId("reader");
  statusEl = byId("status");
  draftModal = byId("draft");
  composeForm = byId("form");
  folderDialog = byId("folder-dialog");
  folderForm = byId("folder-form");
  deliveryDialog = byId("delivery-dialog");
  adminDialog = byId("admin-dialog");
  defaultReaderNodes = Array.from(readerEl.childNodes, (node) => node.cloneNode(true));
  data = emptyData(25);
  activeFolder = "inbox";
  selectedIds.clear();
  currentMessage = null;
  loadSeq = 0;
  sessionDeadlineMs = 0;

  window.setInterval(refreshSessionBanner, 15000);
  wireCore();
  wireDialogs();
  load(true);
}

start();
