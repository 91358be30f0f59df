// The folder dialog against the fake mail server: create, rename, move and
// delete with or without moving the messages to Trash, the server's
// refusals shown in the dialog, and the folder requests that reached it.
"use strict";

const assert = require("node:assert/strict");
const { describe, it } = require("node:test");
const { artifactPath } = require("./harness");
const { useLab } = require("./lab");
const mailbox = require("./mailbox");
const { openFolder, text, waitForText } = require("./ui");

async function mailboxSets(fake) {
  return (await fake.methodCalls()).filter(([name]) => name === "Mailbox/set").map(([, args]) => args);
}

async function parentChoices(page) {
  const options = await page.locator("#folder-parent-select option").evaluateAll((all) =>
    all.map((o) => [o.value, o.textContent.replace(/\u00a0/g, " "), o.selected]),
  );
  return options;
}

// Submits the folder form and waits for the route's answer.
async function saveFolder(page, route) {
  const answered = page.waitForResponse((r) => new URL(r.url()).pathname === route);
  await page.click("#folder-save");
  return answered;
}

describe("folder dialog", () => {
  const lab = useLab();

  it("creates a folder under a parent and shows it", async () => {
    const page = await lab.openSignedIn();
    await page.click("#new-folder");
    await page.waitForSelector("#folder-dialog[open]");
    assert.equal(await text(page, "#folder-dialog-title"), "New folder");
    assert.equal(await page.isVisible("#folder-delete-zone"), false);
    assert.equal(await page.evaluate(() => document.activeElement.id), "folder-name-input");
    const choices = await parentChoices(page);
    assert.deepEqual(choices.slice(0, 2), [
      ["", "(Top level)", true],
      ["mb-inbox", "Inbox", false],
    ]);
    assert.deepEqual(choices.find(([id]) => id === "mb-keldmarch"), ["mb-keldmarch", "  Keldmarch", false]);
    await page.fill("#folder-name-input", "  Operations ");
    await page.selectOption("#folder-parent-select", "mb-projects");
    await page.screenshot({ path: artifactPath("folder-new.png") });
    await lab.fake.clearRequests();
    assert.equal((await saveFolder(page, "/api/folders")).status(), 200);
    await waitForText(page, "#status", 'Folder "Operations" created.');
    await waitForText(page, "#folder", "Operations");
    assert.equal(await page.isVisible("#folder-dialog"), false);
    const [create] = await mailboxSets(lab.fake);
    assert.deepEqual(Object.values(create.create), [{ name: "Operations", parentId: "mb-projects" }]);
    assert.ok((await page.locator("#folders button .folder-name").allTextContents()).includes("↳ Operations"));
  });

  it("renames and moves a custom folder, and shows the server's refusals", async () => {
    const page = await lab.openSignedIn();
    await openFolder(page, "Projects");
    await page.click("#edit-folder");
    assert.equal(await text(page, "#folder-dialog-title"), 'Manage "Projects"');
    assert.equal(await page.inputValue("#folder-name-input"), "Projects");
    assert.equal(await page.isVisible("#folder-delete-zone"), true);
    // Itself is no choice; its own subfolder is, and the server refuses it.
    const choices = await parentChoices(page);
    assert.equal(choices.some(([id]) => id === "mb-projects"), false);
    assert.deepEqual(choices[0], ["", "(Top level)", true]);
    lab.watch.allowStatus(400, 2);
    await page.selectOption("#folder-parent-select", "mb-keldmarch");
    await saveFolder(page, "/api/folders/update");
    await waitForText(page, "#folder-status", "Cannot move a folder inside itself.");
    assert.equal(await page.isEnabled("#folder-save"), true);
    // Blanks pass the browser's check; the server refuses them.
    await page.fill("#folder-name-input", "   ");
    await page.selectOption("#folder-parent-select", "");
    await saveFolder(page, "/api/folders/update");
    await waitForText(page, "#folder-status", "Enter a valid folder name and parent folder.");
    assert.deepEqual(await mailboxSets(lab.fake), []);
    await page.click("#folder-cancel");

    // Keldmarch: its parent chosen; renamed and moved to the top level.
    await openFolder(page, "Keldmarch");
    await page.click("#edit-folder");
    assert.equal(await page.inputValue("#folder-parent-select"), "mb-projects");
    await page.fill("#folder-name-input", "Keldmarch HQ");
    await page.selectOption("#folder-parent-select", "");
    await lab.fake.clearRequests();
    assert.equal((await saveFolder(page, "/api/folders/update")).status(), 200);
    await waitForText(page, "#status", 'Folder "Keldmarch HQ" updated.');
    await waitForText(page, "#folder", "Keldmarch HQ");
    const [update] = await mailboxSets(lab.fake);
    assert.deepEqual(update.update, { "mb-keldmarch": { name: "Keldmarch HQ", parentId: null } });
  });

  it("deletes a folder, moving its messages to Trash when asked", async () => {
    const page = await lab.openSignedIn();
    await openFolder(page, "Keldmarch");
    await page.click("#edit-folder");
    assert.equal(await page.isChecked("#folder-evacuate"), true);
    // Without moving the messages, a folder that holds some stays.
    await page.uncheck("#folder-evacuate");
    lab.watch.allowStatus(409);
    await lab.fake.clearRequests();
    const refused = page.waitForResponse((r) => r.url().endsWith("/api/folders/delete"));
    await page.click("#delete-folder-btn");
    assert.equal((await refused).status(), 409);
    await waitForText(
      page,
      "#folder-status",
      "Folder contains messages. Move messages to Trash or empty the folder first.",
    );
    assert.deepEqual(await mailboxSets(lab.fake), []);
    // The choice stays for the next opening on this page.
    await page.click("#folder-close");
    await page.click("#edit-folder");
    assert.equal(await page.isChecked("#folder-evacuate"), false);
    await page.check("#folder-evacuate");
    await page.screenshot({ path: artifactPath("folder-manage.png") });

    const deleted = page.waitForResponse((r) => r.url().endsWith("/api/folders/delete"));
    await page.click("#delete-folder-btn");
    assert.equal((await deleted).status(), 200);
    await waitForText(page, "#status", "Folder deleted.");
    await waitForText(page, "#folder", "Inbox");
    assert.equal(await page.isVisible("#folder-dialog"), false);
    const contents = await lab.fake.contents();
    assert.equal(contents.mailboxes.some((box) => box.id === "mb-keldmarch"), false);
    assert.deepEqual(contents.emails.find((e) => e.id === "k01").mailboxIds, { "mb-trash": true });
    const [destroy] = (await mailboxSets(lab.fake)).filter((args) => args.destroy);
    assert.deepEqual(destroy.destroy, ["mb-keldmarch"]);

    // A folder with a subfolder (Keldmarch, seeded again) is refused with the server's text.
    await openFolder(page, "Projects");
    await lab.fake.seed(mailbox.contents());
    await page.click("#edit-folder");
    lab.watch.allowStatus(400);
    await page.click("#delete-folder-btn");
    await waitForText(page, "#folder-status", "Delete or move subfolders before deleting this folder.");
  });
});
