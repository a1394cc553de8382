// What approving a held card does: the card's handler arms a durable hold in
// its lane, and when the hold runs out the lane hands the frozen input to the
// executor. Sends check the interface's copy of the send policy first.

import { clipText } from '../cut';
import type { CardQueue } from '../queue/queue';
import type { Card, FieldRow } from '../queue/record';
import type { Action, ExecResult, Executor } from './executor';
import { mailMayHaveLeft, operatorText } from './executor';
import { MayHaveLeftError, NotDoneError, type HoldQueue, type HoldRef } from './holdQueue';
import { HANDLER_LANE, type Lane } from './holdWindows';
import { checkSendPolicy, type SendPolicy } from './sendPolicy';

export interface CardActionTexts {
  label: (lane: Lane, card: Card) => string;
  refusedByPolicy: string;
  refusedByBlocklist: string;
  /** The operator's line for an action that did not go. */
  notDone: (r: ExecResult) => string;
  /** The operator's line for a send that may have left although it failed. */
  mayHaveLeft: (r: ExecResult) => string;
}

export const CARD_ACTION_TEXTS: CardActionTexts = {
  label: (lane, card) => {
    const title = clipText(card.title, 80);
    switch (lane) {
      case 'web-send':
        return `Reply: ${title}`;
      case 'mail-send':
        return `Email reply: ${title}`;
      case 'uia-fill':
        return `Form fill: ${title}`;
      case 'practice':
        return title;
    }
  },
  refusedByPolicy: 'Held send refused by send policy',
  refusedByBlocklist: 'Held send refused by your do-not-send list',
  notDone: (r) => operatorText(r) ?? (r.status === 'failed' ? r.error : 'not done'),
  mayHaveLeft: (r) =>
    `The reply may have left: its Enter key reached the chat app, but Korvane could not see what happened. Look at the chat before sending it again; Korvane does not send it again on its own. (${r.status === 'failed' ? r.error : ''})`,
};

/** What a draft typed into a web chat composer needs for its own send card. */
export interface TypedDraft {
  composeCard: Card;
  app: string;
  contact: string;
  text: string;
  /** The app's own id of the chat the draft was typed into. */
  chatId: string;
  conversationId?: string;
}

/** An approved form fill that ran: the core's answer, or why it did not run. */
export interface FillRun {
  cardId: string;
  cardTitle: string;
  appName: string;
  title: string;
  fields: FieldRow[];
  actor: string;
  outcome: { answer: unknown } | { error: string };
}

/** Side effects of a send that left, and of a draft typed for one. */
export interface SendEffects {
  /** A form fill ran (or was refused); its per-field result is the operator's to see. */
  filled?: (run: FillRun) => void;
  sent?: (info: { lane: 'web-send' | 'mail-send'; cardId: string; conversationId?: string; contact: string; text: string; verified: boolean }) => void;
  /** The draft is verifiably in the composer: its send is proposed as a card of its own. */
  typed?: (info: TypedDraft) => void;
  /** Typing did not happen; the operator's line says why. */
  notTyped?: (text: string, cardId: string) => void;
}

export interface CardActionsDeps {
  queue: Pick<CardQueue, 'registerHandler'>;
  holds: Pick<HoldQueue, 'registerLane' | 'enqueueAction'>;
  executor: Executor;
  holdMs: (lane: Lane) => number;
  policy: () => SendPolicy | null | 'unreadable';
  effects?: SendEffects;
  texts?: () => CardActionTexts;
}

export const holdIdOf = (cardId: string) => `hold-${cardId}`;

interface LaneInput {
  cardId: string;
  actor: string;
  [k: string]: unknown;
}

const obj = (v: unknown): Record<string, unknown> => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {});
const str = (v: unknown): string => (typeof v === 'string' ? v : '');

/** Whom the action log names for a card's action: the mod that proposed it, or the card's conversation or source. */
export function actorOf(card: Card, conversationId?: string): string {
  return card.source.kind === 'mod' ? card.source.ref : `card:${conversationId ?? card.source.ref}`;
}

/** The lane's frozen input, taken from the card when it was approved. */
export function laneInput(lane: Lane, card: Card): LaneInput {
  const p = obj(card.handlerPayload);
  const conversationId = typeof p.conversationId === 'string' ? p.conversationId : undefined;
  const actor = actorOf(card, conversationId);
  switch (lane) {
    case 'practice':
      return { cardId: card.id, actor };
    case 'web-send':
      return {
        app: str(p.app),
        contact: str(p.contact),
        text: str(p.text),
        chatId: str(p.chatId),
        conversationId,
        composeCardId: typeof p.composeCardId === 'string' ? p.composeCardId : undefined,
        cardId: card.id,
        actor,
      };
    case 'mail-send':
      return {
        account: str(p.account),
        to: str(p.to),
        subject: str(p.subject),
        text: str(p.text),
        inReplyTo: str(p.inReplyTo),
        references: str(p.references),
        conversationId,
        cardId: card.id,
        actor,
      };
    case 'uia-fill':
      return {
        appName: str(p.appName),
        title: str(p.title),
        fields: Array.isArray(p.fields) ? p.fields : [],
        cardTitle: card.title,
        cardId: card.id,
        actor,
      };
  }
}

export function registerCardActions(deps: CardActionsDeps): void {
  const { queue, holds, executor } = deps;
  const texts = deps.texts ?? (() => CARD_ACTION_TEXTS);

  for (const [handler, lane] of Object.entries(HANDLER_LANE)) {
    queue.registerHandler(handler, {
      onDecision(card, status) {
        if (status !== 'approved') return;
        holds.enqueueAction(
          holdIdOf(card.id),
          texts().label(lane, card),
          { kind: lane, payloadJson: JSON.stringify(laneInput(lane, card)), scopeRef: card.id },
          deps.holdMs(lane),
        );
      },
    });
  }

  // A compose card is immediate: approving it types the draft into the
  // chat's composer, where the operator can see it; pressing Enter is a
  // separate, held send card.
  queue.registerHandler('compose-draft', {
    async onDecision(card, status) {
      if (status !== 'approved') return;
      const p = obj(card.handlerPayload);
      const conversationId = typeof p.conversationId === 'string' ? p.conversationId : undefined;
      const typed: TypedDraft = { composeCard: card, app: str(p.app), contact: str(p.contact), text: str(p.text), chatId: str(p.chatId), conversationId };
      const r = await executor.executeAction(
        { kind: 'web-compose', cardId: card.id, app: typed.app, contact: typed.contact, text: typed.text, chatId: typed.chatId },
        { actorRef: actorOf(card, conversationId) },
      );
      if (r.status === 'fired') deps.effects?.typed?.(typed);
      else deps.effects?.notTyped?.(texts().notDone(r), card.id);
    },
  });

  async function run(action: Action, actor: string): Promise<ExecResult> {
    const r = await executor.executeAction(action, { actorRef: actor });
    if (r.status === 'failed' && r.mayHaveLeft) throw new MayHaveLeftError(texts().mayHaveLeft(r));
    if (r.status === 'failed') throw new NotDoneError(texts().notDone(r), r.error);
    if (r.status !== 'fired') throw new Error(texts().notDone(r));
    return r;
  }

  function policyGate(contact: string): void {
    const refusal = checkSendPolicy(deps.policy(), contact);
    if (refusal === 'blocklist') throw new Error(texts().refusedByBlocklist);
    if (refusal) throw new Error(texts().refusedByPolicy);
  }

  const parse = (payloadJson: string) => obj(JSON.parse(payloadJson)) as LaneInput;

  holds.registerLane('practice', {
    async fire(payloadJson) {
      const p = parse(payloadJson);
      await run({ kind: 'noop', cardId: str(p.cardId) }, str(p.actor));
    },
  });

  holds.registerLane('web-send', {
    async fire(payloadJson, ref: HoldRef) {
      const p = parse(payloadJson);
      policyGate(str(p.contact));
      const r = await run(
        { kind: 'web-send', cardId: str(p.cardId), app: str(p.app), contact: str(p.contact), text: str(p.text), sendId: ref.id, chatId: str(p.chatId) },
        str(p.actor),
      );
      const verified = r.status === 'fired' && (r.answer as { verified?: unknown } | null)?.verified === true;
      deps.effects?.sent?.({
        lane: 'web-send', cardId: str(p.cardId), conversationId: p.conversationId as string | undefined, contact: str(p.contact), text: str(p.text), verified,
      });
    },
    // Undo takes the reply back whole: the draft its compose card typed is
    // cleared from the composer again, under that card's approval.
    async cancel(payloadJson) {
      const p = parse(payloadJson);
      const composeCardId = str(p.composeCardId);
      if (!composeCardId) return;
      await run({ kind: 'web-compose-clear', cardId: composeCardId, app: str(p.app), contact: str(p.contact), chatId: str(p.chatId) }, str(p.actor));
    },
  });

  holds.registerLane('mail-send', {
    async fire(payloadJson, ref: HoldRef) {
      const p = parse(payloadJson);
      policyGate(str(p.to).trim().toLowerCase());
      const r = await run(
        {
          kind: 'mail-send',
          cardId: str(p.cardId),
          to: str(p.to),
          subject: str(p.subject),
          text: str(p.text),
          inReplyTo: str(p.inReplyTo),
          references: str(p.references),
          sendId: ref.id,
        },
        str(p.actor),
      );
      // A transfer that broke off answers sent too: it may not have gone.
      const verified = r.status === 'fired' && (r.answer as { sent?: unknown } | null)?.sent === true && !mailMayHaveLeft(r.answer);
      deps.effects?.sent?.({
        lane: 'mail-send', cardId: str(p.cardId), conversationId: p.conversationId as string | undefined, contact: str(p.to), text: str(p.text), verified,
      });
    },
  });

  holds.registerLane('uia-fill', {
    async fire(payloadJson) {
      const p = parse(payloadJson);
      const fields = (Array.isArray(p.fields) ? p.fields : []) as FieldRow[];
      const info = { cardId: str(p.cardId), cardTitle: str(p.cardTitle), appName: str(p.appName), title: str(p.title), fields, actor: str(p.actor) };
      let r: ExecResult;
      try {
        r = await run({ kind: 'uia-fill', cardId: info.cardId, appName: info.appName, title: info.title, fields }, info.actor);
      } catch (err) {
        deps.effects?.filled?.({ ...info, outcome: { error: err instanceof Error ? err.message : String(err) } });
        throw err;
      }
      deps.effects?.filled?.({ ...info, outcome: { answer: r.status === 'fired' ? r.answer : null } });
    },
  });
}
