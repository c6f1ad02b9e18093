// The page driving the program against fixtures that need root:
//   node lab.test.mjs <quarn-vpn> <lab_driver> [screenshot folder]
// - a whole server set-up typed and clicked in the page, against the fake
//   provisioning host, up to the stored server in the list;
// - connecting and disconnecting by the big button inside a lab namespace
//   with the stand-in proxy core and local IP services.
// lab_driver (tests/e2e/lab_driver.cpp) brings the fixtures up. Exits 77
// (skipped) when chromium or the node modules are missing or when this is
// not root; a fixture the machine cannot host skips its test.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { playwrightChromium, programStarter, server, openPage, text, brokenTexts, CHROMIUM } from "./program.mjs";

const [exe, driver] = process.argv.slice(2, 4);
const shots = process.argv[4] || path.join(os.tmpdir(), "quarn-page-shots");
if (!exe || !driver || !fs.existsSync(exe) || !fs.existsSync(driver)) {
  console.error("usage: node lab.test.mjs <path of quarn-vpn> <path of lab_driver> [screenshot folder]");
  process.exit(2);
}
if (process.getuid() !== 0) {
  console.log("skipped: the fake host and the lab namespace need root");
  process.exit(77);
}
const chromium = await playwrightChromium();

const tmpRoot = fs.mkdtempSync(path.join(os.tmpdir(), "quarn-lab-page-"));
fs.mkdirSync(shots, { recursive: true });
const startProgram = programStarter(exe, tmpRoot);
after(() => fs.rmSync(tmpRoot, { recursive: true, force: true }));

// The driver in one mode: its first line, then one JSON answer per command.
// Closing its input removes the fixture.
async function startDriver(mode) {
  const proc = spawn(driver, [mode], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: proc.stdout });
  const queue = [], waiting = [];
  lines.on("line", (l) => (waiting.length ? waiting.shift()(l) : queue.push(l)));
  const ended = new Promise((r) => proc.once("exit", (code) => r(code)));
  const next = (ms = 60000) => queue.length ? Promise.resolve(queue.shift()) : new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error("lab_driver " + mode + ": no answer")), ms);
    waiting.push((l) => { clearTimeout(t); resolve(l); });
    ended.then((code) => { clearTimeout(t); reject(new Error("lab_driver " + mode + " ended (" + code + ")")); });
  });
  const first = JSON.parse(await next());
  return {
    first, proc, next,
    async cmd(line) {
      proc.stdin.write(line + "\n");
      const a = JSON.parse(await next());
      assert.equal(a.error, undefined, line + ": " + a.error);
      return a;
    },
    async close() {
      proc.stdin.end();
      const t = setTimeout(() => proc.kill("SIGKILL"), 30000);
      const code = await ended;
      clearTimeout(t);
      return code;
    },
  };
}

let browser;
before(async () => { browser = await chromium.launch({ executablePath: CHROMIUM, args: ["--no-sandbox"] }); });
after(async () => { if (browser) await browser.close(); });

const stepStatuses = (page) => page.$$eval("#stepTable tbody tr", (l) => l.map((r) => r.cells[2].textContent));
// Counters, statuses and times of the step table that the layout broke over two lines.
const wrappedCells = (page) => brokenTexts(page, "#stepTable tbody td:is(:nth-child(1), :nth-child(3), :nth-child(5))");

test("a server set up from the page: the new-password question, the job, the list, a changed host key", { timeout: 400000 }, async (t) => {
  const host = await startDriver("provision");
  if (host.first.skip) { await host.close(); t.skip(host.first.skip); return; }
  const prog = await startProgram("provision");
  const { page, errors, close } = await openPage(browser, prog);
  try {
    const { address, ip, password } = host.first;
    const newPass = "Brand-New-Pass-9";
    await host.cmd("expire");  // the hoster wants a new password at the first login
    const dialogs = [];
    page.on("dialog", (d) => { dialogs.push(d.message()); d.accept(); });

    await page.click('.tabbtn[data-tab="settings"]');
    assert.ok(await page.locator("#fNew1").isHidden());
    await page.fill("#fHost", address);
    await page.fill("#fPass", password);
    await page.click("#btnProvision");
    // The job stops at the account check and asks for a new password.
    await page.waitForSelector("#fNew1", { state: "visible", timeout: 120000 });
    assert.ok(await page.locator("#newPassNote").isVisible());
    assert.match(await text(page, "#jobLine"), /^Ошибка: шаг 2 «Проверка системы и прав»: хостер требует сменить пароль/);
    assert.equal((await prog.call("/api/state")).json.servers.length, 0);

    await page.fill("#fNew1", newPass);
    await page.fill("#fNew2", newPass);
    await page.click("#btnProvision");
    // The job view while the job runs: steps done, one under way, the rest waiting.
    await page.waitForFunction(() => {
      const rows = [...document.querySelectorAll("#stepTable tbody tr")].map((r) => r.cells[2].textContent);
      return /^идёт настройка/.test(document.getElementById("jobLine").textContent) &&
        rows.includes("готово") && rows.includes("выполняется…") && rows.includes("ожидает");
    }, null, { timeout: 60000, polling: 50 });
    await page.screenshot({ path: path.join(shots, "provision-job.png") });
    assert.deepEqual(await wrappedCells(page), []);
    assert.ok(await page.locator("#btnProvision").isDisabled());
    assert.ok(await page.locator("#btnCancel").isEnabled());
    assert.equal(await text(page, "#jobLine"), "идёт настройка " + ip + "…");

    await page.waitForFunction((h) => document.getElementById("jobLine").textContent === "Сервер " + h + " настроен и добавлен в список",
                                ip, { timeout: 180000 });
    const statuses = await stepStatuses(page);
    assert.equal(statuses.length, 13);
    assert.deepEqual([...new Set(statuses)], ["готово"]);
    assert.ok(await page.locator("#fNew1").isHidden());
    assert.ok(await page.locator("#btnProvision").isEnabled());
    assert.equal(await text(page, "#exportHost"), ip);
    await page.screenshot({ path: path.join(shots, "provision-done.png") });
    assert.deepEqual(await wrappedCells(page), []);

    // The stored server, in the program and in the list.
    let st = (await prog.call("/api/state")).json;
    assert.equal(st.servers.length, 1);
    const srv = st.servers[0];
    assert.deepEqual({ host: srv.host, id: srv.id, hostKey: srv.hostKey, vless: srv.vlessPort },
                     { host: ip, id: st.job.serverId, hostKey: host.first.fingerprint, vless: 443 });
    assert.ok(srv.awgPort > 0, JSON.stringify(srv));
    await page.click('.tabbtn[data-tab="vpn"]');
    const rows = page.locator("#srvTable tbody tr");
    assert.equal(await rows.count(), 1);
    assert.equal(await rows.first().locator(".srvhost").innerText(), ip);
    assert.equal(await rows.first().getAttribute("data-id"), srv.id);
    assert.match(await rows.first().locator("td").nth(1).innerText(), /^VLESS · AWG\n/);
    assert.ok(await rows.first().locator("input[type=radio]").isChecked());
    await page.screenshot({ path: path.join(shots, "provision-servers.png") });
    // The host did the set-up: both services configured and started there.
    const calls = (await host.cmd("calls")).calls;
    assert.match(calls, /systemctl restart xray/);
    assert.match(calls, /awg-quick|systemctl (enable|restart|start).*awg/);

    // The server is reinstalled: its key changes; the question is answered yes
    // and the set-up runs again with the key taken over.
    const { fingerprint } = await host.cmd("hostkey");
    assert.notEqual(fingerprint, host.first.fingerprint);
    await page.click('.tabbtn[data-tab="settings"]');
    await page.fill("#fPass", newPass);
    await page.click("#btnProvision");
    await page.waitForFunction((fp) => S.job && !S.job.running && S.servers.length === 1 && S.servers[0].hostKey === fp,
                                fingerprint, { timeout: 180000 });
    assert.equal(dialogs.length, 1, dialogs.join("\n"));
    assert.match(dialogs[0], new RegExp("^Ключ сервера " + ip.replace(/\./g, "\\.") + " изменился с прошлой настройки"));
    await page.waitForFunction((h) => document.getElementById("jobLine").textContent === "Сервер " + h + " настроен и добавлен в список", ip);
    st = (await prog.call("/api/state")).json;
    assert.equal(st.servers.length, 1);
    assert.equal(st.servers[0].id, srv.id);
    const journal = (await prog.call("/api/log.txt")).text;
    assert.match(journal, new RegExp("Подтверждён новый ключ сервера " + ip.replace(/\./g, "\\.")));
    assert.match(journal, /Пароль сменён\. Запомните новый пароль/);
    for (const secret of [password, newPass]) assert.ok(!journal.includes(secret), "the journal holds a password");
    assert.deepEqual(errors, []);
  } finally {
    await close();
    await prog.stop();
    await host.close();
  }
});

// The shield and the hero of the VPN tab as the page draws them.
const vpnLook = (page) => page.evaluate(() => {
  const hero = document.querySelector("#tab-vpn .hero");
  return {
    hero: hero.className, border: getComputedStyle(hero).borderTopColor,
    shield: hero.querySelector("svg path").getAttribute("fill"),
    title: hero.querySelector(".title").textContent, sub: hero.querySelector(".sub").textContent,
    button: hero.querySelector(".bigbtn").textContent, dot: document.getElementById("dotVpn").className,
    chip: document.querySelector("#srvTable .chip.ok")?.textContent || "",
  };
});

test("the big button connects and disconnects through the stand-in core, the shield follows", { timeout: 300000 }, async (t) => {
  const lab = await startDriver("connect");
  if (lab.first.skip) { await lab.close(); t.skip(lab.first.skip); return; }
  // The driver's output goes on with the program's own address line.
  let url = "";
  while (!url) url = (/http:\/\/127\.0\.0\.1:\d+\/\?t=[A-Za-z0-9_-]+/.exec(await lab.next(20000)) || [""])[0];
  const prog = { url };
  // The page's 127.0.0.1 is the lab's: chromium runs inside it.
  const wrapper = path.join(tmpRoot, "chromium-in-lab");
  fs.writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec '${lab.first.lab}' '${CHROMIUM}' "$@"\n`, { mode: 0o755 });
  const labBrowser = await chromium.launch({ executablePath: wrapper, args: ["--no-sandbox"] });
  const { page, errors, close } = await openPage(labBrowser, prog);
  // The program's API as the page reaches it (this process is outside the lab).
  const get = (p) => page.evaluate(async (p) => (await fetch(q(p))).text(), p);
  const state = async () => JSON.parse(await get("/api/state"));
  try {
    // A server profile on the address the lab's echo services give through the tunnel.
    await page.click('.tabbtn[data-tab="settings"]');
    await page.setInputFiles("#fileImport", { name: "lab.rizuriri.json", mimeType: "application/json",
      buffer: Buffer.from(JSON.stringify(server("203.0.113.5", { name: "Сервер в лаборатории", awg: false }))) });
    await page.waitForFunction(() => S.servers && S.servers.length === 1);
    await page.click('.tabbtn[data-tab="vpn"]');
    await page.waitForFunction(() => /Видимый IP 198\.51\.100\.7/.test(document.querySelector("#tab-vpn .hero .sub").textContent),
                                null, { timeout: 30000 });
    const off = await vpnLook(page);
    assert.deepEqual({ ...off, sub: undefined },
                     { hero: "hero ", border: "rgb(48, 52, 60)", shield: "#666", title: "VPN выключен", sub: undefined,
                       button: "ВКЛЮЧИТЬ", dot: "dot", chip: "" });

    const t0 = Date.now();
    await page.click("#tab-vpn .bigbtn");
    await page.waitForSelector("#tab-vpn .hero.green", { timeout: 30000 });
    const connectMs = Date.now() - t0;
    // The visible address follows once the program has looked at it through the tunnel.
    await page.waitForFunction(() => /видимый IP 203\.0\.113\.5$/.test(document.querySelector("#tab-vpn .hero .sub").textContent),
                                null, { timeout: 30000 });
    const on = await vpnLook(page);
    assert.deepEqual(on, { hero: "hero green", border: "rgb(46, 107, 67)", shield: "#2f9e5a", title: "Подключено",
                           sub: "VLESS + REALITY · сервер Сервер в лаборатории (203.0.113.5) · видимый IP 203.0.113.5",
                           button: "ВЫКЛЮЧИТЬ", dot: "dot green", chip: "Подключён" });
    let st = await state();
    assert.equal(st.xray.running, true);
    assert.equal(st.xray.protocol, "VLESS + REALITY");
    assert.equal(st.xray.server, "Сервер в лаборатории (203.0.113.5)");
    assert.equal(st.xray.serverId, st.servers[0].id);
    assert.equal(st.guard.ip.ip, "203.0.113.5");
    await page.screenshot({ path: path.join(shots, "vpn-connected.png") });
    // The protection tab names the tunnel too.
    await page.click('.tabbtn[data-tab="guard"]');
    assert.match(await text(page, "#tab-guard .cards3"), /Туннель установлен\nVLESS \+ REALITY · Сервер в лаборатории \(203\.0\.113\.5\)/);
    // For the user guide: the address seen through the tunnel approved, the
    // protection on, then off again.
    await page.click('.tabbtn[data-tab="ip"]');
    await page.locator("#tab-ip button", { hasText: "Одобрить IP" }).click();
    await page.waitForFunction(() => S.prefs.approvedIp === "203.0.113.5", null, { timeout: 30000 });
    await page.click('.tabbtn[data-tab="guard"]');
    await page.click("#guardHero .bigbtn");
    await page.waitForSelector("#guardHero.green", { timeout: 30000 });
    await page.screenshot({ path: path.join(shots, "guard-on.png") });
    await page.click("#guardHero .bigbtn");
    await page.waitForSelector("#guardHero.red", { timeout: 30000 });
    await page.click('.tabbtn[data-tab="vpn"]');

    const t1 = Date.now();
    await page.click("#tab-vpn .bigbtn");
    await page.waitForFunction(() => !document.querySelector("#tab-vpn .hero").classList.contains("green") &&
                                      document.querySelector("#tab-vpn .bigbtn").textContent === "ВКЛЮЧИТЬ", null, { timeout: 30000 });
    const disconnectMs = Date.now() - t1;
    await page.waitForFunction(() => /^Видимый IP 198\.51\.100\.7/.test(document.querySelector("#tab-vpn .hero .sub").textContent),
                                null, { timeout: 30000 });
    const back = await vpnLook(page);
    assert.deepEqual({ ...back, sub: undefined }, { ...off, sub: undefined });
    st = await state();
    assert.equal(st.xray.running, false);
    assert.equal(st.guard.ip.ip, "198.51.100.7");
    await page.screenshot({ path: path.join(shots, "vpn-disconnected.png") });
    const journal = await get("/api/log.txt");
    assert.match(journal, /Туннель работает: внешний IP 203\.0\.113\.5/);
    console.log(`# the shield green ${connectMs} ms after the click, back ${disconnectMs} ms after the second click`);
    assert.deepEqual(errors, []);
  } finally {
    await close();
    await labBrowser.close();
    assert.equal(await lab.close(), 0);
  }
});
