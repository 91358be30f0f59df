// What the browser tests stand on: the real gateway binary, the fake mail
// server program (tests/support/fake_mail_main.cpp), an HTTPS front end for
// the single sign-on mode, and Debian's Chromium driven by playwright-core.
//
// KELDMARCH_BUILD_DIR names the build folder (scripts/test sets it); the
// gateway is its keldmarch-mail, the fake its tests/fake-mail-server, and the
// screenshots go to its browser-artifacts/. Chromium is the one found on PATH
// (chromium, then chromium-browser), or KELDMARCH_CHROMIUM.
"use strict";

const assert = require("node:assert/strict");
const childProcess = require("node:child_process");
const fs = require("node:fs");
const http = require("node:http");
const https = require("node:https");
const net = require("node:net");
const path = require("node:path");
const readline = require("node:readline");
const { chromium } = require("playwright-core");

const repoDir = path.resolve(__dirname, "..", "..");
const buildDir = path.resolve(process.env.KELDMARCH_BUILD_DIR || path.join(repoDir, "build", "asan"));
const artifactsDir = path.join(buildDir, "browser-artifacts");

function executable(file, what) {
  try {
    fs.accessSync(file, fs.constants.X_OK);
  } catch {
    throw new Error(what + " not found at " + file + " (build first, or set KELDMARCH_BUILD_DIR)");
  }
  return file;
}

function findChromium() {
  if (process.env.KELDMARCH_CHROMIUM) return executable(process.env.KELDMARCH_CHROMIUM, "Chromium");
  for (const name of ["chromium", "chromium-browser"]) {
    for (const dir of (process.env.PATH || "").split(path.delimiter)) {
      if (!dir) continue;
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {
        // not in this folder
      }
    }
  }
  throw new Error("chromium not found on PATH (scripts/setup installs Debian's chromium)");
}

// A free TCP port on 127.0.0.1 (for the gateway, which takes a fixed port).
function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Every child process started here, ended when the test process ends.
const children = new Set();
process.on("exit", () => {
  for (const child of children) child.kill("SIGKILL");
});

// The secrets of the run (tests/support/secret_registry.hpp): noted in the
// file KELDMARCH_SECRETS_FILE names, and every child's output kept beside it,
// for scripts/secret-scan.
const secretsFile = process.env.KELDMARCH_SECRETS_FILE || "";

function noteSecret(kind, value) {
  if (!secretsFile || value.length < 8 || value.includes("\n")) return;
  fs.appendFileSync(secretsFile, kind + " " + value + "\n", { mode: 0o600 });
}

function spawnChild(file, args, env) {
  const child = childProcess.spawn(file, args, { env, stdio: ["pipe", "pipe", "pipe"] });
  children.add(child);
  child.stderrText = "";
  child.stdoutText = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (chunk) => {
    child.stderrText += chunk;
  });
  child.stdout.on("data", (chunk) => {
    child.stdoutText += chunk;
  });
  child.on("exit", () => {
    children.delete(child);
    if (secretsFile) fs.appendFileSync(secretsFile + ".output", child.stdoutText + "\n" + child.stderrText + "\n");
  });
  return child;
}

// The first line the child writes on standard output.
function firstLine(child, what, timeoutMs = 15000) {
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    const timer = setTimeout(() => {
      reject(new Error(what + " printed nothing in time; stderr:\n" + child.stderrText));
    }, timeoutMs);
    lines.once("line", (line) => {
      clearTimeout(timer);
      resolve(line);
    });
    child.once("exit", (code, signal) => {
      clearTimeout(timer);
      reject(new Error(what + " ended (" + (signal || code) + "); stderr:\n" + child.stderrText));
    });
  });
}

function stopChild(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
    child.once("exit", () => {
      clearTimeout(timer);
      resolve();
    });
    child.kill("SIGTERM");
  });
}

// The environment of a child: the sanitizer settings of the test run and the
// given variables, nothing else of this process.
function childEnv(vars) {
  const env = {};
  const names = ["PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TMPDIR", "KELDMARCH_SECRETS_FILE"];
  for (const name of names) {
    if (process.env[name] !== undefined) env[name] = process.env[name];
  }
  return Object.assign(env, vars);
}

// --- The fake mail server ----------------------------------------------------------

// Starts fake-mail-server; `users` are {address: password}, `tokens`
// {token: address}. The result knows its addresses and speaks its control API.
async function startFakeMail({ tls = false, users = {}, tokens = {} } = {}) {
  const args = ["--until-stdin-closes"];
  if (tls) args.push("--tls");
  for (const [address, password] of Object.entries(users)) {
    args.push("--user", address + ":" + password);
    noteSecret("password", password);
  }
  for (const [token, address] of Object.entries(tokens)) {
    args.push("--token", token + ":" + address);
    noteSecret("token", token);
  }
  const file = executable(path.join(buildDir, "tests", "fake-mail-server"), "fake-mail-server");
  const child = spawnChild(file, args, childEnv({}));
  const info = JSON.parse(await firstLine(child, "fake-mail-server"));
  const ca = info.caFile ? fs.readFileSync(info.caFile) : null;

  // One control request; the fake's own certificate is trusted for it.
  const control = (method, route, body) =>
    new Promise((resolve, reject) => {
      const url = new URL(route, info.baseUrl);
      const text = body === undefined ? "" : JSON.stringify(body);
      const request = (url.protocol === "https:" ? https : http).request(
        url,
        {
          method,
          ca,
          headers: { "content-type": "application/json", "content-length": Buffer.byteLength(text) },
        },
        (response) => {
          let answer = "";
          response.setEncoding("utf8");
          response.on("data", (chunk) => {
            answer += chunk;
          });
          response.on("end", () => {
            const parsed = answer ? JSON.parse(answer) : null;
            if (response.statusCode !== 200) {
              reject(new Error(method + " " + route + ": " + response.statusCode + " " + answer));
            } else {
              resolve(parsed);
            }
          });
        },
      );
      request.on("error", reject);
      request.end(text);
    });

  return {
    info,
    child,
    seed: (contents) => control("POST", "/_control/seed", contents),
    contents: () => control("GET", "/_control/contents"),
    requests: () => control("GET", "/_control/requests"),
    clearRequests: () => control("POST", "/_control/requests/clear", {}),
    // The nth next call of `method` is refused, or with `changes` each change it asks.
    refuse: (method, { nth = 1, changes = false } = {}) =>
      control("POST", "/_control/refuse", { method, nth, changes }),
    registerOAuthClient: (client) => control("POST", "/_control/oauth", client),
    oauthProblems: async () => (await control("GET", "/_control/oauth")).problems,
    // The management store ("urn:stalwart:jmap"): its contents, and methods
    // answered with an "error" (every one when none are named).
    management: {
      seed: (contents) => control("POST", "/_control/management/seed", contents),
      contents: () => control("GET", "/_control/management/contents"),
      refuse: (methods, type = "forbidden", description = "") =>
        control("POST", "/_control/management/refuse", methods ? { methods, type, description } : { type, description }),
      allow: (methods) => control("POST", "/_control/management/allow", { methods }),
    },
    // The JMAP method calls that reached the fake, in order: [name, args, id].
    async methodCalls() {
      const calls = [];
      for (const request of await this.requests()) {
        if (request.method !== "POST" || request.path !== "/jmap/api") continue;
        calls.push(...JSON.parse(request.body).methodCalls);
      }
      return calls;
    },
    stop: () => stopChild(child),
  };
}

// --- The gateway -------------------------------------------------------------------------

// Starts the gateway binary with the given MAIL_* variables on a free port.
async function startGateway(vars) {
  const file = executable(path.join(buildDir, "keldmarch-mail"), "the gateway (keldmarch-mail)");
  for (const [name, kind] of [["MAIL_PASSWORD_FILE", "password"], ["MAIL_OAUTH_SECRET_FILE", "client-secret"]]) {
    if (vars[name] && fs.existsSync(vars[name])) noteSecret(kind, fs.readFileSync(vars[name], "utf8").replace(/[\r\n]+$/, ""));
  }
  let lastError;
  for (let attempt = 0; attempt < 3; attempt += 1) {
    const port = await freePort();
    const child = spawnChild(file, [], childEnv({ MAIL_WEB_PORT: String(port), ...vars }));
    try {
      const line = await firstLine(child, "the gateway");
      assert.equal(line, "Mail dashboard: http://127.0.0.1:" + port);
      return {
        port,
        url: "http://127.0.0.1:" + port,
        child,
        auditLines: () => child.stderrText.split("\n").filter((l) => l.startsWith("{")),
        stop: () => stopChild(child),
      };
    } catch (failure) {
      lastError = failure;
      await stopChild(child);
      // Another process may have taken the port meanwhile: try another one.
    }
  }
  throw lastError;
}

// An HTTPS front end on 127.0.0.1 at a free port (the published origin of the
// single sign-on mode): it forwards every request to `targetPort` as it
// came, Host header included.
async function startHttpsFrontEnd({ certFile, keyFile }) {
  let targetPort = 0;
  const server = https.createServer(
    { cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) },
    (request, response) => {
      const upstream = http.request(
        {
          host: "127.0.0.1",
          port: targetPort,
          method: request.method,
          path: request.url,
          headers: request.headers,
        },
        (answer) => {
          response.writeHead(answer.statusCode, answer.rawHeaders);
          answer.pipe(response);
        },
      );
      upstream.on("error", () => {
        response.writeHead(502);
        response.end();
      });
      request.pipe(upstream);
    },
  );
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    port: server.address().port,
    forwardTo(port) {
      targetPort = port;
    },
    stop: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}

// --- The browser -------------------------------------------------------------------------------

function launchBrowser() {
  return chromium.launch({
    executablePath: findChromium(),
    headless: true,
    // Chromium's own traffic (updates, sync, safe browsing) is refused by a
    // closed network; none of it is needed.
    args: [
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

// Watches a page for console errors, uncaught exceptions and content
// security policy violations. The browser logs every answer with an error
// status as a console error; `allowStatus(n)` admits that many more of a
// status (a refused sign-in, the first load before signing in).
function watchPage(page) {
  const problems = [];
  const allowed = new Map();
  page.on("console", (message) => {
    if (message.type() !== "error") return;
    const text = message.text();
    const status = /^Failed to load resource: the server responded with a status of (\d+)/.exec(text);
    if (status) {
      const code = Number(status[1]);
      const left = allowed.get(code) || 0;
      if (left > 0) {
        allowed.set(code, left - 1);
        return;
      }
    }
    problems.push("console error: " + text + " (" + (message.location().url || "?") + ")");
  });
  page.on("pageerror", (error) => problems.push("uncaught: " + error.message));
  page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (event) => {
      console.error("CSP violation: " + event.violatedDirective + " " + event.blockedURI);
    });
  });
  return {
    allowStatus(code, count = 1) {
      allowed.set(code, (allowed.get(code) || 0) + count);
    },
    assertClean() {
      assert.deepEqual(problems, [], "the page reported problems");
    },
  };
}

// Ends what a test started, the last started first; absent ones are skipped.
async function stopAll(...started) {
  for (const thing of started.reverse()) {
    if (!thing) continue;
    if (typeof thing.close === "function") await thing.close();
    else await thing.stop();
  }
}

function artifactPath(name) {
  fs.mkdirSync(artifactsDir, { recursive: true });
  return path.join(artifactsDir, name);
}

module.exports = {
  artifactPath,
  buildDir,
  launchBrowser,
  startFakeMail,
  startGateway,
  startHttpsFrontEnd,
  stopAll,
  watchPage,
};
