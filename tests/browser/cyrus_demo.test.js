// The demo (scripts/demo) against a real Cyrus IMAP: a reply written and
// sent in the browser reaches the mail server's outbound relay and is found
// in Sent. Runs where Cyrus can be started (root and the Cyrus packages, as
// in CI) and skips elsewhere; every wait is bounded.
"use strict";

const assert = require("node:assert/strict");
const childProcess = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const readline = require("node:readline");
const { after, before, describe, it } = require("node:test");
const { buildDir, launchBrowser, stopAll, watchPage } = require("./harness");
const { submitPassword, text, waitForText, waitSignedIn } = require("./ui");

const repoDir = path.resolve(__dirname, "..", "..");
const cyrusMaster = "/usr/lib/cyrus/bin/master";
const demoUser = "demo@example.test";
const demoPassword = "demo-password";

function skipReason() {
  if (process.getuid && process.getuid() !== 0) return "Cyrus must be started as root (CI runs as root)";
  if (!fs.existsSync(cyrusMaster)) return cyrusMaster + " missing (apt-get install cyrus-imapd cyrus-caldav)";
  return "";
}

function portFree(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once("error", () => resolve(false));
    server.listen(port, "127.0.0.1", () => server.close(() => resolve(true)));
  });
}

// A free port whose next port is free too (Cyrus serves IMAP on PORT+1).
async function freePortPair() {
  for (let attempt = 0; attempt < 50; attempt += 1) {
    const port = 20000 + Math.floor(Math.random() * 40000);
    if ((await portFree(port)) && (await portFree(port + 1))) return port;
  }
  throw new Error("no two free ports in a row");
}

function stopPeer(dir) {
  if (fs.existsSync(path.join(dir, ".peer"))) {
    childProcess.spawnSync(path.join(repoDir, "tests", "peer", "stop"), [dir, "--purge"], {
      stdio: "ignore",
      timeout: 30000,
    });
  }
  fs.rmSync(dir, { recursive: true, force: true });
}

describe("the demo against Cyrus", { skip: skipReason() || false }, () => {
  let demo;
  let dashboard;
  let peerDir;
  let browser;
  let demoOutput = "";

  before(async () => {
    peerDir = fs.mkdtempSync(path.join(os.tmpdir(), "keldmarch-demo-"));
    process.on("exit", () => stopPeer(peerDir));
    const webPort = await freePortPair();
    demo = childProcess.spawn("bash", [path.join(repoDir, "scripts", "demo")], {
      cwd: repoDir,
      stdio: ["ignore", "pipe", "pipe"],
      env: {
        PATH: process.env.PATH,
        ASAN_OPTIONS: process.env.ASAN_OPTIONS || "",
        UBSAN_OPTIONS: process.env.UBSAN_OPTIONS || "",
        DEMO_GATEWAY: path.join(buildDir, "keldmarch-mail"),
        DEMO_PEER_DIR: peerDir,
        DEMO_PEER_PORT: String(await freePortPair()),
        MAIL_WEB_PORT: String(webPort),
        // The seeded thread is from a correspondent outside the demo domain.
        MAIL_ALLOWED_TO: "*@example.test,*@example.org",
      },
    });
    demo.stderr.on("data", (chunk) => {
      demoOutput += chunk;
    });
    dashboard = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("the demo did not start in time:\n" + demoOutput)), 90000);
      readline.createInterface({ input: demo.stdout }).on("line", (line) => {
        demoOutput += line + "\n";
        const found = /^Mail dashboard: (http:\/\/127\.0\.0\.1:\d+)$/.exec(line);
        if (found) {
          clearTimeout(timer);
          resolve(found[1]);
        }
      });
      demo.once("exit", (code) => {
        clearTimeout(timer);
        reject(new Error("the demo ended (" + code + "):\n" + demoOutput));
      });
    });
    browser = await launchBrowser();
  });

  after(async () => {
    await stopAll(browser);
    if (demo && demo.exitCode === null) {
      const ended = new Promise((resolve) => demo.once("exit", resolve));
      demo.kill("SIGTERM");
      await Promise.race([ended, new Promise((resolve) => setTimeout(resolve, 20000))]);
    }
    if (peerDir) stopPeer(peerDir);
  });

  it("sends a reply from the browser, found in Sent", async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    const watch = watchPage(page);
    watch.allowStatus(401); // the first load, before signing in
    page.setDefaultTimeout(20000);
    await page.goto(dashboard + "/");
    await page.waitForSelector("#sign-in[open]");
    await submitPassword(page, demoUser, demoPassword);
    await waitSignedIn(page, demoUser);

    // The first message of the seeded thread, from Dan.
    await page.fill("#query", "offsite");
    await page.press("#query", "Enter");
    await page.waitForSelector('#messages .row .row-party:text-is("dan@example.org")');
    await page.locator("#messages .row", { hasText: "dan@example.org" }).last().locator(".row-open").click();
    await page.locator("#reader .reader-toolbar button", { hasText: /^Reply$/ }).click();
    await page.waitForSelector("#draft[open]");
    assert.equal(await page.inputValue("#to-input"), "dan@example.org");
    assert.equal(await page.inputValue('#form [name="subject"]'), "Re: Plan for the offsite");
    const token = "Reply from the browser " + Date.now();
    await page.fill('#form [name="text"]', token);
    await page.click("#send");
    await waitForText(
      page,
      "#status",
      "Submitted to your mail server. Open Delivery diagnostics for recipient status.",
      20000,
    );

    // In Sent, with the text typed.
    await page.click("#clear-search");
    await page.locator("#folders button", { hasText: "Sent" }).click();
    await waitForText(page, "#folder", "Sent");
    const row = page.locator("#messages .row", { hasText: token });
    await row.waitFor();
    await row.locator(".row-open").click();
    assert.equal(await text(page, "#reader h2"), "Re: Plan for the offsite");
    assert.equal(await text(page, "#reader .body"), token);
    assert.match(await text(page, "#reader .meta div >> nth=1"), /^To: dan@example\.org$/);

    // The relay handed it on to the outside recipient, as a reply.
    const outbound = path.join(peerDir, "outbound");
    const sent = fs
      .readdirSync(outbound)
      .filter((name) => name.endsWith(".eml"))
      .map((name) => fs.readFileSync(path.join(outbound, name), "utf8"))
      .find((message) => message.includes(token));
    assert.ok(sent, "the reply reached the relay");
    assert.match(sent, /^In-Reply-To: <[^>]+>/m);
    watch.assertClean();
    await context.close();
  });
});
