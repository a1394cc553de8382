import { describe, expect, it, vi } from 'vitest';
import type { Channel } from '../bridge';
import { fakeCore } from '../testing/fakeCore';
import { createModelDownloads } from './modelDownloads';
import { fileBar, type AssetPresence, type DownloadRecord } from './modelFiles';

const CHAT = 'gemma-4-e2b';
const SEARCH = 'nomic-embed';
const NO_NETWORK = 'request failed: Could not resolve host: huggingface.co (attempts exhausted, the partial file is kept and resumes next time)';
const HALTED = 'paused (panic-stop). Download halted; the partial file is kept and resumes after you resume';

const presence = (id: string, present = false, part = 0): AssetPresence => ({
  id, display_name: id, role: id === CHAT ? 'text' : 'embedding', base: true, pack: null,
  present, on_disk_bytes: present ? 100 : 0, approx_bytes: 1000, part_bytes: part, file: `${id}.gguf`, url: '', path: '',
});

type Step = { records: DownloadRecord[]; fail?: string };
const rec = (id: string, phase: DownloadRecord['phase'], downloaded = 0, message: string | null = null): DownloadRecord => ({
  id, phase, downloaded, total: phase === 'progress' ? 1000 : 0, path: null, message,
});

/**
 * A core whose downloads play the given steps in turn (records on the channel,
 * then the reply), with the files on disk as `disk` says at each reading.
 */
function setup(steps: Step[], disk: () => AssetPresence[] = () => [presence(CHAT), presence(SEARCH)]) {
  let n = 0;
  const core = fakeCore({
    check_required_assets: () => disk(),
    download_assets: (args: { onProgress: Channel<DownloadRecord> }) => {
      const step = steps[n++] ?? { records: [] };
      for (const r of step.records) args.onProgress.onmessage(r);
      if (step.fail) throw step.fail;
      return null;
    },
  });
  const resumed: (() => void)[] = [];
  const report = vi.fn();
  const files = createModelDownloads({
    invoke: core.invoke,
    channel: <T,>() => ({ onmessage: () => {} }) as unknown as Channel<T>,
    onResumed: (fn) => resumed.push(fn),
    report,
  });
  return { core, files, report, resume: () => resumed.forEach((fn) => fn()) };
}

describe('a download that fails', () => {
  it('without a network keeps its failure and the file that failed, and Retry fetches the same scope again', async () => {
    const { core, files, report } = setup([{ records: [rec(CHAT, 'progress', 0), rec(CHAT, 'error', 0, NO_NETWORK)], fail: `download: ${NO_NETWORK}` }, { records: [rec(CHAT, 'done'), rec(SEARCH, 'done')] }]);
    await files.refresh();
    await files.download('base');
    const st = files.state();
    expect(st.failure).toEqual({ kind: 'download', scope: 'base', error: `download: ${NO_NETWORK}` });
    expect(st.busy).toBeNull();
    // The failure is said once, for the download; the files keep only their state.
    expect(st.acts[CHAT]).toMatchObject({ phase: 'failed', message: null });
    expect(fileBar(presence(CHAT), st.acts[CHAT]).state).toBe('failed');
    // The core never got to the second file: it shows what is on disk.
    expect(st.acts[SEARCH]).toBeUndefined();
    expect(report).toHaveBeenCalledTimes(1);

    await files.retry();
    expect(core.of('download_assets').map((c) => c.args.scope)).toEqual(['base', 'base']);
    expect(files.state().failure).toBeNull();
  });

  it.each([
    // [name, the first reply, records before it, downloads after one Resume]
    ['halted by Stop while fetching goes on after Resume', `download: ${HALTED}`, [rec(CHAT, 'progress', 300), rec(CHAT, 'error', 0, HALTED)], [CHAT, CHAT]],
    ['halted before it began goes on after Resume', `download: ${HALTED}`, [], [CHAT, CHAT]],
    ['cancelled stays until the operator acts', 'download: download cancelled. The partial file is kept and resumes next time', [rec(CHAT, 'progress', 300)], [CHAT]],
    ['offline stays until the operator acts', `download: ${NO_NETWORK}`, [rec(CHAT, 'error', 0, NO_NETWORK)], [CHAT]],
  ])('%s', async (_name, failure, records, scopes) => {
    const { core, files, report, resume } = setup([{ records, fail: failure }, { records: [rec(CHAT, 'done')] }]);
    await files.refresh();
    await files.download(CHAT);
    expect(files.state().failure?.error).toBe(failure);
    resume();
    await vi.waitFor(() => expect(files.state().busy).toBeNull());
    expect(core.of('download_assets').map((c) => c.args.scope)).toEqual(scopes);
    // A halt is the operator's own doing, not a problem to report.
    expect(report).toHaveBeenCalledTimes(failure.includes('panic-stop') ? 0 : 1);
  });

  it('a halted download is fetched again once the core has resumed, and not while another runs', async () => {
    const { core, files, resume } = setup([{ records: [rec(CHAT, 'progress', 300)], fail: `download: ${HALTED}` }, { records: [rec(CHAT, 'done')] }]);
    await files.refresh();
    await files.download(CHAT);
    expect(files.state().acts[CHAT].phase).toBe('failed');
    resume();
    await vi.waitFor(() => expect(files.state().busy).toBeNull());
    await vi.waitFor(() => expect(core.of('download_assets')).toHaveLength(2));
    expect(core.of('download_assets').map((c) => c.args.scope)).toEqual([CHAT, CHAT]);
    await vi.waitFor(() => expect(files.state().failure).toBeNull());
    // Nothing halted any more: another Resume starts nothing.
    resume();
    expect(core.of('download_assets')).toHaveLength(2);
  });
});

describe('what is on disk wins over the last transfer', () => {
  it('a download that failed offline ends its refusal once the files are in place', async () => {
    let onDisk = false;
    const { files } = setup([{ records: [rec(CHAT, 'progress', 0)], fail: `download: ${NO_NETWORK}` }], () => [presence(CHAT, onDisk), presence(SEARCH, onDisk)]);
    await files.refresh();
    await files.download('base');
    expect(files.state().failure?.kind).toBe('download');
    // Copied in by hand; one file is not enough for a failure of both.
    onDisk = true;
    await files.refresh();
    expect(files.state().failure).toBeNull();
    expect(files.state().acts[CHAT]).toBeUndefined();
    expect(fileBar(presence(CHAT, true), files.state().acts[CHAT]).state).toBe('installed');
  });

  it('a refused file keeps its reason until a good file of that model is in place', async () => {
    let chatOnDisk = false;
    const core = fakeCore({
      check_required_assets: () => [presence(CHAT, chatOnDisk), presence(SEARCH)],
      adopt_model: (args: { onProgress: Channel<unknown> }) => {
        args.onProgress.onmessage({ phase: 'refused', done_bytes: 0, total_bytes: 10, verdict: 'family', reason: 'other-variant', family: 'gemma-from' });
        throw 'integrity: that file is not the verified build this app runs (other-variant). Nothing was copied';
      },
    });
    const files = createModelDownloads({ invoke: core.invoke, channel: <T,>() => ({ onmessage: () => {} }) as unknown as Channel<T>, onResumed: () => {}, report: () => {} });
    await files.refresh();
    await files.adopt(CHAT, '/home/o/gemma-from-a-friend.gguf');
    expect(files.state().failure).toMatchObject({ kind: 'adopt', scope: CHAT });
    expect(files.state().acts[CHAT]).toMatchObject({ phase: 'failed', message: 'This file is another variant of the model, not the one Korvane needs.' });
    // Another model's file on disk changes nothing.
    await files.refresh();
    expect(files.state().failure).not.toBeNull();
    chatOnDisk = true;
    await files.refresh();
    expect(files.state().failure).toBeNull();
    expect(files.state().acts[CHAT]).toBeUndefined();
  });
});
