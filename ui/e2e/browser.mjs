#!/usr/bin/env node
// Browser check of the built interface: Debian's Chromium through
// playwright-core, dist served on 127.0.0.1 under the window's
// content-security policy. First in preview mode (a plain browser, no core),
// then with a stand-in for the shell's message handler that speaks the real
// wire format, so the frame's calls, events and badge can be watched.
// Saves screenshots to /tmp (or KORVANE_SHOTS).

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

/** A fresh browser profile on Debian's Chromium, headless and offline. */
function launch(profileDir, viewport = { width: 1480, height: 940 }) {
  return chromium.launchPersistentContext(profileDir, {
    executablePath: CHROMIUM,
    headless: true,
    viewport,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-e2e-'));
const context = await launch(profile);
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

await check('a view shows the rejection of its command in words, the command behind Details', async () => {
  await page.click('.rail-item[data-view="console"]');
  const notice = await page.waitForSelector('[data-command="db_list_cards"]');
  const seen = await notice.innerText();
  if (!seen.includes('This works only inside the Korvane window') || seen.includes('db_list_cards')) throw new Error(`notice text: ${seen}`);
  await notice.$eval('summary', (e) => e.click());
  const opened = await notice.innerText();
  if (!opened.includes('shell not available') || !opened.includes('db_list_cards')) throw new Error(`details: ${opened}`);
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

await check('the calculator pad shows each quick sum, and says when it divides by zero', async () => {
  await page.click('.rail-item[data-view="calc"]');
  const pad = await page.waitForSelector('input[name="pad"]');
  for (const [typed, shown] of [
    ['10 / 4', '2.5'],
    ['5 / 0', 'can’t divide by zero'],
    ['1 / (3 - 3)', 'can’t divide by zero'],
  ]) {
    await pad.fill(typed);
    await page.waitForFunction((want) => document.querySelector('[data-pad-result]')?.textContent === want, shown);
  }
  await pad.fill('');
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

// ---- inside a stand-in shell -----------------------------------------------

// Installed before the page's own scripts: answers calls in the shell's wire
// format from a small table of sample rows and records every call.
function fakeShell(sample) {
  const calls = [];
  let maximized = false;
  window.__calls = calls;
  window.__setMaximized = (m) => (maximized = m);
  const answers = {
    kill_switch_status: false,
    db_list_cards: sample.cards,
    db_list_conversations: sample.conversations,
    db_list_messages: sample.messages,
    db_get_customer: null,
    db_lookup_customer_by_alias: null,
    db_list_action_log_attributed: sample.log,
    db_list_action_log: sample.actionLog ?? [],
    db_stamp_draft_origin: null,
    db_list_bookings: sample.bookings,
    db_list_shifts: sample.shifts,
    db_list_form_targets: sample.formTargets,
    db_list_jobs: [],
    db_prune_cards: 0,
    db_save_card: null,
    card_approve: null,
    db_set_card_status: null,
    db_list_pending_sends: [],
    db_save_pending_send: null,
    db_delete_pending_send: null,
    db_prune_pending_sends: 0,
    db_get_setting: null,
    db_log_action: null,
    act_approve: 'a'.repeat(64),
    act_fire: { ok: true, lane: 'noop' },
    db_prune_jobs: 0,
    db_prune_error_reports: 0,
    server_status: { running: true, port: 49321, active_model_id: 'chat-small', models_dir: '/models' },
    run_smart_regex: { task: 'classify', raw: 'ok', elapsed_ms: 12, model: 'chat-small' },
    mail_credentials_status: { configured: true, address: 'hello@example.test', has_password: true },
    check_required_assets: sample.assets,
    hardware_fit: { verdict: 'fits', free_ram_mb: 12000, min_ram_mb: 4096, stack_est_mb: 3050, stack_budget_mb: 6144, free_disk_bytes: 50e9, disk_known: true, need_bytes: 3617951712 },
    model_adoption_probe: [],
    mem_status: { avail_mb: 12000, used_pct: 40, cap_pct: 85, over_cap: false },
    cancel_download: null,
    model_file_health: { verdict: 'damaged', bytes: 3349516256, expected_bytes: 3349516256, is_pinned_name: true, deaths: 2, memory_stops: 0, reason: 'different-content' },
    quarantine_damaged_model: null,
    db_set_setting: null,
    db_report_error: null,
    find_window: { id: 4242, title: 'Stockpoint · Orders (3)', app_name: 'Stockpoint', is_minimized: false },
    pp_ocr_boxes: [],
    list_os_windows: [{ id: 4242, title: 'Stockpoint · Orders (3)', app_name: 'Stockpoint', x: 0, y: 0, width: 800, height: 600, is_minimized: false, is_maximized: false }],
    provider_claude_status: { installed: true, runnable: true, path: '/opt/tool/claude', version: '2.1.348', signedIn: true, email: null, plan: null },
    provider_approval_decide: 'delivered',
    db_retire_card: null,
    window_thumbnail: { id: 4242, thumbnail: 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==' },
    pause_all: null,
    resume_all: null,
    db_list_assistant_threads: [],
    db_list_assistant_turns: [],
    db_append_assistant_turn: null,
    db_list_record_entries: [],
    ...(sample.extra ?? {}),
  };
  // The test changes what the core answers (a file that is now on disk).
  window.__answers = answers;
  // The watched screens' setting keeps what the page writes.
  // A home that has been through the first-run steps: nothing stands over the pages under test.
  const settings = { first_run_done: 'true', ...(sample.settings ?? {}) };
  window.__screen = { dhash: '0000000000000000', text: 'Order 1042 from Tan Hardware: 3 items, please confirm' };
  // A download answers only when the test says so; the test sends its progress records meanwhile.
  const held = {};
  window.__held = held;
  window.webkit = {
    messageHandlers: {
      korvane: {
        postMessage(text) {
          const { cmd, args } = JSON.parse(text);
          calls.push({ cmd, args });
          if (cmd.startsWith('plugin:')) {
            const value = cmd === 'plugin:window|is_maximized' ? maximized : null;
            return Promise.resolve(JSON.stringify({ ok: true, value }));
          }
          if (cmd === 'download_assets' || cmd === 'provider_task_start_write')
            return new Promise((resolve) => (held[cmd] = { channel: (args.onProgress ?? args.onFrame).__channel, resolve: (v) => resolve(JSON.stringify(v)) }));
          // While the test holds them, a question's embeddings answer only when it says so.
          if (cmd === 'embed_text' && args.task === 'query' && window.__holdQueries)
            return new Promise((resolve) => (held.embed_text = { resolve: (v) => resolve(JSON.stringify(v)) }));
          if (cmd === 'db_set_setting') settings[args.key] = args.valueJson;
          // The watched window: its picture's hash and its text change when the test says so.
          if (cmd === 'capture_window')
            return Promise.resolve(JSON.stringify({ ok: true, value: { id: 4242, title: 'Stockpoint · Orders (3)', width: 800, height: 600, png: answers.window_thumbnail.thumbnail, captured_at_ms: Date.now(), dhash: window.__screen.dhash, tiles: '' } }));
          if (cmd === 'run_smart_regex' && args.task === 'draft_reply')
            return Promise.resolve(JSON.stringify({ ok: true, value: { task: 'draft_reply', raw: 'Yes, 4 pm on Saturday works. See you then!', elapsed_ms: 30, model: 'chat-small' } }));
          if (cmd === 'pp_ocr_boxes')
            return Promise.resolve(JSON.stringify({ ok: true, value: [{ text: window.__screen.text, x: 10, y: 10, w: 300, h: 16, conf: 0.93 }] }));
          if (cmd === 'db_get_setting' && args.key in settings) return Promise.resolve(JSON.stringify({ ok: true, value: settings[args.key] }));
          if (cmd in answers) return Promise.resolve(JSON.stringify({ ok: true, value: answers[cmd] }));
          return Promise.resolve(JSON.stringify({ ok: false, error: `Command ${cmd} not found` }));
        },
      },
    },
  };
}

function sampleRows() {
  const now = Date.now();
  const d = new Date(now);
  const iso = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
  const card = (id, title, subtitle, status, badge, minsAgo, draft = null, more = {}) => ({
    id, kind: 'reply', badge, badge_tone: 'message', time_label: null, title, subtitle, body_json: null, draft, labels_json: null,
    source_kind: 'watcher', source_ref: 'webchat:whatsapp', status, hash: id, ts: now - minsAgo * 60000, archetype: 'reply', payload_json: null,
    ...more,
  });
  const conv = (id, label, preview, unread, watcher, minsAgo, source = 'WhatsApp') => ({
    id, watcher_id: watcher, source_label: source, contact_label: label, avatar_text: null, preview, unread_count: unread,
    status: 'open', last_msg_ms: now - minsAgo * 60000, created_ms: now - 86400000, avatar_thumb: null,
  });
  const log = (id, watcher, cls, minsAgo, took) => ({
    id, watcher_id: watcher, classification: cls, card_id: null, ts: now - minsAgo * 60000, card_source_kind: null, card_source_ref: null,
    took_ms: took, repeat_count: 1, card_practice: false,
  });
  return {
    cards: [
      card('c1', 'Reply to Mei Ling about Saturday', 'WhatsApp · asks to move her 3 pm appointment', 'pending', 'Reply', 4, 'Hi Mei Ling, Saturday at 4 pm works. See you then!', {
        body_json: JSON.stringify(['Mei Ling asked to move her Saturday 3 pm colour appointment to 4 pm.', 'The 4 pm slot is free in the calendar.']),
        labels_json: JSON.stringify({ quote: 'Hi! Can we do 4 pm instead of 3 on Saturday?' }),
        payload_json: JSON.stringify({ handler: 'web-send', handlerPayload: { app: 'whatsapp', contact: 'Mei Ling', text: 'Hi Mei Ling, Saturday at 4 pm works. See you then!' }, contact: 'Mei Ling', stakes: ['A regular customer waiting for an answer'], stakesTone: 'calm' }),
      }),
      card('c2', 'Send the quote to Tan Hardware', 'Email · quote Q-2041, 3 items', 'pending', 'Mail', 22),
      card('c3', 'Fill the delivery form in Stockpoint', 'Desktop form · 4 fields', 'pending', 'Form', 41, null, {
        archetype: null,
        payload_json: JSON.stringify({ fields: [{ label: 'Customer', value: 'Tan Hardware' }, { label: 'Address', value: '12 Jalan Besar' }, { label: 'Items', value: '3' }, { label: 'Deliver by', value: 'Friday' }], targetWindowTitle: 'Stockpoint · New delivery', handler: 'form-fill', handlerPayload: { appName: 'Stockpoint', title: 'Stockpoint · New delivery', fields: [] } }),
      }),
      card('c4', 'Confirm booking for Arjun', 'WhatsApp', 'approved', 'Reply', 180),
      card('c5', 'Practice: send invoice INV-001', 'A practice card: approving it sends nothing', 'pending', 'Practice', 50, null, {
        kind: 'practice', archetype: null, source_kind: 'system', source_ref: 'demo-invoice-1', hash: 'demo-invoice-1', payload_json: JSON.stringify({ handler: 'act-noop' }),
      }),
    ],
    conversations: [
      conv('v1', 'Mei Ling', 'Can we do 4 pm instead?', 2, 'webchat:whatsapp', 4),
      conv('v2', 'Arjun Pillai', 'Thanks, see you tomorrow', 0, 'webchat:whatsapp', 95),
      conv('v3', 'Siti Rahmah', 'Is the blue one still available?', 1, 'webchat:telegram', 30, 'Telegram'),
      conv('m1', 'orders@tanhardware.test', 'Quote request', 3, 'mail-inbox', 15, 'Email'),
    ],
    messages: [
      { id: 'x1', conversation_id: 'v1', direction: 'in', text: 'Hi! Is Saturday 3 pm still free?', sender_label: 'Mei Ling', ts: now - 3600000 },
      { id: 'x2', conversation_id: 'v1', direction: 'out', text: 'Yes, 3 pm is free. Shall I book you in?', sender_label: null, ts: now - 3000000 },
      { id: 'x3', conversation_id: 'v1', direction: 'in', text: 'Can we do 4 pm instead?', sender_label: 'Mei Ling', ts: now - 240000 },
    ],
    log: [
      log(1, 'webchat:whatsapp', 'unchanged', 60, 840),
      log(2, 'mail:inbox', 'mirrored', 32, 1320),
      log(3, 'ui:card-approve', 'card_approved', 20, null),
      log(4, 'webchat:whatsapp', 'act_sent_web-send', 19, 2210),
      log(5, 'screen:stockpoint', 'skipped-unsupported', 6, 12),
    ],
    bookings: [
      { id: 'b1', kind: 'appointment', customer: 'Mei Ling', service: 'Haircut and colour', date: iso, start_min: 600, dur: 90, status: 'confirmed', no_show: false },
      { id: 'b2', kind: 'appointment', customer: 'Arjun Pillai', service: 'Beard trim', date: iso, start_min: 840, dur: 30, status: 'confirmed', no_show: false },
    ],
    shifts: [{ id: 's1', staff_id: 'Farah', date: iso, start_min: 540, dur: 480, published_at: null }],
    formTargets: [
      { id: 'ft1', name: 'Delivery', app_name: 'Stockpoint', window_title: 'Stockpoint · New delivery', fields_json: '["Customer","Address"]', created_ms: now, auto_fire: false, fit_threshold: 80 },
    ],
    assets: [
      { id: 'gemma-4-e2b', display_name: 'Gemma 4 E2B (the local router)', role: 'text', base: true, pack: null, present: false, on_disk_bytes: 0, approx_bytes: 3349516256, part_bytes: 0 },
      { id: 'nomic-embed', display_name: 'Nomic Embed v1.5 (long-term memory)', role: 'embedding', base: true, pack: null, present: true, on_disk_bytes: 84106624, approx_bytes: 84106624, part_bytes: 0 },
    ],
  };
}

{
  const shellProfile = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-e2e-'));
  const ctx = await launch(shellProfile);
  const p = ctx.pages()[0] ?? (await ctx.newPage());
  const shellProblems = [];
  p.on('pageerror', (e) => shellProblems.push(`page error: ${e.message}`));
  await p.addInitScript(fakeShell, sampleRows());
  const calls = () => p.evaluate(() => window.__calls);
  const called = async (cmd) => (await calls()).filter((c) => c.cmd === cmd);

  await check('inside the shell: badges, start-up calls and the taskbar badge', async () => {
    await p.goto(base + '/');
    await p.waitForSelector('.rail-item[data-view="console"] .rail-badge');
    await p.waitForSelector('.rail-item[data-view="chats"] .rail-badge');
    equal(await p.$eval('.rail-item[data-view="console"] .rail-badge', (e) => e.textContent), '4', 'Approvals badge');
    equal(await p.$eval('.rail-item[data-view="chats"] .rail-badge', (e) => e.textContent), '2', 'Chats badge (mailbox left out)');
    await p.waitForFunction(() => window.__calls.some((c) => c.cmd === 'plugin:window|set_overlay_icon'));
    const icon = (await called('plugin:window|set_overlay_icon'))[0].args.png;
    // Bytes reach the core as base64 text.
    equal([...Buffer.from(icon, 'base64').subarray(0, 4)], [137, 80, 78, 71], 'overlay icon is a PNG');
    const names = (await calls()).map((c) => c.cmd);
    for (const cmd of ['kill_switch_status', 'db_prune_jobs', 'db_list_jobs', 'db_prune_error_reports', 'plugin:event|listen'])
      if (!names.includes(cmd)) throw new Error(`missing call ${cmd}`);
    const listened = (await called('plugin:event|listen')).map((c) => c.args.event).sort();
    equal(listened, ['kill-switch-changed', 'ledger-appended', 'window-drag-end', 'window-drag-start', 'window-dropped', 'window-resized'], 'events');
    const prune = (await called('db_prune_error_reports'))[0].args.beforeTs;
    if (Math.abs(Date.now() - 2_592_000_000 - prune) > 60_000) throw new Error(`prune beforeTs ${prune}`);
    await p.waitForSelector('.timeline-item');
    await p.waitForTimeout(200);
    await p.screenshot({ path: path.join(SHOTS, 'ui-shell-today.png') });
  });

  await check('inside the shell: Approvals lists the cards the core answered', async () => {
    await p.click('.rail-item[data-view="console"]');
    await p.waitForSelector('[data-card="c1"]');
    equal(await p.$$eval('[data-card]', (e) => e.map((x) => x.getAttribute('data-card'))), ['c1', 'c2', 'c3', 'c5'], 'waiting cards');
    equal(await p.$eval('.rail-item[data-view="console"] .rail-badge', (e) => e.textContent), '4', 'Approvals badge');
    await p.screenshot({ path: path.join(SHOTS, 'ui-shell-approvals.png') });
    await p.click('[data-card="c3"]');
    await p.waitForSelector('[data-card-detail="c3"] .field-table');
    await p.screenshot({ path: path.join(SHOTS, 'ui-shell-approvals-fields.png') });
    await p.click('.rail-item[data-view="chats"]');
    await p.click('.list-item >> text=Mei Ling');
    await p.waitForSelector('.bubble');
    await p.screenshot({ path: path.join(SHOTS, 'ui-shell-chats.png') });
  });

  await check('inside the shell: approving arms a hold; Undo stops it, Send now fires through a fresh token', async () => {
    await p.click('.rail-item[data-view="console"]');
    await p.click('[data-card="c5"]');
    await p.click('[data-card-detail="c5"] [data-act="approve"]');
    await p.waitForSelector('[data-hold="hold-c5"]');
    equal((await called('card_approve')).map((c) => c.args), [{ cardId: 'c5' }], 'card_approve');
    await p.waitForFunction(() => window.__calls.some((c) => c.cmd === 'db_save_pending_send'));
    const row = (await called('db_save_pending_send'))[0].args.row;
    equal([row.id, row.kind, row.arm_at - row.created_ms, row.flushed_at], ['hold-c5', 'practice', 10000, null], 'held row');
    await p.screenshot({ path: path.join(SHOTS, 'ui-shell-hold.png') });
    await p.click('.hold-strip [data-hold="hold-c5"] [data-hold-act="undo"]');
    await p.waitForSelector('[data-hold="hold-c5"]', { state: 'detached' });
    equal((await called('act_approve')).length, 0, 'nothing fired after Undo');
    equal((await called('db_delete_pending_send')).map((c) => c.args.id), ['hold-c5'], 'row deleted');

    await p.click('[data-card="c1"]');
    await p.fill('[data-card-detail="c1"] textarea', 'Hi Mei Ling, 4 pm on Saturday works. See you then!');
    await p.click('[data-card-detail="c1"] [data-act="approve"]');
    await p.waitForSelector('[data-hold="hold-c1"]');
    const saved = (await called('db_save_card')).map((c) => c.args.card).filter((c) => c.id === 'c1').at(-1);
    equal(JSON.parse(saved.payload_json).handlerPayload.text, 'Hi Mei Ling, 4 pm on Saturday works. See you then!', 'edited draft saved before approving');
    await p.click('.hold-strip [data-hold="hold-c1"] [data-hold-act="send-now"]');
    await p.waitForFunction(() => window.__calls.some((c) => c.cmd === 'web_compose_send'));
    const approve = (await called('act_approve')).at(-1).args;
    equal(approve, { cardId: 'c1', windowId: 0, intent: 'send' }, 'act_approve');
    const send = (await called('web_compose_send')).at(-1).args;
    equal([send.app, send.contact, send.sendId, send.token], ['whatsapp', 'Mei Ling', 'hold-c1', 'a'.repeat(64)], 'web_compose_send');
    // The stand-in has no web chat: the failure is logged as not done, never as sent.
    await p.waitForFunction(() => window.__calls.some((c) => c.cmd === 'db_log_action'));
    equal((await called('db_log_action')).at(-1).args.entry.classification, 'act_web-send_failed', 'log row');
    await p.waitForSelector('.status-line.error');
    await p.screenshot({ path: path.join(SHOTS, 'ui-shell-fired.png') });
  });

  await check('inside the shell: Stop halts at once and Resume calls the core', async () => {
    await p.click('.stop-btn');
    await p.waitForSelector('.paused-banner');
    if (!(await called('pause_all')).length) throw new Error('pause_all not called');
    await p.click('.stop-btn.resume');
    await p.waitForSelector('.paused-banner', { state: 'detached' });
    if (!(await called('resume_all')).length) throw new Error('resume_all not called');
  });

  await check('inside the shell: the STOP hotkey event halts and says so', async () => {
    await p.evaluate(() => window.__korvane.event('kill-switch-changed', { paused: true, origin: 'hotkey' }));
    await p.waitForSelector('.paused-banner');
    const line = await p.$eval('.status-line', (e) => e.textContent);
    if (!line.includes('STOP hotkey')) throw new Error(`status line: ${line}`);
    await p.evaluate(() => window.__korvane.event('kill-switch-changed', { paused: false, origin: 'command' }));
    await p.waitForSelector('.paused-banner', { state: 'detached' });
  });

  await check('inside the shell: title bar buttons, drag region and zoom reach the window', async () => {
    await p.click('.win-btn[aria-label="Minimize"]');
    await p.evaluate(() => {
      window.__setMaximized(true);
      window.__korvane.event('window-resized', { width: 1600, height: 1000 });
    });
    await p.waitForSelector('.win-btn[aria-label="Restore"]');
    await p.click('.win-btn[aria-label="Restore"]');
    const box = await p.$eval('.lamps', (e) => {
      const r = e.getBoundingClientRect();
      return { x: r.right - 4, y: r.top + r.height / 2 };
    });
    await p.mouse.move(box.x, box.y);
    await p.mouse.down();
    await p.mouse.up();
    await p.keyboard.press('Control+Equal');
    const names = (await calls()).map((c) => c.cmd);
    for (const cmd of ['plugin:window|minimize', 'plugin:window|toggle_maximize', 'plugin:window|start_dragging'])
      if (!names.includes(cmd)) throw new Error(`missing call ${cmd}`);
    equal((await called('plugin:webview|set_zoom')).at(-1)?.args, { scale: 1.1 }, 'zoom');
  });

  await check('inside the shell: Settings shows a model download as progress bars fed by its channel', async () => {
    await p.click('.rail-item[data-view="settings"]');
    await p.waitForSelector('[data-asset-bar="gemma-4-e2b"]');
    const now = (id) => p.$eval(`[data-asset-bar="${id}"]`, (e) => e.getAttribute('aria-valuenow'));
    equal([await now('gemma-4-e2b'), await now('nomic-embed')], ['0', '100'], 'bars before');
    await p.waitForSelector('[data-health="damaged"]');
    await p.click('[data-act="set-aside"]');
    await p.waitForFunction(() => window.__calls.some((c) => c.cmd === 'quarantine_damaged_model'));
    await p.click('[data-act="download"]');
    await p.waitForFunction(() => window.__held.download_assets);
    equal((await called('download_assets'))[0].args.scope, 'base', 'scope');
    const send = (rec) => p.evaluate((r) => window.__korvane.channel(window.__held.download_assets.channel, r), rec);
    const progress = (downloaded) => ({ id: 'gemma-4-e2b', phase: 'progress', downloaded, total: 3349516256, path: null, message: null });
    await send(progress(1_339_806_502));
    await p.waitForFunction(() => document.querySelector('[data-asset-bar="gemma-4-e2b"]').getAttribute('aria-valuenow') === '40');
    await p.waitForSelector('[data-act="cancel-download"]');
    await p.waitForTimeout(350);
    await p.screenshot({ path: path.join(SHOTS, 'ui-shell-model-download.png') });
    await send(progress(3349516256));
    await send({ id: 'gemma-4-e2b', phase: 'done', downloaded: 0, total: 0, path: '/m/gemma-4-E2B_q4_0-it.gguf', message: null });
    await send({ id: 'nomic-embed', phase: 'done', downloaded: 0, total: 0, path: '/m/nomic-embed-text-v1.5.Q4_K_M.gguf', message: null });
    await p.waitForFunction(() => document.querySelector('[data-asset-bar="gemma-4-e2b"]').getAttribute('aria-valuenow') === '100');
    await p.evaluate(() => window.__held.download_assets.resolve({ ok: true, value: null }));
    await p.waitForSelector('[data-act="download"]');
    // A failed download says so once, in words, and keeps saying it across page visits.
    await p.click('[data-act="download"]');
    await p.waitForFunction(() => window.__held.download_assets && (window.__calls.filter((c) => c.cmd === 'download_assets').length === 2));
    await send(progress(100_000_000));
    const offline = 'request failed: Could not resolve host: huggingface.co (attempts exhausted, the partial file is kept and resumes next time)';
    await send({ id: 'gemma-4-e2b', phase: 'error', downloaded: 0, total: 0, path: null, message: offline });
    await p.evaluate((t) => window.__held.download_assets.resolve({ ok: false, error: t }), `download: ${offline}`);
    await p.waitForSelector('[data-download-failure] >> text=No internet connection: the download can resume later.');
    const shown = () => p.evaluate(() => document.querySelector('.view').innerText);
    const once = (await shown()).split('No internet connection').length - 1;
    equal(once, 1, 'the failure is said once');
    if ((await shown()).includes('huggingface.co')) throw new Error('the core text shows before Details is opened');
    await p.screenshot({ path: path.join(SHOTS, 'ui-shell-model-download-offline.png') });
    await p.click('.rail-item[data-view="today"]');
    await p.click('.rail-item[data-view="settings"]');
    await p.waitForSelector('[data-download-failure] [data-act="retry"]');
    equal(await p.$eval('[data-asset="gemma-4-e2b"]', (e) => e.dataset.assetState), 'failed', 'the file after a page visit');
    // Retry fetches again; Stop halts that one, and Resume takes it up by itself.
    await p.click('[data-download-failure] [data-act="retry"]');
    await p.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'download_assets').length === 3);
    await p.click('.stop-btn');
    const halted = 'download: paused (panic-stop). Download halted; the partial file is kept and resumes after you resume';
    await p.evaluate((t) => window.__held.download_assets.resolve({ ok: false, error: t }), halted);
    await p.waitForSelector('[data-download-failure] >> text=The download is halted by Stop.');
    await p.click('.stop-btn.resume');
    await p.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'download_assets').length === 4);
    equal((await called('download_assets')).map((c) => c.args.scope), ['base', 'base', 'base', 'base'], 'scopes');
    await p.waitForSelector('[data-download-failure]', { state: 'detached' });
    await p.evaluate(() => window.__held.download_assets.resolve({ ok: true, value: null }));
    await p.waitForSelector('[data-act="download"]');
  });

  await check('inside the shell: a page that needs a model says so and gets it from there', async () => {
    await p.click('.rail-item[data-view="assistant"]');
    const notice = await p.waitForSelector('[data-model-needed="gemma-4-e2b"]');
    if (!(await notice.innerText()).includes('not on this computer yet')) throw new Error(await notice.innerText());
    if (!(await p.$eval('.pane-foot button[type="submit"]', (b) => b.disabled))) throw new Error('Send is offered without the model');
    await p.screenshot({ path: path.join(SHOTS, 'ui-shell-assistant-no-model.png') });
    await p.click('[data-model-needed] [data-act="get-model"]');
    await p.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'download_assets').length === 5);
    equal((await called('download_assets')).at(-1).args.scope, 'gemma-4-e2b', 'scope from the page');
    await p.evaluate((r) => window.__korvane.channel(window.__held.download_assets.channel, r), { id: 'gemma-4-e2b', phase: 'progress', downloaded: 1_000_000_000, total: 3349516256, path: null, message: null });
    await p.waitForSelector('[data-model-needed][data-model-state="downloading"]');
    // Redact waits for the same model and shows the same download.
    await p.click('.rail-item[data-view="redact"]');
    await p.waitForSelector('[data-model-needed="gemma-4-e2b"][data-model-state="downloading"]');
    await p.evaluate(() => {
      window.__answers.check_required_assets = window.__answers.check_required_assets.map((a) => ({ ...a, present: true, on_disk_bytes: a.approx_bytes }));
      window.__held.download_assets.resolve({ ok: true, value: null });
    });
    await p.waitForSelector('[data-model-needed]', { state: 'detached' });
  });

  await check('inside the shell: Cancel while memory is still recalled stops the question before the model is asked', async () => {
    await p.click('.rail-item[data-view="assistant"]');
    await p.evaluate(() => (window.__holdQueries = true));
    await p.fill('.pane-foot textarea', 'When do you close on Saturday?');
    await p.click('.pane-foot button[type="submit"]');
    await p.waitForFunction(() => window.__held.embed_text);
    await p.click('[data-act="cancel-ask"]');
    await p.evaluate(() => {
      window.__holdQueries = false;
      window.__held.embed_text.resolve({ ok: true, value: [1, 0] });
    });
    await p.waitForSelector('.pane-foot button[type="submit"]');
    equal((await called('local_chat_completion_stream')).length, 0, 'model asked after Cancel');
  });

  await check('inside the shell: Forms proposes a fill as a card that waits for approval', async () => {
    await p.click('.rail-item[data-view="forms"]');
    await p.click('[data-fill-form="ft1"]');
    await p.fill('input[name="fill-0"]', 'Tan Hardware');
    await p.fill('input[name="fill-1"]', '12 Jalan Besar');
    await p.click('[data-propose-fill="ft1"]');
    await p.waitForFunction(() =>
      window.__calls.some((c) => c.cmd === 'db_save_card' && JSON.stringify(c.args).includes('form-fill') && JSON.stringify(c.args).includes('12 Jalan Besar')),
    );
    const saved = (await calls()).find((c) => c.cmd === 'db_save_card' && JSON.stringify(c.args).includes('12 Jalan Besar'));
    const payload = JSON.parse(saved.args.card.payload_json);
    equal(payload.handler, 'form-fill', 'card handler');
    equal(JSON.stringify(payload.handlerPayload), JSON.stringify({ appName: 'Stockpoint', title: 'Stockpoint · New delivery', fields: [{ label: 'Customer', value: 'Tan Hardware' }, { label: 'Address', value: '12 Jalan Besar' }] }), 'frozen fill');
    equal(saved.args.card.status, 'pending', 'waits for approval');
  });

  await check('inside the shell: a write task in Agents asks through an approval card; approving allows that step, a closed ask withdraws its card', async () => {
    await p.click('.rail-item[data-view="agents"]');
    await p.fill('textarea', 'Add a greeting automation');
    await p.check('input[name="agent-write"]');
    await p.click('[data-act="run-task"]');
    await p.waitForFunction(() => window.__held.provider_task_start_write);
    const start = (await called('provider_task_start_write'))[0].args;
    equal([start.prompt, start.aim, typeof start.taskId], ['Add a greeting automation', 'automations', 'string'], 'start arguments');
    const frame = (f) => p.evaluate((r) => window.__korvane.channel(window.__held.provider_task_start_write.channel, r), f);
    const keys = { text: null, tool: null, target: null, targetExists: null, loadsAsMod: null, model: null, apiKeySource: null, ok: null, answer: null, detail: null, durationMs: null, costUsd: null, outputTokens: null, requestId: null, input: null };
    const greeting = { file_path: 'greeting.json', content: '{"greeting":"hello"}' };
    await frame({ kind: 'ask', ...keys, tool: 'Write', target: 'greeting.json', targetExists: false, loadsAsMod: true, requestId: 'req-greeting', input: greeting });
    await frame({ kind: 'ask', ...keys, tool: 'Write', target: 'later.json', targetExists: false, loadsAsMod: true, requestId: 'req-later' });
    await p.click('.rail-item[data-view="console"]');
    const card = await p.waitForSelector('[data-card] >> text=Let the coding agent write greeting.json?');
    await card.click();
    const detail = await p.waitForSelector('[data-card-detail]:has-text("greeting.json")');
    const cardId = await detail.getAttribute('data-card-detail');
    if (await detail.$('[data-act="snooze"]')) throw new Error('an approval card for the agent offers snooze');
    // The operator sees what the step will write before approving it.
    equal(await detail.$eval('[data-step-input="content"] pre', (e) => e.textContent), '{"greeting":"hello"}', 'content on the card');
    await p.screenshot({ path: path.join(SHOTS, 'ui-shell-agent-ask.png') });
    await p.click(`[data-card-detail="${cardId}"] [data-act="approve"]`);
    await p.waitForFunction(() => window.__calls.some((c) => c.cmd === 'provider_approval_decide'));
    equal((await called('card_approve')).at(-1).args, { cardId }, 'card_approve');
    equal((await called('provider_approval_decide')).map((c) => c.args), [{ requestId: 'req-greeting', allow: true, cardId }], 'decision');
    // The second step timed out in the core: its card leaves the queue without a decision.
    await frame({ kind: 'ask-closed', ...keys, detail: 'timeout', requestId: 'req-later' });
    await p.waitForSelector('[data-card] >> text=Let the coding agent write later.json?', { state: 'detached' });
    equal((await called('db_retire_card')).length, 1, 'withdrawn card retired');
    equal((await called('provider_approval_decide')).length, 1, 'no decision for the withdrawn card');
    await p.evaluate(() => window.__held.provider_task_start_write.resolve({ ok: true, value: { ok: true, stopped: false, answer: 'Wrote greeting.json.', detail: null, durationMs: 900, costUsd: null, outputTokens: 12, permissionDenials: 1 } }));
    await p.click('.rail-item[data-view="agents"]');
    await p.waitForSelector('[data-task-denials="1"]');
    equal(await p.$$eval('[data-frame="ask"] pre', (e) => e.map((x) => x.textContent)), ['Waits for your approval in Approvals: Write greeting.json', 'Waits for your approval in Approvals: Write later.json'], 'ask lines');
    await p.screenshot({ path: path.join(SHOTS, 'ui-shell-agent-done.png') });
  });

  await check('inside the shell: Screens watches a listed window, changes how often it is checked, and removes it', async () => {
    await p.click('.rail-item[data-view="screens"]');
    await p.waitForSelector('td >> text=Stockpoint · Orders (3)');
    await p.waitForSelector('td img[src^="data:image/png"]');
    await p.click('tr:has-text("Stockpoint · Orders (3)") button >> text=Watch');
    await p.waitForSelector('[data-loop]');
    const stored = () => p.evaluate(async () => JSON.parse(window.__calls.filter((c) => c.cmd === 'db_set_setting' && c.args.key === 'screen_loops').at(-1).args.valueJson));
    const [loop] = await stored();
    equal([loop.source, loop.cadenceMs, loop.draftMode, loop.enabled, loop.reader], [{ appName: 'Stockpoint', title: 'Stockpoint · Orders (3)' }, 300000, 'mirror', true, 'ocr'], 'new definition');
    await p.selectOption('[data-loop] select[aria-label="Checks"]', '60000');
    await p.waitForFunction(async () => JSON.parse(window.__calls.filter((c) => c.cmd === 'db_set_setting').at(-1).args.valueJson)[0]?.cadenceMs === 60000);
    await p.screenshot({ path: path.join(SHOTS, 'ui-shell-screens.png') });
    await p.click('[data-loop] button >> text=Pause');
    await p.waitForSelector('[data-loop] >> text=Paused');
    await p.click('[data-loop] button >> text=Delete');
    await p.click('[data-loop] button >> text=Click again to delete');
    await p.waitForSelector('[data-loop]', { state: 'detached' });
    equal(await stored(), [], 'after remove');
  });

  await check('inside the shell: a screen loop reads its window each minute, skips an unchanged picture and files a card when the text changes', async () => {
    const q = await ctx.newPage();
    q.on('pageerror', (e) => shellProblems.push(`page error: ${e.message}`));
    await q.clock.install();
    await q.addInitScript(fakeShell, sampleRows());
    await q.goto(base + '/');
    await q.click('.rail-item[data-view="screens"]');
    await q.click('tr:has-text("Stockpoint · Orders (3)") button >> text=Watch');
    await q.waitForSelector('[data-loop]');
    await q.selectOption('[data-loop] select[aria-label="Checks"]', '60000');
    await q.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'db_set_setting').length >= 2);
    const rows = () => q.evaluate(() => window.__calls.filter((c) => c.cmd === 'db_log_action' && c.args.entry.watcher_id.startsWith('screen:')).map((c) => c.args.entry.classification));
    const minute = async (n) => {
      await q.clock.runFor(60_000);
      await q.waitForFunction((k) => window.__calls.filter((c) => c.cmd === 'db_log_action' && c.args.entry.watcher_id.startsWith('screen:')).length >= k, n);
    };
    await minute(1);
    await minute(2);
    await q.evaluate(() => Object.assign(window.__screen, { dhash: 'ffffffffffffffff', text: 'Order 1043 from Mei Ling: refund requested, please reply' }));
    await minute(3);
    equal(await rows(), ['carded', 'unchanged-pixels', 'carded'], 'passes');
    const saved = await q.evaluate(() => window.__calls.filter((c) => c.cmd === 'db_save_card' && c.args.card.source_kind === 'watcher' && c.args.card.source_ref.startsWith('screen:')).map((c) => [c.args.card.title, JSON.parse(c.args.card.body_json)[1]]));
    equal(saved, [
      ['Review activity on Stockpoint', 'Order 1042 from Tan Hardware: 3 items, please confirm'],
      ['Review activity on Stockpoint', 'Order 1043 from Mei Ling: refund requested, please reply'],
    ], 'cards');
    await q.waitForSelector('[data-loop] >> text=Card made');
    await q.screenshot({ path: path.join(SHOTS, 'ui-shell-screens-pass.png') });
    await q.click('.rail-item[data-view="console"]');
    await q.waitForSelector('[data-card] >> text=Review activity on Stockpoint');
    await q.close();
  });

  await check('inside the shell: after a start, Screens shows each loop\'s last check from the log, and Chats drafts a reply for a screen that drafts when asked', async () => {
    const q = await ctx.newPage();
    q.on('pageerror', (e) => shellProblems.push(`page error: ${e.message}`));
    const sample = sampleRows();
    const loop = { id: 's1', source: { appName: 'Stockpoint', title: 'Stockpoint · Chat' }, cadenceMs: 3600000, draftMode: 'on-demand', enabled: false, reader: 'ocr' };
    sample.settings = { screen_loops: JSON.stringify([loop]) };
    sample.actionLog = [
      { id: 9, watcher_id: 'screen:s1', classification: 'window-gone', action_text: 'no window of Stockpoint titled Stockpoint · Chat', took_ms: 40, card_id: null, ts: Date.now() - 600000, repeat_count: 1 },
    ];
    sample.conversations.push({
      id: 'sc1', watcher_id: 'screen:s1', source_label: 'Stockpoint', contact_label: 'Farah Store', avatar_text: null, preview: 'Can you deliver on Saturday?',
      unread_count: 1, status: 'open', last_msg_ms: Date.now() - 60000, created_ms: Date.now() - 86400000, avatar_thumb: null,
    });
    sample.messages.push({ id: 'y1', conversation_id: 'sc1', direction: 'in', text: 'Can you deliver on Saturday?', sender_label: 'Farah Store', ts: Date.now() - 60000 });
    await q.addInitScript(fakeShell, sample);
    await q.goto(base + '/');
    await q.click('.rail-item[data-view="screens"]');
    await q.waitForSelector('[data-loop="s1"] >> text=Window gone');
    await q.waitForSelector('[data-loop="s1"] >> text=Paused');
    await q.click('.rail-item[data-view="chats"]');
    await q.click('.list-item:has-text("Farah Store")');
    await q.click('[data-chat="draft"]');
    await q.waitForFunction(() => document.querySelector('.pane-foot textarea')?.value === 'Yes, 4 pm on Saturday works. See you then!');
    const stamp = await q.evaluate(() => window.__calls.filter((c) => c.cmd === 'db_stamp_draft_origin').map((c) => [c.args.conversationId, c.args.draftText]));
    equal(stamp, [['sc1', 'Yes, 4 pm on Saturday works. See you then!']], 'draft origin');
    await q.screenshot({ path: path.join(SHOTS, 'ui-shell-chats-draft.png') });
    // A chat of a web chat app has no such button.
    await q.click('.list-item:has-text("Mei Ling")');
    await q.waitForSelector('.bubble >> text=Can we do 4 pm instead?');
    equal(await q.$$eval('[data-chat="draft"]', (e) => e.length), 0, 'no draft button for web chats');
    await q.close();
  });

  await check('inside the shell: Files with nothing filed yet says where its files come from', async () => {
    await p.click('.rail-item[data-view="files"]');
    const origin = await p.waitForSelector('[data-files-origin]');
    const text = await origin.innerText();
    if (!text.includes('approve a card') || !text.includes('old Korvane app')) throw new Error(`empty Files page: ${text}`);
    await p.screenshot({ path: path.join(SHOTS, 'ui-shell-files.png') });
  });

  await check('inside the shell: nothing broke the page', async () => {
    if (shellProblems.length) throw new Error(shellProblems.join('\n'));
  });

  await ctx.close();
  fs.rmSync(shellProfile, { recursive: true, force: true });
}
// ---- the operator's language, after start-up ------------------------------

// Developer text the operator must never read on these pages: ids, watcher
// references, source and kind words, file stamps.
const DEV_TEXT = [
  [/\b(conv|system|watcher|webchat|card):[\w-]+/, 'a source reference'],
  [/\buser_saved\b|\buser_command\b|\bact-noop\b|\bmail-send\b|\bweb-send\b/, 'a stored kind word'],
  [/ · (info|reply|practice|welcome) · /, 'a card kind'],
  [/\bfact · /, 'a fact kind'],
  [/korvane-\d{10,}/, 'a snapshot file stamp'],
  [/\(the local router\)|\(long-term memory\)|\(embedding: /, 'a catalog note'],
];

/** The contrast ratio of two computed rgb() colours (1 to 21). */
function contrast(a, b) {
  const lum = (c) => {
    const [r, g, bl] = c.match(/[\d.]+/g).slice(0, 3).map((x) => {
      const v = Number(x) / 255;
      return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

function lookForDevText(text, where) {
  const found = [];
  for (const [pattern, what] of DEV_TEXT) {
    const m = pattern.exec(text);
    if (m) found.push(`${where}: ${what} "${m[0]}"`);
  }
  return found;
}

{
  const langProfile = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-e2e-'));
  const ctx = await launch(langProfile, { width: 1280, height: 860 });
  const now = Date.now();
  const sample = sampleRows();
  // The practice card as the first start stored it, in English.
  sample.cards = [
    {
      id: 'welcome', kind: 'info', badge: 'Welcome', badge_tone: 'onboarding', time_label: 'now', title: 'Your first card. A practice one.',
      subtitle: 'Approving it changes nothing. It is here so you can feel how approving works.',
      body_json: JSON.stringify(['Whenever the AI wants to do something real (send a message, change a booking), it asks here first, as a card like this one.']),
      draft: null, labels_json: null, source_kind: 'system', source_ref: 'welcome', status: 'pending', hash: 'welcome', ts: now, archetype: null, payload_json: null,
    },
    ...sample.cards,
  ];
  sample.settings = {
    backup_last_restore_v1: JSON.stringify({ kind: 'restore_completed', text: 'restored', at_ms: now, seen: false, snapshot_ms: now - 86_400_000, set_aside_ms: 0 }),
  };
  sample.extra = {
    db_list_long_term_facts: [
      { id: 'f1', content: 'Parking is behind the shop', kind: 'fact', source: 'user_saved', tier: 3, importance: 5, created_ms: now, topic_tags: null },
      { id: 'f2', content: 'Mei Ling prefers afternoons', kind: 'fact', source: 'episode', tier: 1, importance: 5, created_ms: now, topic_tags: null },
    ],
    db_list_backups: [{ file: `korvane-${now}.db`, bytes: 409600, modified_ms: now }],
    db_list_set_asides: [],
  };
  const locale = (lang) => JSON.parse(fs.readFileSync(path.join(root, 'src', 'i18n', 'locales', `${lang}.json`), 'utf8'));
  const RESTORED = 'Restored from your backup made {date}. What was here before is kept in the backups folder. Nothing was thrown away.';

  for (const lang of ['ms', 'ta']) {
    await check(`in ${lang}, chosen after start-up: the restore notice is translated and whole, the practice card, memory and backups show no developer text, and an armed Delete stays readable`, async () => {
      const q = await ctx.newPage();
      const errors = [];
      q.on('pageerror', (e) => errors.push(e.message));
      await q.addInitScript(fakeShell, sample);
      await q.goto(base + '/');
      await q.evaluate(() => localStorage.removeItem('ui-lang'));
      await q.reload();
      // The notice shows at start, in English; then the operator picks a language.
      await q.waitForFunction(() => document.querySelector('.topbar .status-line')?.textContent.startsWith('Restored from your backup'));
      await q.click('.rail-item[data-view="settings"]');
      await q.waitForSelector('.panel select.select');
      await q.selectOption('.panel select.select', lang);
      await q.waitForFunction((l) => document.documentElement.lang === l, lang);
      const words = locale(lang)[RESTORED];
      if (!words) throw new Error(`no ${lang} translation of the restore notice`);
      const head = words.slice(0, words.indexOf('{date}')).trim();
      await q.waitForFunction((h) => document.querySelector('.topbar .status-line')?.textContent.startsWith(h), head);
      // Whole: the line is not cut short inside the top bar.
      const cut = await q.$eval('.topbar .status-line', (e) => e.scrollHeight > e.clientHeight + 1 || e.scrollWidth > e.clientWidth + 1);
      if (cut) throw new Error('the restore notice is cut off');
      await q.screenshot({ path: path.join(SHOTS, `ui-lang-${lang}-notice.png`) });

      const found = [];
      await q.click('.rail-item[data-view="console"]');
      await q.waitForSelector('[data-card="welcome"]');
      await q.click('[data-card="welcome"]');
      await q.waitForSelector('[data-card-detail="welcome"]');
      const practice = await q.$eval('[data-card-detail="welcome"]', (e) => e.innerText);
      if (practice.includes('Your first card') || practice.includes('Welcome')) found.push(`practice card: still English: ${practice.slice(0, 80)}`);
      found.push(...lookForDevText(practice, 'practice card'));
      const row = await q.$eval('[data-card="welcome"]', (e) => e.innerText);
      if (row.includes('Your first card')) found.push('practice card row: still English');

      await q.click('.rail-item[data-view="memory"]');
      await q.waitForSelector('[data-fact="f2"]');
      found.push(...lookForDevText(await q.$$eval('[data-fact]', (es) => es.map((e) => e.innerText).join('\n')), 'memory rows'));
      // The armed Delete stays readable with the mouse on it.
      const del = '[data-fact="f2"] .btn.danger';
      await q.click(del);
      await q.waitForSelector('[data-fact="f2"] .btn.danger-solid');
      await q.hover('[data-fact="f2"] .btn.danger-solid');
      const colours = await q.$eval('[data-fact="f2"] .btn.danger-solid', (e) => {
        const st = getComputedStyle(e);
        return [st.color, st.backgroundColor];
      });
      if (contrast(colours[0], colours[1]) < 3) found.push(`armed Delete under the mouse: ${colours.join(' on ')}`);

      await q.click('.rail-item[data-view="settings"]');
      await q.waitForSelector('[data-snapshot]');
      found.push(...lookForDevText(await q.$eval('[data-snapshot]', (e) => e.closest('table').innerText), 'backups list'));
      found.push(...lookForDevText(await q.evaluate(() => document.body.innerText), 'settings'));
      await q.screenshot({ path: path.join(SHOTS, `ui-lang-${lang}-settings.png`), fullPage: true });
      await q.close();
      if (errors.length) throw new Error(errors.join('\n'));
      if (found.length) throw new Error(found.join('\n'));
    });
  }
  await ctx.close();
  fs.rmSync(langProfile, { recursive: true, force: true });
}

// ---- every page with the core refusing -------------------------------------

// Installed before the page's scripts: every command is refused with the text
// given, as the core words it ({cmd} is the command's name).
function refusingShell(text) {
  window.webkit = {
    messageHandlers: {
      korvane: {
        postMessage(raw) {
          const { cmd } = JSON.parse(raw);
          if (cmd.startsWith('plugin:')) return Promise.resolve(JSON.stringify({ ok: true, value: null }));
          return Promise.resolve(JSON.stringify({ ok: false, error: text.replaceAll('{cmd}', cmd) }));
        },
      },
    },
  };
}

// What the operator must never read: a command's name, a kind word of the core
// in front of its text, or the wording of an argument error.
const KINDS = ['db', 'local-model', 'grammar', 'action-token', 'act', 'kitchen', 'embedding', 'mcp', 'mcp-offline', 'web', 'window', 'window-not-found', 'ocr', 'uia', 'cloud-model', 'export', 'mod', 'download', 'integrity', 'import', 'restore', 'mail', 'mail-auth', 'mail-unreachable', 'mail-throttled', 'provider'];
const INTERNAL = [
  [/\b[a-z][a-z0-9]*_[a-z0-9_]+\b/, 'a command name'],
  [new RegExp(`(^|[\\s(])(${KINDS.join('|')}): `, 'm'), 'a kind word'],
  [/bad-host:|invalid args|expected u32|not found on disk|\.gguf|Command \S+ not found|shell not available/, 'the core\'s own words'],
];

{
  const walkProfile = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-e2e-'));
  const ctx = await launch(walkProfile);
  const refusals = [
    'db: db not initialized',
    'db: sqlite: no such table: quotes',
    'invalid args `limit` for command `{cmd}`: invalid type: string "x", expected u32',
    'Command {cmd} not found',
    'local-model: model file not found on disk: gemma-4-E2B_q4_0-it.gguf. Download it first.',
    'mail-unreachable: bad-host: that mail server name could not be found',
    'web: no data-layer list reader for whatsapp',
  ];
  for (const text of refusals) {
    await check(`every page with the core refusing (${text.replace('{cmd}', '…')}) shows no internal text`, async () => {
      const q = await ctx.newPage();
      const errors = [];
      q.on('pageerror', (e) => errors.push(e.message));
      await q.addInitScript(refusingShell, text);
      await q.goto(base + '/');
      await q.waitForSelector('.rail-item');
      const keys = await q.$$eval('.rail-item', (items) => items.map((i) => i.getAttribute('data-view')));
      const found = [];
      for (const key of keys) {
        await q.click(`.rail-item[data-view="${key}"]`);
        await q.waitForFunction((k) => document.querySelector(`.rail-item[data-view="${k}"]`)?.getAttribute('aria-current') === 'page', key);
        // Every read has answered once nothing is loading any more.
        await q.waitForFunction(() => !document.querySelector('[aria-busy="true"]'));
        const seen = await q.evaluate(() => document.body.innerText);
        for (const [pattern, what] of INTERNAL) {
          const m = pattern.exec(seen);
          if (m) found.push(`${key}: ${what} "${m[0].trim()}"`);
        }
      }
      if (process.env.KORVANE_ALL_SHOTS) await q.screenshot({ path: path.join(SHOTS, 'ui-refusing.png') });
      await q.close();
      if (errors.length) throw new Error(errors.join('\n'));
      if (found.length) throw new Error(found.join('\n'));
    });
  }
  await ctx.close();
  fs.rmSync(walkProfile, { recursive: true, force: true });
}

server.close();
fs.rmSync(profile, { recursive: true, force: true });
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
