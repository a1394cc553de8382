import { describe, expect, it, vi } from 'vitest';
import { createReviewNotice } from './reviewNotice';

describe('notice of new cards', () => {
  function setup(hidden: boolean) {
    const invoke = vi.fn(async () => null);
    const notice = createReviewNotice({
      invoke: invoke as any,
      setBadge: async () => {},
      isHidden: () => hidden,
      texts: (n) => ({ title: `${n} cards to approve`, body: 'Waiting in Approvals. Nothing runs without you.' }),
    });
    return { invoke, notice };
  }

  it('a card arriving while the window is hidden raises one notification', () => {
    const { invoke, notice } = setup(true);
    notice.update(1);
    notice.update(2);
    notice.update(2);
    expect(invoke).toHaveBeenCalledTimes(1);
    expect(invoke).toHaveBeenCalledWith('notify_new_cards', {
      pending: 2,
      title: '2 cards to approve',
      body: 'Waiting in Approvals. Nothing runs without you.',
    });
  });

  it('the same arrival while the window is shown raises none', () => {
    const { invoke, notice } = setup(false);
    notice.update(1);
    notice.update(2);
    expect(invoke).not.toHaveBeenCalled();
  });

  it('a falling count raises none', () => {
    const { invoke, notice } = setup(true);
    notice.update(3);
    notice.update(1);
    expect(invoke).not.toHaveBeenCalled();
  });
});
