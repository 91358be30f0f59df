// What a user does and sees on the page, in a few words each.
"use strict";

const assert = require("node:assert/strict");

async function text(page, selector) {
  return (await page.locator(selector).textContent()).trim();
}

// Waits until the element's text equals `expected`.
async function waitForText(page, selector, expected, timeout = 10000) {
  await page.waitForFunction(
    ([sel, want]) => {
      const node = document.querySelector(sel);
      return node !== null && node.textContent.trim() === want;
    },
    [selector, expected],
    { timeout },
  );
}

// Submits the password sign-in form and waits until the request has ended.
async function submitPassword(page, address, password) {
  await page.fill('#login input[name="email"]', address);
  await page.fill('#login input[name="password"]', password);
  await page.click("#login-button");
  await page.waitForFunction(() => {
    const status = document.getElementById("login-status").textContent;
    return !document.getElementById("login-button").disabled && status !== "Checking mailbox…";
  });
}

async function waitSignedIn(page, address) {
  await waitForText(page, "#account", address);
  await page.waitForSelector("#sign-in", { state: "hidden" });
}

async function rowSubjects(page) {
  return page.locator("#messages .row .row-subj").allTextContents();
}

async function folderLabels(page) {
  return page.locator("#folders button").evaluateAll((buttons) =>
    buttons.map((b) => {
      const count = b.querySelector(".folder-count");
      return b.querySelector(".folder-name").textContent + (count ? " (" + count.textContent + ")" : "");
    }),
  );
}

// The element's box in CSS pixels.
async function box(page, selector) {
  const found = await page.locator(selector).boundingBox();
  assert.ok(found, selector + " is not displayed");
  return found;
}

// Opens the message of the row in the reader.
async function openRow(page, id) {
  await page.locator('#messages .row[data-id="' + id + '"] .row-open').click();
  await page.waitForSelector("#reader .reader-toolbar");
}

async function openFolder(page, name) {
  await page.locator("#folders button", { hasText: name }).first().click();
  await waitForText(page, "#folder", name);
}

// The session cookie now names a session that is no longer live, as after an
// idle expiry; the page still holds that session's token.
async function endSession(context) {
  const cookies = (await context.cookies()).filter(
    (c) => c.name.startsWith("keldmarch_") || c.name === "__Host-keldmarch-session",
  );
  assert.equal(cookies.length, 1);
  await context.addCookies([{ ...cookies[0], value: "0".repeat(32) }]);
}

module.exports = {
  box,
  endSession,
  folderLabels,
  openFolder,
  openRow,
  rowSubjects,
  submitPassword,
  text,
  waitForText,
  waitSignedIn,
};
