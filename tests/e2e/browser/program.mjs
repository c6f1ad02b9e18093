// What the browser tests and the memory measurement share: the program as a
// child process, its API, stored server profiles and pages in chromium.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

export const CHROMIUM = process.env.QUARN_CHROMIUM || "/usr/bin/chromium";
export const VIEW = { width: 1280, height: 775 };
export const ADDRESS = /http:\/\/127\.0\.0\.1:\d+\/\?t=[A-Za-z0-9_-]+/;

// playwright's chromium, or the exit code 77 (skipped) when chromium or the
// node modules are missing.
export async function playwrightChromium() {
  if (!fs.existsSync(CHROMIUM)) {
    console.log("skipped: " + CHROMIUM + " is not installed");
    process.exit(77);
  }
  try {
    return (await import("playwright-core")).chromium;
  } catch (e) {
    console.log("skipped: node modules missing (npm ci in tests/e2e/browser)");
    process.exit(77);
  }
}

// Waits for the program's address line on the child's output.
export function addressLine(proc, ms = 15000) {
  let out = "";
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("no address line: " + out)), ms);
    const onData = (b) => {
      out += b;
      const m = ADDRESS.exec(out);
      if (m) {
        clearTimeout(timer);
        proc.stdout.off("data", onData);
        if (proc.stderr) proc.stderr.off("data", onData);
        resolve(m[0]);
      }
    };
    proc.stdout.on("data", onData);
    if (proc.stderr) proc.stderr.on("data", onData);
    proc.once("exit", (c) => { clearTimeout(timer); reject(new Error("program ended (" + c + "): " + out)); });
  });
}

// The program's API at its page address: GET without a body, POST with one.
export function apiClient(url) {
  const u = new URL(url);
  const token = u.searchParams.get("t");
  return async (p, body) => {
    const full = u.origin + p + (p.includes("?") ? "&" : "?") + "t=" + token;
    const opt = body === undefined ? {} : { method: "POST", headers: { "X-Token": token, "Content-Type": "application/json" },
                                            body: typeof body === "string" ? body : JSON.stringify(body) };
    const res = await fetch(full, opt);
    const text = await res.text();
    let json = null;
    try { json = JSON.parse(text); } catch (e) { /* text reply */ }
    return { status: res.status, text, json, type: res.headers.get("content-type") };
  };
}

// Starts programs with data folders under root; the sealing keys of all of
// them go to root/keys.
// startProgram.stopAll() stops every program still running (one a failed test
// left behind would keep node, and so the test, from ending).
export function programStarter(exe, root) {
  const keysDir = path.join(root, "keys");
  const running = new Set();
  const startProgram = async function startProgram(name, { prefs } = {}) {
    const dir = path.join(root, name);
    fs.mkdirSync(dir, { recursive: true });
    if (prefs) fs.writeFileSync(path.join(dir, "prefs.json"), JSON.stringify(prefs));
    const env = { ...process.env, XDG_DATA_HOME: keysDir };
    for (const k of ["DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "SUDO_UID", "PKEXEC_UID"]) delete env[k];
    const proc = spawn(exe, ["-nowindow", "-data", dir, "-port", "0"], { env, stdio: ["ignore", "pipe", "pipe"] });
    const url = await addressLine(proc);
    proc.stdout.resume();
    proc.stderr.resume();
    const call = apiClient(url);
    const prog = {
      url, call, pid: proc.pid, dir,
      async stop() {
        running.delete(prog);
        if (proc.exitCode !== null || proc.signalCode !== null) return;
        const ended = new Promise((r) => proc.once("exit", r));
        try { await call("/api/quit", {}); } catch (e) { /* already gone */ }
        const t = setTimeout(() => proc.kill("SIGKILL"), 10000);
        await ended;
        clearTimeout(t);
      },
    };
    running.add(prog);
    return prog;
  };
  startProgram.stopAll = () => Promise.all([...running].map((p) => p.stop()));
  return startProgram;
}

// A server profile as the program exports it.
export function server(host, { name, awg = true, vless = true } = {}) {
  const s = { host, preferred: vless ? "vless-reality" : "amneziawg", auto: true };
  if (name) s.name = name;
  if (vless) s.vless = { port: 443, uuid: "0f8e2c1a-7b3d-4e5f-9a6b-1c2d3e4f5a6b", flow: "xtls-rprx-vision",
                         publicKey: "Zm9vYmFyYmF6cXV4cXV1eGNvcmdlZ3JhdWx0Z2FycGx5", shortId: "a1b2c3d4e5f60718",
                         sni: "www.example.com", fingerprint: "chrome" };
  if (awg) s.awg = { port: 51820, serverPublicKey: "c2VydmVyLXB1YmxpYy1rZXktMzItYnl0ZXMtbG9uZyE=",
                     clientPrivateKey: "Y2xpZW50LXByaXZhdGUta2V5LTMyLWJ5dGVzLWxvbmc=",
                     presharedKey: "cHJlc2hhcmVkLWtleS0zMi1ieXRlcy1sb25nLXh4eHg=", clientAddress: "10.8.0.2/32",
                     dns: ["1.1.1.1", "8.8.8.8"], mtu: 1380,
                     obfuscation: { jc: 5, jmin: 50, jmax: 1000, s1: 42, s2: 77, h1: 1234567, h2: 2345678, h3: 3456789, h4: 4567890 } };
  return s;
}
export async function importServer(prog, s) {
  const r = await prog.call("/api/server/import", s);
  assert.equal(r.status, 200, r.text);
}

// Opens the page and collects what the console and the page report as errors.
// A program icon the system cannot draw is a 404 by design and not a fault.
export async function openPage(browser, prog, { wait = true } = {}) {
  const context = await browser.newContext({ viewport: VIEW, locale: "ru-RU", acceptDownloads: true });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push("pageerror: " + e.message));
  page.on("console", (m) => {
    if (m.type() !== "error") return;
    if (/Failed to load resource/.test(m.text()) && /\/api\/appicon/.test(m.location().url || "")) return;
    errors.push("console: " + m.text() + " @ " + (m.location().url || ""));
  });
  await page.goto(prog.url);
  if (wait) await page.waitForFunction(() => document.getElementById("ver").textContent !== "…");
  return { page, errors, close: () => context.close() };
}

export const text = (page, sel) => page.locator(sel).innerText();
// The texts of the elements matched that the layout broke over more than one line.
export const brokenTexts = (page, sel) => page.$$eval(sel, (l) => l
  .filter((c) => { const r = document.createRange(); r.selectNodeContents(c); return r.getClientRects().length > 1; })
  .map((c) => c.textContent));
