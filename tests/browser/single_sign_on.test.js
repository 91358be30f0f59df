// Production mode: the gateway published behind an HTTPS front end, users
// signing in through the mail server's OAuth issuer (the fake's, over TLS).
"use strict";

const assert = require("node:assert/strict");
const { after, before, describe, it } = require("node:test");
const {
  launchBrowser,
  startFakeMail,
  startGateway,
  startHttpsFrontEnd,
  stopAll,
  watchPage,
} = require("./harness");
const mailbox = require("./mailbox");
const { endSession, rowSubjects, text, waitForText, waitSignedIn } = require("./ui");

const accessToken = "at-0123456789";

describe("single sign-on", () => {
  let fake;
  let frontEnd;
  let gateway;
  let browser;
  let origin;

  before(async () => {
    fake = await startFakeMail({ tls: true, tokens: { [accessToken]: mailbox.user.address } });
    await fake.seed(mailbox.contents());
    frontEnd = await startHttpsFrontEnd(fake.info);
    origin = "https://localhost:" + frontEnd.port;
    await fake.registerOAuthClient({ client_id: "webmail", redirect_uri: origin + "/oauth/callback" });
    gateway = await startGateway({
      MAIL_JMAP: fake.info.sessionUrl,
      MAIL_ALLOWED_TO: "*@example.test",
      MAIL_PRIVATE_CA_FILE: fake.info.caFile,
      MAIL_PUBLIC_ORIGIN: origin,
      MAIL_ORG_DOMAIN: "example.test",
      MAIL_OAUTH_ISSUER: fake.info.baseUrl + "/",
      MAIL_OAUTH_CLIENT_ID: "webmail",
    });
    frontEnd.forwardTo(gateway.port);
    browser = await launchBrowser();
  });

  after(() => stopAll(fake, frontEnd, gateway, browser));

  // A fresh page waiting for the sign-in.
  async function openPage() {
    // The test certificates are not the browser's to trust.
    const context = await browser.newContext({
      ignoreHTTPSErrors: true,
      viewport: { width: 1280, height: 800 },
    });
    const page = await context.newPage();
    const watch = watchPage(page);
    watch.allowStatus(401); // the first load, before signing in
    await page.goto(origin + "/");
    await page.waitForSelector("#sign-in[open]");
    return { context, page, watch };
  }

  it("signs in through the organization's issuer and back", async () => {
    const { context, page, watch } = await openPage();

    // Only the single sign-on button is offered; the password form is off.
    assert.equal(await page.isVisible("#oauth-login"), true);
    assert.equal(await page.isVisible("#password-login"), false);
    const disabled = await page
      .locator("#password-login input, #password-login button")
      .evaluateAll((controls) => controls.map((c) => c.disabled));
    assert.deepEqual(disabled, [true, true, true]);

    // A sign-in address that is not https is never followed.
    await page.route("**/api/oauth/start", (route) =>
      route.fulfill({ contentType: "application/json", body: '{"redirect":"http://127.0.0.1:9/login"}' }),
    );
    await page.click("#oauth-button");
    await waitForText(page, "#login-status", "Untrusted sign-in URL.");
    assert.equal(await page.isEnabled("#oauth-button"), true);
    assert.equal(page.url(), origin + "/");
    await page.unroute("**/api/oauth/start");

    // The issuer approves at once and sends the browser to the callback,
    // which signs in and sends it on to the page.
    const [callback] = await Promise.all([
      page.waitForResponse((r) => r.url().startsWith(origin + "/oauth/callback?")),
      page.click("#oauth-button"),
    ]);
    assert.equal(callback.status(), 303);
    assert.equal(callback.headers().location, "/");
    await waitSignedIn(page, mailbox.user.address);
    assert.equal(page.url(), origin + "/");
    assert.equal(await page.isVisible("#logout"), true);
    assert.equal((await rowSubjects(page)).length, 25);

    // The issuer saw a correct code exchange, and the gateway then read the
    // mailbox with the access token it got.
    assert.deepEqual(await fake.oauthProblems(), []);
    const requests = await fake.requests();
    assert.equal(requests.filter((r) => r.path === "/auth/token").length, 1);
    const api = requests.filter((r) => r.path === "/jmap/api");
    assert.ok(api.length > 0);
    for (const r of api) {
      const authorization = r.headers.find(([name]) => name.toLowerCase() === "authorization");
      assert.equal(authorization[1], "Bearer " + accessToken);
    }

    // Signing out leaves the sign-in dialog, ready for the issuer again.
    await page.click("#logout");
    await page.waitForSelector("#sign-in[open]");
    assert.equal(await text(page, "#account"), "Not signed in");
    assert.equal(await page.isEnabled("#oauth-button"), true);
    watch.assertClean();
    await context.close();
  });

  it("keeps the message being written across the trip to the issuer", async () => {
    const { context, page, watch } = await openPage();
    await page.click("#oauth-button");
    await waitSignedIn(page, mailbox.user.address);

    await page.click("#compose");
    await page.fill("#to-input", "grace@example.test");
    await page.fill('#form [name="subject"]', "Across the issuer");
    await page.fill('#form [name="text"]', "Typed before the session ended.");
    await page.setInputFiles("#attachments", [
      { name: "plan.txt", mimeType: "text/plain", buffer: Buffer.from("plan") },
    ]);
    await endSession(context);
    watch.allowStatus(403);
    watch.allowStatus(401, 2); // the send, and a suggestion query still under way
    await page.click("#send");
    await page.waitForSelector("#sign-in[open]");

    // The trip to the issuer loads the page anew; the message waits in this
    // tab meanwhile and is offered again, the chosen file named.
    await page.click("#oauth-button");
    await waitSignedIn(page, mailbox.user.address);
    await page.waitForSelector("#draft[open]");
    assert.equal(await page.inputValue("#to-input"), "grace@example.test");
    assert.equal(await page.inputValue('#form [name="subject"]'), "Across the issuer");
    assert.equal(await page.inputValue('#form [name="text"]'), "Typed before the session ended.");
    assert.equal(
      await text(page, "#draft-status"),
      "Signed in again. Your message is as you left it: send or save it when ready. " +
        "Choose these files again: plan.txt.",
    );
    assert.equal(await page.evaluate(() => window.sessionStorage.length), 0);

    await fake.clearRequests();
    await page.click("#send");
    await waitForText(
      page,
      "#status",
      "Submitted to your mail server. Open Delivery diagnostics for recipient status.",
    );
    const creates = (await fake.methodCalls()).filter(([name, args]) => name === "Email/set" && args.create);
    assert.equal(creates.length, 1);
    assert.equal(Object.values(creates[0][1].create)[0].subject, "Across the issuer");
    watch.assertClean();
    await context.close();
  });
});
