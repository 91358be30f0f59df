// The delivery diagnostics dialog in each of its states, driven in Chromium
// against the fake mail server's submission records.
"use strict";

const assert = require("node:assert/strict");
const { describe, it } = require("node:test");
const { artifactPath } = require("./harness");
const { useLab } = require("./lab");
const mailbox = require("./mailbox");
const { endSession, text, waitForText } = require("./ui");

const markupSubject = "<b>Quarterly</b> figures";

// The seeded mailbox with two more sent messages and four submissions: one
// with a delivered and a refused recipient, one still queued for its
// envelope's recipients, one deferred, and one of a message the server no
// longer holds, without a time or recipients.
function contents() {
  const seed = mailbox.contents();
  const sent = { "mb-sent": true };
  seed.emails.push(
    { id: "s02", mailboxIds: sent, subject: markupSubject, receivedAt: "2026-03-03T08:00:00Z", text: "Figures." },
    { id: "s03", mailboxIds: sent, subject: "", receivedAt: "2026-03-01T07:00:00Z", text: "No subject." },
  );
  seed.submissions = [
    {
      id: "sub-1",
      emailId: "s01",
      sendAt: "2026-03-02T10:00:00Z",
      undoStatus: "final",
      envelope: { mailFrom: { email: "ada.relay@example.test" }, rcptTo: [] },
      deliveryStatus: {
        "bounce@example.net": { delivered: "no", displayed: "unknown", smtpReply: "550 5.1.1 <no such user>" },
        "alan@example.net": { delivered: "yes", displayed: "unknown", smtpReply: "250 2.0.0 OK" },
      },
    },
    {
      id: "sub-2",
      emailId: "s02",
      sendAt: "2026-03-03T08:00:00Z",
      undoStatus: "pending",
      envelope: {
        mailFrom: { email: mailbox.user.address },
        rcptTo: [{ email: "grace@example.test" }, { email: "katherine@example.org" }],
      },
    },
    {
      id: "sub-3",
      emailId: "s03",
      sendAt: "2026-03-01T07:00:00Z",
      undoStatus: null,
      deliveryStatus: {
        "slow@example.org": { delivered: "queued", smtpReply: "451 4.7.1 try later" },
        "quiet@example.org": { delivered: "unknown", smtpReply: "" },
      },
    },
    { id: "sub-4", emailId: "gone", undoStatus: "", deliveryStatus: {} },
  ];
  return seed;
}

// Each card as its heading, badge, line and table rows (the head row first).
function cards(page) {
  return page.locator("#delivery-content .diag-card").evaluateAll((list) =>
    list.map((card) => ({
      heading: card.querySelector("h3").textContent,
      badge: card.querySelector(".row-top .badge").textContent,
      badgeClass: card.querySelector(".row-top .badge").className,
      line: card.querySelector(".diag-line").textContent,
      rows: Array.from(card.querySelectorAll("tr"), (row) => Array.from(row.cells, (cell) => cell.textContent)),
      states: Array.from(card.querySelectorAll("td .badge"), (badge) => badge.className),
    })),
  );
}

describe("delivery diagnostics", () => {
  const lab = useLab({ contents });

  async function openDelivery(page) {
    await page.click("#open-delivery");
    await page.waitForSelector("#delivery-dialog[open]");
  }

  it("lists the submissions newest first with each recipient's state", async () => {
    const page = await lab.openSignedIn();
    // While the answer is on its way the dialog says so.
    let release;
    const held = new Promise((resolve) => {
      release = resolve;
    });
    await page.route("**/api/submissions?*", async (route) => {
      await held;
      await route.continue();
    });
    await lab.fake.clearRequests();
    await openDelivery(page);
    await waitForText(page, "#delivery-content .muted", "Querying JMAP EmailSubmission records…");
    release();
    await page.waitForSelector("#delivery-content .diag-card");
    await page.unroute("**/api/submissions?*");

    const when = (iso) => page.evaluate((value) => new Date(value).toLocaleString(), iso);
    const pending = "(Pending queue dispatch / no reply recorded)";
    assert.deepEqual(await cards(page), [
      {
        heading: markupSubject,
        badge: "QUEUED",
        badgeClass: "badge warn",
        line:
          "Submitted: " + (await when("2026-03-03T08:00:00Z")) +
          " · Envelope from: " + mailbox.user.address + " · Queue state: pending",
        rows: [
          ["Recipient", "Outcome", "Delivered flag", "Remote / Server SMTP Reply"],
          ["grace@example.test", "queued", "unknown", pending],
          ["katherine@example.org", "queued", "unknown", pending],
        ],
        states: ["badge warn", "badge warn"],
      },
      {
        heading: "Re: Status note 2",
        badge: "FAILED",
        badgeClass: "badge err",
        line:
          "Submitted: " + (await when("2026-03-02T10:00:00Z")) +
          " · Envelope from: ada.relay@example.test · Queue state: final",
        rows: [
          ["Recipient", "Outcome", "Delivered flag", "Remote / Server SMTP Reply"],
          ["alan@example.net", "delivered", "yes", "250 2.0.0 OK"],
          ["bounce@example.net", "failed", "no", "550 5.1.1 <no such user>"],
        ],
        states: ["badge ok", "badge err"],
      },
      {
        heading: "(No subject)",
        badge: "DEFERRED",
        badgeClass: "badge warn",
        line:
          "Submitted: " + (await when("2026-03-01T07:00:00Z")) +
          " · Envelope from: " + mailbox.user.address + " · Queue state: final",
        rows: [
          ["Recipient", "Outcome", "Delivered flag", "Remote / Server SMTP Reply"],
          ["quiet@example.org", "queued", "unknown", pending],
          ["slow@example.org", "deferred", "queued", "451 4.7.1 try later"],
        ],
        states: ["badge warn", "badge warn"],
      },
      {
        heading: "(Submitted message)",
        badge: "SUBMITTED",
        badgeClass: "badge warn",
        line: "Submitted: Unknown · Envelope from: " + mailbox.user.address + " · Queue state: final",
        rows: [],
        states: [],
      },
    ]);
    // Replies are code, and nothing of the server's text became markup.
    assert.deepEqual(await page.locator("#delivery-content code").allTextContents(), [
      "250 2.0.0 OK",
      "550 5.1.1 <no such user>",
      "451 4.7.1 try later",
    ]);
    assert.equal(await page.locator("#delivery-content b").count(), 0);
    // The dialog's own note stands above the list; the answer's note is not shown.
    assert.match(await text(page, "#delivery-dialog .diag-note"), /^“Submitted” or “Queued by Stalwart”/);
    assert.doesNotMatch(await text(page, "#delivery-content"), /indicates server handoff/);
    await page.screenshot({ path: artifactPath("delivery-dialog.png") });

    // The dialog asked for the 25 newest records of every message.
    const query = (await lab.fake.methodCalls()).filter(([name]) => name === "EmailSubmission/query");
    assert.equal(query.length, 1);
    assert.deepEqual(query[0][1].filter, {});
    assert.equal(query[0][1].limit, 25);

    await page.click("#close-delivery");
    assert.equal(await page.isVisible("#delivery-dialog"), false);
  });

  it("says when the server keeps no record, restricts the query or fails", async () => {
    const seed = contents();
    seed.submissions = [];
    const page = await lab.openSignedIn({ seed });
    await openDelivery(page);
    await waitForText(
      page,
      "#delivery-content .muted",
      "No JMAP submission records are currently retained by Stalwart for this mailbox.",
    );

    // A refused query: the gateway's note.
    await lab.fake.refuse("EmailSubmission/query");
    await page.click("#refresh-delivery");
    await waitForText(page, "#delivery-content .muted", "Submission history query is restricted or unavailable on this server.");
    assert.equal(await page.locator("#delivery-content > *").count(), 1);

    // An unsuccessful answer shows its error; one that is not JSON the
    // browser's own words.
    const failure = "The mail server could not complete the request. Check the mailbox and server queue before retrying.";
    lab.watch.allowStatus(502);
    await page.route("**/api/submissions?*", (route) =>
      route.fulfill({ status: 502, contentType: "application/json", body: JSON.stringify({ error: failure }) }),
    );
    await page.click("#refresh-delivery");
    await waitForText(page, "#delivery-content .error-text", failure);
    await page.unroute("**/api/submissions?*");
    await page.route("**/api/submissions?*", (route) =>
      route.fulfill({ status: 500, contentType: "text/html", body: "<html>" }),
    );
    lab.watch.allowStatus(500);
    await page.click("#refresh-delivery");
    await page.waitForFunction(() => {
      const shown = document.querySelector("#delivery-content .error-text");
      return shown !== null && shown.textContent !== "" && !shown.textContent.startsWith("The mail server");
    });
    await page.unroute("**/api/submissions?*");
  });

  it("asks for sign-in once the session has ended", async () => {
    const page = await lab.openSignedIn();
    await openDelivery(page);
    await page.waitForSelector("#delivery-content .diag-card");
    await endSession(page.context());
    lab.watch.allowStatus(401);
    await page.click("#refresh-delivery");
    await page.waitForSelector("#sign-in[open]");
    assert.equal(await page.isVisible("#delivery-dialog"), false);
    assert.equal(await text(page, "#account"), "Not signed in");
  });
});
