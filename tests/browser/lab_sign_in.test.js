// The gateway as a local dashboard with password sign-in (an organization
// domain is configured), driven in Chromium against the fake mail server.
"use strict";

const assert = require("node:assert/strict");
const { after, afterEach, before, describe, it } = require("node:test");
const {
  artifactPath,
  launchBrowser,
  startFakeMail,
  startGateway,
  stopAll,
  watchPage,
} = require("./harness");
const mailbox = require("./mailbox");
const {
  box,
  folderLabels,
  rowSubjects,
  submitPassword,
  text,
  waitForText,
  waitSignedIn,
} = require("./ui");

const orgName = `Keldmarch & <Sons> "Mail" 'North'`;
const refusal = "Sign-in failed. Check this workspace, address, and mailbox password.";

describe("lab sign-in", () => {
  let fake;
  let gateway;
  let browser;
  let page;
  let watch;

  before(async () => {
    fake = await startFakeMail({ users: { [mailbox.user.address]: mailbox.user.password } });
    gateway = await startGateway({
      MAIL_JMAP: fake.info.sessionUrl,
      MAIL_ALLOWED_TO: "*@example.test",
      MAIL_ORG_DOMAIN: "example.test",
      MAIL_ORG_NAME: orgName,
      MAIL_SESSION_MINUTES: "5",
    });
    browser = await launchBrowser();
  });

  after(() => stopAll(fake, gateway, browser));

  // Each test opens the page afresh, with the mailbox as seeded.
  async function openPage(options = {}) {
    await fake.seed(mailbox.contents());
    const context = await browser.newContext({ viewport: options.viewport || { width: 1280, height: 800 } });
    page = await context.newPage();
    watch = watchPage(page);
    if (options.clock) await page.clock.install();
    watch.allowStatus(401); // the first load, before signing in
    await page.goto(gateway.url + "/");
    await page.waitForSelector("#sign-in[open]");
    return page;
  }

  async function signIn() {
    await submitPassword(page, mailbox.user.address, mailbox.user.password);
    await waitSignedIn(page, mailbox.user.address);
  }

  afterEach(async () => {
    if (!page) return;
    const context = page.context();
    try {
      watch.assertClean();
    } finally {
      await context.close();
      page = null;
    }
  });

  it("asks for sign-in, refuses a wrong password and signs in", async () => {
    await openPage();
    assert.equal(await text(page, "#account"), "Not signed in");
    assert.equal(await page.isVisible("#logout"), false);
    assert.equal(await page.isVisible("#oauth-login"), false);

    // Escape never closes the dialog, also when pressed twice (the browser
    // closes it then all the same, and the page opens it again at once).
    await page.keyboard.press("Escape");
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => document.querySelector("dialog:modal")?.id === "sign-in");
    assert.equal(await page.isVisible("#sign-in"), true);

    watch.allowStatus(401);
    await submitPassword(page, mailbox.user.address, "not the password");
    assert.equal(await text(page, "#login-status"), refusal);
    assert.equal(await page.inputValue('#login input[name="password"]'), "");
    assert.equal(await page.isVisible("#sign-in"), true);

    // The Enter key submits the form as well.
    await page.fill('#login input[name="password"]', mailbox.user.password);
    await page.press('#login input[name="password"]', "Enter");
    await waitSignedIn(page, mailbox.user.address);
    assert.equal(await text(page, "#login-status"), "");
    assert.equal(await page.isVisible("#logout"), true);
    assert.equal(await text(page, "#folder"), "Inbox");
    assert.equal(await text(page, "#folder-meta"), "35");
    assert.equal((await rowSubjects(page)).length, 25);
    assert.equal(await text(page, "#page-status"), "1–25 of 35");

    // The client names the mailbox and the filter, so the gateway asked for
    // one page of the Inbox only.
    const queries = (await fake.methodCalls()).filter(([name]) => name === "Email/query");
    assert.deepEqual(queries.at(-1)[1].filter, { inMailbox: "mb-inbox" });
    assert.equal(queries.at(-1)[1].limit, 25);
  });

  it("shows the folder tree with its counts and the move choices", async () => {
    await openPage();
    await signIn();
    assert.deepEqual(await folderLabels(page), [
      "Inbox (11)",
      "Drafts (1)",
      "Sent",
      "Archive",
      "Junk",
      "Trash",
      "Projects",
      "↳ Keldmarch (1)",
      "Receipts",
    ]);
    const nested = page.locator("#folders button", { hasText: "Keldmarch" });
    assert.equal(await nested.evaluate((b) => b.style.paddingLeft), "22px");
    assert.equal(await page.getAttribute("#folders button >> nth=0", "aria-pressed"), "true");
    const moves = await page.locator("#move-target option").allTextContents();
    assert.deepEqual(
      moves.map((t) => t.replace(/\u00a0/g, " ")),
      ["Move to…", "Drafts", "Sent", "Archive", "Junk", "Trash", "Projects", "  Keldmarch", "Receipts"],
    );

    // A custom folder: its rows name the sender, and it can be managed.
    await nested.click();
    await waitForText(page, "#folder", "Keldmarch");
    assert.deepEqual(await rowSubjects(page), ["Kick-off"]);
    assert.equal(await page.isVisible("#edit-folder"), true);
    assert.equal(await nested.getAttribute("aria-pressed"), "true");

    // A slow answer for Sent arrives after the one for Drafts, clicked next:
    // it is dropped, so Drafts stays on screen.
    let releaseSent;
    const sentHeld = new Promise((resolve) => {
      releaseSent = resolve;
    });
    let sentAnswered;
    const sentDone = new Promise((resolve) => {
      sentAnswered = resolve;
    });
    await page.route(/\/api\/mail\?mailbox=mb-sent&/, async (route) => {
      await sentHeld;
      await route.continue();
      sentAnswered();
    });
    await page.locator("#folders button", { hasText: "Sent" }).click();
    await page.locator("#folders button", { hasText: "Drafts" }).click();
    await waitForText(page, "#folder", "Drafts");
    releaseSent();
    await sentDone;
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 200)));
    assert.equal(await text(page, "#folder"), "Drafts");

    // Drafts: the party is the recipient and the row says Draft.
    assert.equal(await text(page, "#messages .row-party"), "grace@example.test");
    assert.equal(await text(page, "#messages .row-flags"), "Draft");
    assert.equal(await page.isVisible("#edit-folder"), false);
  });

  it("pages, searches and filters the list", async () => {
    await openPage();
    await signIn();
    await page.selectOption("#page-size", "10");
    await waitForText(page, "#page-status", "1–10 of 35");
    assert.equal(await page.isDisabled("#previous"), true);
    for (const expected of ["11–20 of 35", "21–30 of 35", "31–35 of 35"]) {
      await page.click("#next");
      await waitForText(page, "#page-status", expected);
    }
    assert.equal(await page.isDisabled("#next"), true);
    assert.deepEqual((await rowSubjects(page)).length, 5);
    let query = (await fake.methodCalls()).filter(([n]) => n === "Email/query").at(-1)[1];
    assert.equal(query.position, 30);
    assert.equal(query.limit, 10);
    await page.click("#previous");
    await waitForText(page, "#page-status", "21–30 of 35");

    // A search starts at the first page again.
    await page.fill("#query", "  quarterly ");
    await page.press("#query", "Enter");
    await waitForText(page, "#page-status", "1–3 of 3");
    assert.deepEqual(await rowSubjects(page), [
      "Quarterly figures, part 4",
      "Quarterly figures, part 12",
      "Quarterly figures, part 20",
    ]);
    assert.equal(await page.isVisible("#clear-search"), true);
    query = (await fake.methodCalls()).filter(([n]) => n === "Email/query").at(-1)[1];
    assert.deepEqual(query.filter, {
      operator: "AND",
      conditions: [{ inMailbox: "mb-inbox" }, { text: "quarterly" }],
    });
    assert.equal(query.position, 0);

    // The filter narrows the search further; the flagged one is part 20.
    await page.selectOption("#filter-facet", "flagged");
    await waitForText(page, "#page-status", "1–1 of 1");
    assert.deepEqual(await rowSubjects(page), ["Quarterly figures, part 20"]);
    assert.equal(await text(page, "#messages .row-flags"), "★ Flagged");

    await page.fill("#query", "no such words");
    await page.click('#search button[type="submit"]');
    await waitForText(page, "#messages .muted", "No messages matched your search filter.");
    assert.equal(await text(page, "#page-status"), "0–0 of 0");
    assert.equal(await page.isDisabled("#previous"), true);
    assert.equal(await page.isDisabled("#next"), true);

    await page.click("#clear-search");
    await waitForText(page, "#page-status", "1–10 of 35");
    assert.equal(await page.inputValue("#filter-facet"), "all");
    assert.equal(await page.isVisible("#clear-search"), false);

    // Unread rows stand out; a thread's messages on the page are counted.
    await page.selectOption("#filter-facet", "unread");
    await waitForText(page, "#page-status", "1–10 of 11");
    assert.equal(await page.locator("#messages .row.unread").count(), 10);
    await page.click("#clear-search");
    await waitForText(page, "#page-status", "1–10 of 35");
    assert.equal(await text(page, '#messages .row[data-id="m08"] .row-flags'), "2 in thread");
  });

  it("shows markup in subjects, names and the organization name as text", async () => {
    await openPage();
    assert.equal(await page.title(), orgName);
    assert.equal(await text(page, "aside header strong"), orgName);
    await signIn();

    const first = page.locator('#messages .row[data-id="m01"]');
    assert.equal(await first.locator(".row-subj").textContent(), mailbox.markupSubject);
    assert.equal(await first.locator(".row-party").textContent(), "mallory@example.net");
    assert.equal(
      await first.locator('input[type="checkbox"]').getAttribute("aria-label"),
      "Select " + mailbox.markupSubject,
    );
    await first.locator(".row-open").click();
    assert.equal(await first.getAttribute("aria-current"), "true");
    assert.equal(await text(page, "#reader h2"), mailbox.markupSubject);
    assert.equal(
      await text(page, "#reader .meta div >> nth=0"),
      "From: " + mailbox.markupName + " <mallory@example.net>",
    );
    assert.match(await text(page, "#reader .body"), /^<p>Not markup either: <a href=/);

    // An HTML-only message arrives converted to text, its preview too.
    const newsletter = page.locator('#messages .row[data-id="m10"]');
    assert.equal(await newsletter.locator(".row-prev").textContent(), "Harbour news Tides & tallships");
    await newsletter.locator(".row-open").click();
    assert.equal(await text(page, "#reader .body"), "Harbour news\n\nTides & tallships");
    assert.equal(
      await text(page, "#reader .meta div >> nth=-1"),
      "Plain-text safety conversion: HTML-only message stripped server-side " +
        "(no HTML or remote images loaded).",
    );

    // None of it became an element, and no handler ran.
    assert.equal(await page.locator("#messages img, #messages b, #reader img, #reader b, #reader a").count(), 0);
    assert.equal(await page.locator("body script").count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });

  it("runs a bulk action, and the mail server receives it", async () => {
    await openPage();
    await signIn();

    await page.check('#messages .row[data-id="m03"] input[type="checkbox"]');
    await page.check('#messages .row[data-id="m06"] input[type="checkbox"]');
    assert.equal(await page.isVisible("#actions"), true);
    assert.equal(await text(page, "#selection-count"), "2 selected");
    assert.equal(await page.isVisible("#act-restore"), false);
    assert.equal(await page.isVisible("#act-destroy"), false);
    await fake.clearRequests();

    await page.click('#actions button[data-action="flag"]');
    await waitForText(page, "#status", "2 message(s) updated.");
    const sets = (await fake.methodCalls()).filter(([name]) => name === "Email/set");
    assert.equal(sets.length, 1);
    assert.deepEqual(sets[0][1].update, {
      m03: { "keywords/$flagged": true },
      m06: { "keywords/$flagged": true },
    });
    await waitForText(page, '#messages .row[data-id="m03"] .row-flags', "★ Flagged");
    assert.equal(await text(page, "#selection-count"), "Select page");
    assert.equal(await page.isVisible("#actions"), false);

    // Select all, then move the page's first two into a custom folder.
    await page.check("#select-all");
    assert.equal(await text(page, "#selection-count"), "25 selected");
    await page.uncheck("#select-all");
    await page.check('#messages .row[data-id="m01"] input[type="checkbox"]');
    await page.check('#messages .row[data-id="m02"] input[type="checkbox"]');
    await page.selectOption("#move-target", "mb-projects");
    await waitForText(page, "#status", "2 message(s) updated.");
    assert.equal(await page.inputValue("#move-target"), "");
    const moved = (await fake.contents()).emails.filter((e) => e.mailboxIds["mb-projects"]);
    assert.deepEqual(moved.map((e) => e.id).sort(), ["m01", "m02"]);
    await waitForText(page, "#page-status", "1–25 of 33");
  });

  it("warns before the session ends and extends it", async () => {
    await openPage({ clock: true });
    await signIn();
    assert.equal(await page.isVisible("#session-banner"), false);

    // Two and a half minutes later 150 of the 300 seconds are left.
    await page.clock.fastForward("02:30");
    await page.waitForSelector("#session-banner", { state: "visible" });
    assert.match(
      await text(page, "#session-banner-text"),
      /^Your session expires in ~3 min \(1[45]\ds\)\. Click Extend session to stay signed in\.$/,
    );

    await page.click("#extend-session");
    await waitForText(page, "#status", "Session extended.");
    assert.equal(await page.isVisible("#session-banner"), false);

    await page.clock.fastForward("05:01");
    await waitForText(
      page,
      "#session-banner-text",
      "Your session has expired. Save any notes locally and sign in again.",
    );
  });

  it("signs out, and signs in again without reloading", async () => {
    await openPage();
    await signIn();
    await page.click("#logout");
    await page.waitForSelector("#sign-in[open]");
    assert.equal(await text(page, "#account"), "Not signed in");
    assert.equal(await page.isVisible("#logout"), false);
    assert.equal(await page.locator("#messages .row").count(), 0);
    assert.equal(await page.locator("#folders button").count(), 0);
    assert.equal(await text(page, "#folder"), "Mailbox");

    // The sign-out answer's token lets this page sign in again.
    await signIn();
    assert.equal((await rowSubjects(page)).length, 25);
  });

  it("lays out the three regions at three widths", async () => {
    const widths = [
      { width: 1280, height: 800, name: "wide" },
      { width: 860, height: 800, name: "medium" },
      { width: 390, height: 844, name: "narrow" },
    ];
    for (const viewport of widths) {
      await openPage({ viewport });
      await signIn();
      await page.locator('#messages .row[data-id="m02"] .row-open').click();
      await page.check('#messages .row[data-id="m05"] input[type="checkbox"]');
      const aside = await box(page, "aside");
      const list = await box(page, ".list");
      const reading = await box(page, ".reading");
      if (viewport.width === 1280) {
        assert.equal(aside.width, 245);
        assert.equal(list.width, 380);
        assert.equal(reading.x, aside.width + list.width);
        assert.equal(reading.x + reading.width, 1280);
      } else if (viewport.width === 860) {
        assert.equal(aside.width, 195);
        assert.equal(list.width, 300);
        assert.equal(reading.x + reading.width, 860);
      } else {
        assert.equal(aside.width, 390);
        assert.ok(list.y >= aside.y + aside.height - 1, "the list stacks under the sidebar");
        assert.ok(reading.y >= list.y + list.height - 1, "the reader stacks under the list");
        assert.ok(list.height <= 0.48 * viewport.height + 1, "the list is at most 48% high");
      }
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, "nothing is wider than the viewport at " + viewport.width + "px");
      await page.screenshot({
        path: artifactPath("layout-" + viewport.name + "-" + viewport.width + ".png"),
        fullPage: viewport.width < 700,
      });
      const context = page.context();
      watch.assertClean();
      await context.close();
      page = null;
    }
  });
});

describe("the sign-in window", () => {
  it("refuses the 21st sign-in attempt of a minute", async () => {
    const fake = await startFakeMail({ users: { [mailbox.user.address]: mailbox.user.password } });
    const gateway = await startGateway({
      MAIL_JMAP: fake.info.sessionUrl,
      MAIL_ALLOWED_TO: "*@example.test",
      MAIL_ORG_DOMAIN: "example.test",
    });
    const browser = await launchBrowser();
    try {
      const page = await browser.newPage();
      const watch = watchPage(page);
      watch.allowStatus(401, 21);
      watch.allowStatus(429);
      await page.goto(gateway.url + "/");
      await page.waitForSelector("#sign-in[open]");
      for (let attempt = 1; attempt <= 20; attempt += 1) {
        await submitPassword(page, mailbox.user.address, "wrong " + attempt);
        assert.equal(await text(page, "#login-status"), refusal, "attempt " + attempt);
      }
      await submitPassword(page, mailbox.user.address, mailbox.user.password);
      assert.equal(await text(page, "#login-status"), "Too many sign-in attempts. Try again in a minute.");
      assert.equal(await page.isVisible("#sign-in"), true);
      // The refused attempt never reached the mail server.
      const sessions = (await fake.requests()).filter((r) => r.path === "/jmap/session");
      assert.equal(sessions.length, 20);
      watch.assertClean();
    } finally {
      await stopAll(fake, gateway, browser);
    }
  });
});
