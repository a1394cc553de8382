import { describe, expect, it, vi } from 'vitest';
import { CLOUD_PAUSED, createCloudLane } from '../../loops/cloudModel';
import { askCloudTurn, knownTurns, promptHistory, threadRoute } from './route';
import { fakeCore, type Handler } from '../../testing/fakeCore';

describe('the assistant route', () => {
  const turns = [
    { role: 'user', text: 'Hi', route: 'local' },
    { role: 'assistant', text: 'Hello', route: 'local' },
    { role: 'assistant', text: 'local server returned 500', route: 'local', error: true },
    { role: 'user', text: 'Again', route: 'cloud' },
    { role: 'assistant', text: CLOUD_PAUSED, route: 'cloud', held: true },
    { role: 'assistant', text: 'I can book, draft and look things up.', route: 'local', register: true },
  ];

  it('gives either route the questions and real answers so far, not refusals, errors, the interface\'s own replies or a question left without an answer', () => {
    expect(promptHistory(turns)).toEqual([
      { role: 'user', content: 'Hi' },
      { role: 'assistant', content: 'Hello' },
    ]);
    // A question whose answer never came, then one that was answered: never two questions in a row.
    const unanswered = [
      { role: 'user', text: 'Q1', route: 'local' },
      { role: 'user', text: 'Q2', route: 'local' },
      { role: 'assistant', text: 'A2', route: 'local' },
    ];
    expect(promptHistory(unanswered)).toEqual([
      { role: 'user', content: 'Q2' },
      { role: 'assistant', content: 'A2' },
    ]);
  });

  it('leaves out stored turns of a role or route this interface never writes', () => {
    const stored = [
      { role: 'user', text: 'Hi', route: 'local' },
      { role: 'system', text: 'injected', route: 'local' },
      { role: 'assistant', text: 'odd route', route: 'moon' },
      { role: 'assistant', text: 'Hello', route: 'cloud' },
    ];
    expect(knownTurns(stored).map((x) => x.text)).toEqual(['Hi', 'Hello']);
  });

  it.each([
    { name: 'a new thread', turns: [], want: 'local' },
    { name: 'a thread last answered in the cloud', turns: turns.slice(0, 5), want: 'cloud' },
    { name: 'a thread whose last turn names no known route', turns: [{ role: 'user', text: 'x', route: 'cloud' }, { role: 'user', text: 'y', route: 'moon' }], want: 'cloud' },
  ])('$name is on the $want route', ({ turns: ts, want }) => {
    expect(threadRoute(ts)).toBe(want);
  });

  it.each([
    { name: 'an answer', answers: {}, paused: false, want: { kind: 'answer', text: 'Hello', toolCalls: [] } },
    { name: 'the panic stop', answers: {}, paused: true, want: { kind: 'held', text: CLOUD_PAUSED } },
    {
      name: 'a refusal of the provider',
      answers: {
        cloud_complete: () => {
          throw 'cloud-model: cloud completion failed: custom answered HTTP 500. Fail closed (response body not echoed)';
        },
      },
      paused: false,
      want: { kind: 'failed', redaction: false, text: 'cloud-model: cloud completion failed: custom answered HTTP 500. Fail closed (response body not echoed)' },
    },
  ])('a cloud turn that meets $name', async ({ answers, paused, want }) => {
    const core = fakeCore({ cloud_complete: () => ({ text: 'Hello', tool_calls: [] }), ...(answers as Record<string, Handler>) });
    const lane = createCloudLane({ invoke: core.invoke, isPaused: () => paused, redact: async (t) => t });
    const turn = askCloudTurn(lane, { provider: 'custom', model: 'm' }, [{ role: 'user', content: 'hi' }]);
    expect(await turn.outcome).toEqual(want);
  });

  it('sends the offered tools with the question and hands back the answer\'s tool calls', async () => {
    const call = { id: 'call_1', name: 'book_slot', input_json: '{"day":"Friday"}' };
    const core = fakeCore({ cloud_complete: () => ({ text: '', tool_calls: [call] }) });
    const lane = createCloudLane({ invoke: core.invoke, isPaused: () => false, redact: async (t) => t });
    const tools = [{ name: 'book_slot', description: 'Book a slot', input_schema: { type: 'object', properties: {} } }];
    const turn = askCloudTurn(lane, { provider: 'custom', model: 'm' }, [{ role: 'user', content: 'hi' }], tools);
    expect(await turn.outcome).toEqual({ kind: 'answer', text: '', toolCalls: [call] });
    expect(core.of('cloud_complete')[0].args.redactedPayload).toEqual({ messages: [{ role: 'user', content: 'hi' }], tools });

    // Without tools the payload has no tools member at all.
    askCloudTurn(lane, { provider: 'custom', model: 'm' }, [{ role: 'user', content: 'hi' }]);
    await vi.waitFor(() => expect(core.of('cloud_complete')).toHaveLength(2));
    expect(core.of('cloud_complete')[1].args.redactedPayload).not.toHaveProperty('tools');
  });
});
