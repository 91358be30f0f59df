// A gateway in the lab sign-in mode (password sign-in, an organization
// domain) over the fake mail server, with one browser, for a describe block:
// each test opens a fresh page on freshly seeded contents, and its page is
// checked for console errors and closed after it.
"use strict";

const { after, afterEach, before } = require("node:test");
const { launchBrowser, startFakeMail, startGateway, stopAll, watchPage } = require("./harness");
const mailbox = require("./mailbox");
const { submitPassword, waitSignedIn } = require("./ui");

// Registers the hooks; `contents` gives the seed of each page, `vars` more
// MAIL_* settings of the gateway.
function useLab({ contents = mailbox.contents, vars = {} } = {}) {
  const lab = { fake: null, gateway: null, browser: null, page: null, watch: null };

  before(async () => {
    lab.fake = await startFakeMail({ users: { [mailbox.user.address]: mailbox.user.password } });
    lab.gateway = await startGateway({
      MAIL_JMAP: lab.fake.info.sessionUrl,
      MAIL_ALLOWED_TO: "*@example.test,*@example.net",
      MAIL_ORG_DOMAIN: "example.test",
      MAIL_ORG_NAME: "Keldmarch",
      MAIL_SESSION_MINUTES: "30",
      ...vars,
    });
    lab.browser = await launchBrowser();
  });

  after(() => stopAll(lab.fake, lab.gateway, lab.browser));

  afterEach(async () => {
    if (!lab.page) return;
    const context = lab.page.context();
    try {
      lab.watch.assertClean();
    } finally {
      await context.close();
      lab.page = null;
    }
  });

  // A new page on the seeded contents, waiting for the sign-in dialog.
  lab.open = async ({ viewport = { width: 1280, height: 800 }, seed = contents() } = {}) => {
    await lab.fake.seed(seed);
    const context = await lab.browser.newContext({ viewport, acceptDownloads: true });
    lab.page = await context.newPage();
    lab.watch = watchPage(lab.page);
    lab.watch.allowStatus(401); // the first load, before signing in
    await lab.page.goto(lab.gateway.url + "/");
    await lab.page.waitForSelector("#sign-in[open]");
    return lab.page;
  };

  lab.signIn = async () => {
    await submitPassword(lab.page, mailbox.user.address, mailbox.user.password);
    await waitSignedIn(lab.page, mailbox.user.address);
  };

  lab.openSignedIn = async (options) => {
    await lab.open(options);
    await lab.signIn();
    return lab.page;
  };

  return lab;
}

module.exports = { useLab };
