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
  return listOf(data.messages);
}

function currentBox() {
  const boxes = listOf(data.mailboxes);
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
  const parts = listOf(message.textBody);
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

// " (n KB)" for a size in bytes, rounded up and at least 1; empty without a size.
function sizeLabel(size) {
  const bytes = Number(size);
  if (!Number.isFinite(bytes) || bytes <= 0) return "";
  return " (" + Math.max(1, Math.ceil(bytes / 1024)) + " KB)";
}

function actionButton(text, className, handler) {
  const button = el("button", text, className);
  button.type = "button";
  button.addEventListener("click", handler);
  return button;
}

// The reader's buttons for the message, as the folder on screen allows them.
function readerToolbar(message, role, details) {
  const bar = el("div", null, "reader-toolbar");
  if (isDraftMessage(message)) {
    bar.append(
      actionButton("Edit draft", "primary", () => openCompose({ draft: message })),
      actionButton("Discard draft", "quiet danger-btn", () => discardDraftById(message.id)),
    );
    return bar;
  }
  const act = (text, action) => actionButton(text, "quiet", () => runAction(action, [message.id]));
  const sender = Array.isArray(message.from) && message.from[0] ? message.from[0].email : "";
  const answered = Array.isArray(message.messageId) ? message.messageId[0] : "";
  if (sender && answered) {
    bar.append(
      actionButton("Reply", "quiet", () => openCompose({ replyTo: message, all: false })),
      actionButton("Reply all", "quiet", () => openCompose({ replyTo: message, all: true })),
    );
  }
  bar.append(actionButton("Forward", "quiet", () => openCompose({ forward: message })));
  if (role !== "archive") bar.append(act("Archive", "archive"));
  if (role === "trash") {
    bar.append(
      act("Restore to Inbox", "restore"),
      actionButton("Delete forever", "quiet danger-btn", () => {
        const question = "Permanently delete this message from Stalwart? This cannot be undone.";
        if (window.confirm(question)) runAction("destroy", [message.id]);
      }),
    );
  } else {
    bar.append(act("Trash", "trash"));
  }
  if (role === "junk") bar.append(act("Not junk", "notJunk"));
  else if (role !== "sent") bar.append(act("Junk", "junk"));
  // Flag or unflag is decided again at the click, from the keywords then.
  bar.append(
    actionButton(isFlagged(message) ? "Unflag" : "Flag", "quiet", () =>
      runAction(isFlagged(message) ? "unflag" : "flag", [message.id]),
    ),
    actionButton("Headers & Thread", "quiet", () => {
      if (details.hasChildNodes()) details.replaceChildren();
      else loadHeadersAndThread(details, message.id);
    }),
  );
  return bar;
}

function attachmentsBox(message) {
  const attachments = listOf(message.attachments);
  if (message.hasAttachment !== true && attachments.length === 0) return null;
  const box = el("div", null, "attachments-box");
  const downloadable = attachments.filter(
    (part) => part && typeof part.blobId === "string" && part.blobId !== "",
  );
  const nameOf = (part) => (part.name ? String(part.name) : "attachment");
  if (downloadable.length === 0) {
    box.textContent =
      "Attachments are present on this message and governed by your organization’s scanning policy.";
  } else if (data.allowAttachmentDownloads === false) {
    box.textContent =
      "Attachments (" +
      downloadable.map(nameOf).join(", ") +
      "): webmail downloads are disabled by your organization’s policy. " +
      "Open this message in an approved mail client.";
  } else {
    const links = el("div", null, "attachment-links");
    for (const part of downloadable) {
      const link = el("a", "⬇ " + nameOf(part) + sizeLabel(part.size), "attachment-link");
      link.href =
        "/api/attachments/" +
        encodeURIComponent(String(message.id)) +
        "/" +
        encodeURIComponent(part.blobId);
      link.download = nameOf(part);
      links.append(link);
    }
    box.append(el("div", "Attachments (downloaded directly as safe non-rendered files):"), links);
  }
  return box;
}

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
  const role = currentRole();
  const delivery = el("div");
  const details = el("div");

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
  const parts = [
    readerToolbar(message, role, details),
    el("h2", message.subject || "(No subject)"),
    meta,
    delivery,
    details,
  ];
  const attachments = attachmentsBox(message);
  if (attachments) parts.push(attachments);
  parts.push(el("p", text, "body"));
  readerEl.replaceChildren(...parts);

  if (role === "sent") appendInlineDeliveryStatus(delivery, message);
  markSeenAutomatically(message);
}

// The submission status of a sent message; shows nothing on any failure.
async function appendInlineDeliveryStatus(container, message) {
  try {
    const query = queryString([
      ["email_id", String(message.id)],
      ["limit", "5"],
    ]);
    const response = await fetch("/api/submissions?" + query);
    if (!response.ok) return;
    const answer = await response.json();
    if (!answer || answer.supported === false) return;
    const submissions = listOf(answer.submissions);
    const box = el("div", null, "delivery-banner");
    if (submissions.length === 0) {
      const open = actionButton("Open delivery diagnostics", "link-btn", () =>
        openDeliveryDiagnostics(),
      );
      box.append(
        el("strong", "Submission status: "),
        "Stored in Sent. Detailed per-recipient JMAP submission telemetry is no longer " +
          "active or was submitted from another client.",
        " ",
        open,
      );
      container.append(box);
      return;
    }
    const newest = submissions[0] || {};
    const overall = String(newest.overall || "");
    const line = el("div");
    line.append(
      el("strong", "Server submission status: "),
      el("span", overall.toUpperCase(), statusBadgeClass(overall)),
    );
    const sentAt = localDateTime(newest.sendAt);
    if (sentAt) line.append(" · " + sentAt);
    box.append(line);
    const recipients = listOf(newest.recipients);
    if (recipients.length > 0) {
      const list = el("ul");
      for (const recipient of recipients) {
        if (!recipient) continue;
        const reply = recipient.smtpReply ? " (" + recipient.smtpReply + ")" : "";
        list.append(el("li", String(recipient.email) + ": " + String(recipient.state) + reply));
      }
      box.append(list);
    }
    container.append(box);
  } catch {
    // The status line is a courtesy: without it the message reads the same.
  }
}

// Verdicts, transport headers and the thread of a message, into `container`.
async function loadHeadersAndThread(container, id) {
  const loading = el("p", "Loading security headers and conversation thread…", "muted");
  container.replaceChildren(loading);
  // Closed again while loading: the answer is not shown.
  const closed = () => !container.contains(loading);
  try {
    const response = await fetch("/api/mail/details?" + queryString([["id", String(id)]]));
    let answer;
    try {
      answer = await response.json();
    } catch {
      answer = null;
    }
    if (!response.ok || !answer) throw answerError(answer, "Could not load message details.");
    const security = answer.security && typeof answer.security === "object" ? answer.security : {};
    const verdicts =
      security.verdicts && typeof security.verdicts === "object" ? security.verdicts : {};
    const panel = el("div", null, "headers-panel");
    const row = el("div", null, "verdict-row");
    for (const name of ["spf", "dkim", "dmarc"]) {
      const verdict = verdicts[name] ? String(verdicts[name]) : "none";
      row.append(el("span", name.toUpperCase() + ": " + verdict, statusBadgeClass(verdict)));
    }
    row.append(el("span", "DKIM signatures: " + (security.dkimSignaturesCount ?? 0), "badge"));
    const lines = [];
    if (security.returnPath) lines.push("Return-Path: " + security.returnPath);
    for (const entry of listOf(security.authenticationResults)) {
      lines.push("Authentication-Results: " + entry);
    }
    for (const entry of listOf(security.receivedSpf)) lines.push("Received-SPF: " + entry);
    for (const entry of listOf(security.receivedHops)) lines.push("Received: " + entry);
    panel.append(
      el("strong", "Transport & Authentication Results (SPF / DKIM / DMARC)"),
      row,
      el("pre", lines.length > 0 ? lines.join("\n\n") : "No transport headers recorded on this message."),
    );
    const parts = [panel];
    const thread = listOf(answer.thread);
    if (thread.length > 1) {
      const threadPanel = el("div", null, "thread-panel");
      threadPanel.append(el("strong", "Conversation thread (" + thread.length + " messages)"));
      for (const item of thread) {
        if (!item) continue;
        const entry = el("div", null, "thread-item");
        const top = el("div", null, "row-top");
        top.append(
          el("strong", formatAddresses(item.from) || "Unknown"),
          el("span", localDateTime(item.receivedAt), "row-time"),
        );
        entry.append(top, el("p", extractBodyText(item) || item.preview || "", "body"));
        threadPanel.append(entry);
      }
      parts.push(threadPanel);
    }
    if (!closed()) container.replaceChildren(...parts);
  } catch (failure) {
    if (closed()) return;
    container.replaceChildren(
      el("p", messageOf(failure, "Could not load message details."), "error-text"),
    );
  }
}

// Ids whose read marking is under way, so that a redraw does not send it twice.
const readMarking = new Set();

// Marks an opened unread message read. The message is shown as read only
// once the mail server accepted the change; a refusal or a failed request
// leaves it unread, to be tried again the next time it is shown.
async function markSeenAutomatically(message) {
  if (!isUnread(message) || isDraftMessage(message)) return;
  const id = message.id;
  if (readMarking.has(id)) return;
  readMarking.add(id);
  const source = data.mailboxId;
  try {
    const response = await postJson("/api/mail/action", { ids: [id], action: "read", source });
    if (!response.ok) return;
    // The page may have been loaded again meanwhile: its copy counts too.
    const shown = pageMessages().find((other) => other && other.id === id) || null;
    const countedUnread = shown !== null && isUnread(shown);
    for (const copy of [message, shown]) {
      if (copy && isUnread(copy)) copy.keywords = Object.assign({}, copy.keywords, { $seen: true });
    }
    const box = currentBox();
    if (countedUnread && box && box.id === source && Number(box.unread) > 0) {
      box.unread = Number(box.unread) - 1;
    }
    renderFolders();
    for (const row of messagesEl.querySelectorAll(".row")) {
      if (row.dataset.id === String(id)) row.classList.remove("unread");
    }
  } catch {
    // Left unread; the next load brings the server's state.
  } finally {
    readMarking.delete(id);
  }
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
    offerKeptCompose();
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

// ---- Compose dialog -----------------------------------------------------------------------------

// Attachments already on the mail server that the message being written keeps.
let retainedBlobs = [];
// The one debounce timer of the three address fields.
let acTimer = null;
// True while a send is under way: the dialog then stays open.
let composeBusy = false;
// The message being written when a save or send found the session gone: it is
// offered again once the same address has signed in.
let keptCompose = null;

const composeFieldNames = [
  "draft_id",
  "identity_email",
  "to",
  "cc",
  "bcc",
  "subject",
  "text",
  "reply",
  "forward_of",
];
const boundaryRefusal = "Use the local dashboard. Refresh and retry if needed.";
// Where a kept message waits while single sign-on leaves the page.
const keptComposeKey = "keldmarch-mail.kept-compose";

function composeField(name) {
  return composeForm.elements.namedItem(name);
}

function uniqueExact(list) {
  const out = [];
  for (const item of list) if (!out.includes(item)) out.push(item);
  return out;
}

// The comma-separated pieces of an address field, trimmed, empty ones dropped.
function addressPieces(text) {
  return String(text)
    .split(",")
    .map((piece) => piece.trim())
    .filter((piece) => piece !== "");
}

function sameAddress(a, b) {
  return String(a || "").toLowerCase() === String(b || "").toLowerCase();
}

// The kept-attachment references of a message's attachments that have a blob id.
function retainedFrom(attachments) {
  return listOf(attachments)
    .filter((part) => part && typeof part.blobId === "string" && part.blobId !== "")
    .map((part) => ({
      blob_id: part.blobId,
      name: part.name ? String(part.name) : "attachment",
      media_type: part.type ? String(part.type) : "application/octet-stream",
    }));
}

function renderRetainedBlobs() {
  const block = byId("retained-attachments");
  if (retainedBlobs.length === 0) {
    block.replaceChildren();
    block.hidden = true;
    return;
  }
  const chips = retainedBlobs.map((blob) => {
    const chip = el("span", null, "retained-chip");
    const remove = el("button", "×");
    remove.type = "button";
    remove.setAttribute("aria-label", "Remove " + blob.name);
    remove.addEventListener("click", () => {
      retainedBlobs = retainedBlobs.filter((entry) => entry.blob_id !== blob.blob_id);
      renderRetainedBlobs();
    });
    chip.append(el("span", blob.name), remove);
    return chip;
  });
  block.replaceChildren(el("span", "Retained server attachments:"), ...chips);
  block.hidden = false;
}

function populateIdentitySelect(address = "") {
  const list =
    Array.isArray(data.identities) && data.identities.length > 0
      ? data.identities
      : [{ email: data.email, name: "" }];
  const options = list.map((identity) => {
    const email = String((identity && identity.email) || "");
    const name = identity && identity.name ? String(identity.name) : "";
    const option = el("option", name ? name + " <" + email + ">" : email);
    option.value = email;
    return option;
  });
  byId("identity-select").replaceChildren(...options);
  const match = options.find((option) => sameAddress(option.value, address));
  if (match) match.selected = true;
  byId("identity-wrap").hidden = list.length <= 1;
}

function replySubject(subject) {
  const text = subject || "(No subject)";
  return /^re:/i.test(text) ? text : "Re: " + text;
}

function forwardSubject(subject) {
  const text = subject || "(No subject)";
  return /^fwd?:/i.test(text) ? text : "Fwd: " + text;
}

// Opens the compose dialog: options none (a new message), {draft},
// {replyTo, all} or {forward}.
function openCompose(options) {
  const { draft, replyTo, all, forward } = options || {};
  composeForm.reset();
  hideSuggestions();
  byId("draft-status").textContent = "";
  for (const name of ["reply", "draft_id", "forward_of"]) composeField(name).value = "";
  retainedBlobs = [];
  byId("discard-draft").hidden = true;
  populateIdentitySelect(data.email);
  let title = "New message";
  if (draft) {
    title = "Edit draft";
    composeField("draft_id").value = String(draft.id);
    populateIdentitySelect(rawEmails(draft.from)[0] || data.email);
    composeField("to").value = rawEmails(draft.to).join(", ");
    composeField("cc").value = rawEmails(draft.cc).join(", ");
    composeField("bcc").value = rawEmails(draft.bcc).join(", ");
    composeField("subject").value = draft.subject || "";
    composeField("text").value = extractBodyText(draft);
    composeField("reply").value = Array.isArray(draft.inReplyTo) ? draft.inReplyTo[0] || "" : "";
    retainedBlobs = retainedFrom(draft.attachments);
    byId("discard-draft").hidden = false;
  } else if (replyTo) {
    title = all ? "Reply all" : "Reply";
    // The user is left out only of the addresses taken from To and Cc.
    const notMe = (address) => !sameAddress(address, data.email);
    const to = rawEmails(replyTo.from);
    let cc = [];
    if (all) {
      for (const address of rawEmails(replyTo.to)) {
        if (notMe(address) && !to.includes(address)) to.push(address);
      }
      cc = uniqueExact(rawEmails(replyTo.cc).filter(notMe));
    }
    composeField("to").value = uniqueExact(to).join(", ");
    composeField("cc").value = cc.join(", ");
    composeField("reply").value = Array.isArray(replyTo.messageId)
      ? replyTo.messageId[0] || ""
      : "";
    composeField("subject").value = replySubject(replyTo.subject);
  } else if (forward) {
    title = "Forward message";
    const subject = forwardSubject(forward.subject);
    composeField("forward_of").value = String(forward.id);
    composeField("subject").value = subject;
    composeField("text").value =
      "\n\n" +
      "---------- Forwarded message ----------\n" +
      "From: " +
      (formatAddresses(forward.from) || "Unknown") +
      "\n" +
      "Date: " +
      localDateTime(forward.receivedAt) +
      "\n" +
      "Subject: " +
      subject +
      "\n" +
      "To: " +
      formatAddresses(forward.to) +
      "\n" +
      "\n" +
      extractBodyText(forward);
    retainedBlobs = retainedFrom(forward.attachments);
  }
  byId("draft-title").textContent = title;
  renderRetainedBlobs();
  draftModal.showModal();
  (replyTo ? composeField("text") : byId("to-input")).focus();
}

// Deletes a draft (no confirmation) and reloads.
async function discardDraftById(id) {
  if (!id) return;
  try {
    const response = await postJson("/api/drafts/delete", { id });
    const answer = await response.json();
    if (!response.ok) throw answerError(answer, "Could not discard draft.");
    closeDialog(draftModal);
    if (currentMessage !== null && currentMessage.id === id) currentMessage = null;
    toast("Draft discarded.");
    await load();
  } catch (failure) {
    const text = messageOf(failure, "Could not discard draft.");
    if (draftModal.open) byId("draft-status").textContent = text;
    else toast(text);
  }
}

// ---- Address suggestions ------------------------------------------------------------------------

function hideSuggestions() {
  for (const id of ["to-suggestions", "cc-suggestions", "bcc-suggestions"]) byId(id).hidden = true;
}

// Directory suggestions for one address field: the piece after its last comma
// is the search text.
function attachAutocomplete(input, list) {
  const applyChoice = (address) => {
    const pieces = input.value.split(",");
    pieces[pieces.length - 1] = address;
    input.value = uniqueExact(addressPieces(pieces.join(","))).join(", ") + ", ";
    list.hidden = true;
    input.focus();
  };

  const queryDirectory = async () => {
    const pieces = input.value.split(",");
    const search = pieces[pieces.length - 1].trim();
    const earlier = new Set(
      pieces
        .slice(0, -1)
        .map((piece) => piece.trim().toLowerCase())
        .filter((piece) => piece !== ""),
    );
    try {
      const response = await fetch("/api/directory?" + queryString([["q", search]]));
      if (!response.ok) {
        list.hidden = true;
        return;
      }
      const answer = await response.json();
      const entries = listOf(answer && answer.entries).filter(
        (entry) =>
          entry && typeof entry.email === "string" && !earlier.has(entry.email.toLowerCase()),
      );
      if (entries.length === 0) {
        list.hidden = true;
        return;
      }
      list.replaceChildren(
        ...entries.map((entry) => {
          const item = el("button", null, "suggestion-item");
          item.type = "button";
          item.setAttribute("role", "option");
          const name = entry.name ? String(entry.name) : "";
          item.append(
            el("span", name ? name + " <" + entry.email + ">" : entry.email),
            el("span", entry.source || "", "suggestion-source"),
          );
          // Taken on the press, before the field loses its focus.
          item.addEventListener("mousedown", (event) => {
            event.preventDefault();
            applyChoice(entry.email);
          });
          return item;
        }),
      );
      list.hidden = false;
    } catch {
      list.hidden = true;
    }
  };

  const schedule = (delay) => {
    if (acTimer !== null) window.clearTimeout(acTimer);
    acTimer = window.setTimeout(() => {
      acTimer = null;
      queryDirectory();
    }, delay);
  };
  input.addEventListener("input", () => schedule(160));
  input.addEventListener("focus", () => schedule(100));
  input.addEventListener("blur", () => {
    window.setTimeout(() => {
      list.hidden = true;
    }, 150);
  });
  input.addEventListener("keydown", (event) => {
    if (event.key !== "Escape" || list.hidden) return;
    list.hidden = true;
    event.preventDefault();
    event.stopPropagation();
  });
}

function normalizeAddressFields() {
  for (const name of ["to", "cc", "bcc"]) {
    composeField(name).value = addressPieces(composeField(name).value).join(", ");
  }
}

// ---- Saving and sending -------------------------------------------------------------------------

function chosenFiles() {
  return Array.from(byId("attachments").files || []);
}

function composeJson() {
  const body = {};
  for (const name of composeFieldNames) body[name] = String(composeField(name).value);
  body.keep_blobs = retainedBlobs.map((blob) => ({ ...blob }));
  return body;
}

// The form's own fields in document order, then the kept attachments.
function composeFormData() {
  const form = new FormData(composeForm);
  form.append("keep_blobs", JSON.stringify(retainedBlobs));
  return form;
}

// The CSRF token that the gateway gives this browser now. The page carries it
// in its mail-csrf meta element: the live session's token, else the gateway's,
// which is the one a sign-in needs once a session has expired. The page is
// read as text and the token taken from it as data; nothing of it reaches
// this page's document.
async function tokenFromPage() {
  try {
    const response = await fetch("/", { cache: "no-store" });
    if (!response.ok) return "";
    const found = /<meta name="mail-csrf" content="([0-9A-Za-z]{16,128})">/.exec(
      await response.text(),
    );
    return found ? found[1] : "";
  } catch {
    return "";
  }
}

function snapshotCompose() {
  const fields = {};
  for (const name of composeFieldNames) fields[name] = String(composeField(name).value);
  return {
    email: String(data.email || ""),
    title: byId("draft-title").textContent,
    fields,
    files: chosenFiles(),
    fileNames: chosenFiles().map((file) => file.name),
    retained: retainedBlobs.map((blob) => ({ ...blob })),
    discardShown: !byId("discard-draft").hidden,
  };
}

// Keeps the message being written and asks for sign-in; it comes back after.
function keepComposeForSignIn() {
  keptCompose = snapshotCompose();
  composeBusy = false;
  requestSignIn();
  byId("login-status").textContent =
    "Sign in again to continue: the message you were writing is kept.";
}

// Offers the kept message again once the address that wrote it is signed in.
function offerKeptCompose() {
  const kept = keptCompose;
  if (kept === null || !data.email || !sameAddress(kept.email, data.email) || draftModal.open) {
    return;
  }
  keptCompose = null;
  composeForm.reset();
  hideSuggestions();
  populateIdentitySelect(kept.fields.identity_email);
  for (const name of composeFieldNames) {
    if (name !== "identity_email") composeField(name).value = kept.fields[name];
  }
  const files = listOf(kept.files);
  if (files.length > 0) {
    const transfer = new DataTransfer();
    for (const file of files) transfer.items.add(file);
    byId("attachments").files = transfer.files;
  }
  retainedBlobs = kept.retained;
  renderRetainedBlobs();
  byId("discard-draft").hidden = !kept.discardShown;
  byId("draft-title").textContent = kept.title;
  let note = "Signed in again. Your message is as you left it: send or save it when ready.";
  if (files.length === 0 && kept.fileNames.length > 0) {
    note += " Choose these files again: " + kept.fileNames.join(", ") + ".";
  }
  byId("draft-status").textContent = note;
  draftModal.showModal();
  composeField("text").focus();
}

// Single sign-on leaves the page: a kept message waits in this tab's session
// storage meanwhile (files cannot), and is taken out again at the next start.
function stashKeptCompose() {
  if (keptCompose === null) return;
  const { files, ...rest } = keptCompose;
  try {
    window.sessionStorage.setItem(keptComposeKey, JSON.stringify(rest));
  } catch {
    // No storage: the message stays in this page only.
  }
}

function takeStashedCompose() {
  let text = null;
  try {
    text = window.sessionStorage.getItem(keptComposeKey);
    window.sessionStorage.removeItem(keptComposeKey);
  } catch {
    return;
  }
  if (!text) return;
  try {
    const kept = JSON.parse(text);
    if (!kept || typeof kept !== "object" || !kept.fields || typeof kept.fields !== "object") return;
    const fields = {};
    for (const name of composeFieldNames) fields[name] = String(kept.fields[name] ?? "");
    keptCompose = {
      email: String(kept.email || ""),
      title: String(kept.title || "New message"),
      fields,
      files: [],
      fileNames: Array.isArray(kept.fileNames) ? kept.fileNames.map(String) : [],
      retained: Array.isArray(kept.retained)
        ? kept.retained
            .filter((blob) => blob && typeof blob.blob_id === "string")
            .map((blob) => ({
              blob_id: blob.blob_id,
              name: String(blob.name || "attachment"),
              media_type: String(blob.media_type || "application/octet-stream"),
            }))
        : [],
      discardShown: kept.discardShown === true,
    };
  } catch {
    keptCompose = null;
  }
}

// Posts the compose request to /api/ + route (+ "/attachments" with files).
// The answer is {response, answer}, or null when the session was gone: the
// message is then kept and the sign-in asked for. A token that the boundary
// refuses (a session that expired, a gateway started again) is taken afresh
// from the page and the request sent once more: the refusal came before any
// change, so nothing is done twice.
async function postCompose(route) {
  const multipart = chosenFiles().length > 0;
  const path = "/api/" + route + (multipart ? "/attachments" : "");
  const send = () =>
    fetch(
      path,
      multipart
        ? { method: "POST", headers: { "x-mail-csrf": csrfToken }, body: composeFormData() }
        : { method: "POST", headers: mailHeaders(), body: JSON.stringify(composeJson()) },
    );
  for (let attempt = 1; ; attempt += 1) {
    const used = csrfToken;
    const response = await send();
    if (response.status === 401 && interactive) {
      keepComposeForSignIn();
      return null;
    }
    const answer = await response.json();
    if (attempt === 1 && response.status === 403 && answer && answer.error === boundaryRefusal) {
      const fresh = await tokenFromPage();
      if (fresh !== "" && fresh !== used) {
        csrfToken = fresh;
        continue;
      }
    }
    return { response, answer };
  }
}

async function saveDraft() {
  normalizeAddressFields();
  const button = byId("save-draft");
  const status = byId("draft-status");
  button.disabled = true;
  status.textContent = "Saving draft…";
  try {
    const outcome = await postCompose("drafts");
    if (outcome === null) return;
    const { response, answer } = outcome;
    if (!response.ok) throw answerError(answer, "Could not save draft.");
    closeDialog(draftModal);
    toast(
      answer.previousDraftRetained === true
        ? "Draft saved. The previous copy was retained because it changed or cleanup failed; review Drafts."
        : "Draft saved in Stalwart.",
    );
    await load();
  } catch (failure) {
    status.textContent = messageOf(failure, "Could not save draft.");
  } finally {
    button.disabled = false;
  }
}

// The form's submission, after the browser's own checks of the fields.
async function sendMessage(event) {
  event.preventDefault();
  normalizeAddressFields();
  const send = byId("send");
  const close = byId("close");
  const status = byId("draft-status");
  send.disabled = true;
  close.disabled = true;
  composeBusy = true;
  status.textContent = "Submitting to Stalwart…";
  try {
    const outcome = await postCompose("send");
    if (outcome === null) return;
    const { response, answer } = outcome;
    if (!response.ok || !answer || answer.queued !== true) {
      throw answerError(answer, "Stalwart did not confirm submission.");
    }
    composeBusy = false;
    closeDialog(draftModal);
    toast(
      "Submitted to your mail server. Open Delivery diagnostics for recipient status." +
        (answer.previousDraftRetained === true
          ? " The previous draft was retained; review Drafts before sending it again."
          : ""),
    );
    await load();
  } catch (failure) {
    status.textContent = messageOf(failure, "Could not submit the message.");
  } finally {
    composeBusy = false;
    send.disabled = false;
    close.disabled = false;
  }
}

// ---- Folder dialog ------------------------------------------------------------------------------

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

async function saveFolder(event) {
  event.preventDefault();
  const id = byId("folder-edit-id").value;
  const name = byId("folder-name-input").value.trim();
  const chosen = byId("folder-parent-select").value;
  const parent = chosen === "" ? null : chosen;
  const button = byId("folder-save");
  const status = byId("folder-status");
  button.disabled = true;
  status.textContent = "";
  try {
    const response = id
      ? await postJson("/api/folders/update", { id, name, parent_id: parent })
      : await postJson("/api/folders", { name, parent_id: parent });
    const answer = await response.json();
    if (!response.ok) throw answerError(answer, "Could not save folder.");
    closeDialog(folderDialog);
    if (typeof answer.id === "string" && answer.id !== "") activeFolder = answer.id;
    data.position = 0;
    toast("Folder " + '"' + name + '"' + " " + (id ? "updated." : "created."));
    await load();
  } catch (failure) {
    status.textContent = messageOf(failure, "Folder update failed.");
  } finally {
    button.disabled = false;
  }
}

async function deleteFolder() {
  const id = byId("folder-edit-id").value;
  if (!id) return;
  const button = byId("delete-folder-btn");
  button.disabled = true;
  try {
    const response = await postJson("/api/folders/delete", {
      id,
      evacuate_to_trash: byId("folder-evacuate").checked,
    });
    const answer = await response.json();
    if (!response.ok) throw answerError(answer, "Could not delete folder.");
    closeDialog(folderDialog);
    activeFolder = "inbox";
    data.position = 0;
    currentMessage = null;
    toast("Folder deleted.");
    await load();
  } catch (failure) {
    byId("folder-status").textContent = messageOf(failure, "Could not delete folder.");
  } finally {
    button.disabled = false;
  }
}

// ---- Diagnostics and administration -------------------------------------------------------------

// Both dialogs are rebuilt from scratch on every opening and refresh. Fills
// may overlap (a Refresh, a change that refreshes); only the newest one
// writes into its dialog.
let deliverySeq = 0;
let adminSeq = 0;

function listOf(value) {
  return Array.isArray(value) ? value : [];
}

function objectOf(value) {
  return value && typeof value === "object" && !Array.isArray(value) ? value : {};
}

// A value shown as text; "—" when there is none.
function shown(value) {
  return value === undefined || value === null ? "—" : String(value);
}

// A tile: the label as small text and the value in bold.
function kvItem(label, value) {
  const item = el("div", null, "kv-item");
  item.append(el("small", label), el("strong", shown(value)));
  return item;
}

function kvGrid(tiles) {
  const grid = el("div", null, "kv-grid");
  grid.append(...tiles.map(([label, value]) => kvItem(label, value)));
  return grid;
}

function diagCard(title) {
  const card = el("div", null, "diag-card");
  if (title) card.append(el("h3", title));
  return card;
}

// A card's first line: its heading and a badge.
function cardHead(title, badge, badgeClass) {
  const top = el("div", null, "row-top");
  top.append(el("h3", title), el("span", badge, badgeClass));
  return top;
}

// A table of the columns with one row per entry; a cell is a text, an
// element to put into the cell, or the cell itself.
function diagTable(columns, rows) {
  const head = el("tr");
  head.append(...columns.map((column) => el("th", column)));
  const thead = el("thead");
  thead.append(head);
  const tbody = el("tbody");
  for (const cells of rows) {
    const row = el("tr");
    for (const cell of cells) {
      if (cell instanceof HTMLTableCellElement) {
        row.append(cell);
      } else if (cell instanceof Node) {
        const td = el("td");
        td.append(cell);
        row.append(td);
      } else {
        row.append(el("td", cell === undefined || cell === null ? "" : cell));
      }
    }
    tbody.append(row);
  }
  const table = el("table", null, "rcpt-table");
  table.append(thead, tbody);
  return table;
}

// A button that sends a change: disabled while its handler runs, so that a
// second click does not send the change again.
function changeButton(text, className, handler) {
  const button = actionButton(text, className, async () => {
    button.disabled = true;
    try {
      await handler();
    } finally {
      button.disabled = false;
    }
  });
  return button;
}

// Whole seconds since the Unix epoch as "YYYY-MM-DD hh:mm:ss" in UTC; "—"
// for none, 0 or a time that cannot be written.
function utcTime(seconds) {
  const value = Number(seconds);
  if (!seconds || !Number.isFinite(value)) return "—";
  const date = new Date(value * 1000);
  if (Number.isNaN(date.getTime())) return "—";
  return date.toISOString().slice(0, 19).replace("T", " ");
}

// The answer that fills a dialog, or null when there is nothing to draw: a
// 401 on an interactive page asks for sign-in (while `isNewest` says this
// fill is the newest), and an answer overtaken by a newer fill is dropped.
// An unsuccessful answer fails with its "error", or the fallback.
async function dialogAnswer(path, fallback, isNewest) {
  const response = await fetch(path);
  if (response.status === 401 && interactive) {
    if (isNewest()) requestSignIn();
    return null;
  }
  const answer = await response.json();
  if (!response.ok) throw answerError(answer, fallback);
  return isNewest() ? objectOf(answer) : null;
}

// ---- Delivery diagnostics

function submissionCard(submission) {
  const overall = String(submission.overall || "");
  const card = el("div", null, "diag-card");
  card.append(
    cardHead(
      submission.subject || "(No subject)",
      overall.toUpperCase(),
      statusBadgeClass(overall),
    ),
    el(
      "p",
      "Submitted: " +
        (localDateTime(submission.sendAt) || "Unknown") +
        " · Envelope from: " +
        shown(submission.mailFrom) +
        " · Queue state: " +
        (submission.undoStatus || "final"),
      "diag-line",
    ),
  );
  const recipients = listOf(submission.recipients).map(objectOf);
  if (recipients.length > 0) {
    card.append(
      diagTable(
        ["Recipient", "Outcome", "Delivered flag", "Remote / Server SMTP Reply"],
        recipients.map((recipient) => [
          recipient.email,
          el("span", recipient.state, statusBadgeClass(recipient.state)),
          recipient.delivered,
          recipient.smtpReply
            ? el("code", recipient.smtpReply)
            : "(Pending queue dispatch / no reply recorded)",
        ]),
      ),
    );
  }
  return card;
}

// Opens (if closed) and fills the delivery diagnostics dialog.
async function openDeliveryDiagnostics() {
  if (!deliveryDialog.open) deliveryDialog.showModal();
  deliverySeq += 1;
  const seq = deliverySeq;
  const content = byId("delivery-content");
  content.replaceChildren(el("p", "Querying JMAP EmailSubmission records…", "muted"));
  try {
    const answer = await dialogAnswer(
      "/api/submissions?" + queryString([["limit", "25"]]),
      "Could not load delivery diagnostics.",
      () => seq === deliverySeq,
    );
    if (answer === null) return;
    if (answer.supported === false) {
      const note = typeof answer.note === "string" && answer.note !== "" ? answer.note : "";
      content.replaceChildren(el("p", note || "Submission diagnostics unavailable.", "muted"));
      return;
    }
    const submissions = listOf(answer.submissions).map(objectOf);
    if (submissions.length === 0) {
      content.replaceChildren(
        el(
          "p",
          "No JMAP submission records are currently retained by Stalwart for this mailbox.",
          "muted",
        ),
      );
      return;
    }
    content.replaceChildren(...submissions.map(submissionCard));
  } catch (failure) {
    if (seq === deliverySeq) {
      const message = messageOf(failure, "Could not load submissions.");
      content.replaceChildren(el("p", message, "error-text"));
    }
  }
}

// ---- Administrator diagnostics

function gatewayCard(gateway) {
  const limits = objectOf(gateway.attachmentLimits);
  const card = diagCard("Gateway security & runtime posture");
  card.append(
    kvGrid([
      ["Organization", gateway.organizationName || "Keldmarch Mail"],
      [
        "Auth mode",
        gateway.mode === "oauth" ? "OAuth 2.1 + S256 PKCE" : "Lab (" + shown(gateway.mode) + ")",
      ],
      ["Organization domain", gateway.organizationDomain || "(Fixed single-mailbox pilot)"],
      ["Public origin", gateway.publicOrigin],
      ["JMAP server origin", gateway.jmapOrigin],
      ["OAuth scopes", gateway.oauthScopes || "Lab basic/session"],
      [
        "Session idle timeout",
        (gateway.sessionTimeoutMinutes == null ? 20 : gateway.sessionTimeoutMinutes) + " min",
      ],
      [
        "Webmail downloads",
        gateway.allowAttachmentDownloads === false ? "Disabled by policy" : "Allowed (nosniff)",
      ],
      [
        "Recipient policy",
        gateway.sendingPolicy === "all-external-permitted"
          ? "All external (*)"
          : "Allowlist (" + shown(gateway.allowedRecipientsCount) + ")",
      ],
      ["Active sessions", shown(gateway.activeSessions) + " / " + shown(gateway.maxSessions)],
      [
        "Attachment limits",
        shown(limits.maxCount) +
          " files · " +
          Math.round((Number(limits.maxTotalBytes) || 0) / 1048576) +
          " MiB max",
      ],
    ]),
  );
  const capabilities = listOf(gateway.sessionCapabilities);
  if (capabilities.length > 0) {
    card.append(el("p", "Advertised JMAP capabilities: " + capabilities.join(", "), "diag-note"));
  }
  return card;
}

// Cancels a queued message once the user confirms.
async function cancelQueued(id) {
  if (!window.confirm("Cancel queued message " + id + "?")) return;
  await adminChange(
    "/api/admin/queue/action",
    { id, action: "cancel" },
    "Could not cancel message.",
    "Queued message " + id + " cancelled.",
  );
}

function managementCard(admin) {
  const authorized = admin.authorized === true;
  const card = el("div", null, "diag-card");
  card.append(
    cardHead(
      "Stalwart server management probe",
      authorized ? "ADMIN AUTHORIZED" : "STANDARD USER SCOPE",
      authorized ? "badge ok" : "badge warn",
    ),
  );
  if (!authorized) {
    card.append(
      el(
        "p",
        admin.reason ||
          "Current session operates with user-level mail scope only. " +
            "Use Stalwart WebAdmin for privileged server administration.",
      ),
    );
    return card;
  }
  const domains = listOf(admin.domains).map(objectOf);
  const signatures = listOf(admin.dkimSignatures).map(objectOf);
  const queue = objectOf(admin.queue);
  const queued = listOf(queue.messages).map(objectOf);
  const restricted = (value) => (value == null ? "Restricted" : value);
  card.append(
    kvGrid([
      ["Managed domains", domains.length],
      ["Total accounts", restricted(admin.accountsTotal)],
      ["Active MTA queue", queue.total == null ? 0 : queue.total],
      ["DKIM signatures", signatures.length],
      ["TLS certificates", restricted(admin.certificatesTotal)],
      ["OAuth clients", restricted(admin.oauthClientsTotal)],
    ]),
  );
  if (domains.length > 0) {
    card.append(
      el("p", "Configured domains: " + domains.map((d) => shown(d.name)).join(", "), "diag-note"),
    );
  }
  if (signatures.length > 0) {
    const selectors = signatures.map(
      (k) =>
        (k.selector || "?") +
        "._domainkey." +
        (k.domain || "?") +
        " (" +
        (k.algorithm || "key") +
        ")",
    );
    card.append(el("p", "DKIM selectors: " + selectors.join(", "), "diag-note"));
  }
  if (queued.length > 0) {
    card.append(
      diagTable(
        ["Queue ID", "Return-Path", "Recipients", "Created", "Next retry", "Action"],
        queued.map((message) => [
          message.id,
          message.returnPath || "—",
          message.recipientCount,
          localDateTime(message.createdAt) || "—",
          localDateTime(message.nextRetry) || "Immediate",
          changeButton("Cancel", "quiet danger-btn", () => cancelQueued(message.id)),
        ]),
      ),
    );
  }
  return card;
}

// Opens (if closed) and fills the administrator diagnostics dialog.
async function openAdminDiagnostics() {
  if (!adminDialog.open) adminDialog.showModal();
  adminSeq += 1;
  const seq = adminSeq;
  const content = byId("admin-content");
  content.replaceChildren(
    el("p", "Inspecting gateway posture and Stalwart capabilities…", "muted"),
  );
  try {
    const answer = await dialogAnswer(
      "/api/admin/diagnostics",
      "Could not load administrator diagnostics.",
      () => seq === adminSeq,
    );
    if (answer === null) return;
    const admin = objectOf(answer.admin);
    content.replaceChildren(gatewayCard(objectOf(answer.gateway)), managementCard(admin));
    if (admin.authorized !== true) return;
    const screens = el("div", null, "admin-screens");
    content.append(screens);
    await renderAdminManagement(screens);
  } catch (failure) {
    if (seq === adminSeq) {
      content.replaceChildren(
        el("p", messageOf(failure, "Could not load administrator diagnostics."), "error-text"),
      );
    }
  }
}

// ---- Administration screens

// Sends one administration change. A refusal goes to the toast (its "error",
// else the fallback); a success shows `done` and refreshes the dialog. A
// failed request shows nothing.
async function adminChange(path, body, fallback, done) {
  let response;
  let answer;
  try {
    response = await postJson(path, body);
    answer = await response.json();
  } catch {
    return;
  }
  if (!response.ok) {
    toast(answerError(answer, fallback).message);
    return;
  }
  toast(done);
  openAdminDiagnostics();
}

function field(tag, attributes) {
  const node = el(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (value === true) node.setAttribute(name, "");
    else node.setAttribute(name, value);
  }
  return node;
}

function accountCreationCard() {
  const card = diagCard("Add organization account");
  const form = el("form", null, "kv-grid account-form");
  const username = field("input", {
    type: "text",
    required: true,
    autocomplete: "off",
    placeholder: "Username (e.g. jdoe)",
    "aria-label": "Username",
  });
  const displayName = field("input", {
    type: "text",
    autocomplete: "off",
    placeholder: "Display name",
    "aria-label": "Display name",
  });
  const password = field("input", {
    type: "password",
    required: true,
    minlength: "8",
    autocomplete: "new-password",
    placeholder: "Initial password (min 8 chars)",
    "aria-label": "Initial password",
  });
  const role = field("select", { "aria-label": "Role" });
  for (const name of ["User", "Admin"]) {
    const option = el("option", name);
    option.value = name;
    role.append(option);
  }
  const create = el("button", "Create mailbox", "primary");
  create.type = "submit";
  form.append(username, displayName, password, role, create);
  const status = el("p", null, "error-text");
  status.setAttribute("role", "status");

  // The browser has checked the required fields and the password's length.
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    create.disabled = true;
    status.textContent = "";
    try {
      const response = await postJson("/api/admin/accounts", {
        username: username.value.trim(),
        display_name: displayName.value.trim(),
        password: password.value,
        role: role.value,
      });
      const answer = await response.json();
      if (!response.ok) throw answerError(answer, "Failed to create account.");
      toast("Created " + answer.email + " (" + answer.role + ").");
      openAdminDiagnostics();
    } catch (failure) {
      status.textContent = messageOf(failure, "Failed to create account.");
    } finally {
      create.disabled = false;
    }
  });
  card.append(form, status);
  return card;
}

// The length rule of an account's new password, in UTF-8 bytes as the
// gateway counts them.
function passwordLengthOk(password) {
  const bytes = new TextEncoder().encode(password).length;
  return bytes >= 8 && bytes <= 1024;
}

// Asks for an account's new password in a dialog of the page: a password
// field, never a prompt that shows it. Nothing is sent until it meets the
// length rule of the account change. The dialog is removed once closed, with
// what was typed.
function openPasswordReset(account, name, host) {
  const dialog = el("dialog", null, "password-dialog");
  const form = el("form");
  form.noValidate = true;
  const top = el("div", null, "top");
  const close = actionButton("×", "quiet", () => dialog.close());
  close.setAttribute("aria-label", "Close password reset");
  top.append(el("h2", "Reset password"), close);
  const label = el("label", "New password for " + name + " (min 8 chars):");
  const password = field("input", {
    type: "password",
    autocomplete: "new-password",
    maxlength: "1024",
    required: true,
  });
  label.append(password);
  const status = el("p", null, "error-text");
  status.setAttribute("role", "status");
  const actions = el("div", null, "dialog-actions");
  const save = el("button", "Set password", "primary");
  save.type = "submit";
  actions.append(
    el("span", null, "spacer"),
    actionButton("Cancel", "quiet", () => dialog.close()),
    save,
  );
  form.append(top, label, status, actions);
  dialog.append(form);

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const typed = password.value;
    if (!passwordLengthOk(typed)) {
      status.textContent = "New password must be between 8 and 1024 characters.";
      password.focus();
      return;
    }
    save.disabled = true;
    status.textContent = "";
    try {
      const response = await postJson("/api/admin/accounts/update", {
        id: account.id,
        new_password: typed,
      });
      const answer = await response.json();
      if (!response.ok) throw answerError(answer, "Password reset failed.");
      dialog.close();
      toast("Password updated for " + name + ".");
    } catch (failure) {
      status.textContent = messageOf(failure, "Password reset failed.");
    } finally {
      save.disabled = false;
    }
  });
  dialog.addEventListener("close", () => {
    password.value = "";
    dialog.remove();
  });
  // Closing the administrator dialog (a sign-in request, say) closes this one.
  adminDialog.addEventListener("close", () => dialog.close(), { once: true });
  host.append(dialog);
  dialog.showModal();
  password.focus();
}

function accountsCard(accounts) {
  const card = diagCard("Organization accounts (" + accounts.length + ")");
  if (accounts.length === 0) return card;
  const rows = accounts.map((account) => {
    const name =
      typeof account.name === "string" && account.name !== "" ? account.name : shown(account.id);
    const enabled = account.enabled === true;
    const moderate = el("td", null, "top-controls");
    moderate.append(
      changeButton(enabled ? "Suspend" : "Enable", "quiet", () =>
        adminChange(
          "/api/admin/accounts/update",
          { id: account.id, enabled: !enabled },
          "Update failed.",
          "Account " + name + " " + (enabled ? "suspended" : "enabled") + ".",
        ),
      ),
      actionButton("Reset PW", "quiet", () => openPasswordReset(account, name, card)),
      changeButton("Delete", "quiet danger-btn", async () => {
        const question = "Permanently delete account " + '"' + name + '"' + " and its mailbox?";
        if (!window.confirm(question)) return;
        await adminChange(
          "/api/admin/accounts/delete",
          { id: account.id },
          "Deletion failed.",
          "Account " + name + " deleted.",
        );
      }),
    );
    return [
      name,
      account.description || "—",
      account.role || "User",
      el("span", enabled ? "Active" : "Suspended", enabled ? "badge ok" : "badge err"),
      moderate,
    ];
  });
  card.append(diagTable(["Username", "Display name", "Role", "Status", "Moderate"], rows));
  return card;
}

function directoryCard(enabled) {
  const card = el("div", null, "diag-card");
  const line = el("div", null, "row-top");
  line.append(
    el(
      "span",
      "Internal directory autocomplete (Principal/query): " + (enabled ? "Enabled" : "Disabled"),
    ),
    changeButton(enabled ? "Disable directory" : "Enable directory", "quiet", () =>
      adminChange(
        "/api/admin/policy/directory",
        { allow_directory_queries: !enabled },
        "Could not update directory policy.",
        "Directory policy updated.",
      ),
    ),
  );
  card.append(line);
  return card;
}

// The most recent 25 records, newest first (the gateway lists them oldest
// first).
function auditCard(events) {
  const card = diagCard("Recent gateway activity & audit log");
  const recent = events.slice(-25).reverse();
  card.append(
    diagTable(
      ["Time (UTC)", "Event", "Outcome", "Detail"],
      recent.map((record) => [utcTime(record.ts), record.event, record.outcome, record.detail]),
    ),
  );
  return card;
}

// Fills the container with the administration screens: only for a user whose
// account list the mail server answers; otherwise it stays empty, silently.
async function renderAdminManagement(container) {
  container.replaceChildren(el("p", "Loading organization accounts & audit log…", "muted"));
  try {
    const response = await fetch("/api/admin/accounts");
    if (!response.ok) {
      container.replaceChildren();
      return;
    }
    const answer = objectOf(await response.json());
    const cards = [accountCreationCard(), accountsCard(listOf(answer.accounts).map(objectOf))];
    if (typeof answer.directoryQueriesEnabled === "boolean") {
      cards.push(directoryCard(answer.directoryQueriesEnabled));
    }
    const events = listOf(answer.auditEvents).map(objectOf);
    if (events.length > 0) cards.push(auditCard(events));
    container.replaceChildren(...cards);
  } catch {
    container.replaceChildren();
  }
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
  composeForm.addEventListener("submit", sendMessage);
  folderForm.addEventListener("submit", saveFolder);
  onClick("save-draft", saveDraft);
  onClick("discard-draft", () => {
    const id = composeField("draft_id").value;
    if (id) discardDraftById(id);
  });
  onClick("delete-folder-btn", deleteFolder);
  // While a send is under way Escape cannot close the dialog, and when the
  // browser closes it all the same, it opens again.
  draftModal.addEventListener("cancel", (event) => {
    if (byId("send").disabled) event.preventDefault();
  });
  draftModal.addEventListener("close", () => {
    hideSuggestions();
    if (composeBusy) draftModal.showModal();
  });
  attachAutocomplete(byId("to-input"), byId("to-suggestions"));
  attachAutocomplete(byId("cc-input"), byId("cc-suggestions"));
  attachAutocomplete(byId("bcc-input"), byId("bcc-suggestions"));
  onClick("oauth-button", stashKeptCompose);
  takeStashedCompose();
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
