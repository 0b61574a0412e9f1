// The command contract (testkit/contract/commands.json) run against the page's fakes: every case
// the launcher's own test runs against its dispatcher must get the same answer from the checks
// the fakes make, so a rule that changes on one side only fails one of the two suites.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge } from '../../../e2e/fakeBridge.mjs';
import { nativeRefusal, replyFault } from '../../../e2e/nativeCheck.mjs';
import { expandArguments, readContract, readNativeRecords } from '../../../e2e/nativeRecords.mjs';
import type { ContractCase } from '../../../e2e/nativeRecords.mjs';

const contract = readContract();
const { cases } = contract;

const actionOf = (item: ContractCase): string | null => {
  const args = item.args as { action?: unknown } | null;
  if (item.command !== 'api_action' || !args || typeof args.action !== 'string') return null;
  return contract.names.Action!.includes(args.action) ? args.action : null;
};
// The refusals a case's command may give from its input alone: the command's and its action's.
const checksOf = (item: ContractCase): string[] => {
  const action = actionOf(item);
  return [...(contract.commands[item.command]?.checks ?? []), ...(action ? contract.actions[action]!.checks : [])];
};
const argumentFault = (key: string, command: string) => expect.stringMatching(new RegExp(`^invalid args \`${key}\` for command \`${command}\`: `));

describe('the contract file', () => {
  it('names every case once and gives each a command or says it is none', () => {
    expect(new Set(cases.map((item) => item.name)).size).toBe(cases.length);
    for (const item of cases) {
      const kinds = ['unknown', 'argument', 'refused', 'passes'].filter((kind) => kind in item);
      expect([item.name, kinds.length]).toEqual([item.name, 1]);
      expect([item.name, item.unknown === true || item.command in contract.commands]).toEqual([item.name, true]);
    }
  });

  it('has a case for every check of every command and action, and a case refuses only by its own checks', () => {
    const met = new Set<string>();
    for (const item of cases.filter((entry) => entry.refused)) {
      expect([item.name, checksOf(item)]).toEqual([item.name, expect.arrayContaining([item.refused])]);
      met.add(`${actionOf(item) ?? item.command}/${item.refused}`);
      met.add(`${item.command}/${item.refused}`);
    }
    const checks = [
      ...Object.entries(contract.commands).flatMap(([name, entry]) => entry.checks.map((id) => `${name}/${id}`)),
      ...Object.entries(contract.actions).flatMap(([name, entry]) => entry.checks.map((id) => `${name}/${id}`)),
    ];
    expect(checks.filter((check) => !met.has(check))).toEqual([]);
    for (const command of Object.keys(contract.commands)) expect([command, cases.some((item) => item.command === command)]).toEqual([command, true]);
    for (const action of contract.names.Action!) expect([action, cases.some((item) => actionOf(item) === action)]).toEqual([action, true]);
  });
});

describe('the fakes answer every case as the launcher does', () => {
  it.each(cases.map((item) => [item.name, item] as const))('%s', (_name, item) => {
    const args = expandArguments(item.args);
    const refusal = nativeRefusal(contract, item.command, args);
    if (item.unknown) expect(refusal).toBe(`unknown command \`${item.command}\``);
    else if (item.argument) expect(refusal).toEqual(argumentFault(item.argument, item.command));
    else if (item.refused) expect(refusal).toEqual({ ...contract.refusals[item.refused], recoverable: false });
    else expect(refusal).toBeNull();
    if (item.reply === undefined) return;
    // The reply the launcher gives passes the fakes' reply check; one of another shape does not.
    const shaped = item.reply === null ? null : Object.fromEntries(item.reply.keys.map((key) => [key, true]));
    expect(replyFault(contract, item.command, args, shaped)).toBeNull();
    if (item.command === 'api_action') expect(replyFault(contract, item.command, args, item.reply === null ? {} : null)).not.toBeNull();
  });
});

describe('the browser bridge answers every case as the launcher does', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('through the page\'s own message: the arguments as JSON text, the answer as JSON text', async () => {
    vi.stubGlobal('window', {});
    installFakeBridge({ native: readNativeRecords() });
    const varn = (window as unknown as { webkit: { messageHandlers: { varn: { postMessage(message: unknown): Promise<string> } } } }).webkit.messageHandlers.varn;
    const wrong: string[] = [];
    for (const item of cases) {
      // The answer is the message of the promise's rejection, as the shell sends it.
      const text = await varn.postMessage({ command: item.command, args: JSON.stringify(expandArguments(item.args)) }).then(
        () => 'resolved',
        (failure: Error) => failure.message,
      );
      const answer = JSON.parse(text) as { ok?: unknown; error?: unknown };
      const error = answer.error as { code?: string; message?: string } | string | undefined;
      const right = item.unknown
        ? typeof error === 'string' && error.startsWith('unknown command')
        : item.argument
          ? typeof error === 'string' && error.startsWith(`invalid args \`${item.argument}\``)
          : item.refused
            ? typeof error === 'object' && error.code === contract.refusals[item.refused]!.code && error.message === contract.refusals[item.refused]!.message
            : 'ok' in answer;
      if (!right) wrong.push(item.name);
    }
    expect(wrong).toEqual([]);
  });
});
