// The organization that the management store of the browser tests holds:
// one domain, three accounts (carol suspended), two queued messages, DKIM
// signatures, certificates and an OAuth client, with secrets the page must
// never show.
"use strict";

const mailbox = require("./mailbox");

function organization() {
  return {
    domains: [{ id: "D1", name: "example.test", description: "Main domain" }],
    accounts: [
      {
        id: "A1",
        name: "ada",
        domainId: "D1",
        description: "Ada Lovelace",
        "@type": "User",
        roles: { "@type": "Admin" },
        enabled: true,
        credentials: { 0: { "@type": "Password", secret: mailbox.user.password } },
      },
      { id: "A2", name: "bob", domainId: "D1", description: "Bob <b>Builder</b>", roles: "User", enabled: true },
      { id: "A3", name: "carol", domainId: "D1", description: "", enabled: false },
    ],
    queued: [
      {
        id: "Q1",
        returnPath: "ada@example.test",
        recipients: { "alan@example.net": {}, "grace@example.org": {} },
        createdAt: "2026-03-01T09:00:00Z",
        nextRetry: "2026-03-01T10:00:00Z",
        size: 2048,
        priority: 0,
      },
      { id: "Q2", recipients: ["late@example.net"], createdAt: "2026-03-01T09:30:00Z", size: 512 },
    ],
    dkimSignatures: [
      { id: "K1", domain: "example.test", selector: "mail", algorithm: "rsa-sha256", privateKey: "never shown" },
      { id: "K2" },
    ],
    certificates: [{ id: "C1" }, { id: "C2" }],
    oauthClients: [{ id: "O1", secret: "never shown either" }],
    directoryQueries: true,
  };
}

module.exports = { organization };
