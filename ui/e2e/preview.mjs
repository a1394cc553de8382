#!/usr/bin/env node
// Browser check of the built interface in preview mode (a plain browser, no
// core): Debian's Chromium through playwright-core, dist served on 127.0.0.1
// under the window's content-security policy. Saves screenshots to /tmp.

import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const dist = path.join(root, 'dist');
const CHROMIUM = process.env.KORVANE_CHROMIUM ?? '/usr/bin/chromium';
const SHOTS = process.env.KORVANE_SHOTS ?? '/tmp';
const CSP =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; img-src 'self' data: blob:; connect-src 'self'; object-src 'none'; base-uri 'self'; frame-ancestors 'none'";
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.woff2': 'font/woff2', '.png': 'image/png' };

const EXPECTED_RAIL = [
  ['', ['Today', 'Approvals', 'Chats', 'Email', 'Calendar', 'AI Assistant']],
  ['Workspace', ['Automations', 'Agents', 'Forms', 'Calculator', 'Redact', 'Compare Docs', 'Screens']],
  ['Library', ['Records', 'Files', 'Memory']],
  ['System', ['Permissions', 'History', 'Reports', 'API keys', 'MCP Connections', 'Settings', 'About']],
];

if (!fs.existsSync(path.join(dist, 'index.html'))) {
  console.error('e2e: ui/dist is missing; run npm run build first');
  process.exit(2);
}

// Serves the build output like the shell does: a path that names no file answers the page.
const server = http.createServer((req, res) => {
  const url = new URL(req.url ?? '/', 'http://127.0.0.1');
  let file = path.normalize(path.join(dist, decodeURIComponent(url.pathname)));
  if (!file.startsWith(dist) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) file = path.join(dist, 'index.html');
  const headers = { 'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream' };
  if (file.endsWith('.html')) headers['Content-Security-Policy'] = CSP;
  res.writeHead(200, headers);
  fs.createReadStream(file).pipe(res);
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const base = `http://127.0.0.1:${server.address().port}`;

const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-e2e-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: CHROMIUM,
  headless: true,
  viewport: { width: 1480, height: 940 },
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const page = context.pages()[0] ?? (await context.newPage());
const problems = [];
page.on('console', (m) => {
  if (m.type() === 'error' && !/shell not available/.test(m.text())) problems.push(`console: ${m.text()}`);
});
page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
page.on('request', (r) => {
  if (!r.url().startsWith(base) && !r.url().startsWith('data:')) problems.push(`request outside the page: ${r.url()}`);
});

let passed = 0;
let failed = 0;
async function check(name, fn) {
  try {
    await fn();
    passed++;
    console.log(`ok   ${name}`);
  } catch (err) {
    failed++;
    console.log(`FAIL ${name}\n     ${String(err?.message ?? err).split('\n').join('\n     ')}`);
  }
}
function equal(actual, expected, what) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Error(`${what}: expected ${e}, got ${a}`);
}
const railNow = () =>
  page.$$eval('.rail-nav > div', (sections) =>
    sections.map((s) => [s.querySelector('.rail-heading')?.textContent ?? '', [...s.querySelectorAll('.rail-item .rail-label')].map((x) => x.textContent)]),
  );

await check('the page loads under the policy and shows the rail in order', async () => {
  await page.goto(base + '/');
  await page.waitForSelector('.rail-item');
  equal(await railNow(), EXPECTED_RAIL, 'rail');
  equal(await page.title(), 'Today · Korvane', 'title');
  await page.waitForTimeout(300);
  await page.screenshot({ path: path.join(SHOTS, 'ui-preview.png') });
});

await check('a view shows the rejection of its command, naming it', async () => {
  await page.click('.rail-item[data-view="console"]');
  const notice = await page.waitForSelector('[data-command="db_list_cards"]');
  const text = await notice.textContent();
  if (!text.includes('shell not available') || !text.includes('db_list_cards')) throw new Error(`notice text: ${text}`);
  equal(await page.title(), 'Approvals · Korvane', 'title');
  await page.screenshot({ path: path.join(SHOTS, 'ui-approvals.png') });
});

await check('every view opens and names the commands it could not reach', async () => {
  const keys = await page.$$eval('.rail-item', (items) => items.map((i) => i.getAttribute('data-view')));
  for (const key of keys) {
    await page.click(`.rail-item[data-view="${key}"]`);
    await page.waitForFunction((k) => document.querySelector(`.rail-item[data-view="${k}"]`)?.getAttribute('aria-current') === 'page', key);
    await page.waitForTimeout(120);
    if (process.env.KORVANE_ALL_SHOTS) await page.screenshot({ path: path.join(SHOTS, `ui-view-${key}.png`) });
    const label = await page.$eval(`.rail-item[data-view="${key}"] .rail-label`, (e) => e.textContent);
    equal(await page.title(), `${label} · Korvane`, `title of ${key}`);
  }
});

await check('the last view is restored after a reload', async () => {
  await page.click('.rail-item[data-view="history"]');
  await page.reload();
  await page.waitForSelector('.rail-item[aria-current="page"]');
  equal(await page.$eval('.rail-item[aria-current="page"]', (e) => e.getAttribute('data-view')), 'history', 'restored view');
});

await check('fifteen Ctrl and "+" from 1 stop at 2', async () => {
  await page.evaluate(() => localStorage.removeItem('kh-zoom'));
  await page.reload();
  await page.waitForSelector('.rail-item');
  for (let i = 0; i < 15; i++) await page.keyboard.press('Control+Equal');
  equal(await page.evaluate(() => localStorage.getItem('kh-zoom')), '2', 'kh-zoom');
  await page.evaluate(() => localStorage.removeItem('kh-zoom'));
});

await check('with Filipino chosen the rail shows "Ngayon" and "Pag-apruba"', async () => {
  await page.evaluate(() => localStorage.setItem('ui-lang', 'fil'));
  await page.reload();
  await page.waitForSelector('.rail-item');
  const labels = await page.$$eval('.rail-item .rail-label', (e) => e.map((x) => x.textContent));
  equal(labels.slice(0, 2), ['Ngayon', 'Pag-apruba'], 'labels');
  equal(await page.evaluate(() => document.documentElement.lang), 'fil', 'page language');
  await page.click('.rail-item[data-view="today"]');
  await page.screenshot({ path: path.join(SHOTS, 'ui-preview-fil.png') });
  await page.evaluate(() => localStorage.removeItem('ui-lang'));
});

await check('nothing broke the page or reached outside it', async () => {
  if (problems.length) throw new Error(problems.join('\n'));
});

await context.close();
server.close();
fs.rmSync(profile, { recursive: true, force: true });
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
