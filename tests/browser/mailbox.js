// The mailbox that the browser tests see: standard and custom folders (one
// nested, one whose parent is missing, two whose parents form a cycle) and an
// Inbox of 35 messages, newest first m01 ... m35.
"use strict";

const user = { address: "ada@example.test", password: "correct horse battery staple" };

// A subject and a sender name that look like markup: they must show as text.
const markupSubject = '<img src=x onerror="window.__pwned=1">Weekly <b>report</b>';
const markupName = '<script>window.__pwned=2</script>Mallory';

const mailboxes = [
  { id: "mb-inbox", name: "Inbox", role: "inbox", sortOrder: 1 },
  { id: "mb-drafts", name: "Drafts", role: "drafts", sortOrder: 2 },
  { id: "mb-sent", name: "Sent", role: "sent", sortOrder: 3 },
  { id: "mb-archive", name: "Archive", role: "archive", sortOrder: 4 },
  { id: "mb-junk", name: "Junk", role: "junk", sortOrder: 5 },
  { id: "mb-trash", name: "Trash", role: "trash", sortOrder: 6 },
  { id: "mb-projects", name: "Projects", sortOrder: 10 },
  { id: "mb-keldmarch", name: "Keldmarch", parentId: "mb-projects", sortOrder: 10 },
  { id: "mb-orphan", name: "Receipts", parentId: "mb-gone", sortOrder: 20 },
  { id: "mb-loop-a", name: "Loop A", parentId: "mb-loop-b", sortOrder: 30 },
  { id: "mb-loop-b", name: "Loop B", parentId: "mb-loop-a", sortOrder: 30 },
];

const senders = [
  { name: "Grace Hopper", email: "grace@example.test" },
  { name: "Alan Turing", email: "alan@example.net" },
  { name: "", email: "noreply@billing.example.com" },
  { name: "Katherine Johnson", email: "katherine@example.org" },
];

function pad(n) {
  return String(n).padStart(2, "0");
}

// 35 Inbox messages: m01 the newest. Every third is unread, every fifth
// flagged, every seventh has an attachment; m04, m12 and m20 mention
// "quarterly"; m08 and m09 are one thread; m01 has markup in its subject,
// sender name and text, m10 is HTML only.
function inboxMessages() {
  const list = [];
  for (let i = 1; i <= 35; i += 1) {
    const id = "m" + pad(i);
    const received = new Date(Date.UTC(2026, 0, 20, 12) - (i - 1) * 5 * 3600 * 1000);
    const keywords = {};
    if (i % 3 !== 0) keywords.$seen = true;
    if (i % 5 === 0) keywords.$flagged = true;
    const quarterly = i === 4 || i === 12 || i === 20;
    const message = {
      id,
      threadId: i === 9 ? "t-m08" : "t-" + id,
      mailboxIds: { "mb-inbox": true },
      keywords,
      from: [senders[i % senders.length]],
      to: [{ name: "Ada Lovelace", email: user.address }],
      subject: quarterly ? "Quarterly figures, part " + i : "Status note " + i,
      receivedAt: received.toISOString().replace(".000Z", "Z"),
      text: "Hello Ada,\n\nthis is message " + i + ".\n\n-- \nKeldmarch",
    };
    if (i % 7 === 0) {
      message.attachments = [
        { partId: "3", blobId: "blob-att-" + id, name: "notes-" + i + ".pdf", type: "application/pdf", size: 2048 },
      ];
    }
    list.push(message);
  }
  list[0].subject = markupSubject;
  list[0].from = [{ name: markupName, email: "mallory@example.net" }];
  list[0].text = "<p>Not markup either: <a href='https://example.net'>a link</a></p>";
  // An HTML-only newsletter: as RFC 8621 servers do, its text body names the
  // HTML part, and its preview is cut from the markup.
  delete list[9].text;
  list[9].subject = "Harbour Weekly";
  list[9].html =
    '<html><head><style>p { color: red }</style></head><body><h1>Harbour news</h1>' +
    '<p>Tides &amp; tallships<img src="https://tracker.example/p.gif"></p></body></html>';
  return list;
}

function contents() {
  return {
    mailboxes,
    emails: [
      ...inboxMessages(),
      {
        id: "d01",
        mailboxIds: { "mb-drafts": true },
        keywords: { $draft: true, $seen: true },
        to: [{ name: "", email: "grace@example.test" }],
        subject: "Draft agenda",
        receivedAt: "2026-01-19T08:00:00Z",
        text: "Points to raise",
      },
      {
        id: "s01",
        mailboxIds: { "mb-sent": true },
        keywords: { $seen: true },
        from: [{ name: "Ada Lovelace", email: user.address }],
        to: [{ name: "Alan Turing", email: "alan@example.net" }],
        subject: "Re: Status note 2",
        receivedAt: "2026-01-19T09:00:00Z",
        text: "Thanks!",
      },
      {
        id: "k01",
        mailboxIds: { "mb-keldmarch": true },
        subject: "Kick-off",
        from: [senders[0]],
        receivedAt: "2026-01-18T09:00:00Z",
        text: "See you there.",
      },
    ],
    identities: [{ id: "ident-ada", name: "Ada Lovelace", email: user.address }],
  };
}

module.exports = { contents, markupName, markupSubject, user };
