import { useEffect, useRef, useState } from 'react';
import { PanelLeftClose, PanelLeftOpen, Plus, Send, Sparkles, Square } from 'lucide-react';
import { useServices } from '../../ui/context';
import { createDraftStore } from '../../loops/drafts';
import { local, LOCAL } from '../../loops/storage';
import { cutText } from '../../cut';
import { formatDateTime, t } from '../../i18n';
import { CommandError, Empty, Loading, RefusalNotice, Segmented } from '../../ui/components';
import { loadCatalog, usableChoice, type CloudChoice } from '../../loops/cloudModel';
import { knownTurns, threadRoute, type Route } from './route';
import { useCommand, useLocal, useStore } from '../../ui/hooks';
import { ModelNeeded, useModelInstalled } from '../../ui/ModelNeeded';
import { CHAT_MODEL } from '../../loops/modelDownloads';
import { newId } from '../../ui/format';
import { TURNS_LISTED } from './asks';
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

const drafts = createDraftStore(local, LOCAL.assistantDrafts);

/** An answer the model did not finish: stored as ended in an error, never as the interface's own line. */
export const cutAnswer = (x: Pick<TurnRow, 'role' | 'error' | 'register'>) => x.role === 'assistant' && x.error && !x.register;
const NEW = 'new';

export function AssistantView() {
  const s = useServices();
  const [threadId, setThreadId] = useLocal(LOCAL.assistantThread, '', local);
  const [drawer, setDrawer] = useLocal(LOCAL.assistantDrawer, 'open', local);
  const threads = useCommand<ThreadRow[]>('db_list_assistant_threads', { limit: 50 });
  const turns = useCommand<TurnRow[]>(threadId ? 'db_list_assistant_turns' : null, { threadId, limit: TURNS_LISTED });
  const [text, setText] = useState('');
  const end = useRef<HTMLDivElement>(null);
  // The question being answered lives outside this screen: it is there again on return.
  useStore(s.asks.subscribe, s.asks.version);
  const running = s.asks.running();
  const busy = running !== null;
  const here = running && running.threadId === threadId ? running : null;
  const notice = s.asks.notice(threadId || NEW);
  // Both routes run on the local model: the cloud one redacts with it first.
  const noModel = useModelInstalled(CHAT_MODEL) === false;
  // The cloud model the operator picked under API keys, when its key still works.
  const [cloudChoice, setCloudChoice] = useState<CloudChoice | null>(null);
  const [routePick, setRoutePick] = useState<Route | null>(null);
  const shown = knownTurns(turns.value ?? []);
  const route: Route = cloudChoice && (routePick ?? threadRoute(shown)) === 'cloud' ? 'cloud' : 'local';
  const answering = here?.streamed ?? null;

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
  // A question stored or an answer ended: the thread and the list read again.
  const stage = running ? `${running.threadId}:${running.stored}:${running.streamed === null ? 'asking' : 'answering'}` : 'idle';
  useEffect(() => {
    turns.reload();
    threads.reload();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [stage]);
  useEffect(() => {
    end.current?.scrollIntoView({ block: 'end' });
  }, [turns.value?.length, answering]);

  async function send() {
    const prompt = text.trim();
    if (!prompt || busy || noModel) return;
    const thread = threadId || newId('thread');
    const title = threads.value?.find((x) => x.id === thread)?.title ?? cutText(prompt.replace(/\s+/g, ' '), 80);
    const started = await s.asks.ask({ threadId: thread, title, prompt, route, cloudChoice, noticeKey: threadId || NEW });
    if (started !== 'asked') return;
    drafts.set(threadId || NEW, '');
    setText('');
    if (!threadId) setThreadId(thread);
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
            {!threadId && !notice ? (
              <Empty title={t('Ask anything about your business')} icon={<Sparkles size={28} />}>
                {route === 'cloud'
                  ? t('Answers come from {model}. Your messages are redacted on this computer before they leave it.', { model: cloudChoice?.model ?? '' })
                  : t('Answers come from the model on this computer. Nothing leaves it.')}
              </Empty>
            ) : null}
            {shown.map((x) => (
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
                  {cutAnswer(x) ? (
                    <div className="faint" data-turn-cut>
                      {t('This answer was cut short: the local model stopped before it finished. What it wrote is kept above.')}
                    </div>
                  ) : null}
                </div>
              </div>
            ))}
            {answering !== null ? (
              <div className="bubble-row" data-answering>
                <div className="bubble">{answering || '…'}</div>
              </div>
            ) : null}
            {here && here.route === 'cloud' ? <div className="faint" data-cloud-busy>{t('Waiting for the cloud model…')}</div> : null}
            {running && !here ? (
              <div className="faint" data-answering-elsewhere>
                {t('An answer is still being written in another conversation. Wait for it or cancel it before asking here.')}
              </div>
            ) : null}
            {notice?.kind === 'cancelled' ? <div className="faint" data-ask-notice="cancelled">{notice.text}</div> : null}
            {notice?.kind === 'halted' ? (
              <div className="faint" data-ask-notice="halted" style={{ color: 'var(--warn)' }}>
                {notice.text}
              </div>
            ) : null}
            {notice?.kind === 'failed' ? <RefusalNotice cmd={notice.cmd ?? 'local_chat_completion_stream'} error={notice.text} sentence={notice.sentence} /> : null}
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
              <button className="btn" type="button" data-act="cancel-ask" onClick={() => s.asks.cancel()}>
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
