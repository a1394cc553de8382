import { useEffect, useRef, useState } from 'react';
import { PanelLeftClose, PanelLeftOpen, Plus, Send, Sparkles, Square } from 'lucide-react';
import { newChannel } from '../../bridge';
import { errorText } from '../../bridge/errors';
import { useServices } from '../../app/context';
import { createDraftStore } from '../../app/drafts';
import { local, LOCAL } from '../../app/storage';
import { cutText } from '../../cut';
import { formatDateTime, t } from '../../i18n';
import { CommandError, Empty, Loading, RefusalNotice, Segmented } from '../../ui/components';
import { loadCatalog, usableChoice, type CloudChoice } from '../../loops/cloudModel';
import { noTools } from '../../loops/toolOffer';
import { operatorText } from '../../sends/executor';
import { askCloudTurn, promptHistory, threadRoute, type Route } from './route';
import { useCommand, useLocal } from '../../ui/hooks';
import { ModelNeeded, useModelInstalled } from '../../ui/ModelNeeded';
import { refusalSentence } from '../../ui/refusal';
import { CHAT_MODEL } from '../../loops/modelDownloads';
import { newId } from '../format';
import { messagesForTurn, saveTurnVector } from './assistantTurn';
import { handleToolCalls, type ToolCallTexts } from './toolCalls';
import { ThreadList, type ThreadRow } from './ThreadList';

interface TurnRow {
  id: string;
  thread_id: string;
  role: string;
  text: string;
  route: string;
  error: boolean;
  held: boolean;
  register: boolean;
  refused: boolean;
  ts: number;
}

const toolCallTexts = (): ToolCallTexts => ({
  notOffered: (name) => t('The cloud model asked for a tool it was not offered ({name}), so nothing ran.', { name }),
  badArguments: (tool, server) => t('The cloud model gave {tool} on {server} arguments that are not a JSON object, so nothing ran.', { tool, server }),
  waiting: (tool, server) => t('{tool} on {server} waits for your approval in Approvals. It runs only if you approve it there.', { tool, server }),
  answered: (tool, server, result) => `${t('{tool} on {server} answered', { tool, server })}: ${result}`,
  reportedError: (tool, server, result) => `${t('{tool} on {server} reported an error', { tool, server })}: ${result}`,
  notDone: (tool, server, reason) => `${t('{tool} on {server} did not run', { tool, server })}: ${reason}`,
});

const drafts = createDraftStore(local, LOCAL.assistantDrafts);
const NEW = 'new';
/** A thread lists this many of its turns, oldest first. */
const TURNS_LISTED = 500;

export function AssistantView() {
  const s = useServices();
  const [threadId, setThreadId] = useLocal(LOCAL.assistantThread, '', local);
  const [drawer, setDrawer] = useLocal(LOCAL.assistantDrawer, 'open', local);
  const threads = useCommand<ThreadRow[]>('db_list_assistant_threads', { limit: 50 });
  const turns = useCommand<TurnRow[]>(threadId ? 'db_list_assistant_turns' : null, { threadId, limit: TURNS_LISTED });
  const [text, setText] = useState('');
  const [busy, setBusy] = useState(false);
  const [streamed, setStreamed] = useState<string | null>(null);
  const [failure, setFailure] = useState<{ cmd: string; text: string; sentence?: string } | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const end = useRef<HTMLDivElement>(null);
  // Both routes run on the local model: the cloud one redacts with it first.
  const noModel = useModelInstalled(CHAT_MODEL) === false;
  // The cloud model the operator picked under API keys, when its key still works.
  const [cloudChoice, setCloudChoice] = useState<CloudChoice | null>(null);
  const [routePick, setRoutePick] = useState<Route | null>(null);
  const cancel = useRef<(() => void) | null>(null);
  const route: Route = cloudChoice && (routePick ?? threadRoute(turns.value ?? [])) === 'cloud' ? 'cloud' : 'local';

  useEffect(() => {
    loadCatalog(s.invoke).then(
      (c) => setCloudChoice(usableChoice(c)),
      () => setCloudChoice(null),
    );
  }, [s.invoke]);
  useEffect(() => {
    setText(drafts.get(threadId || NEW));
    setRoutePick(null);
  }, [threadId]);
  useEffect(() => {
    end.current?.scrollIntoView({ block: 'end' });
  }, [turns.value?.length, streamed]);

  async function send() {
    const prompt = text.trim();
    if (!prompt || busy || noModel) return;
    setBusy(true);
    setFailure(null);
    setNote(null);
    const thread = threadId || newId('thread');
    const title = threads.value?.find((x) => x.id === thread)?.title ?? cutText(prompt.replace(/\s+/g, ' '), 80);
    const turn = async (role: string, body: string, opts: { held?: boolean; register?: boolean; refused?: boolean; error?: boolean } = {}) => {
      const id = newId('turn');
      const flags = { refused: opts.refused ?? false, error: opts.error ?? false, held: opts.held ?? false, register: opts.register ?? false };
      await s.invoke('db_append_assistant_turn', {
        threadId: thread, title, id, role, text: body, route, framesJson: null, ...flags, ts: Date.now(),
      });
      // In the background: later recalls find the turn once it has its vector.
      void saveTurnVector({ invoke: s.invoke, embed: s.memory.embed }, id, body, flags);
    };
    // Cancel holds from the first moment: while memory is recalled nothing has been asked yet.
    let stopped = false;
    cancel.current = () => {
      stopped = true;
    };
    try {
      await turn('user', prompt);
      drafts.set(threadId || NEW, '');
      setText('');
      if (!threadId) setThreadId(thread);
      threads.reload();
      turns.reload();
      // One prompt for either route: what memory recalls, the thread so far, the question.
      const { messages, recalled } = await messagesForTurn({ invoke: s.invoke, embedQuery: s.memory.embedQuery }, prompt, promptHistory(turns.value ?? []));
      recalled.failures.forEach((err) => s.report('memory', err));
      if (stopped) return;
      if (route === 'cloud' && cloudChoice) {
        // The operator's service tools closest to the question; without them the question still goes.
        const offer = s.pause.paused() ? noTools() : await s.toolOffer.forQuery(recalled.query, () => stopped).catch(() => noTools());
        if (stopped) return;
        const job = askCloudTurn(s.cloud, cloudChoice, messages, offer.tools);
        cancel.current = job.cancel;
        const out = await job.outcome;
        if (out.kind === 'answer') {
          if (out.text.trim() !== '' || out.toolCalls.length === 0) await turn('assistant', out.text);
          const lines = await handleToolCalls(
            {
              executor: s.approvals.executor,
              serverName: (id) => s.mcp.servers().find((x) => x.id === id)?.name ?? id,
              notDone: (r) => operatorText(r) ?? (r.status === 'failed' ? r.error : t('Not done')),
              texts: toolCallTexts(),
            },
            out.toolCalls,
            offer.table,
          );
          // The interface's own lines: never sent to a model again.
          for (const line of lines) await turn('assistant', line.text, { register: true, refused: line.kind === 'refused', error: line.kind === 'failed' });
        } else if (out.kind === 'held') await turn('assistant', out.text, { held: true });
        else if (out.kind === 'cancelled') setNote(t('Cancelled. If the cloud model still answers, its answer is not shown.'));
        else {
          setFailure({
            cmd: out.redaction ? 'run_smart_regex' : 'cloud_complete',
            text: out.text,
            sentence: out.redaction
              ? t('Nothing was sent to the cloud model: the message could not be redacted on this computer first ({error}).', { error: refusalSentence(out.text) })
              : undefined,
          });
          s.report('assistant', out.text);
        }
        return;
      }
      const cancelId = newId('cancel');
      cancel.current = () => void s.invoke('cancel_local_completion', { cancelId }).catch(() => {});
      const ch = newChannel<{ seq: number; text: string }>();
      let acc = '';
      ch.onmessage = (m) => {
        acc += m.text;
        setStreamed(acc);
      };
      setStreamed('');
      const reply = await s.localModel.completeStream(messages, ch, { cancelId });
      await turn('assistant', reply?.text ?? acc);
    } catch (err) {
      setFailure({ cmd: 'local_chat_completion_stream', text: errorText(err) });
      s.report('assistant', err);
    } finally {
      cancel.current = null;
      setStreamed(null);
      setBusy(false);
      turns.reload();
      threads.reload();
    }
  }

  const open = drawer !== 'closed';
  return (
    <div className="view fill">
      <div className="panes" style={{ gridTemplateColumns: open ? '280px 1fr' : '0 1fr' }}>
        <div className="pane-list" style={{ overflow: open ? 'auto' : 'hidden' }}>
          <div className="search row">
            <button className="btn small" style={{ flex: 1 }} onClick={() => setThreadId('')}>
              <Plus size={13} /> {t('New conversation')}
            </button>
          </div>
          {threads.error !== null ? (
            <div style={{ padding: 12 }}>
              <CommandError cmd="db_list_assistant_threads" error={threads.error} onRetry={threads.reload} />
            </div>
          ) : !threads.value ? (
            <Loading rows={4} />
          ) : threads.value.length === 0 ? (
            <Empty title={t('No conversations yet')} />
          ) : (
            <ThreadList
              rows={threads.value}
              current={threadId}
              onOpen={setThreadId}
              onChanged={threads.reload}
              onDeleted={(id) => {
                drafts.set(id, '');
                if (id === threadId) setThreadId('');
              }}
            />
          )}
        </div>
        <div className="pane-main">
          <div className="pane-head">
            <button className="btn small ghost icon-btn" onClick={() => setDrawer(open ? 'closed' : 'open')} aria-label={open ? t('Hide conversations') : t('Show conversations')}>
              {open ? <PanelLeftClose size={15} /> : <PanelLeftOpen size={15} />}
            </button>
            <div className="list-title">{threads.value?.find((x) => x.id === threadId)?.title ?? t('New conversation')}</div>
            <span className="spacer" />
            {cloudChoice ? (
              <span data-route={route}>
                <Segmented<Route>
                  value={route}
                  onChange={(v) => !busy && setRoutePick(v)}
                  options={[
                    { value: 'local', label: t('This computer') },
                    { value: 'cloud', label: t('Cloud: {model}', { model: cloudChoice.model }) },
                  ]}
                />
              </span>
            ) : (
              <span className="faint" style={{ fontSize: 'var(--fs-sm)' }} data-route="local">
                {t('Runs on the local model on this computer')}
              </span>
            )}
          </div>
          <div className="pane-scroll">
            <ModelNeeded model={CHAT_MODEL} />
            {threadId && turns.error !== null ? <CommandError cmd="db_list_assistant_turns" error={turns.error} onRetry={turns.reload} /> : null}
            {!threadId && streamed === null ? (
              <Empty title={t('Ask anything about your business')} icon={<Sparkles size={28} />}>
                {route === 'cloud'
                  ? t('Answers come from {model}. Your messages are redacted on this computer before they leave it.', { model: cloudChoice?.model ?? '' })
                  : t('Answers come from the model on this computer. Nothing leaves it.')}
              </Empty>
            ) : null}
            {(turns.value ?? []).map((x) => (
              <div key={x.id} className={`bubble-row ${x.role === 'user' ? 'out' : ''}`}>
                <div>
                  <div
                    className="bubble"
                    data-turn-route={x.route}
                    data-held={x.held ? '' : undefined}
                    data-refused={x.refused ? '' : undefined}
                    style={x.error || x.held || x.refused ? { borderColor: x.error ? 'var(--danger)' : 'var(--warn)' } : undefined}
                  >
                    {x.text}
                  </div>
                  <div className="bubble-meta" style={{ textAlign: x.role === 'user' ? 'right' : 'left' }}>
                    {formatDateTime(x.ts)}
                    {x.role === 'assistant' && x.route === 'cloud' ? ` · ${t('cloud')}` : ''}
                    {x.held ? ` · ${t('held back, nothing was sent')}` : ''}
                  </div>
                </div>
              </div>
            ))}
            {streamed !== null ? (
              <div className="bubble-row">
                <div className="bubble">{streamed || '…'}</div>
              </div>
            ) : null}
            {busy && route === 'cloud' ? <div className="faint" data-cloud-busy>{t('Waiting for the cloud model…')}</div> : null}
            {note ? <div className="faint">{note}</div> : null}
            {failure ? <RefusalNotice cmd={failure.cmd} error={failure.text} sentence={failure.sentence} /> : null}
            <div ref={end} />
          </div>
          <form
            className="pane-foot row"
            onSubmit={(e) => {
              e.preventDefault();
              void send();
            }}
          >
            <textarea
              className="textarea"
              rows={2}
              placeholder={t('Message the assistant')}
              value={text}
              onChange={(e) => {
                setText(e.target.value);
                drafts.set(threadId || NEW, e.target.value);
              }}
              onKeyDown={(e) => {
                if (e.key === 'Enter' && !e.shiftKey) {
                  e.preventDefault();
                  void send();
                }
              }}
            />
            {busy ? (
              <button className="btn" type="button" data-act="cancel-ask" onClick={() => cancel.current?.()}>
                <Square size={14} /> {t('Cancel')}
              </button>
            ) : (
              <button className="btn primary" type="submit" disabled={noModel || !text.trim()}>
                <Send size={14} /> {t('Send')}
              </button>
            )}
          </form>
        </div>
      </div>
    </div>
  );
}
