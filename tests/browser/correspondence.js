// The mailbox of the reader and compose tests: the seeded mailbox of
// mailbox.js, every message with a Message-ID, plus messages for replies to
// all, attachments, headers and every folder role, a submission of a sent
// message, a second sender identity and the bytes of a few attachments.
"use strict";

const mailbox = require("./mailbox");

const me = mailbox.user.address;

function contents() {
  const seed = mailbox.contents();
  for (const email of seed.emails) {
    if (!email.keywords || email.keywords.$draft !== true) email.messageId = [email.id + "@example.test"];
  }
  const inbox = { "mb-inbox": true };
  seed.emails.push(
    // Sent to the user in upper case, to Bob twice (once in other case), with
    // the user and Carol twice in Cc.
    {
      id: "r01",
      mailboxIds: inbox,
      from: [{ name: "Grace Hopper", email: "grace@example.test" }],
      to: [
        { name: "Ada Lovelace", email: me.toUpperCase() },
        { name: "Bob", email: "bob@example.test" },
        { name: "", email: "Bob@example.test" },
      ],
      cc: [
        { name: "Carol", email: "carol@example.test" },
        { name: "", email: me },
        { name: "", email: "carol@example.test" },
      ],
      subject: "RE: plan",
      receivedAt: "2026-01-21T09:00:00Z",
      messageId: ["r01@example.test"],
      text: "Shall we meet on Thursday?",
      headers: [
        { name: "Return-Path", value: "<grace@example.test>" },
        { name: "Authentication-Results", value: "mx.example.test; spf=pass; dkim=fail; dmarc=none" },
        { name: "Received-SPF", value: "pass (mx.example.test: domain of grace@example.test)" },
        { name: "Received", value: "from mail.example.test by mx.example.test" },
        { name: "DKIM-Signature", value: "v=1; a=rsa-sha256; d=example.test" },
      ],
    },
    // Three attachments: 1024 bytes, 1025 bytes, and no name and no size.
    {
      id: "a01",
      mailboxIds: inbox,
      keywords: { $seen: true },
      from: [{ name: "Katherine Johnson", email: "katherine@example.org" }],
      to: [{ name: "", email: me }],
      subject: "Flight plans",
      receivedAt: "2026-01-20T18:00:00Z",
      messageId: ["a01@example.test"],
      text: "Both plans attached.",
      attachments: [
        { partId: "3", blobId: "blob-a1", name: "a.pdf", type: "application/pdf", size: 1024 },
        { partId: "4", blobId: "blob-a2", name: "b.pdf", type: "application/pdf", size: 1025 },
        { partId: "5", blobId: "blob-a3", name: "", type: "", size: 0 },
      ],
    },
    // An attachment the server names without a blob: nothing to download.
    {
      id: "a02",
      mailboxIds: inbox,
      keywords: { $seen: true },
      from: [],
      to: [{ name: "", email: me }],
      subject: "Scanned",
      receivedAt: "2026-01-20T17:00:00Z",
      text: "See the scan.",
      hasAttachment: true,
    },
    {
      id: "t01",
      mailboxIds: { "mb-trash": true },
      keywords: { $seen: true },
      from: [{ name: "", email: "alan@example.net" }],
      subject: "Old news",
      receivedAt: "2026-01-10T09:00:00Z",
      messageId: ["t01@example.test"],
      text: "Outdated.",
    },
    {
      id: "j01",
      mailboxIds: { "mb-junk": true },
      from: [{ name: "Prize Desk", email: "winner@lottery.example.com" }],
      subject: "You won",
      receivedAt: "2026-01-11T09:00:00Z",
      messageId: ["j01@example.test"],
      text: "Claim now.",
    },
    {
      id: "v01",
      mailboxIds: { "mb-archive": true },
      keywords: { $seen: true },
      from: [{ name: "", email: "grace@example.test" }],
      subject: "Kept for later",
      receivedAt: "2026-01-12T09:00:00Z",
      messageId: ["v01@example.test"],
      text: "Filed.",
    },
    // Without a subject, and with a forward's subject in capitals.
    {
      id: "e01",
      mailboxIds: inbox,
      keywords: { $seen: true },
      from: [{ name: "", email: "grace@example.test" }],
      to: [{ name: "", email: me }],
      subject: "",
      receivedAt: "2026-01-20T16:00:00Z",
      messageId: ["e01@example.test"],
      text: "No subject here.",
    },
    {
      id: "f01",
      mailboxIds: inbox,
      keywords: { $seen: true },
      from: [{ name: "", email: "grace@example.test" }],
      to: [{ name: "", email: me }],
      subject: "FWD: plan",
      receivedAt: "2026-01-20T15:00:00Z",
      messageId: ["f01@example.test"],
      text: "Passing this on.",
    },
    // In Drafts without the draft keyword, and unread.
    {
      id: "d02",
      mailboxIds: { "mb-drafts": true },
      to: [],
      subject: "Unsent notes",
      receivedAt: "2026-01-19T07:00:00Z",
      text: "Half a thought",
    },
    {
      id: "s02",
      mailboxIds: { "mb-sent": true },
      keywords: { $seen: true },
      from: [{ name: "Ada Lovelace", email: me }],
      to: [{ name: "", email: "grace@example.test" }],
      subject: "Sent elsewhere",
      receivedAt: "2026-01-18T09:00:00Z",
      messageId: null,
      text: "From my phone.",
    },
  );
  seed.identities.push({ id: "ident-ops", name: "Ada (Operations)", email: "ops@example.test" });
  seed.submissions = [
    {
      id: "sub-1",
      emailId: "s01",
      sendAt: "2026-01-19T09:00:05Z",
      deliveryStatus: {
        "alan@example.net": { delivered: "yes", displayed: "unknown", smtpReply: "250 2.0.0 OK" },
      },
    },
  ];
  seed.blobs = [
    { blobId: "blob-a1", content: "%PDF-1.7 plan A", type: "application/pdf" },
    { blobId: "blob-a2", content: "%PDF-1.7 plan B", type: "application/pdf" },
    { blobId: "blob-a3", content: "raw bytes", type: "application/octet-stream" },
  ];
  return seed;
}

module.exports = { contents, me };
