// The compose dialog against the fake mail server: replies, replies to all,
// forwards with kept attachments, drafts saved, edited and discarded, files,
// sender identities and address suggestions; what reached the mail server is
// asserted each time. And the message being written survives a sign-in that
// a save or send runs into.
"use strict";

const assert = require("node:assert/strict");
const { describe, it } = require("node:test");
const { artifactPath } = require("./harness");
const correspondence = require("./correspondence");
const { useLab } = require("./lab");
const mailbox = require("./mailbox");
const {
  endSession,
  openFolder,
  openRow,
  submitPassword,
  text,
  waitForText,
  waitSignedIn,
} = require("./ui");

const submitted = "Submitted to your mail server. Open Delivery diagnostics for recipient status.";

async function readerButton(page, label) {
  await page.locator("#reader .reader-toolbar button", { hasText: new RegExp("^" + label + "$") }).click();
}

async function field(page, name) {
  return page.inputValue('#form [name="' + name + '"]');
}

// The compose dialog's fields by name.
async function fields(page) {
  const out = {};
  for (const name of ["to", "cc", "bcc", "subject", "text", "reply", "draft_id", "forward_of"]) {
    out[name] = await field(page, name);
  }
  return out;
}

async function chips(page) {
  return page.locator("#retained-attachments .retained-chip > span").allTextContents();
}

// The messages that Email/set calls created on the mail server, in order.
async function created(fake) {
  return (await fake.methodCalls())
    .filter(([name, args]) => name === "Email/set" && args.create)
    .flatMap(([, args]) => Object.values(args.create));
}

async function submissions(fake) {
  return (await fake.methodCalls()).filter(([name]) => name === "EmailSubmission/set");
}

// Clicks the button and waits for the answer of the route and its toast.
// The answer is the route's successful one (a refused token may come first).
async function submit(page, button, pattern, expectedToast) {
  const answered = page.waitForResponse(
    (r) => pattern.test(new URL(r.url()).pathname) && r.status() === 200,
  );
  await page.click(button);
  const answer = await (await answered).json();
  await page.waitForSelector("#draft", { state: "hidden" });
  await waitForText(page, "#status", expectedToast);
  return answer;
}

function send(page) {
  return submit(page, "#send", /^\/api\/send(\/attachments)?$/, submitted);
}

function save(page) {
  return submit(page, "#save-draft", /^\/api\/drafts(\/attachments)?$/, "Draft saved in Stalwart.");
}

// The JSON body of the next POST to `path`.
async function nextBody(page, path) {
  const request = await page.waitForRequest((r) => r.method() === "POST" && new URL(r.url()).pathname === path);
  return JSON.parse(request.postData());
}

function attachmentBlobs(email) {
  return (email.bodyStructure.subParts || []).slice(1).map((part) => part.blobId);
}

describe("compose dialog", () => {
  const lab = useLab({ contents: correspondence.contents });

  it("replies to all, leaving the user out, and the reply reaches the mail server", async () => {
    const page = await lab.openSignedIn();
    await openRow(page, "r01");
    await readerButton(page, "Reply all");
    await page.waitForSelector("#draft[open]");
    assert.equal(await text(page, "#draft-title"), "Reply all");
    assert.deepEqual(await fields(page), {
      to: "grace@example.test, bob@example.test, Bob@example.test",
      cc: "carol@example.test",
      bcc: "",
      subject: "RE: plan",
      text: "",
      reply: "r01@example.test",
      draft_id: "",
      forward_of: "",
    });
    assert.equal(await page.evaluate(() => document.activeElement.name), "text");
    // Two identities: the From choice is offered, the signed-in one chosen.
    assert.equal(await page.isVisible("#identity-wrap"), true);
    assert.deepEqual(await page.locator("#identity-select option").allTextContents(), [
      "Ada Lovelace <ada@example.test>",
      "Ada (Operations) <ops@example.test>",
    ]);
    assert.equal(await page.inputValue("#identity-select"), correspondence.me);
    await page.screenshot({ path: artifactPath("compose-reply-all.png") });

    await page.fill('#form [name="text"]', "Thursday works.\n\nAda");
    await lab.fake.clearRequests();
    const body = nextBody(page, "/api/send");
    await send(page);
    assert.deepEqual(Object.keys(await body), [
      "draft_id",
      "identity_email",
      "to",
      "cc",
      "bcc",
      "subject",
      "text",
      "reply",
      "forward_of",
      "keep_blobs",
    ]);
    const [reply] = await created(lab.fake);
    assert.deepEqual(reply.to, [
      { email: "grace@example.test" },
      { email: "bob@example.test" },
      { email: "Bob@example.test" },
    ]);
    assert.deepEqual(reply.cc, [{ email: "carol@example.test" }]);
    assert.equal(reply.subject, "RE: plan");
    assert.deepEqual(reply.inReplyTo, ["r01@example.test"]);
    assert.deepEqual(reply.references, ["r01@example.test"]);
    assert.equal(reply.bodyValues.text.value, "Thursday works.\n\nAda");
    assert.deepEqual(reply.bodyStructure, { partId: "text", type: "text/plain" });
    assert.equal(reply.from[0].email, correspondence.me);
    const [submission] = await submissions(lab.fake);
    assert.equal(Object.values(submission[1].create)[0].identityId, "ident-ada");
    await openFolder(page, "Sent");
    assert.ok((await page.locator("#messages .row-subj").allTextContents()).includes("RE: plan"));

    // A plain reply answers the sender only; subjects get "Re: " once.
    await openFolder(page, "Inbox");
    await openRow(page, "r01");
    await readerButton(page, "Reply");
    assert.equal(await text(page, "#draft-title"), "Reply");
    assert.equal(await field(page, "to"), "grace@example.test");
    assert.equal(await field(page, "cc"), "");
    await page.click("#close");
    for (const [id, reply, forward] of [
      ["e01", "Re: (No subject)", "Fwd: (No subject)"],
      ["f01", "Re: FWD: plan", "FWD: plan"],
      ["m02", "Re: Status note 2", "Fwd: Status note 2"],
    ]) {
      await openRow(page, id);
      await readerButton(page, "Reply");
      assert.equal(await field(page, "subject"), reply, id);
      await page.click("#close");
      await readerButton(page, "Forward");
      assert.equal(await field(page, "subject"), forward, id);
      await page.keyboard.press("Escape");
      await page.waitForSelector("#draft", { state: "hidden" });
    }
  });

  it("replies to an HTML-only message and forwards it as plain text", async () => {
    const page = await lab.openSignedIn();
    await openRow(page, "m10");
    assert.equal(await text(page, "#reader .body"), "Harbour news\n\nTides & tallships");

    await readerButton(page, "Reply");
    assert.equal(await field(page, "subject"), "Re: Harbour Weekly");
    assert.equal(await field(page, "text"), "");
    // The sender is outside the recipient rules of this organization.
    assert.equal(await field(page, "to"), "noreply@billing.example.com");
    await page.fill("#to-input", "grace@example.test");
    await page.fill('#form [name="text"]', "See you at the harbour.");
    await lab.fake.clearRequests();
    await send(page);
    const [reply] = await created(lab.fake);
    assert.deepEqual(reply.bodyStructure, { partId: "text", type: "text/plain" });
    assert.deepEqual(Object.keys(reply.bodyValues), ["text"]);
    assert.equal(reply.htmlBody, undefined);

    await openRow(page, "m10");
    await readerButton(page, "Forward");
    assert.equal(await text(page, "#draft-title"), "Forward message");
    const received = await page.evaluate(() => new Date("2026-01-18T15:00:00Z").toLocaleString());
    const quoted =
      "\n\n---------- Forwarded message ----------\n" +
      "From: noreply@billing.example.com\n" +
      "Date: " +
      received +
      "\n" +
      "Subject: Fwd: Harbour Weekly\n" +
      "To: Ada Lovelace <ada@example.test>\n" +
      "\n" +
      "Harbour news\n\nTides & tallships";
    assert.equal(await field(page, "text"), quoted);
    assert.equal(await field(page, "forward_of"), "m10");
    assert.equal(await page.evaluate(() => document.activeElement.id), "to-input");
    await page.fill("#to-input", "grace@example.test");
    await lab.fake.clearRequests();
    await send(page);
    const [forward] = await created(lab.fake);
    assert.equal(forward.bodyValues.text.value, quoted);
    assert.deepEqual(forward.bodyStructure, { partId: "text", type: "text/plain" });
  });

  it("forwards with the attachments kept, leaving out a removed one", async () => {
    const page = await lab.openSignedIn();
    await openRow(page, "a01");
    await readerButton(page, "Forward");
    assert.deepEqual(await chips(page), ["a.pdf", "b.pdf", "attachment"]);
    assert.equal(await text(page, "#retained-attachments > span:first-child"), "Retained server attachments:");
    await page.click('#retained-attachments button[aria-label="Remove b.pdf"]');
    assert.deepEqual(await chips(page), ["a.pdf", "attachment"]);
    await page.fill("#to-input", "grace@example.test");
    await lab.fake.clearRequests();
    const body = nextBody(page, "/api/send");
    await send(page);
    assert.deepEqual((await body).keep_blobs, [
      { blob_id: "blob-a1", name: "a.pdf", media_type: "application/pdf" },
      { blob_id: "blob-a3", name: "attachment", media_type: "application/octet-stream" },
    ]);
    assert.equal((await body).forward_of, "a01");
    const [forward] = await created(lab.fake);
    assert.deepEqual(attachmentBlobs(forward), ["blob-a1", "blob-a3"]);
    assert.equal(forward.subject, "Fwd: Flight plans");

    // Removing every chip hides the block.
    await openRow(page, "a01");
    await readerButton(page, "Forward");
    for (const name of ["a.pdf", "b.pdf", "attachment"]) {
      await page.click('#retained-attachments button[aria-label="Remove ' + name + '"]');
    }
    assert.equal(await page.isVisible("#retained-attachments"), false);
  });

  it("sends new files from the chosen identity", async () => {
    const page = await lab.openSignedIn();
    await page.click("#compose");
    assert.equal(await text(page, "#draft-title"), "New message");
    assert.equal(await page.evaluate(() => document.activeElement.id), "to-input");
    await page.selectOption("#identity-select", "ops@example.test");
    await page.fill("#to-input", " grace@example.test ,, alan@example.net ,");
    await page.fill('#form [name="subject"]', "Minutes");
    await page.fill('#form [name="text"]', "Attached.");
    await page.setInputFiles("#attachments", [
      { name: "minutes.txt", mimeType: "text/plain", buffer: Buffer.from("one\ntwo\n") },
    ]);
    await lab.fake.clearRequests();
    const request = page.waitForRequest((r) => r.url().endsWith("/api/send/attachments"));
    await send(page);
    assert.match((await request).headers()["content-type"], /^multipart\/form-data; boundary=/);
    assert.equal((await request).headers()["x-mail-csrf"].length, 32);
    const uploads = (await lab.fake.requests()).filter((r) => r.method === "POST" && r.path.startsWith("/jmap/upload/"));
    assert.equal(uploads.length, 1);
    assert.equal(uploads[0].body, "one\ntwo\n");
    const [message] = await created(lab.fake);
    assert.equal(message.from[0].email, "ops@example.test");
    assert.deepEqual(message.to, [{ email: "grace@example.test" }, { email: "alan@example.net" }]);
    assert.equal(attachmentBlobs(message).length, 1);
    const [submission] = await submissions(lab.fake);
    assert.equal(Object.values(submission[1].create)[0].identityId, "ident-ops");
  });

  it("suggests addresses from the directory as the user types", async () => {
    const page = await lab.openSignedIn();
    await page.click("#compose");
    const query = page.waitForRequest((r) => r.url().includes("/api/directory?q=bo"));
    await page.fill("#to-input", "GRACE@example.test, bo");
    await query;
    await page.waitForSelector("#to-suggestions", { state: "visible" });
    const items = page.locator("#to-suggestions .suggestion-item");
    assert.deepEqual(await items.locator("span:first-child").allTextContents(), ["Bob <bob@example.test>"]);
    assert.deepEqual(await items.locator(".suggestion-source").allTextContents(), ["recent"]);
    const search = (await lab.fake.methodCalls()).filter(([name]) => name === "Email/query").at(-1);
    assert.deepEqual(search[1].filter, { text: "bo" });
    await items.first().click();
    assert.equal(await page.inputValue("#to-input"), "GRACE@example.test, bob@example.test, ");
    assert.equal(await page.evaluate(() => document.activeElement.id), "to-input");
    assert.equal(await page.isVisible("#to-suggestions"), false);

    // An address already in the field is not offered again, in any case.
    const again = page.waitForResponse((r) => r.url().includes("/api/directory?q=bo"));
    await page.fill("#to-input", "BOB@example.test, bo");
    const offered = await (await again).json();
    assert.deepEqual(offered.entries.map((e) => e.email), ["bob@example.test"]);
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
    assert.equal(await page.isVisible("#to-suggestions"), false);

    // An empty Cc asks with an empty text; Escape hides the list, not the dialog.
    const empty = page.waitForRequest((r) => r.url().endsWith("/api/directory?q="));
    await page.focus("#cc-input");
    await empty;
    await page.waitForSelector("#cc-suggestions", { state: "visible" });
    await page.keyboard.press("Escape");
    assert.equal(await page.isVisible("#cc-suggestions"), false);
    assert.equal(await page.isVisible("#draft"), true);
    await page.screenshot({ path: artifactPath("compose-new.png") });
  });
});

describe("drafts", () => {
  // One identity: the From choice is hidden but still sent.
  const lab = useLab({ contents: mailbox.contents });

  it("saves an empty draft, edits one, and discards drafts", async () => {
    const page = await lab.openSignedIn();
    const sends = [];
    page.on("request", (r) => {
      if (r.url().endsWith("/api/send")) sends.push(r);
    });
    await page.click("#compose");
    assert.equal(await page.isVisible("#identity-wrap"), false);
    // Sending an empty message is stopped by the browser; saving is not.
    await page.click("#send");
    assert.equal(await page.isVisible("#draft"), true);
    assert.equal(sends.length, 0);
    await lab.fake.clearRequests();
    const body = nextBody(page, "/api/drafts");
    await save(page);
    assert.equal((await body).identity_email, mailbox.user.address);
    const [empty] = await created(lab.fake);
    assert.deepEqual(empty.mailboxIds, { "mb-drafts": true });
    assert.equal(empty.subject, "");
    assert.deepEqual(empty.to, []);

    await openFolder(page, "Drafts");
    await openRow(page, "d01");
    await readerButton(page, "Edit draft");
    assert.equal(await text(page, "#draft-title"), "Edit draft");
    assert.deepEqual(await fields(page), {
      to: "grace@example.test",
      cc: "",
      bcc: "",
      subject: "Draft agenda",
      text: "Points to raise",
      reply: "",
      draft_id: "d01",
      forward_of: "",
    });
    assert.equal(await page.isVisible("#discard-draft"), true);
    await page.fill('#form [name="text"]', "Points to raise\n- budget");
    await lab.fake.clearRequests();
    assert.equal((await save(page)).previousDraftRetained, false);
    const calls = await lab.fake.methodCalls();
    const [version] = await created(lab.fake);
    assert.equal(version.bodyValues.text.value, "Points to raise\n- budget");
    const retire = calls.find(([name, args]) => name === "Email/set" && args.destroy);
    assert.deepEqual(retire[1].destroy, ["d01"]);
    let drafts = (await lab.fake.contents()).emails.filter((e) => e.mailboxIds["mb-drafts"]);
    assert.equal(drafts.some((e) => e.id === "d01"), false);
    assert.equal(drafts.length, 2);

    // The new version: discarded from the reader, without a question.
    const saved = drafts.find((e) => e.subject === "Draft agenda");
    await waitForText(page, "#folder-meta", "2");
    await openRow(page, saved.id);
    const discarded = () => page.waitForResponse((r) => r.url().endsWith("/api/drafts/delete"));
    let answer = discarded();
    await readerButton(page, "Discard draft");
    assert.equal((await answer).status(), 200);
    await waitForText(page, "#status", "Draft discarded.");
    await page.waitForSelector("#reader.empty");
    // The empty one: discarded from its compose dialog.
    const other = drafts.find((e) => e.id !== saved.id);
    await waitForText(page, "#folder-meta", "1");
    await openRow(page, other.id);
    await readerButton(page, "Edit draft");
    answer = discarded();
    await page.click("#discard-draft");
    assert.equal((await answer).status(), 200);
    await page.waitForSelector("#draft", { state: "hidden" });
    await waitForText(page, "#status", "Draft discarded.");
    assert.equal(await page.isVisible("#draft"), false);
    drafts = (await lab.fake.contents()).emails.filter((e) => e.mailboxIds["mb-drafts"]);
    assert.deepEqual(drafts, []);
    assert.equal(sends.length, 0);
  });

  it("shows the server's refusal and keeps the dialog open", async () => {
    const page = await lab.openSignedIn();
    await page.click("#compose");
    await page.fill("#to-input", "grace@example.test, not an address");
    await page.fill('#form [name="subject"]', "Hello");
    await page.fill('#form [name="text"]', "Words");
    lab.watch.allowStatus(400);
    await page.click("#send");
    await waitForText(page, "#draft-status", "Enter up to 50 valid recipient addresses.");
    assert.equal(await page.isVisible("#draft"), true);
    assert.equal(await page.isEnabled("#send"), true);
    assert.equal(await page.isEnabled("#close"), true);
    // A recipient outside the organization's rules.
    lab.watch.allowStatus(403);
    await page.fill("#to-input", "someone@example.org");
    await page.click("#send");
    await waitForText(page, "#draft-status", "This recipient is not permitted by your organization’s sending policy.");
    assert.deepEqual(await created(lab.fake), []);
  });
});

describe("compose across a sign-in", () => {
  const lab = useLab({ contents: correspondence.contents });

  async function writeMessage(page) {
    await page.click("#compose");
    await page.fill("#to-input", "grace@example.test");
    await page.fill('#form [name="subject"]', "Long thoughts");
    await page.fill('#form [name="text"]', "Three paragraphs I do not want to type again.");
    await page.setInputFiles("#attachments", [
      { name: "draft.txt", mimeType: "text/plain", buffer: Buffer.from("kept bytes") },
    ]);
  }

  async function assertOfferedAgain(page) {
    await page.waitForSelector("#draft[open]");
    assert.equal(await field(page, "to"), "grace@example.test");
    assert.equal(await field(page, "subject"), "Long thoughts");
    assert.equal(await field(page, "text"), "Three paragraphs I do not want to type again.");
    assert.deepEqual(await page.$eval("#attachments", (input) => Array.from(input.files, (f) => f.name)), [
      "draft.txt",
    ]);
    assert.equal(
      await text(page, "#draft-status"),
      "Signed in again. Your message is as you left it: send or save it when ready.",
    );
  }

  it("keeps the text when a send meets a 401, and offers it again after the sign-in", async () => {
    const page = await lab.openSignedIn();
    await writeMessage(page);
    lab.watch.allowStatus(401);
    await page.route(
      "**/api/send/attachments",
      (route) =>
        route.fulfill({
          status: 401,
          contentType: "application/json",
          body: JSON.stringify({ error: "Sign in to your organization." }),
        }),
      { times: 1 },
    );
    await lab.fake.clearRequests();
    await page.click("#send");
    await page.waitForSelector("#sign-in[open]");
    assert.equal(await page.isVisible("#draft"), false);
    assert.equal(await text(page, "#login-status"), "Sign in again to continue: the message you were writing is kept.");
    await lab.signIn();
    await assertOfferedAgain(page);
    assert.deepEqual(await created(lab.fake), []);
    await send(page);
    const [message] = await created(lab.fake);
    assert.equal(message.subject, "Long thoughts");
    assert.equal(message.bodyValues.text.value, "Three paragraphs I do not want to type again.");
    assert.equal(attachmentBlobs(message).length, 1);
  });

  it("after the session ended, signs in again without a reload and sends what was typed", async () => {
    const page = await lab.openSignedIn();
    await writeMessage(page);
    await endSession(page.context());
    await lab.fake.clearRequests();
    lab.watch.allowStatus(401); // a suggestion query still under way
    // The expired token meets the boundary's 403; the page's own token
    // then reaches the sign-in gate's 401.
    lab.watch.allowStatus(403);
    lab.watch.allowStatus(401);
    const refusals = [];
    page.on("response", (r) => {
      if (r.url().includes("/api/send")) refusals.push(r.status());
    });
    await page.click("#send");
    await page.waitForSelector("#sign-in[open]");
    assert.deepEqual(refusals, [403, 401]);
    assert.deepEqual(await lab.fake.methodCalls(), []);
    assert.equal(await text(page, "#account"), "Not signed in");

    // The sign-in passes on this page: it carries the token the gateway takes now.
    await submitPassword(page, mailbox.user.address, mailbox.user.password);
    assert.equal(await text(page, "#login-status"), "");
    await waitSignedIn(page, mailbox.user.address);
    await assertOfferedAgain(page);
    await send(page);
    assert.equal((await created(lab.fake)).length, 1);
    assert.equal((await submissions(lab.fake)).length, 1);
  });

  it("renews a token that a later sign-in replaced, and saves once", async () => {
    const page = await lab.openSignedIn();
    // A second tab signs out and in again: a new session, a new token.
    const second = await page.context().newPage();
    await second.goto(lab.gateway.url + "/");
    await waitSignedIn(second, mailbox.user.address);
    await second.click("#logout");
    await second.waitForSelector("#sign-in[open]");
    await submitPassword(second, mailbox.user.address, mailbox.user.password);
    await waitSignedIn(second, mailbox.user.address);
    await second.close();

    await page.click("#compose");
    await page.fill('#form [name="subject"]', "Notes");
    lab.watch.allowStatus(403);
    await lab.fake.clearRequests();
    await save(page);
    assert.equal((await created(lab.fake)).length, 1);
  });
});
