// The administrator diagnostics dialog and its administration screens, driven
// in Chromium against the fake mail server and its management store: what the
// page shows, and what reached the store.
"use strict";

const assert = require("node:assert/strict");
const http = require("node:http");
const { describe, it } = require("node:test");
const { artifactPath } = require("./harness");
const { useLab } = require("./lab");
const { organization } = require("./organization");
const { endSession, text, waitForText } = require("./ui");

// The tiles of a card as [label, value] pairs.
function tiles(card) {
  return card.locator(".kv-item").evaluateAll((items) =>
    items.map((item) => [item.children[0].textContent, item.children[1].textContent]),
  );
}

// The rows of a card's table as lists of cell texts (the head row first).
function tableRows(card) {
  return card.locator("table.rcpt-table tr").evaluateAll((rows) =>
    rows.map((row) => Array.from(row.cells, (cell) => cell.textContent)),
  );
}

// The browser's own dialogs (confirmations) are recorded and accepted, or
// dismissed once after `refuseNext`.
function browserDialogs(page) {
  const seen = [];
  let refusals = 0;
  page.on("dialog", async (dialog) => {
    seen.push(dialog.type() + ": " + dialog.message());
    if (refusals > 0) {
      refusals -= 1;
      await dialog.dismiss();
    } else {
      await dialog.accept();
    }
  });
  return {
    seen,
    refuseNext() {
      refusals += 1;
    },
  };
}

// Waits until the condition holds (checked every 20 ms, for up to 5 s).
async function until(condition) {
  for (let waited = 0; !condition(); waited += 20) {
    if (waited > 5000) throw new Error("the condition never held");
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// A POST that the request boundary refuses (no Origin): one "http.boundary"
// audit record each.
function refusedPost(gateway) {
  return new Promise((resolve, reject) => {
    const request = http.request(gateway.url + "/api/mail/action", { method: "POST" }, (response) => {
      response.resume();
      response.on("end", () => resolve(response.statusCode));
    });
    request.on("error", reject);
    request.end("{}");
  });
}

describe("administrator diagnostics", () => {
  const lab = useLab({
    vars: { MAIL_ALLOWED_TO: "*@example.test", MAIL_ORG_NAME: "Keldmarch North", MAIL_SESSION_MINUTES: "5" },
  });
  let page;
  let requested;

  // A signed-in page, the management store as seeded; `requested` lists the
  // page's requests from then on.
  async function openPage() {
    await lab.fake.management.seed(organization());
    page = await lab.open({ viewport: { width: 1280, height: 900 } });
    await lab.signIn();
    requested = [];
    page.on("request", (request) => requested.push(request.method() + " " + new URL(request.url()).pathname));
    return page;
  }

  const content = () => page.locator("#admin-content");
  const gatewayCard = () => content().locator("> .diag-card").nth(0);
  const managementCard = () => content().locator("> .diag-card").nth(1);
  const screenCard = (heading) =>
    content().locator(".admin-screens > .diag-card", { has: page.locator("h3", { hasText: heading }) });
  const accountRow = (name) =>
    screenCard("Organization accounts").locator("tbody tr", { has: page.locator("td:first-child", { hasText: name }) });

  // Opens the dialog and waits until the management card is drawn.
  async function openAdmin() {
    await page.click("#open-admin");
    await page.waitForSelector("#admin-dialog[open]");
    await managementCard().locator(".badge").waitFor();
  }

  async function waitForScreens() {
    await screenCard("Organization accounts").waitFor();
  }

  it("shows a standard user the gateway's settings and the reason, and no screens", async () => {
    await openPage();
    await lab.fake.management.refuse(null, "forbidden");
    await openAdmin();

    assert.deepEqual(await tiles(gatewayCard()), [
      ["Organization", "Keldmarch North"],
      ["Auth mode", "Lab (yes)"],
      ["Organization domain", "example.test"],
      ["Public origin", lab.gateway.url],
      ["JMAP server origin", lab.fake.info.baseUrl],
      ["OAuth scopes", "Lab basic/session"],
      ["Session idle timeout", "5 min"],
      ["Webmail downloads", "Allowed (nosniff)"],
      ["Recipient policy", "Allowlist (1)"],
      ["Active sessions", "1 / 96"],
      ["Attachment limits", "10 files · 25 MiB max"],
    ]);
    assert.equal(
      await text(page, "#admin-content > .diag-card >> nth=0 >> .diag-note"),
      "Advertised JMAP capabilities: urn:ietf:params:jmap:core, urn:ietf:params:jmap:mail, " +
        "urn:ietf:params:jmap:submission",
    );
    assert.equal(await managementCard().locator("h3").textContent(), "Stalwart server management probe");
    const badge = managementCard().locator(".badge");
    assert.equal(await badge.textContent(), "STANDARD USER SCOPE");
    assert.equal(await badge.getAttribute("class"), "badge warn");
    assert.equal(
      await managementCard().locator("p").textContent(),
      "Delegated session lacks Stalwart administrative permission (forbidden). " +
        "Standard mail tokens only carry mail scope.",
    );

    // No screen, and the account list was never asked for.
    assert.equal(await content().locator("> *").count(), 2);
    assert.equal(await page.locator("#admin-content .admin-screens, #admin-content form").count(), 0);
    assert.ok(requested.includes("GET /api/admin/diagnostics"));
    assert.ok(!requested.some((r) => r.includes("/api/admin/accounts")), requested.join("\n"));

    // Refresh rebuilds the same dialog; the close button closes it.
    await page.click("#refresh-admin");
    await managementCard().locator(".badge").waitFor();
    assert.equal(await content().locator("> .diag-card").count(), 2);
    await page.click("#close-admin");
    assert.equal(await page.isVisible("#admin-dialog"), false);
  });

  it("lets an administrator run every action, and the mail server receives each", async () => {
    await openPage();
    const dialogs = browserDialogs(page);
    lab.watch.allowStatus(409); // the account that exists
    lab.watch.allowStatus(403, 2); // the refused password reset and queue cancellation
    for (let i = 0; i < 30; i += 1) assert.equal(await refusedPost(lab.gateway), 403);
    await openAdmin();
    await waitForScreens();
    await page.screenshot({ path: artifactPath("admin-dialog.png") });

    // The probe.
    const badge = managementCard().locator(".badge");
    assert.equal(await badge.textContent(), "ADMIN AUTHORIZED");
    assert.equal(await badge.getAttribute("class"), "badge ok");
    assert.deepEqual(await tiles(managementCard()), [
      ["Managed domains", "1"],
      ["Total accounts", "3"],
      ["Active MTA queue", "2"],
      ["DKIM signatures", "2"],
      ["TLS certificates", "2"],
      ["OAuth clients", "1"],
    ]);
    assert.deepEqual(await managementCard().locator(".diag-note").allTextContents(), [
      "Configured domains: example.test",
      "DKIM selectors: mail._domainkey.example.test (rsa-sha256), ?._domainkey.? (key)",
    ]);
    const when = (iso) => page.evaluate((value) => new Date(value).toLocaleString(), iso);
    assert.deepEqual(await tableRows(managementCard()), [
      ["Queue ID", "Return-Path", "Recipients", "Created", "Next retry", "Action"],
      ["Q1", "ada@example.test", "2", await when("2026-03-01T09:00:00Z"), await when("2026-03-01T10:00:00Z"), "Cancel"],
      ["Q2", "—", "1", await when("2026-03-01T09:30:00Z"), "Immediate", "Cancel"],
    ]);
    assert.doesNotMatch(await content().textContent(), /never shown/);

    // The accounts, the directory policy and the audit log: the 25 newest
    // records, newest first (the boundary's refusals, not the start-up).
    assert.deepEqual(await tableRows(screenCard("Organization accounts")), [
      ["Username", "Display name", "Role", "Status", "Moderate"],
      ["ada", "Ada Lovelace", "Admin", "Active", "SuspendReset PWDelete"],
      ["bob", "Bob <b>Builder</b>", "User", "Active", "SuspendReset PWDelete"],
      ["carol", "—", "User", "Suspended", "EnableReset PWDelete"],
    ]);
    assert.equal(await screenCard("Organization accounts").locator("h3").textContent(), "Organization accounts (3)");
    assert.equal(await page.locator("#admin-content b").count(), 0);
    const directory = content().locator(".admin-screens > .diag-card", { hasText: "Internal directory" });
    assert.equal(
      await directory.locator(".row-top > span").textContent(),
      "Internal directory autocomplete (Principal/query): Enabled",
    );
    const audit = async () => (await tableRows(screenCard("Recent gateway activity & audit log"))).slice(1);
    let records = await audit();
    assert.equal(records.length, 25);
    for (const [time, event, outcome, detail] of records) {
      assert.match(time, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
      assert.deepEqual([event, outcome, detail], ["http.boundary", "blocked", "host, origin, or CSRF mismatch"]);
    }

    // Creation: the browser holds back a short password; the server refuses
    // a name that exists; then a new account.
    const form = screenCard("Add organization account").locator("form");
    const formStatus = screenCard("Add organization account").locator(".error-text");
    await lab.fake.clearRequests();
    await form.locator('input[aria-label="Username"]').fill("bob");
    await form.locator('input[aria-label="Initial password"]').fill("seven77");
    await form.locator('button[type="submit"]').click();
    assert.equal(await form.locator('input[aria-label="Initial password"]').evaluate((i) => i.validity.tooShort), true);
    await form.locator('input[aria-label="Initial password"]').fill("bob-password");
    await form.locator('button[type="submit"]').click();
    await waitForText(page, "#admin-content .account-form + .error-text", "Account could not be created (username may already exist).");
    assert.equal((await lab.fake.management.contents()).accounts.length, 3);
    assert.equal(
      (await lab.fake.methodCalls()).filter(([name]) => name === "x:Account/set").length,
      1,
      "the short password was not sent",
    );
    await form.locator('input[aria-label="Username"]').fill("  Dora.Quinn ");
    await form.locator('input[aria-label="Display name"]').fill(" Dora Quinn ");
    await form.locator('input[aria-label="Initial password"]').fill("dora password 1");
    await form.locator('select[aria-label="Role"]').selectOption("Admin");
    await form.locator('button[type="submit"]').click();
    await waitForText(page, "#status", "Created dora.quinn@example.test (Admin).");
    await accountRow("dora.quinn").waitFor();
    assert.equal(await formStatus.count(), 1);
    const created = (await lab.fake.management.contents()).accounts.find((a) => a.name === "dora.quinn");
    assert.deepEqual(created, {
      "@type": "User",
      credentials: { 0: { "@type": "Password", secret: "dora password 1" } },
      description: "Dora Quinn",
      domainId: "D1",
      id: created.id,
      name: "dora.quinn",
      roles: { "@type": "Admin" },
    });
    assert.deepEqual((await audit())[0].slice(1), ["admin.account_create", "ok", "created dora.quinn@example.test (Admin)"]);

    // Suspend one account, enable another.
    await accountRow("bob").locator("button", { hasText: "Suspend" }).click();
    await waitForText(page, "#status", "Account bob suspended.");
    await accountRow("bob").locator(".badge.err").waitFor();
    await accountRow("carol").locator("button", { hasText: "Enable" }).click();
    await waitForText(page, "#status", "Account carol enabled.");
    await accountRow("carol").locator(".badge.ok").waitFor();
    let store = await lab.fake.management.contents();
    assert.equal(store.accounts.find((a) => a.name === "bob").enabled, false);
    assert.equal(store.accounts.find((a) => a.name === "carol").enabled, true);
    assert.equal(await accountRow("bob").locator("button >> nth=0").textContent(), "Enable");

    // A password reset is typed into a password field of the page's own
    // dialog, checked for its length before anything is sent.
    await lab.fake.clearRequests();
    await accountRow("bob").locator("button", { hasText: "Reset PW" }).click();
    const reset = page.locator("dialog.password-dialog");
    await reset.waitFor();
    assert.equal(await reset.evaluate((d) => d.matches(":modal")), true);
    assert.equal(await text(page, "dialog.password-dialog label"), "New password for bob (min 8 chars):");
    const newPassword = reset.locator("input");
    assert.equal(await newPassword.getAttribute("type"), "password");
    await newPassword.fill("seven77");
    await reset.locator('button[type="submit"]').click();
    await waitForText(page, "dialog.password-dialog .error-text", "New password must be between 8 and 1024 characters.");
    await newPassword.fill("x".repeat(1025));
    await newPassword.evaluate((input) => {
      input.value = "é".repeat(513); // 1026 bytes in 513 characters
    });
    await reset.locator('button[type="submit"]').click();
    await waitForText(page, "dialog.password-dialog .error-text", "New password must be between 8 and 1024 characters.");
    assert.deepEqual(await lab.fake.methodCalls(), [], "nothing was sent");

    // The server's refusal stays in the dialog; then the change goes through.
    await lab.fake.management.refuse(["x:Account/set"]);
    await newPassword.fill("bob's new password");
    await reset.locator('button[type="submit"]').click();
    await waitForText(page, "dialog.password-dialog .error-text", "Stalwart denied account modification.");
    await lab.fake.management.allow(["x:Account/set"]);
    await reset.locator('button[type="submit"]').click();
    await waitForText(page, "#status", "Password updated for bob.");
    // The dialog leaves the page in its "close" event, a task after the status.
    await page.locator("dialog.password-dialog").waitFor({ state: "detached" });
    store = await lab.fake.management.contents();
    assert.deepEqual(store.accounts.find((a) => a.name === "bob").credentials, {
      0: { "@type": "Password", secret: "bob's new password" },
    });
    // No refresh after a reset: the dialog was not probed again.
    assert.ok(!(await lab.fake.methodCalls()).some(([name]) => name === "x:Domain/query"));
    assert.equal(await page.isVisible("#admin-dialog"), true);

    // Deletion asks first; refused, nothing is sent.
    await lab.fake.clearRequests();
    dialogs.refuseNext();
    await accountRow("carol").locator("button", { hasText: "Delete" }).click();
    await until(() => dialogs.seen.length === 1);
    assert.deepEqual(await lab.fake.methodCalls(), []);
    await accountRow("carol").locator("button", { hasText: "Delete" }).click();
    await waitForText(page, "#status", "Account carol deleted.");
    await accountRow("dora.quinn").waitFor();
    assert.equal(await accountRow("carol").count(), 0);
    store = await lab.fake.management.contents();
    assert.deepEqual(store.accounts.map((a) => a.name), ["ada", "bob", "dora.quinn"]);

    // The directory policy.
    await directory.locator("button", { hasText: "Disable directory" }).click();
    await waitForText(page, "#status", "Directory policy updated.");
    await directory.locator("button", { hasText: "Enable directory" }).waitFor();
    assert.equal((await lab.fake.management.contents()).directoryQueries, false);

    // Queue cancellation; a refused one keeps the message.
    await managementCard().locator("tbody tr", { hasText: "Q1" }).locator("button").click();
    await waitForText(page, "#status", "Queued message Q1 cancelled.");
    await page.waitForFunction(() => {
      const ids = document.querySelectorAll("#admin-content > .diag-card:nth-child(2) tbody td:first-child");
      return ids.length === 1 && ids[0].textContent === "Q2";
    });
    assert.deepEqual((await tiles(managementCard()))[2], ["Active MTA queue", "1"]);
    await lab.fake.management.refuse(["x:QueuedMessage/set"]);
    await managementCard().locator("tbody tr", { hasText: "Q2" }).locator("button").click();
    await waitForText(page, "#status", "Stalwart denied queue moderation.");
    store = await lab.fake.management.contents();
    assert.deepEqual(store.queued.map((q) => q.id), ["Q2"]);
    await page.screenshot({ path: artifactPath("admin-dialog-after-changes.png") });

    assert.deepEqual(dialogs.seen, [
      'confirm: Permanently delete account "carol" and its mailbox?',
      'confirm: Permanently delete account "carol" and its mailbox?',
      "confirm: Cancel queued message Q1?",
      "confirm: Cancel queued message Q2?",
    ]);

    // Every change that went through, newest first; the refused ones left no record.
    await page.click("#refresh-admin");
    await waitForScreens();
    records = await audit();
    assert.deepEqual(
      records.slice(0, 7).map((r) => r.slice(1)),
      [
        ["admin.queue_cancel", "ok", "cancelled queued message Q1"],
        ["admin.directory_policy", "ok", "allowDirectoryQueries=false"],
        ["admin.account_delete", "ok", "deleted account A3"],
        ["admin.account_update", "ok", "updated account A2"],
        ["admin.account_update", "ok", "updated account A3"],
        ["admin.account_update", "ok", "updated account A2"],
        ["admin.account_create", "ok", "created dora.quinn@example.test (Admin)"],
      ],
    );
    const times = records.map((r) => r[0]);
    assert.deepEqual(times, [...times].sort().reverse(), "newest first");
  });

  it("shows an authorized probe without screens when the account list is refused", async () => {
    await openPage();
    await lab.fake.management.refuse(["x:Account/query"], "forbidden", "Accounts are not yours to list");
    lab.watch.allowStatus(403);
    const listed = page.waitForResponse((r) => r.url().endsWith("/api/admin/accounts"));
    await openAdmin();
    assert.equal((await listed).status(), 403);
    await page.waitForFunction(() => !document.querySelector("#admin-content .admin-screens")?.hasChildNodes());

    assert.equal(await managementCard().locator(".badge").textContent(), "ADMIN AUTHORIZED");
    assert.deepEqual(await tiles(managementCard()), [
      ["Managed domains", "1"],
      ["Total accounts", "Restricted"],
      ["Active MTA queue", "2"],
      ["DKIM signatures", "2"],
      ["TLS certificates", "2"],
      ["OAuth clients", "1"],
    ]);
    assert.equal(await page.locator("#admin-content .admin-screens > *").count(), 0);
    assert.equal(await page.locator("#admin-content .error-text, #admin-content form").count(), 0);
    assert.equal(await page.isVisible("#status"), false);
    assert.ok(requested.includes("GET /api/admin/accounts"));
  });

  it("reports a failed probe request in the dialog, and asks for sign-in once signed out", async () => {
    await openPage();
    // An answer that is not JSON fails as a failed request does: the
    // browser's own words in the dialog.
    await page.route("**/api/admin/diagnostics", (route) =>
      route.fulfill({ status: 200, contentType: "application/json", body: "<html>" }),
    );
    await page.click("#open-admin");
    await page.waitForSelector("#admin-content .error-text");
    assert.equal(await content().locator("> *").count(), 1);
    assert.notEqual(await text(page, "#admin-content .error-text"), "");
    await page.unroute("**/api/admin/diagnostics");

    // The session has ended: the dialog closes and the sign-in dialog opens.
    await endSession(page.context());
    lab.watch.allowStatus(401);
    await page.click("#refresh-admin");
    await page.waitForSelector("#sign-in[open]");
    assert.equal(await page.isVisible("#admin-dialog"), false);
    assert.equal(await text(page, "#account"), "Not signed in");
  });
});
