import { describe, expect, it, vi } from 'vitest';
import { createCardQueue } from '../queue/queue';
import { fakeCore } from '../testing/fakeCore';
import {
  countRows,
  proposeSetAsideRemoval,
  readNotice,
  readOffsite,
  registerSetAsideRemoval,
  restoreNoticeText,
  showRestoreNoticeOnce,
  stageRefusal,
  unseenNotice,
  type StagedRestoreReport,
} from './backups';

const report: StagedRestoreReport = {
  staged_file: 'staged-9.db', sha256: 'ab', bytes: 4096, snapshot_ms: 1_700_000_000_000, source: 'app', schema_version: 25,
  customers: 3, conversations: 5, cards: 7, memory: 11, quotes: 2,
  live_customers: 4, live_conversations: 5, live_cards: 9, live_memory: 10, live_quotes: 0, live_error: '',
};

describe('the staged backup beside the live store', () => {
  it('pairs each count with the live one, in the order the operator reads them', () => {
    expect(countRows(report)).toEqual([
      { what: 'customers', backup: 3, live: 4 },
      { what: 'conversations', backup: 5, live: 5 },
      { what: 'cards', backup: 7, live: 9 },
      { what: 'memory', backup: 11, live: 10 },
      { what: 'quotes', backup: 2, live: 0 },
    ]);
  });

  it('shows no live figure when the live store could not be read, rather than zeros', () => {
    const rows = countRows({ ...report, live_customers: 0, live_error: 'unreadable' });
    expect(rows.every((r) => r.live === null)).toBe(true);
  });

  it.each([
    ['armed', 'restore: a backup is already waiting to be put back the next time Korvane opens. Say "Never mind" to that one first, then choose this one. Nothing here was changed.'],
    ['newer', 'restore: newer-schema: that backup was made by a newer Korvane than this one. Update this app first, then bring the backup back. Nothing here was changed.'],
    ['other', 'restore: that file isn\'t there any more. Nothing here was changed (/tmp/x.db)'],
    ['other', 'restore: that file is a database, but it isn\'t a Korvane backup. Nothing here was changed'],
  ])('reads the staging refusal as %s', (want, text) => {
    expect(stageRefusal(text)).toBe(want);
  });
});

describe('the notice of the last restore', () => {
  const notice = { kind: 'restore_completed', text: 'Restored from your backup made 2023-11-14.', at_ms: 5, seen: false, snapshot_ms: 1_700_000_000_000, set_aside_ms: 0, sends_dropped: 0 };

  it.each([
    ['no row', null, false],
    ['not JSON', '{', false],
    ['already seen', JSON.stringify({ ...notice, seen: true }), false],
    ['seen missing', JSON.stringify({ ...notice, seen: undefined }), false],
    ['unseen', JSON.stringify(notice), true],
  ])('%s', (_name, value, shown) => {
    expect(unseenNotice(value) !== null).toBe(shown);
  });

  it('is marked seen before it shows, and shows once', async () => {
    let stored: string | null = JSON.stringify(notice);
    const core = fakeCore({
      db_get_setting: () => stored,
      db_set_setting: (a) => void (stored = a.valueJson),
    });
    const show = vi.fn();
    const texts = () => ({ tone: 'ok' as const, text: 'restored' });
    await showRestoreNoticeOnce(core.invoke, show, texts);
    await showRestoreNoticeOnce(core.invoke, show, texts);
    expect(show).toHaveBeenCalledTimes(1);
    expect(JSON.parse(stored!)).toEqual({ ...notice, seen: true });
    expect(Object.keys(JSON.parse(stored!))).toEqual(['kind', 'text', 'at_ms', 'seen', 'snapshot_ms', 'set_aside_ms', 'sends_dropped']);
  });

  it.each([
    ['no send dropped', 0, 'ok', 'Nothing was thrown away.'],
    ['one send dropped', 1, 'warn', 'Nothing was thrown away. An approved send from the backup was not sent.'],
    ['several dropped', 3, 'warn', 'Nothing was thrown away. 3 approved sends from the backup were not sent.'],
  ])('says what a completed restore left unsent: %s', (_name, n, tone, ending) => {
    const said = restoreNoticeText({ ...notice, sends_dropped: n as number });
    expect(said.tone).toBe(tone);
    expect(said.text.endsWith(ending as string)).toBe(true);
  });

  it('reads an older notice without the count as nothing dropped', () => {
    const { sends_dropped: _dropped, ...older } = notice;
    expect(readNotice(JSON.stringify(older))?.sends_dropped).toBe(0);
  });

  it('stays unseen when it cannot be marked, so the next start shows it', async () => {
    const core = fakeCore({
      db_get_setting: () => JSON.stringify(notice),
      db_set_setting: () => {
        throw 'db: disk I/O error';
      },
    });
    const show = vi.fn();
    await expect(showRestoreNoticeOnce(core.invoke, show, () => ({ tone: 'ok', text: '' }))).rejects.toBe('db: disk I/O error');
    expect(show).not.toHaveBeenCalled();
  });
});

describe('the second copy', () => {
  it.each([
    ['nothing recorded', null, null],
    ['unreadable', 'nope', null],
    ['a failed copy with an earlier good one', JSON.stringify({ folder: '/media/usb', ok: false, file: 'dirurar-5.db', landed_ms: 5, attempt_ms: 9, error: 'db: /media/usb could not be reached', error_kind: 'unreachable', same_disk: false }),
      { folder: '/media/usb', ok: false, file: 'dirurar-5.db', landed_ms: 5, attempt_ms: 9, error: 'db: /media/usb could not be reached', error_kind: 'unreachable', same_disk: false }],
    ['keys missing read as empty', JSON.stringify({ folder: '/srv/b', same_disk: true }),
      { folder: '/srv/b', ok: false, file: '', landed_ms: 0, attempt_ms: 0, error: '', error_kind: '', same_disk: true }],
  ])('%s', (_name, value, want) => {
    expect(readOffsite(value)).toEqual(want);
  });
});

describe('removing a kept copy', () => {
  const texts = { title: 'Remove?', subtitle: 'kept', body: ['b'], stakes: ['gone for good'] };

  function setup(removeFails = false) {
    const core = fakeCore({
      db_list_cards: () => [],
      db_remove_set_aside: () => {
        if (removeFails) throw 'db: that copy is not here any more';
        return null;
      },
    });
    const queue = createCardQueue({ invoke: core.invoke, report: vi.fn(), warn: vi.fn() });
    const admit = queue.claimAdd();
    const removed = vi.fn();
    const failed = vi.fn();
    const reportErr = vi.fn();
    registerSetAsideRemoval({ queue, invoke: core.invoke, report: reportErr, onRemoved: removed, failed });
    return { core, queue, admit, removed, failed, reportErr };
  }

  it('removes nothing until the card is approved, and only the copy it names', async () => {
    const { core, queue, admit, removed } = setup();
    const r = proposeSetAsideRemoval(admit, { file: 'dirurar.pre-restore-5.db', bytes: 1, modified_ms: 5 }, texts);
    expect(r.admitted).toBe(true);
    expect(proposeSetAsideRemoval(admit, { file: 'dirurar.pre-restore-5.db', bytes: 1, modified_ms: 5 }, texts)).toEqual({ admitted: false, reason: 'duplicate' });
    await queue.idle();
    expect(core.of('db_remove_set_aside')).toEqual([]);
    const id = (r as { id: string }).id;
    expect(queue.get(id)?.stakes).toEqual(['gone for good']);
    await queue.setStatus(id, 'approved');
    expect(core.of('db_remove_set_aside').map((c) => c.args)).toEqual([{ file: 'dirurar.pre-restore-5.db' }]);
    expect(removed).toHaveBeenCalledWith('dirurar.pre-restore-5.db');
  });

  it('a rejected card removes nothing', async () => {
    const { core, queue, admit } = setup();
    const r = proposeSetAsideRemoval(admit, { file: 'dirurar.pre-restore-7.db', bytes: 1, modified_ms: 7 }, texts);
    await queue.setStatus((r as { id: string }).id, 'rejected');
    expect(core.of('db_remove_set_aside')).toEqual([]);
  });

  it('tells the operator when the core refuses', async () => {
    const { queue, admit, failed, removed, reportErr } = setup(true);
    const r = proposeSetAsideRemoval(admit, { file: 'dirurar.pre-restore-8.db', bytes: 1, modified_ms: 8 }, texts);
    await queue.setStatus((r as { id: string }).id, 'approved');
    expect(failed).toHaveBeenCalledWith('dirurar.pre-restore-8.db', 'db: that copy is not here any more');
    expect(removed).not.toHaveBeenCalled();
    expect(reportErr).toHaveBeenCalledWith('db', 'db: that copy is not here any more');
  });
});
