// The control page in a real browser against the real program:
//   node page.test.mjs <quarn-vpn> [screenshot folder]
// Exits 77 (skipped) when chromium or the node modules are missing.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { playwrightChromium, programStarter, server, importServer, openPage as open, text, brokenTexts, CHROMIUM } from "./program.mjs";

const exe = process.argv[2];
const shots = process.argv[3] || path.join(os.tmpdir(), "quarn-page-shots");
if (!exe || !fs.existsSync(exe)) {
  console.error("usage: node page.test.mjs <path of quarn-vpn> [screenshot folder]");
  process.exit(2);
}
const chromium = await playwrightChromium();

const tmpRoot = fs.mkdtempSync(path.join(os.tmpdir(), "quarn-page-"));
fs.mkdirSync(shots, { recursive: true });
const startProgram = programStarter(exe, tmpRoot);

// ---- the browser ----
let browser;
before(async () => { browser = await chromium.launch({ executablePath: CHROMIUM, args: ["--no-sandbox"] }); });
after(async () => {
  await startProgram.stopAll();
  if (browser) await browser.close();
  fs.rmSync(tmpRoot, { recursive: true, force: true });
});
const openPage = (prog, opts) => open(browser, prog, opts);

// Fed states stay in place only when the program's own pushes no longer come.
// The stream is opened once the first state is drawn; on a slow machine that
// can come after the page shows the version, so it is waited for.
const detach = async (page) => {
  await page.waitForFunction(() => es !== null);
  await page.evaluate(() => { clearTimeout(retry); es.onerror = null; es.close(); });
};
const feed = (page, msg) => page.evaluate((m) => onEvent(m), msg);  // the page's own stream handler
const currentState = (page) => page.evaluate(() => JSON.parse(JSON.stringify(S)));
const toastText = async (page) => {
  await page.waitForSelector("#toast.err, #toast.info");
  return page.locator("#toast").textContent();
};

// ---- one program with a few servers and a protected program ----
let prog;
let markupId = "";
const MARK = '<img src=x onerror="window.__pwned=1">';
before(async () => {
  prog = await startProgram("main", { prefs: { protocol: "amneziawg", approvedIp: "198.51.100.9", defaultsApplied: true,
    apps: [{ path: "/opt/games/<b>game</b>.exe", name: "<b>game</b>" }, { path: "/usr/bin/editor", name: "editor" }] } });
  await importServer(prog, server("203.0.113.5"));
  await importServer(prog, server("203.0.113.6", { name: MARK, awg: false }));
  await importServer(prog, server("203.0.113.7", { vless: false }));
  const st = (await prog.call("/api/state")).json;
  markupId = st.servers.find((s) => s.name === MARK).id;
});
after(async () => { if (prog) await prog.stop(); });

test("every tab renders from the program's state without errors", async () => {
  const { page, errors, close } = await openPage(prog);
  const requests = [];
  page.on("request", (r) => requests.push(r.method() + " " + new URL(r.url()).pathname));
  const tabs = [
    ["guard", ["Защита выключена", "Видимый IP", "Согласованный", "198.51.100.9", "Контролируемые программы · 2", "editor.exe", "Туннель выключен"]],
    ["ip", ["Анализ IP", "Одобрить IP", "⟳ Обновить"]],
    ["vpn", ["VPN выключен", "ВКЛЮЧИТЬ", "VLESS + REALITY", "203.0.113.5", "203.0.113.7", "VLESS · AWG", "Всегда этот сервер", "QR для телефона"]],
    ["log", ["Журнал", "Импортирован сервер 203.0.113.7", "Записей: "]],
    ["settings", ["Параметры", "Настройка сервера", "Сайт маскировки", "Выгрузить профиль .rizuriri.json", "Добавить устройство…"]],
  ];
  for (const [name, words] of tabs) {
    await page.click(`.tabbtn[data-tab="${name}"]`);
    const sec = page.locator("#tab-" + name);
    assert.ok(await sec.isVisible(), name);
    const shown = await sec.innerText();
    for (const w of words) assert.ok(shown.includes(w), `tab ${name} lacks «${w}»:\n${shown.slice(0, 800)}`);
    assert.equal(await page.locator(".tab.on").count(), 1);
  }
  // The stored preference is the highlighted protocol; three servers, the first selected.
  assert.equal(await page.locator("#tab-vpn .seg button.on").innerText(), "AmneziaWG");
  assert.equal(await page.locator("#srvTable tbody tr").count(), 3);
  assert.equal(await page.locator("#srvTable tr.sel .srvhost").innerText(), "203.0.113.5");
  // A long server name takes room from the other columns, never from the buttons' words.
  await page.click('.tabbtn[data-tab="vpn"]');
  assert.deepEqual(await brokenTexts(page, "#srvTable button"), []);
  // Opening the analysis with no rows and no check under way asks for one.
  assert.ok(requests.includes("POST /api/ip/refresh"), requests.join("\n"));
  assert.deepEqual(errors, []);
  await close();
});

test("markup from the state and from the journal stays text", async () => {
  const { page, errors, close } = await openPage(prog);
  await page.click('.tabbtn[data-tab="vpn"]');
  const row = page.locator(`#srvTable tr[data-id="${markupId}"]`);
  assert.equal(await row.locator(".srvname").textContent(), MARK);
  await page.click('.tabbtn[data-tab="guard"]');
  assert.ok((await text(page, "#tab-guard")).includes("<b>game</b>.exe"));
  // A journal line made by the program and one fed through the stream handler.
  await prog.call("/api/server/remove", { id: MARK });
  await feed(page, { kind: "log", data: { time: new Date().toISOString(), level: "ERROR", source: "<i>SRC</i>", text: "ошибка " + MARK } });
  await page.click('.tabbtn[data-tab="log"]');
  await page.waitForFunction((m) => document.getElementById("logview").textContent.includes("ошибка " + m), MARK);
  const log = await page.locator("#logview").textContent();
  assert.ok(log.includes("Удалён сервер " + MARK), log.slice(-400));
  assert.ok(log.includes("[<i>SRC</i>]"));
  assert.equal(await page.locator("[onerror], #logview i, .apps .nm b").count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  const st = (await prog.call("/api/state")).json;
  await importServer(prog, server("203.0.113.99")); // a state push after the markup server exists
  await page.waitForFunction((n) => S.servers.length === n, st.servers.length + 1);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(errors, []);
  await close();
});

test("a failed request shows the program's Russian error in a toast", async () => {
  const { page, errors, close } = await openPage(prog);
  await page.click('.tabbtn[data-tab="settings"]');
  const bad = JSON.stringify({ host: "", vless: server("x").vless });
  const want = (await prog.call("/api/server/import", bad)).json.error;
  assert.match(want, /[а-я]/);
  await page.setInputFiles("#fileImport", { name: "bad.rizuriri.json", mimeType: "application/json", buffer: Buffer.from(bad) });
  assert.equal(await toastText(page), want);
  assert.equal(await page.getAttribute("#toast", "class"), "err");
  // A file that is not JSON never reaches the program.
  let posted = 0;
  page.on("request", (r) => { if (r.url().includes("/api/server/import")) posted++; });
  await page.evaluate(() => { document.getElementById("toast").className = ""; });
  await page.setInputFiles("#fileImport", { name: "x.json", mimeType: "application/json", buffer: Buffer.from("{not json") });
  assert.equal(await toastText(page), "Файл не является JSON");
  assert.equal(posted, 0);
  // A reply without an error member names the status.
  await page.route((u) => u.pathname === "/api/report", (r) => r.fulfill({ status: 500, body: "boom" }));
  await page.click('.tabbtn[data-tab="log"]');
  await page.click("#btnReport");
  await page.waitForFunction(() => document.getElementById("toast").textContent === "Ошибка 500");
  // The browser notes the two refused requests; nothing else may complain.
  assert.deepEqual(errors.filter((e) => !/Failed to load resource.*\/api\/(server\/import|report)\?/.test(e)), []);
  await close();
});

test("the QR dialog shows the pictures and the link of the server", async () => {
  const { page, errors, close } = await openPage(prog);
  await page.click('.tabbtn[data-tab="vpn"]');
  const cases = [
    ["203.0.113.5", ["qr-vless", "qr-awg"], /^vless:\/\//],
    ["203.0.113.6", ["qr-vless"], /^vless:\/\//],
  ];
  for (const [host, kinds, link] of cases) {
    const svgs = [];
    const onResp = (r) => { if (/kind=qr-/.test(r.url())) svgs.push(r.headers()["content-type"]); };
    page.on("response", onResp);
    await page.locator("#srvTable tr", { hasText: host }).getByText("QR для телефона").click();
    await page.waitForFunction((n) => [...document.querySelectorAll("#qrPics img")].length === n &&
      [...document.querySelectorAll("#qrPics img")].every((i) => i.complete && i.naturalWidth > 0), kinds.length);
    assert.deepEqual(await page.$$eval("#qrPics img", (l) => l.map((i) => i.dataset.kind)), kinds);
    assert.ok(svgs.length >= kinds.length && svgs.every((t) => t === "image/svg+xml"), svgs.join());
    const box = await page.locator("#qrPics img").first().boundingBox();
    assert.ok(box.width >= 300, "picture is small: " + box.width);
    assert.equal(await page.$eval("#qrPics img", (i) => getComputedStyle(i).backgroundColor), "rgb(255, 255, 255)");
    await page.waitForFunction(() => document.getElementById("qrLink").value !== "");
    assert.match(await page.inputValue("#qrLink"), link);
    assert.equal(await text(page, "#qrHost"), host);
    if (host === "203.0.113.5") await page.screenshot({ path: path.join(shots, "qr-dialog.png") });
    await page.click("#qrClose");
    assert.ok(await page.locator("#qrDlg").isHidden());
    page.off("response", onResp);
  }
  // The journal says that codes were shown, never what they hold.
  const journal = (await prog.call("/api/log")).text;
  assert.match(journal, /Показан QR-код для телефона: 203\.0\.113\.5/);
  for (const secret of ["vless://", "0f8e2c1a-7b3d-4e5f-9a6b-1c2d3e4f5a6b", "Zm9vYmFyYmF6cXV4cXV1eGNvcmdlZ3JhdWx0Z2FycGx5",
                        "Y2xpZW50LXByaXZhdGUta2V5LTMyLWJ5dGVzLWxvbmc=", "PrivateKey"])
    assert.ok(!journal.includes(secret), "journal holds " + secret);
  assert.deepEqual(errors, []);
  await close();
});

test("the device dialog shows the new device's codes and link, and nothing else of the reply runs", async () => {
  const { page, errors, close } = await openPage(prog);
  // The program's own pictures and link of a stored server stand for those of a
  // new device (adding one needs a real server); one picture carries extras.
  const id = (await prog.call("/api/state")).json.servers.find((s) => s.host === "203.0.113.5").id;
  const vless = (await prog.call("/api/server/export?id=" + id + "&kind=qr-vless")).text;
  const awg = (await prog.call("/api/server/export?id=" + id + "&kind=qr-awg")).text;
  const link = (await prog.call("/api/server/export?id=" + id + "&kind=link")).text.trim();
  const hostile = awg.replace("<rect", '<script>window.__pwned=1</script><image href="x" onerror="window.__pwned=1"/><rect')
    .replace("<svg ", '<svg onload="window.__pwned=1" ');
  let sent = null;
  await page.route(/\/api\/server\/device/, async (route) => {
    sent = JSON.parse(route.request().postData());
    await route.fulfill({ status: 200, contentType: "application/json",
      body: JSON.stringify({ data: "{}", file: "203.0.113.5-phone.rizuriri.json", link, qrVless: vless, qrAwg: hostile, ok: true }) });
  });
  await page.click('.tabbtn[data-tab="settings"]');
  await page.click("#btnDevice");
  assert.ok(await page.locator("#devPhone").isHidden());
  await page.fill("#devName", "Телефон");
  await page.fill("#devPass", "secret");
  await page.click("#devAdd");
  await page.waitForFunction(() => document.querySelectorAll("#devPics svg").length === 2);
  assert.equal(sent.name, "Телефон");
  assert.equal(await page.inputValue("#devLink"), link);
  // Each picture is the program's: the same frame and modules, nothing more.
  const pics = await page.$$eval("#devPics svg", (l) => l.map((s) => ({
    box: s.getAttribute("viewBox"), kids: [...s.children].map((c) => c.nodeName), d: s.querySelector("path").getAttribute("d"),
    onload: s.getAttribute("onload"), w: s.getBoundingClientRect().width })));
  const own = (text) => ({ box: /viewBox="([^"]+)"/.exec(text)[1], d: /\sd="([^"]+)"/.exec(text)[1] });
  for (const [pic, text] of [[pics[0], vless], [pics[1], awg]]) {
    assert.equal(pic.box, own(text).box);
    assert.equal(pic.d, own(text).d);
    assert.deepEqual(pic.kids, ["rect", "path"]);
    assert.equal(pic.onload, null);
    assert.ok(pic.w >= 300, "picture is small: " + pic.w);
  }
  assert.deepEqual(await page.$$eval("#devPics figcaption", (l) => l.map((f) => f.textContent)), ["VLESS + REALITY", "AmneziaWG"]);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await page.screenshot({ path: path.join(shots, "device-dialog.png") });
  // Opened again, the dialog starts empty.
  await page.click("#devClose");
  await page.click("#btnDevice");
  assert.ok(await page.locator("#devPhone").isHidden());
  assert.equal(await page.$$eval("#devPics svg", (l) => l.length), 0);
  assert.deepEqual(errors, []);
  await close();
});

test("device dialog: a server key the profile lacks is asked about, and only the confirmed key is sent", async () => {
  const { page, errors, close } = await openPage(prog);
  const sent = [];
  await page.route(/\/api\/server\/device/, async (route) => {
    const body = JSON.parse(route.request().postData());
    sent.push(body);
    if (!body.hostKey) {
      await route.fulfill({ status: 400, contentType: "application/json",
        body: JSON.stringify({ error: "в профиле нет ключа SSH", hostKeyUnknown: true, hostKey: "SHA256:c2VydmVyLWtleQ" }) });
    } else {
      await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ data: "{}", file: "x.rizuriri.json", ok: true }) });
    }
  });
  const dialogs = [];
  let accept = false;
  page.on("dialog", (d) => { dialogs.push(d.message()); if (accept) d.accept(); else d.dismiss(); });
  await page.click('.tabbtn[data-tab="settings"]');
  await page.click("#btnDevice");
  await page.fill("#devName", "Телефон");
  await page.fill("#devPass", "secret");
  // Refused: the program's words stay, nothing more is sent.
  await page.click("#devAdd");
  await page.waitForFunction(() => document.getElementById("devMsg").textContent.includes("нет ключа SSH"));
  assert.deepEqual(sent.map((b) => b.hostKey), [""]);
  assert.equal(dialogs.length, 1);
  assert.ok(dialogs[0].includes("SHA256:c2VydmVyLWtleQ"), dialogs[0]);
  // Confirmed: the same request again with exactly that key.
  accept = true;
  await page.click("#devAdd");
  await page.waitForFunction(() => document.getElementById("devMsg").textContent.includes("Готово"));
  assert.deepEqual(sent.map((b) => b.hostKey), ["", "", "SHA256:c2VydmVyLWtleQ"]);
  assert.equal(sent[2].password, "secret");
  assert.equal(dialogs.length, 2);
  // The browser's own notes on the two refusals (status 400) are no page errors.
  assert.deepEqual(errors.filter((e) => !e.includes("status of 400")), []);
  await close();
});

test("provisioning: new passwords must match, the host-key question comes once per job", async () => {
  const { page, errors, close } = await openPage(prog);
  const sent = [];
  await page.route((u) => u.pathname === "/api/provision", (r) => { sent.push(JSON.parse(r.request().postData())); r.fulfill({ status: 200, contentType: "application/json", body: '{"ok":true}' }); });
  const dialogs = [];
  page.on("dialog", (d) => { dialogs.push(d.message()); d.dismiss(); });
  await detach(page);
  await page.click('.tabbtn[data-tab="settings"]');
  const base = await currentState(page);
  const job = { host: "198.51.100.7", running: false, steps: [], started: "2026-01-02T03:04:05Z", needNewPassword: true };
  await feed(page, { kind: "state", data: { ...base, job } });
  assert.ok(await page.locator("#fNew1").isVisible());
  await page.fill("#fHost", " 198.51.100.7 ");
  await page.fill("#fPass", "old");
  await page.fill("#fNew1", "Secret-1");
  await page.fill("#fNew2", "Secret-2");
  await page.click("#btnProvision");
  assert.equal(await toastText(page), "Новые пароли не совпадают");
  assert.equal(sent.length, 0);
  await page.fill("#fNew2", "Secret-1");
  await page.fill("#fAwgPort", "");
  await page.click("#btnProvision");
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(sent.length, 1);
  assert.deepEqual({ host: sent[0].host, newPassword: sent[0].newPassword, awgPort: sent[0].awgPort, resetHostKey: sent[0].resetHostKey },
                   { host: "198.51.100.7", newPassword: "Secret-1", awgPort: 0, resetHostKey: false });

  // The host key: asked once for a job however often the state comes, again for the next job.
  const hk = { ...job, needNewPassword: false, hostKeyChanged: true, error: "ключ сервера изменился" };
  for (let i = 0; i < 3; i++) await feed(page, { kind: "state", data: { ...base, job: hk } });
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(dialogs.length, 1);
  assert.match(dialogs[0], /^Ключ сервера 198\.51\.100\.7 изменился/);
  await feed(page, { kind: "state", data: { ...base, job: { ...hk, started: "2026-01-02T03:10:00Z" } } });
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(dialogs.length, 2);
  assert.equal(sent.length, 1);  // both questions were declined
  assert.deepEqual(errors, []);
  await close();
});

test("a push redraws only the parts whose inputs changed; a refused request brings the program's value back", async () => {
  const { page, errors, close } = await openPage(prog);
  await detach(page);
  await page.click('.tabbtn[data-tab="vpn"]');
  const base = await currentState(page);
  const [hero, table, row0, row1] = await Promise.all(["#tab-vpn .hero", "#srvTable", "#srvTable tbody tr:nth-child(1)",
                                                        "#srvTable tbody tr:nth-child(2)"].map((sel) => page.$(sel)));
  const alive = (...els) => Promise.all(els.map((el) => el.evaluate((e) => e.isConnected)));
  await feed(page, JSON.parse(JSON.stringify({ kind: "state", data: base })));
  assert.deepEqual(await alive(hero, table, row0, row1), [true, true, true, true], "an unchanged push made the tab again");
  // A changed server name: its row is made again, the rest stays.
  const renamed = structuredClone(base);
  renamed.servers[0].name = "Переименованный";
  await feed(page, { kind: "state", data: renamed });
  assert.deepEqual(await alive(hero, table, row0, row1), [true, true, false, true]);
  assert.equal(await page.locator("#srvTable tbody tr").first().locator(".srvname").innerText(), "Переименованный");
  assert.deepEqual(await page.$$eval("#srvTable tbody tr .srvhost", (l) => l.map((e) => e.textContent)), base.servers.map((s) => s.host));
  // The user picks another server and the program refuses: the next push,
  // even one equal to the last, shows the program's selection again.
  await page.route((u) => u.pathname === "/api/server/select", (r) => r.fulfill({ status: 500, contentType: "application/json", body: '{"error":"нет"}' }));
  const radios = page.locator("#srvTable tbody input[type=radio]");
  await radios.nth(1).check();
  assert.equal(await toastText(page), "нет");
  assert.ok(await radios.nth(1).isChecked());
  await feed(page, { kind: "state", data: renamed });
  assert.ok(await radios.nth(0).isChecked());
  assert.ok(!await radios.nth(1).isChecked());
  await feed(page, { kind: "state", data: base });
  assert.deepEqual(errors.filter((e) => !/Failed to load resource.*\/api\/server\/select\?/.test(e)), []);
  await close();
});

test("derived protection state, analysis table and unusual states", async () => {
  const { page, errors, close } = await openPage(prog);
  await detach(page);
  const base = await currentState(page);
  const guard = (g) => ({ ...base, guard: { ...base.guard, ...g } });
  // [guard, hero title, subtitle, window title contains Внимание!]
  const cases = [
    [{ status: "on" }, "Защита включена", "Видимый IP совпадает с согласованным", false],
    [{ status: "alert", text: "Внимание!  IP изменился", frozen: { "a.exe": 2, "b.exe": 1 } }, "Внимание!", "IP изменился. Программы заморожены (3 процессов)", true],
    [() => ({ status: "on", frozen: { "a.exe": 2 }, unfreezeAt: new Date(Date.now() + 2500).toISOString() }), "Восстановление связи", "Связь восстановлена. Программы заморожены (2) — разморозка через 3 с после повторной проверки", true],
  ];
  for (const [g, title, sub, alert] of cases) {
    await feed(page, { kind: "state", data: guard(typeof g === "function" ? g() : g) });
    assert.equal(await text(page, "#heroTitle"), title);
    assert.equal(await text(page, "#heroSub"), sub);
    assert.equal((await page.title()).includes("Внимание!"), alert, await page.title());
  }
  // The countdown runs and stops at 0.
  await page.waitForFunction(() => /через 0 с/.test(document.getElementById("heroSub").textContent), null, { timeout: 6000 });
  await new Promise((r) => setTimeout(r, 1200));
  assert.match(await text(page, "#heroSub"), /через 0 с/);

  // With the kill switch the protection tab says what a crash of the program does to it.
  for (const ks of [true, false]) {
    await feed(page, { kind: "state", data: { ...base, prefs: { ...base.prefs, killSwitch: ks } } });
    assert.equal(await page.$("#ksNote") !== null, ks);
    if (ks) assert.match(await text(page, "#ksNote"), /при аварийном завершении программы защита снимается/);
  }

  // Rows 1–24 of the analysis and the own rating line instead of the 25th.
  const rows = Array.from({ length: 25 }, (_, i) => ({ name: "Строка " + (i + 1), value: "v" + i, status: ["ok", "warn", "bad", "info"][i % 4], effect: i % 3 ? -i : 0 }));
  await feed(page, { kind: "state", data: guard({ rating: 50, rows }) });
  await page.click('.tabbtn[data-tab="ip"]');
  const cells = await page.$$eval("#ipTable tr td:first-child", (l) => l.map((t) => t.textContent));
  assert.equal(cells.length, 25);
  assert.equal(cells[0], "1. Строка 1");
  assert.equal(cells[23], "24. Строка 24");
  assert.equal(cells[24], "25. Рейтинг IP (0–100)");
  assert.equal(await page.$eval("#ratingRow .pill", (e) => [e.textContent, getComputedStyle(e).backgroundColor].join(" ")),
               "50 " + await page.evaluate(() => { const d = document.createElement("b"); d.style.background = "hsl(60,70%,20%)"; document.body.append(d); const c = getComputedStyle(d).backgroundColor; d.remove(); return c; }));
  assert.ok((await text(page, "#ipTable")).includes("v1 (-1)"));

  // States the page must survive: nulls, empty lists, a job without events, an unknown protocol.
  const odd = [
    { version: "1.04" },
    { ...base, servers: null, guard: null, prefs: null, filters: null, settings: null, setupPlan: null, job: null, xray: null, awg: null },
    { ...base, servers: [], job: { host: "h", running: true, steps: null } },
    { ...base, job: { running: false }, setupPlan: { domain: null, plain: [null, { id: "x" }] } },
    { ...base, xray: { running: true, protocol: "квантовый", server: "1.2.3.4 (1.2.3.4)" }, prefs: { ...base.prefs, protocol: "unknown", apps: null },
      guard: { status: "weird", rows: [null, {}], frozen: null, rating: null, ip: null }, filters: { active: true, tunnel: true, missing: null } },
  ];
  for (const s of odd) {
    await feed(page, { kind: "state", data: s });
    for (const t of ["guard", "ip", "vpn", "settings"]) {
      await page.click(`.tabbtn[data-tab="${t}"]`);
      assert.ok((await text(page, "#tab-" + t)).length > 0, t);
    }
  }
  assert.ok((await text(page, "#tab-vpn")).includes("квантовый · сервер 1.2.3.4"));
  await feed(page, { kind: "state", data: base });
  assert.deepEqual(errors, []);
  await close();
});

test("while the VPN is wanted the big button switches it off, also after the tunnel stopped by itself", async () => {
  const { page, errors, close } = await openPage(prog);
  await detach(page);
  const base = await currentState(page);
  await page.click('.tabbtn[data-tab="vpn"]');
  const off = { ...base, xray: { running: false }, awg: { running: false } };
  delete off.vpnWanted;
  const up = { running: true, protocol: "VLESS + REALITY", server: "203.0.113.5 (203.0.113.5)" };
  // [state, button, hero title]
  const cases = [
    [off, "ВКЛЮЧИТЬ", "VPN выключен"],
    [{ ...off, vpnWanted: true }, "ВЫКЛЮЧИТЬ", "Туннель остановился"],
    [{ ...off, xray: up, vpnWanted: true }, "ВЫКЛЮЧИТЬ", "Подключено"],
  ];
  for (const [st, button, title] of cases) {
    await feed(page, { kind: "state", data: st });
    assert.equal(await text(page, "#tab-vpn .bigbtn"), button, title);
    assert.ok((await text(page, "#tab-vpn .hero .title")).startsWith(title), await text(page, "#tab-vpn .hero .title"));
  }
  // The button of a stopped tunnel asks the program to switch off.
  const asked = [];
  await page.route("**/api/vpn/toggle*", (r) => { asked.push(r.request().method()); r.fulfill({ status: 200, contentType: "application/json", body: "{}" }); });
  await feed(page, { kind: "state", data: { ...off, vpnWanted: true } });
  await page.click("#tab-vpn .bigbtn");
  await page.waitForFunction(() => document.querySelector("#tab-vpn .bigbtn").textContent === "ВЫКЛЮЧИТЬ");
  assert.deepEqual(asked, ["POST"]);
  await feed(page, { kind: "state", data: base });
  assert.deepEqual(errors, []);
  await close();
});

test("the journal keeps 20 000 entries and shows 5 000 lines", async () => {
  const { page, errors, close } = await openPage(prog);
  await page.click('.tabbtn[data-tab="log"]');
  await page.evaluate(() => {
    const t0 = Date.parse("2026-05-01T10:00:00Z");
    const levels = ["INFO", "DEBUG", "WARN", "ERROR", "INFO"];
    for (let i = 0; i < 30000; i++)
      onEvent({ kind: "log", data: { time: new Date(t0 + i).toISOString(), level: levels[i % 5], source: i % 2 ? "GUARD" : "XRAY", text: "запись " + i } });
  });
  await page.waitForFunction(() => /Записей: 20\s000\./.test(document.getElementById("logCount").textContent));
  const view = () => page.$$eval("#logview > div", (l) => [l.length, l[l.length - 1].textContent, l.every((d) => d.className !== "l-DEBUG")]);
  let [n, last, noDebug] = await view();
  assert.equal(n, 5000);
  assert.ok(last.endsWith("[GUARD] запись 29999"), last);
  assert.ok(noDebug);
  // Filters rebuild from the kept entries: errors only; with details the newest 5000 of everything.
  await page.click('#logChips [data-f="err"]');
  await page.waitForFunction(() => document.querySelector("#logview > div:last-child").textContent.endsWith("запись 29998"));
  const levels = await page.$$eval("#logview > div", (l) => [...new Set(l.map((d) => d.className))].sort());
  assert.deepEqual(levels, ["l-ERROR", "l-WARN"]);
  await page.click('#logChips [data-f="all"]');
  await page.check("#chkDebug");
  await page.waitForFunction(() => document.querySelector("#logview > div").textContent.endsWith("запись 25000"));
  [n] = await view();
  assert.equal(n, 5000);
  assert.equal(await page.evaluate(() => LOG.slice(-20000)[0].text), "запись 10000");
  assert.deepEqual(errors, []);
  await close();
});

test("a lost event stream shows it and reconnects by itself", async () => {
  const p2 = await startProgram("stream");
  const { page, errors, close } = await openPage(p2);
  // The page opens its stream after the state and the journal are in.
  await page.waitForFunction(() => es !== null && es.readyState === EventSource.OPEN);
  await page.evaluate(() => es.close());        // the stream drops …
  await page.evaluate(() => es.onerror());
  assert.ok(await page.locator("#conn").isVisible());
  assert.equal(await toastText(page), "Нет связи с программой (она закрыта?)");
  await page.waitForSelector("#conn", { state: "hidden", timeout: 10000 });  // … and comes back
  await importServer(p2, server("203.0.113.50"));
  await page.click('.tabbtn[data-tab="vpn"]');
  await page.waitForFunction(() => document.querySelectorAll("#srvTable tbody tr").length === 1);
  await p2.stop();
  await page.waitForSelector("#conn", { state: "visible", timeout: 10000 });
  await close();
  assert.deepEqual(errors.filter((e) => !/ERR_CONNECTION_REFUSED|api\/events/.test(e)), []);
});

test("twenty servers and a full journal: first render, state redraw, screenshots", async () => {
  const p3 = await startProgram("full", { prefs: { defaultsApplied: true, approvedIp: "198.51.100.9",
    apps: [{ path: "/opt/a/browser", name: "browser" }, { path: "/opt/b/mail", name: "mail" }] } });
  for (let i = 1; i <= 20; i++) await importServer(p3, server("203.0.113." + (100 + i), { awg: i % 3 !== 0 }));
  // Every shown link is a journal entry of the program.
  let next = 0;
  const worker = async () => { while (next < 20000) { next++; const r = await p3.call("/api/server/export?id=" + encodeURIComponent((await ids)[next % 20]) + "&kind=link"); assert.equal(r.status, 200); } };
  const ids = p3.call("/api/state").then((r) => r.json.servers.map((s) => s.id));
  await Promise.all(Array.from({ length: 8 }, worker));
  const t0 = performance.now();
  const log = (await p3.call("/api/log")).json;
  console.log(`# GET /api/log with 20 000 entries from node: ${(performance.now() - t0).toFixed(0)} ms`);
  const t1 = performance.now();
  await (await fetch(p3.url.replace("/?t=", "/api/log?t="), { headers: { "Accept-Encoding": "br" } })).arrayBuffer();
  console.log(`# the same asking for brotli as a browser does: ${(performance.now() - t1).toFixed(0)} ms`);
  assert.equal(log.length, 20000);

  const { page, errors, close } = await openPage(p3, { wait: false });
  await page.click('.tabbtn[data-tab="vpn"]');
  await page.waitForFunction(() => document.querySelectorAll("#srvTable tbody tr").length === 20 &&
    document.getElementById("logview").childElementCount === 5000 && /20\s000/.test(document.getElementById("logCount").textContent), null, { polling: "raf", timeout: 30000 });
  const firstRender = await page.evaluate(() => performance.now());
  const logFetch = await page.evaluate(() => performance.getEntriesByType("resource").filter((e) => e.name.includes("/api/log?")).map((e) => Math.round(e.responseEnd - e.startTime))[0]);
  console.log(`# of which GET /api/log in the page: ${logFetch} ms`);

  // State pushes on the server tab: one that changes nothing shown there, and
  // one that selects another server, so that the whole table is made again.
  const redraw = await page.evaluate(() => {
    const ids = S.servers.map((s) => s.id);
    const run = (vary) => {
      const times = [];
      for (let i = 0; i < 60; i++) {
        const snap = JSON.parse(JSON.stringify(S));
        if (vary) snap.settings = { ...snap.settings, selectedId: ids[i % 2 ? 0 : 1] };
        const t0 = performance.now();
        onEvent({ kind: "state", data: snap });
        void document.body.offsetHeight;  // style and layout included
        times.push(performance.now() - t0);
      }
      const sorted = [...times].sort((a, b) => a - b);
      return { median: sorted[30], max: sorted[59], first: times[0], at: times.indexOf(sorted[59]) };
    };
    return { same: run(false), table: run(true) };
  });
  console.log(`# first full render (20 servers, 20 000 journal entries): ${firstRender.toFixed(0)} ms after navigation`);
  for (const [what, r] of [["nothing shown changed", redraw.same], ["another server selected", redraw.table]])
    console.log(`# state push redrawn, ${what}: median ${r.median.toFixed(2)} ms, max ${r.max.toFixed(2)} ms ` +
                `(push ${r.at + 1} of 60), the first ${r.first.toFixed(2)} ms`);
  assert.ok(redraw.table.median < 100, "a state redraw takes " + redraw.table.median + " ms");

  for (const t of ["guard", "ip", "vpn", "log", "settings"]) {
    await page.click(`.tabbtn[data-tab="${t}"]`);
    await page.screenshot({ path: path.join(shots, "tab-" + t + ".png") });
  }
  assert.deepEqual(errors, []);
  await close();
  await p3.stop();
});
