// Whether a reply that lands now may still be applied: the page's one rule, for every load,
// reload and poll of the account's lists, and for every action's answer.
import { useState } from 'react';
import type { MutableRefObject } from 'react';
import { COMMAND_TIME_LIMIT_MS } from './useInFlight';

/** The lists the page asks for and keeps; a screen's own lists are named after it. */
export type Resource = 'friends' | 'blocks' | 'devices' | 'conversations' | 'history' | 'skin' | 'store' | 'orders' | 'telegram';

/** Where a resource stood when a reply was asked for, or stands now. */
export interface Standing {
  /** The signed-in account (null: signed out). */
  account: string | null;
  /** How many times the resource was asked for (or its answers abandoned). */
  asks: number;
  /** How many times the page changed it itself (an action's success, a realtime event). */
  changes: number;
  /** How many of those changes the page cannot replay on a list (only the project knows their effect). */
  unknown: number;
}

/**
 * "apply": the reply is the newest word on the resource. "replay": it was asked before changes
 * the page made or received since; it is applied with those changes replayed on it, so it never
 * undoes them. "ask again": one of those changes is known only to the project (an action's
 * success), so the resource is asked for once more; that second reply is applied with the
 * changes replayed, whatever came meanwhile, so a load always lands within two reads. "drop": the
 * reply is not the page's any more (another account, the screen that asked is gone, or a newer
 * ask will answer; an action that changes a list asks for it again itself).
 */
export type Verdict = 'apply' | 'replay' | 'ask again' | 'drop';

export function replyVerdict(asked: Standing, now: Standing, shown: boolean, askedAgain = false): Verdict {
  if (!shown || asked.account !== now.account || asked.asks !== now.asks) return 'drop';
  if (asked.changes === now.changes) return 'apply';
  return asked.unknown === now.unknown || askedAgain ? 'replay' : 'ask again';
}

/** A change the page made to a list, applied again on a list asked before it. */
export type Replay<T> = (value: T) => T;

/** One ask of a resource, judged by the rule whenever its reply lands. */
export interface Ask {
  verdict(): Verdict;
}

/**
 * What an action's answer is to the page: "done" and "failed" when it may still be applied,
 * "dropped" when the account it was sent under is no longer signed in, the screen that sent it
 * no longer shows, or the command's time limit passed first. `still` judges what a success does
 * after further awaits (a reload, then a notice) by the same test.
 */
export type Outcome<T> = { outcome: 'done'; reply: T; still: () => boolean } | { outcome: 'failed'; failure: unknown } | { outcome: 'dropped' };

export function actionApplies(sentUnder: string | null, now: string | null, shown: boolean, timedOut: boolean): boolean {
  return !timedOut && shown && sentUnder !== null && sentUnder === now;
}

export interface ActOptions {
  /** The lists the action changes when it succeeds (for the account it was sent under, answered late or not). */
  changes?: readonly Resource[];
  /** Whether the screen that sent it still shows. */
  shown?: () => boolean;
}

export interface Replies {
  /** Marks an ask of the resource now; `shown` tells whether the screen that asks still shows it. */
  begin(resource: Resource, shown?: () => boolean): Ask;
  /**
   * Asks for the resource and hands the reply to `apply` when the rule lets it (with the changes
   * since it was asked replayed on it); true when it was applied. A failure reaches the caller
   * only while the ask would still have been applied; a dropped one's failure is nobody's.
   */
  ask<T>(resource: Resource, fetch: () => Promise<T>, apply: (value: T) => void, shown?: () => boolean): Promise<boolean>;
  /**
   * The page changed the resource: what was asked before must not undo it. `replay` is the same
   * change made on a list asked before it; without one, only the project knows its effect.
   */
  changed<T>(resource: Resource, replay?: Replay<T>): void;
  /** The screen that asked left: whatever is in flight for the resource is dropped. */
  abandon(resource: Resource): void;
  /**
   * Sends an action of the signed-in account and tells what its answer is to the page (see
   * `Outcome`); it ends at the command's time limit. A success marks the lists it changes.
   */
  act<T>(send: () => Promise<T>, options?: ActOptions): Promise<Outcome<T>>;
}

const always = () => true;

/** Ends at the command's time limit when the reply has not come by then: "late". */
export function withinTimeLimit<T>(reply: Promise<T>): Promise<{ late: false; value: T } | { late: true }> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<{ late: true }>((resolve) => {
    timer = setTimeout(() => resolve({ late: true }), COMMAND_TIME_LIMIT_MS);
  });
  return Promise.race([reply.then((value) => ({ late: false as const, value })), limit]).finally(() => clearTimeout(timer));
}

interface Log {
  /** How many changes were made before `replays[0]`. */
  base: number;
  /** The changes since the newest ask, while one is in flight, each with its replay or null. */
  replays: (Replay<never> | null)[];
  unknown: number;
  asks: number;
  /** Asks in flight through `ask`, which may still replay the log. */
  open: number;
}

export function createReplies(accountRef: MutableRefObject<string | null>): Replies {
  const logs = new Map<Resource, Log>();
  const logOf = (resource: Resource): Log => {
    let log = logs.get(resource);
    if (!log) logs.set(resource, (log = { base: 0, replays: [], unknown: 0, asks: 0, open: 0 }));
    return log;
  };
  const standing = (resource: Resource): Standing => {
    const log = logOf(resource);
    return { account: accountRef.current, asks: log.asks, changes: log.base + log.replays.length, unknown: log.unknown };
  };

  const begin = (resource: Resource, shown: () => boolean = always, askedAgain = false) => {
    const log = logOf(resource);
    log.asks += 1;
    // Only the newest ask may replay: what came before it is no list's to replay any more.
    log.base += log.replays.length;
    log.replays = [];
    const asked = standing(resource);
    return { asked, verdict: () => replyVerdict(asked, standing(resource), shown(), askedAgain) };
  };
  const changed = (resource: Resource, replay?: Replay<never>) => {
    const log = logOf(resource);
    if (!replay) log.unknown += 1;
    // Nobody will replay on a list asked before now: the log need not grow over an evening of events.
    if (log.open === 0) log.base += 1;
    else log.replays.push(replay ?? null);
  };

  const replies: Replies = {
    begin,
    async ask<T>(resource: Resource, fetch: () => Promise<T>, apply: (value: T) => void, shown: () => boolean = always) {
      const log = logOf(resource);
      log.open += 1;
      try {
        for (let again = false; ; again = true) {
          const { asked, verdict: judge } = begin(resource, shown, again);
          let value: T;
          try {
            value = await fetch();
          } catch (failure) {
            if (judge() === 'drop') return false;
            throw failure;
          }
          const verdict = judge();
          if (verdict === 'drop') return false;
          if (verdict === 'ask again') continue;
          const since = log.replays.slice(asked.changes - log.base);
          apply(since.reduce<T>((list, replay) => (replay ? (replay as unknown as Replay<T>)(list) : list), value));
          return true;
        }
      } finally {
        log.open -= 1;
        if (log.open === 0) {
          log.base += log.replays.length;
          log.replays = [];
        }
      }
    },
    changed: changed as Replies['changed'],
    abandon: (resource) => void (logOf(resource).asks += 1),
    async act<T>(send: () => Promise<T>, { changes = [], shown = always }: ActOptions = {}): Promise<Outcome<T>> {
      const account = accountRef.current;
      const sent = send().then(
        (reply) => {
          // The project made the change whenever it answers: lists asked before must not undo it.
          if (account !== null && account === accountRef.current) changes.forEach((resource) => changed(resource));
          return { ok: true as const, reply };
        },
        (failure: unknown) => ({ ok: false as const, failure }),
      );
      const answer = await withinTimeLimit(sent);
      // `answer.late` again only for the type: the rule has judged it.
      if (!actionApplies(account, accountRef.current, shown(), answer.late) || answer.late) return { outcome: 'dropped' };
      const still = () => actionApplies(account, accountRef.current, shown(), false);
      return answer.value.ok ? { outcome: 'done', reply: answer.value.reply, still } : { outcome: 'failed', failure: answer.value.failure };
    },
  };
  return replies;
}

/** The page's one set of resources, made once for the root's life. */
export function useReplies(accountRef: MutableRefObject<string | null>): Replies {
  const [replies] = useState(() => createReplies(accountRef));
  return replies;
}
