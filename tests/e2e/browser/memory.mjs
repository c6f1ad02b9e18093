// The page's memory under a steady stream of journal lines: a measurement,
// not a test of the normal run (it takes as long as it is told).
//   node memory.mjs <quarn-vpn> [minutes=10] [lines per second=50]
// The program makes the lines itself: each shown server link is one journal
// entry, pushed to the page over its event stream. The page stays on the
// journal tab, where every line is drawn. Once a minute, after a forced
// garbage collection, it prints the JS heap, the DOM nodes (all live ones
// and those in the document), the event listeners, the page's journal
// counts and the program's resident memory.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { playwrightChromium, programStarter, server, importServer, openPage, CHROMIUM } from "./program.mjs";

const exe = process.argv[2];
const minutes = Number(process.argv[3] || 10);
const rate = Number(process.argv[4] || 50);
if (!exe || !fs.existsSync(exe) || !(minutes > 0) || !(rate > 0)) {
  console.error("usage: node memory.mjs <path of quarn-vpn> [minutes] [lines per second]");
  process.exit(2);
}
const chromium = await playwrightChromium();
const root = fs.mkdtempSync(path.join(os.tmpdir(), "quarn-memory-"));
const prog = await programStarter(exe, root)("memory", { prefs: { defaultsApplied: true } });
const browser = await chromium.launch({ executablePath: CHROMIUM, args: ["--no-sandbox"] });
try {
  await importServer(prog, server("203.0.113.5"));
  const id = (await prog.call("/api/state")).json.servers[0].id;
  const { page, errors, close } = await openPage(browser, prog);
  await page.click('.tabbtn[data-tab="log"]');
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");

  const rss = () => {
    const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${prog.pid}/status`, "utf8"));
    return m ? Number(m[1]) / 1024 : NaN;
  };
  const mb = (b) => (b / 1048576).toFixed(2);
  let sent = 0, failed = 0;
  async function sample(label) {
    await cdp.send("HeapProfiler.collectGarbage");
    const { metrics } = await cdp.send("Performance.getMetrics");
    const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]));
    const p = await page.evaluate(() => ({
      inDoc: document.getElementsByTagName("*").length,
      shown: document.getElementById("logview").childElementCount,
      kept: LOG.length,
      count: document.getElementById("logCount").textContent,
    }));
    const row = { label, heapMB: mb(m.JSHeapUsedSize), heapTotalMB: mb(m.JSHeapTotalSize), nodes: m.Nodes, inDoc: p.inDoc,
                  listeners: m.JSEventListeners, shown: p.shown, kept: p.kept, sent, failed, programMB: rss().toFixed(1) };
    console.log(Object.entries(row).map(([k, v]) => k + "=" + v).join(" "));
    return row;
  }

  // Lines at the asked rate: every 100 ms the requests that the clock says are
  // due, a few at a time in parallel.
  const link = "/api/server/export?id=" + encodeURIComponent(id) + "&kind=link";
  const t0 = Date.now();
  let running = true, inFlight = 0;
  const feeder = setInterval(() => {
    if (!running) return;
    const due = Math.floor((Date.now() - t0) / 1000 * rate) - sent;
    for (let i = 0; i < due && inFlight < 32; i++) {
      sent++;
      inFlight++;
      prog.call(link).then((r) => { if (r.status !== 200) failed++; }, () => failed++).finally(() => inFlight--);
    }
  }, 100);

  const rows = [await sample("start")];
  for (let i = 1; i <= minutes; i++) {
    await new Promise((r) => setTimeout(r, t0 + i * 60000 - Date.now()));
    rows.push(await sample("min" + i));
  }
  running = false;
  clearInterval(feeder);
  while (inFlight > 0) await new Promise((r) => setTimeout(r, 50));
  await new Promise((r) => setTimeout(r, 500));
  const end = await sample("end");
  const secs = (Date.now() - t0) / 1000;
  console.log(`# ${sent} lines in ${secs.toFixed(0)} s (${(sent / secs).toFixed(1)}/s), ${failed} failed requests`);
  // Once the page keeps as many entries as it ever does, the heap should stay put.
  const full = rows.filter((r) => r.kept >= 20000);
  const span = (k) => full.length ? `${Math.min(...full.map((r) => Number(r[k])))}–${Math.max(...full.map((r) => Number(r[k])))}` : "n/a";
  console.log(`# heap: start ${rows[0].heapMB} MB, end ${end.heapMB} MB; from the first sample with a full journal ` +
              `(${full.length ? full[0].label : "none"}) on: heap ${span("heapMB")} MB, DOM nodes ${span("nodes")}; ` +
              `page errors: ${errors.length ? errors.join("; ") : "none"}`);
  await close();
} finally {
  await browser.close();
  await prog.stop();
  fs.rmSync(root, { recursive: true, force: true });
}
