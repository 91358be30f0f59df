// The reader pane against the fake mail server: the toolbar of each folder
// role, attachment links and the download switch, the delivery status of a
// sent message, headers and thread, and read marking.
"use strict";

const assert = require("node:assert/strict");
const fs = require("node:fs");
const { describe, it } = require("node:test");
const { artifactPath } = require("./harness");
const correspondence = require("./correspondence");
const { useLab } = require("./lab");
const { openFolder, openRow, text, waitForText } = require("./ui");

function toolbar(page) {
  return page.locator("#reader .reader-toolbar button").allTextContents();
}

// The read markings that reached the mail server: the ids of each Email/set
// that sets "$seen".
async function readMarkings(fake) {
  return (await fake.methodCalls())
    .filter(([name, args]) => name === "Email/set" && args.update)
    .filter(([, args]) => Object.values(args.update).some((patch) => patch["keywords/$seen"] === true))
    .map(([, args]) => Object.keys(args.update));
}

describe("reader pane", () => {
  const lab = useLab({ contents: correspondence.contents });

  it("reads a message, marks it read once the server took it, and shows its headers and thread", async () => {
    const page = await lab.openSignedIn();
    assert.equal(await text(page, '#folders button[aria-pressed="true"] .folder-count'), "12");
    await lab.fake.clearRequests();

    await openRow(page, "r01");
    assert.deepEqual(await toolbar(page), [
      "Reply",
      "Reply all",
      "Forward",
      "Archive",
      "Trash",
      "Junk",
      "Flag",
      "Headers & Thread",
    ]);
    assert.equal(await text(page, "#reader h2"), "RE: plan");
    assert.deepEqual(await page.locator("#reader .meta div").allTextContents(), [
      "From: Grace Hopper <grace@example.test>",
      "To: Ada Lovelace <ADA@EXAMPLE.TEST>, Bob <bob@example.test>, Bob@example.test",
      "Cc: Carol <carol@example.test>, ada@example.test, carol@example.test",
      "Received: " + (await page.evaluate(() => new Date("2026-01-21T09:00:00Z").toLocaleString())),
    ]);
    assert.equal(await text(page, "#reader .body"), "Shall we meet on Thursday?");

    // Read once the server accepted it: the row, the count, the store.
    await page.waitForFunction(() => !document.querySelector('#messages .row[data-id="r01"]').classList.contains("unread"));
    assert.equal(await text(page, '#folders button[aria-pressed="true"] .folder-count'), "11");
    assert.deepEqual(await readMarkings(lab.fake), [["r01"]]);
    const stored = (await lab.fake.contents()).emails.find((e) => e.id === "r01");
    assert.equal(stored.keywords.$seen, true);

    // Opening it again (now read) sends nothing.
    await lab.fake.clearRequests();
    await openRow(page, "m02");
    await openRow(page, "r01");
    assert.deepEqual(await readMarkings(lab.fake), []);

    await page.click('#reader .reader-toolbar button:has-text("Headers & Thread")');
    await page.waitForSelector("#reader .headers-panel");
    assert.deepEqual(await page.locator("#reader .verdict-row .badge").allTextContents(), [
      "SPF: pass",
      "DKIM: fail",
      "DMARC: none",
      "DKIM signatures: 1",
    ]);
    assert.deepEqual(
      await page.locator("#reader .verdict-row .badge").evaluateAll((badges) => badges.map((b) => b.className)),
      ["badge ok", "badge err", "badge warn", "badge"],
    );
    assert.equal(
      await page.locator("#reader .headers-panel pre").textContent(),
      [
        "Return-Path: <grace@example.test>",
        "Authentication-Results: mx.example.test; spf=pass; dkim=fail; dmarc=none",
        "Received-SPF: pass (mx.example.test: domain of grace@example.test)",
        "Received: from mail.example.test by mx.example.test",
      ].join("\n\n"),
    );
    // A message alone in its thread shows no thread panel; the button closes it again.
    assert.equal(await page.locator("#reader .thread-panel").count(), 0);
    await page.click('#reader .reader-toolbar button:has-text("Headers & Thread")');
    assert.equal(await page.locator("#reader .headers-panel").count(), 0);

    // Two messages of one thread, oldest first.
    await openRow(page, "m09");
    await page.click('#reader .reader-toolbar button:has-text("Headers & Thread")');
    await page.waitForSelector("#reader .thread-panel");
    assert.equal(await text(page, "#reader .thread-panel > strong"), "Conversation thread (2 messages)");
    assert.deepEqual(await page.locator("#reader .thread-item .body").allTextContents(), [
      "Hello Ada,\n\nthis is message 9.\n\n-- \nKeldmarch",
      "Hello Ada,\n\nthis is message 8.\n\n-- \nKeldmarch",
    ]);
    assert.equal(
      await text(page, "#reader .headers-panel pre"),
      "No transport headers recorded on this message.",
    );
    await page.screenshot({ path: artifactPath("reader-headers-thread.png") });
  });

  it("leaves a message unread when the server refuses or cannot take the read marking", async () => {
    const page = await lab.openSignedIn();
    lab.watch.allowStatus(502);
    await lab.fake.refuse("Email/set", { changes: true });
    // The refused marking answers 502; the row and the count stay.
    const refused = page.waitForResponse((r) => r.url().endsWith("/api/mail/action"));
    await openRow(page, "m03");
    assert.equal((await refused).status(), 502);
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 100)));
    assert.equal(await page.locator('#messages .row[data-id="m03"].unread').count(), 1);
    assert.equal(await text(page, '#folders button[aria-pressed="true"] .folder-count'), "12");
    assert.notEqual((await lab.fake.contents()).emails.find((e) => e.id === "m03").keywords.$seen, true);

    // An answer that is no JSON too; shown again later, the marking is sent again and taken.
    lab.watch.allowStatus(503);
    await page.route("**/api/mail/action", (route) => route.fulfill({ status: 503, body: "busy" }), {
      times: 1,
    });
    await openRow(page, "m06");
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 200)));
    assert.equal(await page.locator('#messages .row[data-id="m06"].unread').count(), 1);
    await openRow(page, "m03");
    await page.waitForFunction(() => !document.querySelector('#messages .row[data-id="m03"]').classList.contains("unread"));
    assert.equal(await text(page, '#folders button[aria-pressed="true"] .folder-count'), "11");
  });

  it("offers the actions of each folder role", async () => {
    const page = await lab.openSignedIn();
    const cases = [
      { folder: "Trash", id: "t01", buttons: ["Reply", "Reply all", "Forward", "Archive", "Restore to Inbox", "Delete forever", "Junk", "Flag", "Headers & Thread"] },
      { folder: "Junk", id: "j01", buttons: ["Reply", "Reply all", "Forward", "Archive", "Trash", "Not junk", "Flag", "Headers & Thread"] },
      { folder: "Archive", id: "v01", buttons: ["Reply", "Reply all", "Forward", "Trash", "Junk", "Flag", "Headers & Thread"] },
      { folder: "Sent", id: "s01", buttons: ["Reply", "Reply all", "Forward", "Archive", "Trash", "Flag", "Headers & Thread"] },
      { folder: "Drafts", id: "d01", buttons: ["Edit draft", "Discard draft"] },
      { folder: "Drafts", id: "d02", buttons: ["Edit draft", "Discard draft"] },
      // No Message-ID, so no reply; flagged, so Unflag.
      { folder: "Sent", id: "s02", buttons: ["Forward", "Archive", "Trash", "Flag", "Headers & Thread"] },
      { folder: "Inbox", id: "m05", buttons: ["Reply", "Reply all", "Forward", "Archive", "Trash", "Junk", "Unflag", "Headers & Thread"] },
      // No sender address.
      { folder: "Inbox", id: "a02", buttons: ["Forward", "Archive", "Trash", "Junk", "Flag", "Headers & Thread"] },
    ];
    for (const c of cases) {
      await openFolder(page, c.folder);
      await openRow(page, c.id);
      assert.deepEqual(await toolbar(page), c.buttons, c.folder + " " + c.id);
    }
    // The unread junk message was marked read; the unread one in Drafts is not.
    assert.deepEqual(await readMarkings(lab.fake), [["j01"]]);

    // Junk: "Not junk" moves it back to the Inbox, and the reader empties.
    await openFolder(page, "Junk");
    await openRow(page, "j01");
    await page.click('#reader .reader-toolbar button:has-text("Not junk")');
    await waitForText(page, "#status", "1 message(s) updated.");
    await page.waitForSelector("#reader.empty");
    const moved = (await lab.fake.contents()).emails.find((e) => e.id === "j01");
    assert.deepEqual(moved.mailboxIds, { "mb-inbox": true });
    assert.equal(moved.keywords.$notjunk, true);

    // Trash: "Delete forever" asks first; refused, nothing happens.
    await openFolder(page, "Trash");
    await openRow(page, "t01");
    let question = "";
    page.once("dialog", (dialog) => {
      question = dialog.message();
      dialog.dismiss();
    });
    await page.click('#reader .reader-toolbar button:has-text("Delete forever")');
    assert.equal(question, "Permanently delete this message from Stalwart? This cannot be undone.");
    assert.ok((await lab.fake.contents()).emails.some((e) => e.id === "t01"));
    page.once("dialog", (dialog) => dialog.accept());
    await page.click('#reader .reader-toolbar button:has-text("Delete forever")');
    await waitForText(page, "#status", "1 message(s) permanently deleted.");
    assert.equal((await lab.fake.contents()).emails.some((e) => e.id === "t01"), false);

    // Flag from the reader, decided by the keywords at the click.
    await openFolder(page, "Inbox");
    await openRow(page, "a01");
    await page.click('#reader .reader-toolbar button:has-text("Flag")');
    await waitForText(page, "#status", "1 message(s) updated.");
    assert.equal((await lab.fake.contents()).emails.find((e) => e.id === "a01").keywords.$flagged, true);
  });

  it("links attachments for download with their sizes, and says when there is none to download", async () => {
    const page = await lab.openSignedIn();
    await openRow(page, "a01");
    assert.equal(
      await text(page, "#reader .attachments-box > :first-child"),
      "Attachments (downloaded directly as safe non-rendered files):",
    );
    const links = page.locator("#reader .attachment-link");
    assert.deepEqual(await links.allTextContents(), ["⬇ a.pdf (1 KB)", "⬇ b.pdf (2 KB)", "⬇ attachment"]);
    assert.deepEqual(
      await links.evaluateAll((all) => all.map((a) => [a.getAttribute("href"), a.getAttribute("download")])),
      [
        ["/api/attachments/a01/blob-a1", "a.pdf"],
        ["/api/attachments/a01/blob-a2", "b.pdf"],
        ["/api/attachments/a01/blob-a3", "attachment"],
      ],
    );
    const [download] = await Promise.all([page.waitForEvent("download"), links.first().click()]);
    assert.equal(download.suggestedFilename(), "a.pdf");
    assert.equal(fs.readFileSync(await download.path(), "utf8"), "%PDF-1.7 plan A");
    assert.ok(
      (await lab.fake.requests()).some((r) => r.method === "GET" && r.path.startsWith("/jmap/download/acc1/blob-a1/")),
    );

    await openRow(page, "a02");
    assert.equal(
      await text(page, "#reader .attachments-box"),
      "Attachments are present on this message and governed by your organization’s scanning policy.",
    );
    // The body stays the message's text, after the attachments.
    assert.equal(await text(page, "#reader > :last-child"), "See the scan.");
    await openRow(page, "m02");
    assert.equal(await page.locator("#reader .attachments-box").count(), 0);
  });

  it("shows the delivery status of a sent message", async () => {
    const page = await lab.openSignedIn();
    await openFolder(page, "Sent");
    await openRow(page, "s01");
    await page.waitForSelector("#reader .delivery-banner");
    const sentAt = await page.evaluate(() => new Date("2026-01-19T09:00:05Z").toLocaleString());
    assert.equal(
      await text(page, "#reader .delivery-banner > div"),
      "Server submission status: DELIVERED · " + sentAt,
    );
    assert.equal(await page.getAttribute("#reader .delivery-banner .badge", "class"), "badge ok");
    assert.deepEqual(await page.locator("#reader .delivery-banner li").allTextContents(), [
      "alan@example.net: delivered (250 2.0.0 OK)",
    ]);
    // The banner stands between the header lines and the body.
    assert.deepEqual(
      await page.locator("#reader > *").evaluateAll((nodes) => nodes.map((n) => n.className || n.tagName)),
      ["reader-toolbar", "H2", "meta", "DIV", "DIV", "body"],
    );
    const query = (await lab.fake.methodCalls()).filter(([name]) => name === "EmailSubmission/query").at(-1);
    assert.deepEqual(query[1].filter, { emailIds: ["s01"] });
    assert.equal(query[1].limit, 5);
    await page.screenshot({ path: artifactPath("reader-sent-status.png") });

    await openRow(page, "s02");
    await page.waitForSelector("#reader .delivery-banner");
    assert.equal(
      await text(page, "#reader .delivery-banner"),
      "Submission status: Stored in Sent. Detailed per-recipient JMAP submission telemetry is no " +
        "longer active or was submitted from another client. Open delivery diagnostics",
    );
    await page.click("#reader .delivery-banner .link-btn");
    await page.waitForSelector("#delivery-dialog[open]");
    await page.click("#close-delivery");

    // Outside Sent nothing is asked.
    await lab.fake.clearRequests();
    await openFolder(page, "Inbox");
    await openRow(page, "m02");
    assert.equal(
      (await lab.fake.methodCalls()).some(([name]) => name.startsWith("EmailSubmission/")),
      false,
    );
  });
});

describe("reader with attachment downloads switched off", () => {
  const lab = useLab({
    contents: correspondence.contents,
    vars: { MAIL_ALLOW_ATTACHMENT_DOWNLOADS: "false" },
  });

  it("names the attachments and offers no link", async () => {
    const page = await lab.openSignedIn();
    await openRow(page, "a01");
    assert.equal(
      await text(page, "#reader .attachments-box"),
      "Attachments (a.pdf, b.pdf, attachment): webmail downloads are disabled by your " +
        "organization’s policy. Open this message in an approved mail client.",
    );
    assert.equal(await page.locator("#reader a").count(), 0);
  });
});
