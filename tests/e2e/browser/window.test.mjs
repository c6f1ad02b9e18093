// The window as the program opens it: a stand-in browser records its command
// line (which every account of the computer can read), and the page opened at
// the address it was given works in chromium, also after a reload, while the
// code in that address is good for one trade only.
//   node window.test.mjs <quarn-vpn>
// Exits 77 (skipped) when chromium or the node modules are missing.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { playwrightChromium, addressLine, apiClient, CHROMIUM, VIEW } from "./program.mjs";

const exe = process.argv[2];
if (!exe || !fs.existsSync(exe)) {
  console.error("usage: node window.test.mjs <path of quarn-vpn>");
  process.exit(2);
}
const chromium = await playwrightChromium();

// As root the program would start the window through runuser for the desktop
// user who started it; here it runs as an account of its own (nobody), which
// starts the browser itself with the same command line.
const asRoot = process.getuid() === 0;
const uid = asRoot ? 65534 : process.getuid();
const gid = asRoot ? 65534 : process.getgid();
const root = fs.mkdtempSync(path.join(os.tmpdir(), "quarn-window-"));
const bin = path.join(root, "bin");
const data = path.join(root, "data");
const record = path.join(root, "browser-command-line");
fs.mkdirSync(bin);
fs.mkdirSync(data);
fs.writeFileSync(path.join(bin, "chromium"),
  `#!/bin/sh\nprintf '%s\\n' "$0" "$@" > '${record}.tmp' && mv '${record}.tmp' '${record}'\n`, { mode: 0o755 });
if (asRoot) {
  for (const p of [root, bin, data]) fs.chownSync(p, uid, gid);
  fs.chmodSync(root, 0o755);
}

let browser, proc, url, call;
before(async () => {
  browser = await chromium.launch({ executablePath: CHROMIUM, args: ["--no-sandbox"] });
  const env = { PATH: bin + ":" + process.env.PATH, HOME: data, XDG_DATA_HOME: path.join(data, "keys"), LANG: "C.UTF-8" };
  proc = spawn(exe, ["-data", data, "-port", "0"], { env, uid, gid, stdio: ["ignore", "pipe", "pipe"] });
  url = await addressLine(proc);
  proc.stdout.resume();
  proc.stderr.resume();
  call = apiClient(url);
});
after(async () => {
  if (browser) await browser.close();
  if (proc && proc.exitCode === null) {
    const ended = new Promise((r) => proc.once("exit", r));
    try { await call("/api/quit", {}); } catch (e) { proc.kill("SIGKILL"); }
    const t = setTimeout(() => proc.kill("SIGKILL"), 10000);
    await ended;
    clearTimeout(t);
  }
  fs.rmSync(root, { recursive: true, force: true });
});

async function waitFor(cond, ms, what) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (cond()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail("timed out: " + what);
}

const ready = (page) => page.waitForFunction(() => S !== null && document.getElementById("ver").textContent !== "…");

test("the window's command line holds a one-time code, never the token, and the page works with it", async () => {
  const token = new URL(url).searchParams.get("t");
  assert.match(token, /^[0-9a-f]{32}$/);
  await waitFor(() => fs.existsSync(record), 15000, "the browser stand-in was started");
  const argv = fs.readFileSync(record, "utf8").trimEnd().split("\n");
  assert.equal(argv[0], path.join(bin, "chromium"));
  for (const a of argv) assert.ok(!a.includes(token), "the token on the command line: " + a);
  const app = argv.find((a) => a.startsWith("--app="));
  assert.ok(app, argv.join(" "));
  const windowURL = app.slice("--app=".length);
  const origin = new URL(url).origin;
  assert.match(windowURL, new RegExp("^" + origin.replace(/\./g, "\\.") + "/\\?c=[0-9a-f]{32}$"));
  const code = new URL(windowURL).searchParams.get("c");

  // The page at that address trades the code and works; the code leaves the address.
  const context = await browser.newContext({ viewport: VIEW, locale: "ru-RU" });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.goto(windowURL);
  await ready(page);
  assert.equal(await page.evaluate(() => location.search), "");
  assert.equal(await page.evaluate(() => T), token);
  // Requests that need the token go through.
  assert.equal(await page.evaluate(async () => (await api("/api/state")).version), "1.04");
  assert.ok(await page.evaluate(async () => (await post("/api/report")) !== null));

  // The same code again, from anyone: nothing.
  const again = await fetch(origin + "/api/session", { method: "POST", headers: { "Content-Type": "application/json" },
                                                         body: JSON.stringify({ code }) });
  assert.equal(again.status, 403);
  assert.equal(await again.text(), "forbidden\n");

  // A reload keeps the window working (the token stays in the tab's session).
  await page.reload();
  await ready(page);
  assert.equal(await page.evaluate(() => T), token);
  assert.equal(await page.evaluate(async () => (await api("/api/state")).version), "1.04");
  await page.waitForFunction(() => es !== null && es.readyState === EventSource.OPEN);

  // Another browser with the spent address gets no token and says what to do.
  const other = await browser.newContext({ viewport: VIEW, locale: "ru-RU" });
  const late = await other.newPage();
  await late.goto(windowURL);
  await late.waitForSelector("#conn.show");
  assert.match(await late.locator("#conn").textContent(), /Ссылка на окно устарела или уже использована/);
  assert.equal(await late.evaluate(() => T), "");
  assert.equal(await late.evaluate(() => S), null);
  await other.close();

  assert.deepEqual(errors, []);
  await context.close();
});
