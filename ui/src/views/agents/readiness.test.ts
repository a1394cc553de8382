import { describe, expect, it } from 'vitest';
import { readiness, type ToolStatus } from './readiness';

const status = (more: Partial<ToolStatus>): ToolStatus => ({
  installed: true,
  runnable: true,
  path: '/home/op/.local/bin/claude',
  version: '2.1.348',
  signedIn: true,
  email: 'op@example.com',
  plan: 'pro',
  ...more,
});

describe('whether the coding agent can run, and what the operator does when it cannot', () => {
  it.each([
    ['installed and signed in', status({}), true, null],
    ['not installed: how to install and sign in', status({ installed: false, runnable: false, path: null, version: null, signedIn: null }), false, 'install'],
    ['found but not a program Korvane can start', status({ runnable: false, version: null, signedIn: null }), false, 'reinstall'],
    ['too old', status({ version: '1.0.98', signedIn: null }), false, 'update'],
    ['signed out: ready says no, not yes', status({ signedIn: false, email: null, plan: null }), false, 'signin'],
    ['sign-in state unknown', status({ signedIn: null }), null, null],
    ['version unknown (everything stopped, or the probe failed)', status({ version: null, signedIn: null }), null, null],
  ])('%s', (_name, st, ready, advice) => {
    expect(readiness(st)).toEqual({ ready, advice });
  });
});
