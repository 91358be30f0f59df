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

module.exports = { box, folderLabels, rowSubjects, submitPassword, text, waitForText, waitSignedIn };
