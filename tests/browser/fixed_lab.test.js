// The fixed lab mode: one mailbox, no sign-in at all.
"use strict";

const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { after, before, describe, it } = require("node:test");
const { launchBrowser, startFakeMail, startGateway, stopAll, watchPage } = require("./harness");
const mailbox = require("./mailbox");
const { rowSubjects, text, waitForText } = require("./ui");

describe("fixed lab mode", () => {
  let fake;
  let gateway;
  let browser;
  let secretDir;

  before(async () => {
    fake = await startFakeMail({ users: { [mailbox.user.address]: mailbox.user.password } });
    await fake.seed(mailbox.contents());
    secretDir = fs.mkdtempSync(path.join(os.tmpdir(), "keldmarch-browser-"));
    const passwordFile = path.join(secretDir, "password");
    fs.writeFileSync(passwordFile, mailbox.user.password, { mode: 0o600 });
    gateway = await startGateway({
      MAIL_JMAP: fake.info.sessionUrl,
      MAIL_ALLOWED_TO: "*@example.test",
      MAIL_FIXED_PILOT: "1",
      MAIL_EMAIL: mailbox.user.address,
      MAIL_PASSWORD_FILE: passwordFile,
      MAIL_SESSION_MINUTES: "5",
    });
    browser = await launchBrowser();
  });

  after(async () => {
    await stopAll(fake, gateway, browser);
    if (secretDir) fs.rmSync(secretDir, { recursive: true, force: true });
  });

  it("opens the mailbox at once and never asks for sign-in", async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    const watch = watchPage(page);
    await page.clock.install();
    await page.goto(gateway.url + "/");
    await waitForText(page, "#account", mailbox.user.address);
    assert.equal(await page.isVisible("#sign-in"), false);
    assert.equal(await page.isVisible("#logout"), false);
    assert.equal((await rowSubjects(page)).length, 25);
    assert.equal(await text(page, "#page-status"), "1–25 of 35");

    // No session banner in this mode, however much time passes.
    await page.clock.fastForward("10:00");
    assert.equal(await page.isVisible("#session-banner"), false);

    await page.click("#refresh");
    await waitForText(page, "#page-status", "1–25 of 35");
    watch.assertClean();
    await context.close();
  });
});
